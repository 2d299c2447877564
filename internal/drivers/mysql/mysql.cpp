/*
 * Adds MySQL and MariaDB behaviour to the shared SQL engine session. It covers dumps and exports,
 * catalog defaults rewritten from MariaDB's SQL form, process lists kept for cancelling, a check
 * that changed tables can roll back, and the ALTER statement that rebuilds a column. The session's
 * cached state (whether the server is MariaDB, whether it numbers statements, and the last process
 * list) sits under one mutex, and queries run without holding it. Processes must run before
 * CancelProcess can aim at a listed statement; without a list, a cancel still works but only by
 * connection. Open builds the client from ClientOptions and wraps it in this Session.
 */
#include "internal/drivers/mysql/mysql.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

#include "internal/drivers/sqlbase/dump.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/platform/sql/sql.h"

namespace tessary::drivers::mysql {

namespace {

namespace sql = platform::sql;
using driver::Column;
using driver::Request;
using sqlbase::EachRow;

constexpr std::string_view kDialect = "mysql";

std::string Q(std::string_view name) { return sqlbase::Quote(kDialect, name); }
std::string Qualified(std::string_view schema, std::string_view table) {
  return sqlbase::Qualified(kDialect, schema, table);
}

using sqlbase::CellBool;
using sqlbase::CellText;

// Works byte by byte, casting to unsigned char so bytes above 127 don't reach std::tolower as
// negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error NoRows() { return Error("no rows in result set"); }

constexpr const char* kEngine =
    "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME=?";

// With the default as the catalog prints it, which the rebuild of a MariaDB column reads.
constexpr const char* kColumnDetails =
    "SELECT EXTRA,COLUMN_COMMENT,GENERATION_EXPRESSION,COALESCE(CHARACTER_SET_NAME,''),COALESCE("
    "COLLATION_NAME,''),COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND "
    "TABLE_NAME=? AND COLUMN_NAME=?";

// Yields one boolean per column, true when the column carries a spatial reference id.
constexpr const char* kColumnSrid =
    "SELECT SRS_ID IS NOT NULL FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND "
    "TABLE_NAME=? AND COLUMN_NAME=?";

// The text of a MariaDB string literal as its catalog prints it: quotes doubled, backslash
// escapes as the server writes them.
std::string UnquoteLiteral(std::string_view quoted) {
  // Callers pass text already checked to start and end with a quote. For example 'it''s' becomes
  // it's, and 'a\nb' becomes a, newline, b.
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
      out.push_back('\'');
      ++i;
    } else if (c == '\\' && i + 1 < s.size()) {
      char e = s[++i];
      switch (e) {
        case '0':
          out.push_back('\0');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'Z':
          out.push_back('\x1a');
          break;
        // The server keeps the backslash before % and _, so \% stays two characters.
        case '%':
        case '_':
          out.push_back('\\');
          out.push_back(e);
          break;
        default:
          out.push_back(e);
          break;
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The process list with MariaDB's statement numbers; MySQL 8 has no QUERY_ID.
constexpr const char* kNumberedProcesses =
    "SELECT CAST(ID AS CHAR), USER, COALESCE(DB,''), COMMAND, COALESCE(INFO,''), "
    "UTC_TIMESTAMP() - INTERVAL TIME SECOND, COMMAND <> 'Sleep', QUERY_ID FROM "
    "information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() ORDER BY TIME DESC";
constexpr int64_t kUnknownColumn = 1054;  // ER_BAD_FIELD_ERROR
constexpr int64_t kUnknownQuery = 1957;   // ER_NO_SUCH_QUERY

Error NoLongerRunning() { return Error("query is no longer running"); }

// The session remembers the server's kind and the last process list it gave (see Processes), and
// so keeps state.
class Session final : public sqlbase::EngineSession,
                      public driver::ExportPlanner,
                      public driver::Backupper {
 public:
  // A plain SQL dump by the engine's own dump tool, on the connection the session was opened with.
  Status Backup(const Context& ctx, driver::ByteWriter& out) override {
    return sqlbase::BackupCommand(ctx, out, SQL().connection);
  }
  std::string BackupExtension() const override { return "sql"; }

  // MariaDB prints a default as SQL: a literal quoted, no default as NULL, an expression as it
  // stands; the column's default is the literal's value, null for none.
  tessary::Result<std::vector<Column>> Columns(const Context& ctx, const Request& req) override {
    // An empty list returns before the version query runs. Failing to learn the server kind fails
    // the whole call.
    auto out = TRY(EngineSession::Columns(ctx, req));
    if (out.empty() || !TRY(IsMariaDB(ctx))) return out;
    for (auto& c : out) {
      if (!c.default_value.is_string()) continue;
      const std::string text = c.default_value.get<std::string>();
      // Examples: 'abc' becomes abc, NULL becomes null, and current_timestamp() is kept as the
      // expression text.
      if (text == "NULL") {
        c.default_value = nullptr;
      } else if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        c.default_value = UnquoteLiteral(text);
      }
    }
    return out;
  }

  // The list is remembered, so that a cancel stops the statement it showed.
  tessary::Result<std::vector<driver::Process>> Processes(const Context& ctx,
                                                          const Request& req) override {
    // numbered_ starts true. The first MySQL 8 reply (unknown column QUERY_ID) turns it false, and
    // later calls skip straight to the engine's plain list.
    bool numbered = true;
    {
      std::lock_guard lock(listed_mu_);
      numbered = numbered_;
    }
    std::vector<driver::Process> out;
    std::map<std::string, int64_t> numbers;
    if (numbered) {
      auto st = EachRow(ctx, db(), kNumberedProcesses, {}, [&](ValueList& row) {
        out.push_back(sqlbase::ProcessFromRow(row, req.id));
        // Column 7 is QUERY_ID, keyed by the process's id string so it can be joined to the listed
        // row below.
        if (!row[7].IsNull()) numbers[out.back().id] = sqlbase::CellInt(row[7]);
        return Status();
      });
      // Any error other than the unknown column ends the call. The unknown column one falls back,
      // and out is replaced whole, so no partial rows remain.
      if (!st && st.error().Codes().number != kUnknownColumn) return Fail(st.error());
      numbered = static_cast<bool>(st);
    }
    if (!numbered) out = TRY(EngineSession::Processes(ctx, req));
    std::map<int64_t, ListedStatement> listed;
    for (const auto& p : out) {
      auto thread = sqlbase::ProcessIdOf(p.id);
      // Ids that don't parse as a connection number can't be cancelled and are left out.
      if (!thread) continue;
      ListedStatement& entry = listed[*thread];
      entry = {.thread = *thread, .seen = true, .query = p.query, .started = p.started_at};
      if (auto n = numbers.find(p.id); n != numbers.end()) entry.query_id = n->second;
    }
    // The new list replaces the old one whole, so connections missing from this listing are
    // forgotten.
    std::lock_guard lock(listed_mu_);
    numbered_ = numbered;
    listed_ = std::move(listed);
    return out;
  }

  Status CancelProcess(const Context& ctx, const Request& req) override {
    // A request id that doesn't parse fails here. A connection not in the last list keeps seen
    // false, so CancelListed only checks that it still exists before killing.
    ListedStatement listed{.thread = TRY(sqlbase::ProcessIdOf(req.request_id))};
    {
      std::lock_guard lock(listed_mu_);
      if (auto it = listed_.find(listed.thread); it != listed_.end()) listed = it->second;
    }
    return CancelListed(ctx, db(), listed);
  }

  tessary::Result<driver::ExportPlan> PlanExport(const Context& ctx, const Request& req) override {
    auto plan = TRY(ExportPlanOf(ctx, req));
    // A replay by a client whose character set is narrower would fail at a 4-byte character.
    plan.before_all = "SET NAMES utf8mb4;\n\n";
    return plan;
  }

 protected:
  // SHOW CREATE TABLE puts the statement in its second column. A reply with fewer columns yields
  // empty text.
  tessary::Result<std::string> CreationText(const Context& ctx, const Request& req) override {
    auto rows = TRY(db().Query(ctx, "SHOW CREATE TABLE " + Qualified(req.schema, req.table)));
    ValueList row;
    if (!TRY(rows.Next(row))) return Fail("table not found");
    std::string text = row.size() > 1 ? CellText(row[1]) : "";
    rows.Close();
    return text;
  }

  void SetHooks(sqlbase::Session& sql) override {
    sql.non_transactional_ddl = true;
    // These hooks capture this, so the sqlbase session must not outlive this one.
    sql.validate_changes = [this](const Context& ctx, const driver::ChangeRequest& req) {
      return ValidateChanges(ctx, req);
    };
    sql.column_type_sql = [this](const Context& ctx, const driver::Change& change,
                                 std::string_view table, std::string_view type,
                                 const Column& column) {
      return ColumnType(ctx, change, table, type, column);
    };
  }

 private:
  sql::DB& db() { return *SQL().db; }

  std::mutex listed_mu_;  // guards the fields below
  std::optional<bool> mariadb_;
  // The server numbers statements, until MySQL 8 says not (under listed_mu_).
  bool numbered_ = true;
  std::map<int64_t, ListedStatement> listed_;  // the last list, by connection (under listed_mu_)

  // Every changed table must be able to roll the batch back.
  Status ValidateChanges(const Context& ctx, const driver::ChangeRequest& req) {
    // Runs one catalog query per change, even when two changes name the same table.
    for (const auto& change : req.changes) {
      std::optional<Value> engine;
      TRY(EachRow(ctx, db(), kEngine, {Value::Text(change.schema), Value::Text(change.table)},
                  [&](ValueList& row) {
                    if (!engine) engine = row[0];
                    return Status();
                  }));
      // No row means the table isn't in the catalog.
      if (!engine) return Fail(NoRows());
      // The comparison ignores case, and a NULL engine (a view's, for example) is refused like any
      // other engine.
      if (engine->IsNull() || Lower(CellText(*engine)) != "innodb") {
        return Fail("staged changes require an InnoDB table so the batch can roll back safely");
      }
    }
    return {};
  }

  tessary::Result<std::string> ColumnType(const Context& ctx, const driver::Change& change,
                                          std::string_view table, std::string_view type,
                                          const Column& column) {
    if (!sqlbase::ValidSQLType(type)) {
      return Fail("unsupported type; use the SQL editor for custom types");
    }
    const ValueList names = {Value::Text(change.schema), Value::Text(change.table),
                             Value::Text(column.name)};
    // Only the first matching row is read, and the default comes from the same row.
    std::optional<ColumnDetails> details;
    Column stated = column;
    TRY(EachRow(ctx, db(), kColumnDetails, names, [&](ValueList& row) {
      if (!details) {
        details = ColumnDetails{.extra = CellText(row[0]),
                                .comment = CellText(row[1]),
                                .generation = CellText(row[2]),
                                .charset = CellText(row[3]),
                                .collation = CellText(row[4])};
        // On MariaDB this is the catalog's SQL text, which ColumnTypeStatement parses. MySQL keeps
        // the caller's default below.
        stated.default_value = row[5].IsNull() ? OrderedJson() : OrderedJson(CellText(row[5]));
      }
      return Status();
    }));
    if (!details) return Fail(NoRows());
    const bool mariadb = TRY(IsMariaDB(ctx));
    if (!mariadb) stated.default_value = column.default_value;
    // The SRID is only asked for on MySQL, and only for plain columns, because generated ones are
    // refused anyway.
    if (!mariadb && details->generation.empty()) {
      TRY(EachRow(ctx, db(), kColumnSrid, names, [&](ValueList& row) {
        details->srid = CellBool(row[0]);
        return Status();
      }));
    }
    return ColumnTypeStatement(table, type, stated, *details, mariadb);
  }

  // Whether the server is MariaDB, asked once.
  tessary::Result<bool> IsMariaDB(const Context& ctx) {
    {
      std::lock_guard lock(listed_mu_);
      if (mariadb_) return *mariadb_;
    }
    std::string version;
    TRY(EachRow(ctx, db(), "SELECT VERSION()", {}, [&](ValueList& row) {
      version = CellText(row[0]);
      return Status();
    }));
    // A version such as 10.11.6-MariaDB-1 matches.
    const bool mariadb = version.find("MariaDB") != std::string::npos;
    std::lock_guard lock(listed_mu_);
    mariadb_ = mariadb;
    return mariadb;
  }
};

}  // namespace

// Example on MySQL: a NOT NULL utf8mb4 column with default x and type VARCHAR(60) gives MODIFY
// COLUMN with the quoted name, VARCHAR(60) CHARACTER SET and COLLATE with their quoted names, NOT
// NULL, and DEFAULT as the text literal x.
tessary::Result<std::string> ColumnTypeStatement(std::string_view qualified_table,
                                                 std::string_view new_type, const Column& column,
                                                 const ColumnDetails& details, bool mariadb) {
  if (!sqlbase::ValidSQLType(new_type)) {
    return Fail("unsupported type; use the SQL editor for custom types");
  }
  if (!details.generation.empty()) {
    return Fail("generated columns require a reviewed migration in the SQL editor");
  }
  const std::string extra = Lower(details.extra);
  const std::string type_lower = Lower(new_type);
  std::string d(new_type);
  // Only types whose name contains char or text get a character set, for example varchar or
  // tinytext.
  if (!details.charset.empty() && (type_lower.find("char") != std::string::npos ||
                                   type_lower.find("text") != std::string::npos)) {
    d += " CHARACTER SET " + Q(details.charset) + " COLLATE " + Q(details.collation);
  }
  d += column.nullable ? " NULL" : " NOT NULL";
  if (!column.default_value.is_null()) {
    // A non-string default is written as JSON, so the number 5 becomes 5.
    std::string v = column.default_value.is_string() ? column.default_value.get<std::string>()
                                                     : WriteJson(column.default_value);
    if (mariadb) {
      // MariaDB: 'quoted' is a literal, NULL is no default, anything else an expression.
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
        d += " DEFAULT " + sqlbase::Literal(kDialect, Value::Text(UnquoteLiteral(v)));
      } else if (v != "NULL") {
        d += " DEFAULT (" + v + ")";
      }
    } else if (extra.find("default_generated") != std::string::npos) {
      d += " DEFAULT (" + v + ")";
    } else {
      d += " DEFAULT " + sqlbase::Literal(kDialect, Value::Text(v));
    }
  }
  if (extra.find("auto_increment") != std::string::npos) d += " AUTO_INCREMENT";
  if (size_t at = extra.find("on update "); at != std::string::npos) {
    // Lower keeps the length, so the offset found in the lowercase copy also fits the original.
    // EXTRA DEFAULT_GENERATED on update CURRENT_TIMESTAMP adds on update CURRENT_TIMESTAMP with
    // its case kept, through to the end.
    d += " " + details.extra.substr(at);
  }
  if (!details.comment.empty()) {
    d += " COMMENT " + sqlbase::Literal(kDialect, Value::Text(details.comment));
  }
  std::vector<std::string> lost;
  if (extra.find("invisible") != std::string::npos) lost.push_back("INVISIBLE");
  if (details.srid) lost.push_back("SRID");
  std::string statement =
      "ALTER TABLE " + std::string(qualified_table) + " MODIFY COLUMN " + Q(column.name) + " " + d;
  if (!lost.empty()) {
    std::string names = lost[0];
    for (size_t i = 1; i < lost.size(); ++i) names += " and " + lost[i];
    // The statement still runs; for example the comment names INVISIBLE and SRID when both are
    // dropped.
    statement += " /* the column's " + names + " attribute is not kept by this rebuild */";
  }
  return statement;
}

Status CancelListed(const Context& ctx, sql::DB& db, const ListedStatement& listed) {
  // A listed connection with no statement text was idle when listed, so there is nothing to kill.
  if (listed.seen && listed.query.empty()) return Fail(NoLongerRunning());
  // A number names one statement: a later one on the connection is never hit, and neither is
  // the kill itself.
  auto kill_number = [&](auto& on, int64_t number) -> Status {
    auto killed = on.Exec(ctx, fmt::format("KILL QUERY ID {}", number));
    if (!killed && killed.error().Codes().number == kUnknownQuery) {
      return Fail(Error::WrapWithMessage(killed.error(), NoLongerRunning().Message()));
    }
    if (!killed) return Fail(killed.error());
    return {};
  };
  if (listed.query_id) {
    auto st = kill_number(db, *listed.query_id);
    // Else the list may have caught the statement while it was prepared: its execution has a
    // number of its own, and is found by its text and start below.
    if (st || st.error().Codes().number != kUnknownQuery) return st;
  }
  // One connection holds both the check and the kill, so CONNECTION_ID() in the check names the
  // connection that will send the kill.
  auto conn = TRY(db.Acquire(ctx));
  std::string check = fmt::format(
      "SELECT {} FROM information_schema.PROCESSLIST WHERE ID = ? AND ID <> CONNECTION_ID()",
      listed.query_id ? "QUERY_ID" : "0");
  ValueList args = {Value::Int(listed.thread)};
  if (listed.seen) {
    check += " AND INFO = ? AND UTC_TIMESTAMP() - INTERVAL TIME SECOND <= ?";
    args.push_back(Value::Text(listed.query));
    // TIME counts whole seconds, so the start the server works out can run up to a second past the
    // listed one. A statement with the same text started later than that doesn't match.
    args.push_back(Value::Time({listed.started.instant + std::chrono::seconds(1), 0}));
  }
  std::optional<int64_t> number;
  {
    // ID is one connection, so at most one row comes back. The rows close when this block ends,
    // before the kill uses the same connection.
    auto rows = TRY(conn.Query(ctx, check, args));
    ValueList row;
    while (TRY(rows.Next(row))) number = sqlbase::CellInt(row[0]);
  }
  if (!number) return Fail(NoLongerRunning());
  // Kills by the number just read, which is the running execution's number, not the one the list
  // held.
  if (listed.query_id) return kill_number(conn, *number);
  // Without numbers (MySQL 8) a statement that starts between the check and the kill is the one
  // risk left.
  TRY(conn.Exec(ctx, fmt::format("KILL QUERY {}", listed.thread)));
  return {};
}

// Connect and read time-outs are fixed here, at 8 and 30 seconds, and don't come from the
// connection.
platform::sql::MysqlOptions ClientOptions(const driver::Connection& conn) {
  platform::sql::MysqlOptions options;
  options.host = conn.host;
  options.port = static_cast<int>(conn.port);
  options.user = conn.username;
  options.password = conn.password;
  options.database = conn.database;
  options.sslmode = conn.ssl;
  options.server_name = conn.server_name;
  options.connect_timeout = std::chrono::seconds(8);
  options.read_timeout = std::chrono::seconds(30);
  return options;
}

driver::Spec MakeSpec() {
  return {.id = "mysql",
          .name = "MySQL",
          .default_port = 3306,
          .capabilities = {.sql = true, .local = false, .transactions = true, .backup = true},
          .open = Open};
}

void Register() { driver::Register(MakeSpec()); }

// The context goes unused. Opening only builds the MySQL client from ClientOptions and wraps it.
tessary::Result<std::shared_ptr<driver::Session>> Open(const Context&,
                                                       const driver::Connection& conn) {
  return sqlbase::EngineSession::Open<Session>(
      TRY(platform::sql::NewMysqlDriver(ClientOptions(conn))), conn);
}

}  // namespace tessary::drivers::mysql
