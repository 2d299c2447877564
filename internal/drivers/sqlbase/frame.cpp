/*
 * Shared catalog and session plumbing for SQL engines. A dialect's catalog statement becomes text
 * and bind arguments through CatalogRead, runs through EachCatalogRow (which first fills a missing
 * schema through InDefaultSchema), and each row is decoded with CellText, CellInt and CellBool.
 * EngineSession hands queries, changes, streaming and routines to the sqlbase::Session built in
 * Attach, and builds schemas, tables, columns, processes, foreign keys, creation text and export
 * plans from catalog rows. EachRowTogether runs several reads as one framed query. Attach must run
 * before any other EngineSession method, since each of them dereferences sql_.
 */
#include "internal/drivers/sqlbase/frame.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/statements.h"

namespace tessary::sqlbase {

// The last read becomes the main query and every earlier one goes into frame.before, all handed to
// QueryFramed in one call. An empty list succeeds without touching the database.
Status EachRowTogether(const Context& ctx, platform::sql::DB& db, std::vector<TogetherRead> reads) {
  if (reads.empty()) return {};
  TogetherRead last = std::move(reads.back());
  reads.pop_back();
  platform::sql::Frame frame;
  for (auto& read : reads) {
    frame.before.push_back({.sql = std::move(read.text),
                            .args = std::move(read.args),
                            .rows = [fn = std::move(read.row)](std::span<const Value> row) {
                              // The frame hands each earlier row as a span of const values, but
                              // the read's callback takes a mutable ValueList, so the row is
                              // copied first.
                              ValueList copy(row.begin(), row.end());
                              return fn(copy);
                            }});
  }
  auto rows = TRY(db.QueryFramed(ctx, std::move(frame), last.text, last.args));
  ValueList row;
  while (TRY(rows.Next(row))) TRY(last.row(row));
  return {};
}

// The schema is resolved in this order: the one the request names; the connection's database where
// the dialect's client switches back to it; nothing when the dialect has no default-schema
// statement; the schema an acquired pooled connection keeps; and last, the first cell of the
// statement's rows. If that statement returns no rows, the schema stays empty.
tessary::Result<driver::Request> InDefaultSchema(const Context& ctx, Session& sql,
                                                 driver::Request req) {
  if (!req.schema.empty()) return req;
  // Where the client keeps every pooled connection in the database it logged in to, that is it.
  if (RulesOf(sql.Dialect()).client_switches_back && !sql.connection.database.empty()) {
    req.schema = sql.connection.database;
    return req;
  }
  const CatalogStatement& statement = RulesOf(sql.Dialect()).catalog.default_schema;
  if (statement.text.empty()) return req;
  {
    // A pooled connection that keeps its schema is in the connection's own one.
    auto conn = TRY(sql.db->Acquire(ctx));
    if (auto kept = conn.KeptSchema()) {
      req.schema = *kept;
      return req;
    }
  }
  TRY(EachRow(ctx, *sql.db, statement.text, {}, [&](ValueList& row) {
    // Only the first row whose first cell gives non-empty text sets the schema; every later row is
    // ignored.
    if (req.schema.empty() && !row.empty()) req.schema = CellText(row[0]);
    return Status();
  }));
  return req;
}

namespace {

const CatalogStatements& CatalogOf(Session& sql) { return RulesOf(sql.Dialect()).catalog; }

// Whether the statement reads the request's schema.
bool NamesSchema(const CatalogStatement& statement) {
  // "{schema" matches both {schema} and {schema_text}. The bind 'q' counts as well, because it
  // binds the qualified name, which holds the schema.
  return statement.text.find("{schema") != std::string_view::npos ||
         statement.binds.find_first_of("sq") != std::string_view::npos;
}

}  // namespace

// For a template such as "SELECT x FROM {schema}.t WHERE n = {table_text} AND {y}", both marks are
// replaced, while "{y}" starts no mark and is copied as it stands. Replacements are appended and
// never scanned again, so a schema actually named "{table}" is written quoted rather than expanded
// a second time.
TogetherRead CatalogRead(std::string_view dialect, const CatalogStatement& statement,
                         const driver::Request& req) {
  // One pass over the template, so that a name holding a mark is written as it stands.
  const std::pair<std::string_view, std::string> marks[] = {
      {"{schema}", Quote(dialect, req.schema)},
      {"{table}", Quote(dialect, req.table)},
      {"{schema_text}", Literal(dialect, Value::Text(req.schema))},
      {"{table_text}", Literal(dialect, Value::Text(req.table))}};
  TogetherRead out;
  for (std::string_view rest = statement.text; !rest.empty();) {
    // When no '{' remains, substr(0, npos) appends the whole rest and the break below ends the
    // loop.
    const size_t at = rest.find('{');
    out.text.append(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at);
    const auto* mark = std::find_if(std::begin(marks), std::end(marks),
                                    [&](const auto& m) { return rest.starts_with(m.first); });
    if (mark == std::end(marks)) {
      out.text.push_back('{');
      rest.remove_prefix(1);
    } else {
      out.text += mark->second;
      rest.remove_prefix(mark->first.size());
    }
  }
  out.args.reserve(statement.binds.size());
  // Each bind character gives one text argument: 's' the schema, 't' the table, and any other
  // character the qualified name. For example, binds "st" give two arguments, schema then table.
  for (char b : statement.binds) {
    out.args.push_back(Value::Text(b == 's'   ? req.schema
                                   : b == 't' ? req.table
                                              : Qualified(dialect, req.schema, req.table)));
  }
  return out;
}

namespace {

// Runs a catalog statement of the dialect for req, each row going to fn; a request without a
// schema reads the connection's default one.
template <typename Fn>
Status EachCatalogRow(const Context& ctx, Session& sql, const CatalogStatement& statement,
                      const driver::Request& given, Fn&& fn) {
  // The default schema is looked up only when the request lacks one and the statement actually
  // reads it, so statements that never name the schema skip that lookup.
  const bool fill = given.schema.empty() && NamesSchema(statement);
  const driver::Request req = fill ? TRY(InDefaultSchema(ctx, sql, given)) : given;
  const TogetherRead read = CatalogRead(sql.Dialect(), statement, req);
  return EachRow(ctx, *sql.db, read.text, read.args, std::forward<Fn>(fn));
}

// A foreign key row as the dialect's statement gives it.
driver::ForeignKey ForeignKeyOf(const ValueList& row) {
  // The dialect's statement must give at least four cells, in the order column, referenced table,
  // its schema, referenced column.
  return {.column = CellText(row[0]),
          .table = CellText(row[1]),
          .schema = CellText(row[2]),
          .target = CellText(row[3])};
}

// A negative index means the dialect's rows have no such cell, so the flag is false.
bool FlagAt(const ValueList& row, int at) { return at >= 0 && CellBool(row[at]); }

}  // namespace

// A catalog cell as text: numbers in decimal, a list as "[a, b]", a null empty.
std::string CellText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kNumberText:
    case Value::Kind::kRendered:
      return v.AsString();
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kUint:
      return std::to_string(v.AsUint());
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kList: {
      // As the engine writes a list as text: "[a, b]".
      std::string out = "[";
      for (const auto& e : v.AsList()) out += (out.size() > 1 ? ", " : "") + CellText(e);
      return out + "]";
    }
    // Nulls, times and any other kind give empty text.
    default:
      return "";
  }
}

// A catalog cell as a whole number: integers, or decimal text; anything else 0.
int64_t CellInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kUint:
      return static_cast<int64_t>(v.AsUint());
    case Value::Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Value::Kind::kText:
    case Value::Kind::kNumberText: {
      int64_t n = 0;
      const std::string& s = v.AsString();
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      return ec == std::errc() && end == s.data() + s.size() ? n : 0;
    }
    default:
      return 0;
  }
}

// A catalog cell as a flag: booleans, non-zero numbers, or the texts "t", "true" and "1".
bool CellBool(const Value& v) {
  // Text is compared lowercased, so "T" and "TRUE" are true and "yes" is false. Every other kind
  // goes through CellInt, so number text "2" is true and "0" is false.
  if (v.kind() == Value::Kind::kText) {
    const std::string s = Lower(v.AsString());
    return s == "t" || s == "true" || s == "1";
  }
  return CellInt(v) != 0;
}

// The path expands "~", is made absolute against the working directory and is normalized, then
// loses trailing slashes. For example, "data/./x.db/" from /srv becomes "/srv/data/x.db".
tessary::Result<std::string> DatabaseFilePath(const driver::Connection& conn) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(driver::ExpandHome(conn.database)), ec);
  if (ec) return Fail(Errorf("database path {}: {}", conn.database, ec.message()));
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// At most one ';' is dropped before one is added: "SELECT 1" becomes "SELECT 1;", and "a;;" stays
// "a;;".
std::string EndStatement(std::string_view text) {
  if (text.ends_with(';')) text.remove_suffix(1);
  return std::string(text) + ";";
}

// Wraps the engine's per-connection hook so that the dialect's setup statement runs first. If
// setup fails, the engine hook is not run. Without a setup statement, the engine hook is returned
// unchanged, even if empty.
std::function<Status(const Context&, platform::sql::Conn&)> EngineSession::ConnectionSetup(
    std::string_view dialect, std::function<Status(const Context&, platform::sql::Conn&)> engine) {
  const std::string_view setup = RulesOf(dialect).catalog.connection_setup;
  if (setup.empty()) return engine;
  return
      [setup, engine = std::move(engine)](const Context& ctx, platform::sql::Conn& conn) -> Status {
        TRY(conn.Exec(ctx, setup));
        return engine ? engine(ctx, conn) : Status();
      };
}

void EngineSession::Attach(std::unique_ptr<platform::sql::DB> db, const driver::Connection& conn) {
  sql_ = sqlbase::Session::New(std::move(db), conn, this);
  // The hook captures this and reads sql_ only when called, so it uses the session assigned just
  // above.
  sql_->schema_plan = [this](const Context& ctx, const driver::Change& change) {
    return StructureStatement(ctx, *sql_, change);
  };
  SetHooks(*sql_);
}

// The row must give seven cells in the order id, user, database, state, query, start time and
// cancel flag. A start cell that is not a time value leaves started_at at its default.
driver::Process ProcessFromRow(const ValueList& row, const std::string& connection_id) {
  driver::Process p;
  p.source = "database";
  p.connection_id = connection_id;
  p.id = CellText(row[0]);
  p.user = CellText(row[1]);
  p.database = CellText(row[2]);
  p.state = CellText(row[3]);
  p.query = CellText(row[4]);
  if (row[5].kind() == Value::Kind::kTime) p.started_at = row[5].AsTime();
  p.can_cancel = CellBool(row[6]);
  return p;
}

// "42" gives 42; "", "0", "-3", "12a" and "+5" all fail, because the whole text must parse as a
// positive number.
tessary::Result<int64_t> ProcessIdOf(std::string_view request_id) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(request_id.data(), request_id.data() + request_id.size(), id);
  if (request_id.empty() || ec != std::errc() || end != request_id.data() + request_id.size() ||
      id <= 0) {
    return Fail("invalid process ID");
  }
  return id;
}

// This and the forwarding methods that follow hand the call to sql_ unchanged.
tessary::Result<int64_t> EngineSession::ApplyChanges(const Context& ctx,
                                                     const driver::ChangeRequest& req) {
  return sql_->ApplyChanges(ctx, req);
}

Status EngineSession::Close(const Context&) { return sql_->Close(); }

Status EngineSession::Ping(const Context& ctx) { return sql_->Ping(ctx); }

tessary::Result<std::vector<driver::Statement>> EngineSession::PrepareChanges(
    const Context& ctx, const driver::ChangeRequest& req) {
  return sql_->PrepareChanges(ctx, req);
}

tessary::Result<driver::Result> EngineSession::Query(const Context& ctx,
                                                     const driver::Request& req) {
  return sql_->Query(ctx, req);
}

Status EngineSession::Stream(const Context& ctx, const driver::Request& req,
                             const driver::Emit& emit) {
  return sql_->Stream(ctx, req, emit);
}

tessary::Result<driver::Result> EngineSession::StreamPage(const Context& ctx,
                                                          const driver::Request& req,
                                                          const driver::Emit& emit) {
  return sql_->StreamPage(ctx, req, emit);
}

platform::sql::DB* EngineSession::SQLDB() { return sql_->SQLDB(); }

tessary::Result<driver::IndexCatalog> EngineSession::Indexes(const Context& ctx,
                                                             const driver::Request& req) {
  return sql_->Indexes(ctx, req);
}

tessary::Result<std::vector<std::string>> EngineSession::Schemas(const Context& ctx) {
  std::vector<std::string> out;
  // The empty request has no schema, so a schemas statement that reads one gets the connection's
  // default. One name is taken from the first cell of each row.
  TRY(EachCatalogRow(ctx, *sql_, CatalogOf(*sql_).schemas, {}, [&](ValueList& row) {
    out.push_back(CellText(row[0]));
    return Status();
  }));
  return out;
}

tessary::Result<std::vector<driver::Table>> EngineSession::Tables(const Context& ctx,
                                                                  const driver::Request& req) {
  std::vector<driver::Table> out;
  TRY(EachCatalogRow(ctx, *sql_, CatalogOf(*sql_).tables, req, [&](ValueList& row) {
    // The first two cells fill the table's first two fields in order.
    out.push_back({CellText(row[0]), CellText(row[1])});
    return Status();
  }));
  return out;
}

// The dialect's column_cells gives the cell index of each field, and a negative index means that
// field is absent. Where key_names is present, a row with a null name carries a list of
// primary-key column names instead of a column.
tessary::Result<std::vector<driver::Column>> EngineSession::Columns(const Context& ctx,
                                                                    const driver::Request& req) {
  const CatalogStatements& catalog = CatalogOf(*sql_);
  const ColumnCells& at = catalog.column_cells;
  std::vector<driver::Column> out;
  std::vector<int64_t> positions;
  std::vector<std::string> keys;
  TRY(EachCatalogRow(ctx, *sql_, catalog.columns, req, [&](ValueList& row) {
    if (at.key_names >= 0 && row[at.name].IsNull()) {
      if (row[at.key_names].kind() == Value::Kind::kList) {
        for (const Value& k : row[at.key_names].AsList()) keys.push_back(CellText(k));
      }
      return Status();
    }
    if (at.position >= 0) positions.push_back(CellInt(row[at.position]));
    driver::Column c;
    c.name = CellText(row[at.name]);
    c.type = CellText(row[at.type]);
    c.primary = FlagAt(row, at.primary);
    // With not_null_flag set, the cell is a not-null number and a primary column is never
    // nullable; otherwise only the text "YES" makes a column nullable.
    c.nullable = at.not_null_flag ? CellInt(row[at.nullable]) == 0 && !c.primary
                                  : CellText(row[at.nullable]) == "YES";
    if (!row[at.default_value].IsNull()) c.default_value = CellText(row[at.default_value]);
    c.auto_increment = FlagAt(row, at.auto_increment);
    c.generated = FlagAt(row, at.generated);
    out.push_back(std::move(c));
    return Status();
  }));
  // Key-name rows can come before or after the columns they name, so they are applied only once
  // every row has been read.
  for (auto& c : out) {
    c.primary = c.primary || std::find(keys.begin(), keys.end(), c.name) != keys.end();
  }
  if (at.position >= 0) {
    std::vector<size_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort is stable, so columns with equal positions keep their row order. For example,
    // positions [3, 1, 2] give order [1, 2, 0].
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return positions[a] < positions[b]; });
    std::vector<driver::Column> sorted;
    sorted.reserve(out.size());
    for (size_t i : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }
  return out;
}

tessary::Result<std::vector<driver::Process>> EngineSession::Processes(const Context& ctx,
                                                                       const driver::Request& req) {
  std::vector<driver::Process> out;
  const CatalogStatement& statement = CatalogOf(*sql_).processes;
  // A dialect without a process statement gives an empty list, not an error.
  if (statement.text.empty()) return out;
  TRY(EachCatalogRow(ctx, *sql_, statement, req, [&](ValueList& row) {
    out.push_back(ProcessFromRow(row, req.id));
    return Status();
  }));
  return out;
}

tessary::Result<std::string> EngineSession::CreationText(const Context& ctx,
                                                         const driver::Request& req) {
  const CatalogStatement& statement = CatalogOf(*sql_).creation;
  if (statement.text.empty()) return Fail("creation text is not available for this engine");
  std::optional<std::string> text;
  TRY(EachCatalogRow(ctx, *sql_, statement, req, [&](ValueList& row) {
    // Only the first row's first cell is kept.
    if (!text) text = CellText(row[0]);
    return Status();
  }));
  // The statement ran but returned no rows.
  if (!text) return Fail("no rows in result set");
  return *text;
}

tessary::Result<std::vector<driver::Routine>> EngineSession::Routines(const Context& ctx,
                                                                      const driver::Request& req) {
  return sql_->Routines(ctx, req);
}

Status EngineSession::SaveRoutine(const Context& ctx, const driver::RoutineSave& save) {
  return sql_->SaveRoutine(ctx, save);
}

tessary::Result<std::vector<driver::ForeignKey>> EngineSession::ForeignKeys(
    const Context& ctx, const driver::Request& req) {
  std::vector<driver::ForeignKey> out;
  const CatalogStatement& statement = CatalogOf(*sql_).foreign_keys;
  if (statement.text.empty()) return out;
  TRY(EachCatalogRow(ctx, *sql_, statement, req, [&](ValueList& row) {
    out.push_back(ForeignKeyOf(row));
    return Status();
  }));
  return out;
}

// Builds the read without running it, for use with EachRowTogether. The request is used as given,
// with no default-schema lookup, and the callback holds a reference to out, so out must outlive
// the read's run.
std::optional<TogetherRead> EngineSession::ForeignKeysRead(const driver::Request& req,
                                                           std::vector<driver::ForeignKey>& out) {
  const CatalogStatement& statement = CatalogOf(*sql_).foreign_keys;
  if (statement.text.empty()) return std::nullopt;
  TogetherRead read = CatalogRead(sql_->Dialect(), statement, req);
  read.row = [&out](ValueList& row) {
    out.push_back(ForeignKeyOf(row));
    return Status();
  };
  return read;
}

Status EngineSession::ReadDetails(const Context& ctx, const driver::Request& req,
                                  driver::TableInfo& info) {
  // Creation text is read first; if it fails, foreign keys are not read.
  info.creation = TRY(CreationText(ctx, req));
  info.references = TRY(ForeignKeys(ctx, req));
  return {};
}

tessary::Result<driver::ExportPlan> EngineSession::ExportPlanOf(const Context& ctx,
                                                                const driver::Request& req,
                                                                const ExportRowFunc& row_fn) {
  const CatalogStatements& catalog = CatalogOf(*sql_);
  driver::ExportPlan plan;
  TRY(EachCatalogRow(ctx, *sql_, catalog.export_columns, req, [&](ValueList& row) {
    // Without an omit cell (negative index), every column is listed for omission; otherwise only
    // columns whose cell is at least export_omit_from. row_fn still sees every row.
    if (catalog.export_omit < 0 || CellInt(row[catalog.export_omit]) >= catalog.export_omit_from) {
      plan.omit_columns.push_back(CellText(row[catalog.export_name]));
    }
    return row_fn ? row_fn(row, plan) : Status();
  }));
  return plan;
}

tessary::Result<driver::TableInfo> EngineSession::TableInfo(const Context& ctx,
                                                            const driver::Request& given) {
  // Resolved once for the engine's own statements too.
  const driver::Request req = TRY(InDefaultSchema(ctx, *sql_, given));
  driver::TableInfo info;
  info.columns = TRY(Columns(ctx, req));
  // An empty column list is how a missing table shows.
  if (info.columns.empty()) return Fail("table not found");
  TRY(ReadDetails(ctx, req, info));
  info.creation = EndStatement(info.creation);
  return info;
}

// File-backed engines have no server processes: the list is always empty and cancelling always
// fails.
tessary::Result<std::vector<driver::Process>> FileEngineSession::Processes(const Context&,
                                                                           const driver::Request&) {
  return std::vector<driver::Process>{};
}

Status FileEngineSession::CancelProcess(const Context&, const driver::Request&) {
  return Fail("this database has no external server processes");
}

}  // namespace tessary::sqlbase
