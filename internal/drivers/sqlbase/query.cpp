// The read side of the SQL session: browse pages, SQL text and row streaming.
#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/base/timetext.h"
#include "internal/drivers/sqlbase/connection_state.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/stash.h"
#include "internal/drivers/sqlbase/statements.h"
#include "internal/drivers/sqlbase/steps.h"

namespace tessary::sqlbase {

namespace sql = platform::sql;
using driver::Column;
using driver::Request;

namespace {

constexpr uint64_t kMaxPage = 1'000'000;
constexpr auto kQueryTimeout = std::chrono::seconds(30);
constexpr auto kStreamTimeout = std::chrono::hours(24);
constexpr std::string_view kLeftOpen = "the SQL left a transaction open and it was rolled back";

bool IsSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int64_t MillisSince(Deadline start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

std::vector<Column> ResultColumns(const sql::Rows& rows) {
  std::vector<Column> out;
  out.reserve(rows.Columns().size());
  for (const auto& c : rows.Columns()) {
    Column col;
    col.name = c.name;
    col.type = c.type;
    col.nullable = c.nullable;
    out.push_back(std::move(col));
  }
  return out;
}

Status CheckPage(const Request& req) {
  if (static_cast<uint64_t>(req.page) > kMaxPage) return Fail("invalid page");
  if (!driver::ValidPageSize(req.page_size)) return Fail("page size must be 1–1000");
  return {};
}

// Reads every row, converted (the reader of Query).
tessary::Result<driver::Result> Scan(sql::Rows& rows) {
  driver::Result out;
  out.total = -1;
  out.columns = ResultColumns(rows);
  for (;;) {
    ValueList row;
    auto more = rows.Next(row);
    if (!more) return Fail(more.error());
    if (!*more) break;
    for (auto& v : row) v = driver::WireValue(std::move(v));
    out.rows.push_back(std::make_shared<const ValueList>(std::move(row)));
  }
  return out;
}

// Emits and keeps up to page_size converted rows; stops at the look-ahead row without emitting it.
tessary::Result<driver::Result> ReadPage(sql::Rows& rows, int64_t page_size,
                                         const driver::Emit& emit) {
  driver::Result out;
  out.total = -1;
  out.columns = ResultColumns(rows);
  TRY(emit(out.columns, nullptr));
  for (;;) {
    ValueList row;
    auto more = rows.Next(row);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (static_cast<int64_t>(out.rows.size()) >= page_size) {
      out.has_more = true;
      // The query asked for this one row more: reading on to its end costs no exchange, where
      // closing it early may (a client that cancels what it stops reading). What it says past
      // the page is not the page's.
      for (auto rest = rows.Next(row); rest && *rest; rest = rows.Next(row)) {
      }
      break;
    }
    for (auto& v : row) v = driver::WireValue(std::move(v));
    auto kept = std::make_shared<const ValueList>(std::move(row));
    out.rows.push_back(kept);
    TRY(emit(out.columns, kept));
  }
  rows.Close();
  return out;
}

// Emits every row as the client gives it. The row list is refilled in place while the callee
// keeps no reference to it, and replaced when it does, so a kept row never changes.
Status ReadRaw(sql::Rows& rows, const driver::Emit& emit) {
  const std::vector<Column> columns = ResultColumns(rows);
  TRY(emit(columns, nullptr));
  // row and view share one list; a count above two means the callee holds on to it.
  auto row = std::make_shared<ValueList>();
  Row view = row;
  for (;;) {
    if (row.use_count() != 2) {
      row = std::make_shared<ValueList>();
      view = row;
    }
    auto more = rows.Next(*row);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    TRY(emit(columns, view));
  }
}

}  // namespace

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!IsSpaceChar(c)) return false;
  }
  return true;
}

tessary::Result<WhereClause> FilterSQL(std::string_view dialect,
                                       const std::vector<driver::Filter>& filters,
                                       const std::vector<Column>& columns) {
  WhereClause out;
  std::vector<std::string> conditions;
  for (const auto& f : filters) {
    const Column* known = nullptr;
    for (const auto& c : columns) {
      if (c.name == f.column) {
        known = &c;
        break;
      }
    }
    if (!known) return Fail("unknown filter column");
    const DialectRules& rules = RulesOf(dialect);
    const std::string column = Quote(dialect, f.column);
    auto marker = [&] { return Placeholder(dialect, static_cast<int>(out.args.size())); };
    const std::string& op = f.op;
    if (op == "=" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=") {
      out.args.push_back(Value::Text(f.value));
      conditions.push_back(column + " " + op + " " +
                           (rules.compare_as_column_type ? CastTo(*known, marker()) : marker()));
    } else if (op == "is null") {
      conditions.push_back(column + " IS NULL");
    } else if (op == "is not null") {
      conditions.push_back(column + " IS NOT NULL");
    } else if (op == "contains" || op == "starts with") {
      const char escape = rules.like_escape == LikeEscape::kBang ? '!' : '\\';
      std::string escaped;
      for (char c : f.value) {
        if (c == escape || c == '%' || c == '_') escaped.push_back(escape);
        escaped.push_back(c);
      }
      out.args.push_back(Value::Text(op == "contains" ? "%" + escaped + "%" : escaped + "%"));
      conditions.push_back("CAST(" + column + " AS " + std::string(rules.like_cast) + ") LIKE " +
                           marker() + (escape == '!' ? " ESCAPE '!'" : ""));
    } else {
      return Fail("unsupported filter operator");
    }
  }
  for (size_t i = 0; i < conditions.size(); ++i) {
    out.sql += i == 0 ? " WHERE " : " AND ";
    out.sql += conditions[i];
  }
  return out;
}

std::shared_ptr<Session> Session::New(std::unique_ptr<sql::DB> db, driver::Connection connection,
                                      driver::Session* catalog) {
  std::shared_ptr<Session> s(new Session());
  s->db = std::move(db);
  s->connection = std::move(connection);
  s->catalog = catalog;
  return s;
}

Status Session::Close() {
  if (db) db->Close();
  return {};
}

Status Session::Ping(const Context& ctx) { return db->Ping(ctx); }

tessary::Result<driver::Result> Session::Query(const Context& ctx, const Request& req) {
  return RunQuery(ctx, req, nullptr);
}

Status Session::Stream(const Context& ctx, const Request& req, const driver::Emit& emit) {
  RowReader reader = [&](sql::Rows& rows) -> tessary::Result<driver::Result> {
    TRY(ReadRaw(rows, emit));
    return driver::Result{};
  };
  TRY(RunQuery(ctx, req, &reader));
  return {};
}

tessary::Result<driver::Result> Session::StreamPage(const Context& ctx, const Request& req,
                                                    const driver::Emit& emit) {
  Request paged = req;
  paged.page_stream = true;
  RowReader reader = [&](sql::Rows& rows) { return ReadPage(rows, paged.page_size, emit); };
  return RunQuery(ctx, paged, &reader);
}

namespace {

// Runs statement inside frame to its end: the rows it changed, where the client tells.
tessary::Result<int64_t> ExecFramed(const Context& ctx, sql::Conn& conn, sql::Frame frame,
                                    std::string_view statement) {
  auto rows = TRY(conn.QueryFramed(ctx, std::move(frame), statement));
  ValueList row;
  while (TRY(rows.Next(row))) {
  }
  return rows.Affected();
}

// Runs the final query and reads it (with the look-ahead row when paged); total is read once the
// query has run (a count may travel with it).
using RunFinal =
    std::function<tessary::Result<sql::Rows>(const Context&, std::string_view, const ValueList&)>;

tessary::Result<driver::Result> ReadFinal(const Context& ctx, const Request& req,
                                          std::string final_sql, const ValueList& args, bool paged,
                                          const Session::RowReader* reader, const RunFinal& run,
                                          const int64_t& total, Deadline start) {
  if (paged) {
    final_sql += " LIMIT " + std::to_string(req.page_size + 1) + " OFFSET " +
                 std::to_string(req.page * req.page_size);
  }
  auto rows = TRY(InStep(ctx, "sql.execute-query", [&](const Context& c, const telemetry::Span&) {
    return run(c, final_sql, args);
  }));
  return InStep(ctx, "sql.decode-rows",
                [&](const Context&, const telemetry::Span&) -> tessary::Result<driver::Result> {
                  driver::Result out;
                  if (reader) {
                    out = TRY((*reader)(rows));
                  } else {
                    out = TRY(Scan(rows));
                    if (static_cast<int64_t>(out.rows.size()) > req.page_size) {
                      out.has_more = true;
                      out.rows.resize(req.page_size);
                    }
                  }
                  rows.Close();
                  out.total = total;
                  out.duration = MillisSince(start);
                  return out;
                });
}

}  // namespace

tessary::Result<driver::Result> Session::RunQuery(const Context& ctx, const Request& req,
                                                  const RowReader* reader) {
  return InStep(ctx, "sql.query", [&](const Context& step_ctx, const telemetry::Span& span) {
    if (span.IsRecording()) span.SetAttribute("db.system.name", Dialect());
    return RunRequest(step_ctx, req, reader);
  });
}

tessary::Result<driver::Result> Session::RunRequest(const Context& parent, const Request& req,
                                                    const RowReader* reader) {
  const Deadline start = SteadyClock::now();
  TRY(CheckPage(req));
  const Context ctx = parent.WithTimeout(reader ? kStreamTimeout : kQueryTimeout);
  const bool paged = !reader || req.page_stream;
  if (!IsBlank(req.sql)) return RunText(ctx, req, reader, paged, start);

  if (req.table.empty()) return Fail("select a table or enter SQL");
  auto columns = TRY(catalog->Columns(ctx, req));
  if (columns.empty()) return Fail("table has no columns");
  auto where = TRY(FilterSQL(Dialect(), req.filters, columns));
  const std::string table = Qualified(Dialect(), req.schema, req.table);

  // The count goes with the page on one connection, in one snapshot where the dialect has a
  // read-only one, so that the total and the page agree.
  int64_t total = -1;
  sql::Frame frame;
  if (paged) {
    const DialectRules& rules = RulesOf(Dialect());
    if (!rules.snapshot_begin.empty()) {
      frame.before.push_back({.sql = std::string(rules.snapshot_begin)});
      frame.after.push_back({.sql = std::string(rules.read_only_end)});
    }
    frame.before.push_back({.sql = "SELECT COUNT(*) FROM " + table + where.sql,
                            .args = where.args,
                            .rows = [&total](std::span<const Value> row) -> Status {
                              if (total != -1 || row.empty()) return {};
                              const Value& n = row[0];
                              if (n.kind() == Value::Kind::kInt) total = n.AsInt();
                              if (n.kind() == Value::Kind::kUint) {
                                total = static_cast<int64_t>(n.AsUint());
                              }
                              return {};
                            },
                            .one_row = true});
  }

  std::vector<std::string> order;
  if (!req.sort.empty()) {
    bool known = false;
    for (const auto& c : columns) known = known || c.name == req.sort;
    if (!known) return Fail("unknown sort column");
    order.push_back(Quote(Dialect(), req.sort) + (req.desc ? " DESC" : " ASC"));
  }
  for (const auto& c : columns) {
    if (c.primary && c.name != req.sort) order.push_back(Quote(Dialect(), c.name));
  }
  std::string final_sql = "SELECT * FROM " + table + where.sql;
  for (size_t i = 0; i < order.size(); ++i) {
    final_sql += i == 0 ? " ORDER BY " : ",";
    final_sql += order[i];
  }
  RunFinal run = [&](const Context& c, std::string_view text, const ValueList& args) {
    if (frame.before.empty()) return db->Query(c, text, args);
    return db->QueryFramed(c, frame, text, args);
  };
  return ReadFinal(ctx, req, std::move(final_sql), where.args, paged, reader, run, total, start);
}

tessary::Result<driver::Result> Session::RunText(const Context& ctx, const Request& req,
                                                 const RowReader* reader, bool paged,
                                                 Deadline start) {
  // What the stash's captures read from the catalog is read first, on the pool: a request that
  // holds its connection never waits for a second one, which a busy pool may never free.
  const bool stash = req.execute && static_cast<bool>(driver::Stash(ctx));
  std::vector<StashPlan> plans;
  if (stash && !connection.read_only) {
    if (auto split = SplitStatements(req.sql, Dialect())) {
      for (const auto& statement : *split) plans.push_back(PlanStash(ctx, statement, req.schema));
    }
  }
  auto conn = TRY(db->Acquire(ctx));
  ConnectionState state(conn, Dialect());
  sql::Frame around;
  if (req.execute) {
    around = TRY(state.ExecuteFrame(ctx, req.schema));
  } else {
    TRY(state.SwitchForRead(ctx, req.schema));
  }
  auto statements = TRY(SplitStatements(req.sql, Dialect()));

  if (req.execute) {
    if (connection.read_only) return Fail("connection is read-only");
    // The frame's switch travels with the first statement and its reset with the last; a run
    // that does not get that far (a failure, the stash's own statements) owes the reset to the
    // connection's return, where an open transaction is rolled back first.
    // A transaction the SQL left open is rolled back, and with it a reset sent inside it: the
    // reset is then owed again.
    const std::vector<sql::FrameStep> reset = around.after;
    bool owed = false;
    auto owe = [&] {
      if (!around.after.empty()) {
        conn.AtReturn({std::move(around.after.back())});
        owed = true;
      }
      around.after.clear();
    };
    auto rolled_back = [&]() -> Result<bool> {
      const bool left = TRY(conn.RollbackLeftOpen());
      if (left && !owed && !reset.empty()) conn.AtReturn(reset);
      return left;
    };
    if (stash) {
      owe();
      for (const auto& step : std::exchange(around.before, {}))
        TRY(conn.Exec(ctx, step.sql, step.args));
    }
    int64_t affected = 0;
    for (size_t i = 0; i < statements.size(); ++i) {
      if (stash) {
        affected += TRY(StashSQL(ctx, conn, plans.at(i)));
        continue;
      }
      sql::Frame frame;
      if (i == 0) frame.before = std::exchange(around.before, {});
      if (i + 1 == statements.size()) frame.after = std::exchange(around.after, {});
      auto n = frame.before.empty() && frame.after.empty()
                   ? conn.Exec(ctx, statements[i])
                   : ExecFramed(ctx, conn, std::move(frame), statements[i]);
      if (!n) {
        owe();
        std::string message =
            fmt::format("statement {} failed ({} earlier statements completed): {}", i + 1, i,
                        n.error().Message());
        if (auto left = rolled_back(); left && *left) message += fmt::format("; {}", kLeftOpen);
        return Fail(Error::WrapWithMessage(n.error(), message));
      }
      if (*n > 0) affected += *n;
    }
    owe();
    // Statements commit as they run: what an unfinished transaction holds is never kept, nor
    // reported as done. (The reset that travelled with the last statement fails inside such a
    // transaction and leaves it to be found here.)
    if (TRY(rolled_back())) {
      return Fail(fmt::format("{}; end it with COMMIT to keep its changes", kLeftOpen));
    }
    driver::Result out;
    out.total = 0;
    out.affected = affected;
    out.duration = MillisSince(start);
    return out;
  }

  // A page streams rows only: a statement that writes is refused before any statement runs, in
  // the service's own words rather than the engine's parse error of it as a derived table.
  if (req.page_stream) {
    for (const auto& statement : statements) {
      if (ChangesData(Dialect(), statement)) return Fail("only result queries can be streamed");
    }
  }
  // Reads change nothing: whatever a statement calls (a function that writes, a sequence, a
  // session setting) runs inside the engine's read-only form and is refused or undone there.
  // The statements before the last run inside the frame, their rows dropped: with the frame's
  // own steps they travel with the final query.
  sql::Frame frame = state.ReadFrame();
  for (size_t i = 0; i + 1 < statements.size(); ++i) {
    frame.before.push_back({.sql = DerivedTable(Dialect(), statements[i]),
                            .error_prefix = fmt::format("statement {}: ", i + 1)});
  }
  RunFinal run = [&](const Context& c, std::string_view text, const ValueList& args) {
    return conn.QueryFramed(c, frame, text, args);
  };
  return ReadFinal(ctx, req, DerivedTable(Dialect(), statements.back()), {}, paged, reader, run, -1,
                   start);
}

}  // namespace tessary::sqlbase
