/*
 * Implements the ClickHouse engine session on top of the shared SQL engine session. Catalog reads
 * query system tables, the process list and cancel use system.processes and KILL QUERY, and change
 * batches are rewritten into ALTER TABLE mutations. A ServerFacts object is shared by the client
 * driver built in Open and by the Session. Statements reads the server version from it, pinging
 * once when the version is not yet known, and StatementsFor turns that version into the statement
 * texts and flags that every version-dependent step checks. ApplyChanges runs what PrepareChanges
 * produced, one statement at a time. Before each update or delete it checks the original row
 * against the table, and on servers without mutations_sync it polls until the mutation is done.
 */
#include "internal/drivers/clickhouse/clickhouse.h"

#include <array>
#include <map>
#include <thread>

#include "internal/base/ids.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/platform/sql/sql.h"

namespace tessary::drivers::clickhouse {

namespace {

namespace sql = platform::sql;
namespace ch = platform::clickhouse;
using driver::Column;
using driver::Request;
using sqlbase::CellText;
using sqlbase::EachRow;

// Dialect name passed to the shared quoting and statement builders, so identifiers and literals
// come out in ClickHouse form, backquoted as the tests show.
constexpr std::string_view kDialect = "clickhouse";
// Starts with a space so MutationSQL can append it straight after the statement text, once any
// final ";" has been dropped.
constexpr std::string_view kMutationsSync = " SETTINGS mutations_sync = 2";

// Q quotes one identifier, and Qualified joins a quoted schema and a quoted table, both in this
// dialect.
std::string Q(std::string_view name) { return sqlbase::Quote(kDialect, name); }
std::string Qualified(std::string_view schema, std::string_view table) {
  return sqlbase::Qualified(kDialect, schema, table);
}

// The versions that brought what the statements use.
struct Version {
  // Compared together by ServerInfo::AtLeast, so 20.10 counts as newer than 20.4.
  uint64_t major, minor;
};
// Each constant is the first server version with the feature in its comment; StatementsFor tests
// every one of them through Has.
constexpr Version kColumnPositions{21, 1};  // system.columns.position, the false literal
constexpr Version kProcessDatabase{20, 1};  // system.processes.current_database
constexpr Version kMutationsSyncSetting{20, 1};
constexpr Version kRenameColumn{20, 4};
constexpr Version kSkippingIndexList{20, 10};  // system.data_skipping_indices
constexpr Version kBoolType{21, 12};

bool Has(const ch::ServerInfo& s, Version v) { return s.AtLeast(v.major, v.minor); }

// The only base types ColumnTypeStatement accepts. Matching is exact and case-sensitive, so
// "string" is refused.
constexpr std::array<std::string_view, 15> kSimpleTypes = {
    "String", "Int8",    "Int16",   "Int32", "Int64", "UInt8",    "UInt16", "UInt32",
    "UInt64", "Float32", "Float64", "Bool",  "Date",  "DateTime", "UUID"};

// Only updates and deletes become mutations. Inserts and structure changes (column_type,
// rename_column, rename_table) run as the shared session prepared them.
bool IsRowChange(std::string_view kind) { return kind == "update" || kind == "delete"; }

class Session final : public sqlbase::EngineSession {
 public:
  // facts_ is the same object the client driver was given in Open; Statements reads the server
  // version from it.
  explicit Session(std::shared_ptr<ch::ServerFacts> facts) : facts_(std::move(facts)) {}

  // One database name per row of SHOW DATABASES, taken from the first column and kept in the
  // server's order.
  tessary::Result<std::vector<std::string>> Schemas(const Context& ctx) override {
    std::vector<std::string> out;
    TRY(EachRow(ctx, db(), "SHOW DATABASES", {}, [&](ValueList& row) {
      out.push_back(CellText(row[0]));
      return Status();
    }));
    return out;
  }

  tessary::Result<std::vector<driver::Table>> Tables(const Context& ctx,
                                                     const Request& given) override {
    // A request without a schema is turned into one for the connection's database, as the Catalog
    // test's unnamed request shows.
    const Request req = TRY(InDefaultSchema(ctx, SQL(), given));
    std::vector<driver::Table> out;
    // Only the View engine maps to VIEW; materialized views and every other engine map to TABLE. A
    // database that does not exist gives an empty list, not an error.
    TRY(EachRow(ctx, db(),
                "SELECT name, if(engine='View','VIEW','TABLE') FROM system.tables WHERE "
                "database=? ORDER BY name",
                {Value::Text(req.schema)}, [&](ValueList& row) {
                  out.push_back({CellText(row[0]), CellText(row[1])});
                  return Status();
                }));
    return out;
  }

  tessary::Result<std::vector<Column>> Columns(const Context& ctx, const Request& given) override {
    const Request req = TRY(InDefaultSchema(ctx, SQL(), given));
    // The column statement depends on the version. Servers before 21.1 have no position column, so
    // they rely on the order the rows come in.
    const ServerStatements statements = TRY(Statements(ctx));
    std::vector<Column> out;
    TRY(EachRow(ctx, db(), statements.columns, {Value::Text(req.schema), Value::Text(req.table)},
                [&](ValueList& row) {
                  Column c;
                  c.name = CellText(row[0]);
                  c.type = CellText(row[1]);
                  // The statement's third column is YES only for types whose text starts with
                  // "Nullable(", so nullability is read from the type text.
                  c.nullable = CellText(row[2]) == "YES";
                  c.default_value = CellText(row[3]);
                  // The fifth column of the statement is a constant and is never read. No column
                  // is reported as primary, and the shared cases run with primary_keys off.
                  c.primary = false;
                  out.push_back(std::move(c));
                  return Status();
                }));
    return out;
  }

  tessary::Result<std::vector<driver::Process>> Processes(const Context& ctx,
                                                          const Request& req) override {
    const ServerStatements statements = TRY(Statements(ctx));
    // The listing names itself so that it can leave itself out.
    const std::string own_id = "tessary-" + RandomHex(16);
    ch::QueryIdScope scope(own_id);
    // Taken once before the query, so every process's start time is measured from the same
    // instant.
    const UnixNanos now = NowUnixNanos();
    std::vector<driver::Process> out;
    // own_id is bound to "query_id != ?", so the server drops the listing's own row. It is also
    // the query id set by the scope around this read.
    TRY(EachRow(ctx, db(), statements.processes, {Value::Text(own_id)}, [&](ValueList& row) {
      driver::Process p;
      p.id = CellText(row[0]);
      // The request's connection id, not a server value; the page uses it to tie the process to
      // its connection.
      p.connection_id = req.id;
      p.source = "database";
      p.user = CellText(row[1]);
      p.database = CellText(row[2]);
      p.query = CellText(row[3]);
      p.state = "running";
      p.can_cancel = true;
      // elapsed is in seconds. Any kind other than Float64 counts as 0 and makes started_at equal
      // to now. For example, 1.5 seconds gives now minus 1,500,000,000 ns.
      double elapsed = row[4].kind() == Value::Kind::kFloat64 ? row[4].AsFloat64() : 0;
      p.started_at.instant = now - std::chrono::nanoseconds(static_cast<int64_t>(elapsed * 1e9));
      out.push_back(std::move(p));
      return Status();
    }));
    return out;
  }

  Status CancelProcess(const Context& ctx, const Request& req) override {
    // Refused before any traffic, so it also works on a session whose server cannot be reached.
    // The test uses port 1 to show this.
    if (req.request_id.empty()) return Fail("query ID is required");
    // SYNC makes the server reply only once the query has stopped, so the cancelled query has
    // ended by the time this returns.
    TRY(db().Exec(ctx, "KILL QUERY WHERE query_id = ? SYNC", {Value::Text(req.request_id)}));
    return {};
  }

  tessary::Result<driver::IndexCatalog> Indexes(const Context& ctx, const Request& req) override {
    // The version is checked first, so an older server gets a message naming the version it needs,
    // not an error about a missing system table.
    if (!TRY(Statements(ctx)).skipping_index_list) {
      return Fail(fmt::format("listing data-skipping indexes needs ClickHouse {}.{} or later",
                              kSkippingIndexList.major, kSkippingIndexList.minor));
    }
    return EngineSession::Indexes(ctx, req);
  }

  tessary::Result<std::vector<driver::Statement>> PrepareChanges(
      const Context& ctx, const driver::ChangeRequest& req) override {
    // The shared session prepares every change in standard SQL. Only the row changes are rewritten
    // below.
    auto statements = TRY(SQL().PrepareChanges(ctx, req));
    // Maps each change key to its change. With duplicate keys, emplace keeps the first one.
    std::map<std::string, const driver::Change*> by_key;
    for (const auto& c : req.changes) by_key.emplace(c.key, &c);
    // The server version is looked up only when a row change exists, so a batch of inserts or
    // structure changes needs no version here.
    bool sync = false;
    if (std::any_of(req.changes.begin(), req.changes.end(),
                    [](const driver::Change& c) { return IsRowChange(c.kind); })) {
      // The statements that will run on this server: mutations_sync where it has the setting.
      sync = TRY(Statements(ctx)).mutations_sync;
    }
    for (auto& st : statements) {
      auto it = by_key.find(st.key);
      // Statements whose key matches no change, or matches a non-row change, are left exactly as
      // prepared.
      if (it == by_key.end() || !IsRowChange(it->second->kind)) continue;
      st.sql = MutationSQL(st.sql, *it->second, sync);
      // MutationSQL drops one final ";", so the preview gets it back. The test expects "... AND
      // `n` IS NULL;".
      st.preview = MutationSQL(st.preview, *it->second, sync) + ";";
    }
    return statements;
  }

  tessary::Result<int64_t> ApplyChanges(const Context& ctx,
                                        const driver::ChangeRequest& req) override {
    // Builds on PrepareChanges, so what runs is the same text the preview showed, including
    // whether mutations_sync is appended.
    auto statements = TRY(PrepareChanges(ctx, req));
    std::map<std::string, const driver::Change*> by_key;
    for (const auto& c : req.changes) by_key.emplace(c.key, &c);
    // Keys of the statements that ran, in order. Its size is both the success result and the
    // partial-commit count.
    std::vector<std::string> done;
    // Each table's columns are read once per batch.
    std::map<std::pair<std::string, std::string>, std::vector<Column>> columns;
    // n is read before done is moved into the error, because the order in which the call's
    // arguments are evaluated is unspecified.
    auto stop = [&](const Error& cause) -> tessary::Result<int64_t> {
      const auto n = static_cast<int64_t>(done.size());
      return Fail(driver::MakePartialCommitError(n, std::move(done), cause));
    };
    for (const auto& st : statements) {
      const driver::Change& change = *by_key.at(st.key);
      if (IsRowChange(change.kind)) {
        // Columns are cached per schema and table within this batch. An empty entry means not read
        // yet, so a table whose read gave no columns is read again.
        auto& known = columns[{change.schema, change.table}];
        if (known.empty()) {
          Request req;
          req.schema = change.schema;
          req.table = change.table;
          // A failure to read columns stops the batch and reports the keys that ran before it.
          auto read = Columns(ctx, req);
          if (!read) return stop(read.error());
          known = std::move(*read);
        }
        // The check runs before the statement. A change whose original matches zero rows, or two
        // equal rows, runs nothing, and the batch stops there.
        if (auto checked = CheckOneRow(ctx, change, known); !checked) {
          return stop(checked.error());
        }
      }
      // The statement's error is wrapped with the table name, which gives messages such as "rows:
      // ..." with the server's error kept as the cause.
      if (auto ran = RunMutationAware(ctx, st, change); !ran) {
        return stop(Error::Wrap(ran.error(), change.table));
      }
      // A structure change makes the table's columns be read again.
      if (!IsRowChange(change.kind)) columns.erase({change.schema, change.table});
      done.push_back(st.key);
    }
    return static_cast<int64_t>(done.size());
  }

 protected:
  // Keeps the first cell of the first row. When no row comes back the result is "table not found".
  tessary::Result<std::string> CreationText(const Context& ctx, const Request& req) override {
    std::optional<std::string> text;
    // Read to its end (one row): rows closed early would cost a cancel's exchange.
    TRY(EachRow(ctx, db(), "SHOW CREATE TABLE " + Qualified(req.schema, req.table), {},
                [&](ValueList& row) {
                  if (!text) text = row.empty() ? "" : CellText(row[0]);
                  return Status();
                }));
    if (!text) return Fail("table not found");
    return *text;
  }

  // Installs the ClickHouse rules into the shared SQL session's hooks for column type statements
  // and structure statements.
  void SetHooks(sqlbase::Session& sql) override {
    sql.column_type_sql = [this](const Context& ctx, const driver::Change&, std::string_view table,
                                 std::string_view type,
                                 const Column& column) -> tessary::Result<std::string> {
      // The simple-type check runs before the version check, so an unsupported type reports that
      // first. Bool and Nullable(Bool) are accepted by the list but need 21.12.
      std::string text = TRY(ColumnTypeStatement(table, type, column));
      if ((type == "Bool" || type == "Nullable(Bool)") && !TRY(Statements(ctx)).bool_type) {
        return Fail(fmt::format("the Bool type needs ClickHouse {}.{} or later", kBoolType.major,
                                kBoolType.minor));
      }
      return text;
    };
    sql.schema_plan = [this](const Context& ctx,
                             const driver::Change& change) -> tessary::Result<driver::Statement> {
      // rename_column is refused on servers before 20.4. Every other structure change goes to the
      // shared StructureStatement unchanged.
      if (change.kind == "rename_column" && !TRY(Statements(ctx)).rename_column) {
        return Fail(fmt::format("renaming a column needs ClickHouse {}.{} or later",
                                kRenameColumn.major, kRenameColumn.minor));
      }
      return sqlbase::StructureStatement(ctx, SQL(), change);
    };
  }

 private:
  // The pool belongs to the shared SQL session and lives until the session closes.
  sql::DB& db() { return *SQL().db; }

  // The statements of the server behind the pool; the first call connects to learn its version.
  tessary::Result<ServerStatements> Statements(const Context& ctx) {
    if (auto info = facts_->Get()) return StatementsFor(*info);
    // The ping opens a connection, and its handshake is what fills facts_. If facts_ is still
    // empty afterwards, the call fails.
    TRY(db().Ping(ctx));
    auto info = facts_->Get();
    if (!info) return Fail("clickhouse: the server's version is unknown");
    return StatementsFor(*info);
  }

  // The change's original row matches exactly one row of its table (of those columns).
  Status CheckOneRow(const Context& ctx, const driver::Change& change,
                     const std::vector<Column>& columns) {
    // A delete of the same original row is built so its WHERE clause can be reused. That clause
    // matches every original column, NaN and NULL included. values is cleared because only the
    // condition matters.
    driver::Change as_delete = change;
    as_delete.kind = "delete";
    as_delete.values = OrderedJson::object();
    const driver::Statement probe = TRY(sqlbase::BuildChange(kDialect, columns, as_delete));
    const size_t where = probe.sql.find(" WHERE ");
    // 7 is the length of " WHERE ", so the condition starts just after it, at the first
    // occurrence.
    const std::string condition = where == std::string::npos ? "" : probe.sql.substr(where + 7);
    // The count query uses the probe's bound arguments, so values are compared the same way the
    // mutation will compare them.
    auto rows = TRY(db().Query(
        ctx,
        "SELECT count() FROM " + Qualified(change.schema, change.table) + " WHERE " + condition,
        sqlbase::StatementArgs(probe)));
    ValueList row;
    uint64_t count = 0;
    if (TRY(rows.Next(row)) && !row.empty()) {
      // count() normally arrives unsigned; any other kind is converted through CellInt.
      count = row[0].kind() == Value::Kind::kUint ? row[0].AsUint()
                                                  : static_cast<uint64_t>(sqlbase::CellInt(row[0]));
    }
    rows.Close();
    // Anything other than exactly one fails. For example, two equal rows give "rows: expected one
    // matching row, found 2".
    if (count != 1) {
      return Fail(fmt::format("{}: expected one matching row, found {}", change.table, count));
    }
    return {};
  }

  // Runs a statement; a mutation on a server without mutations_sync (prepared without the
  // setting) is then awaited until the server reports it done.
  Status RunMutationAware(const Context& ctx, const driver::Statement& st,
                          const driver::Change& change) {
    const ValueList args = sqlbase::StatementArgs(st);
    TRY(db().Exec(ctx, st.sql, args));
    // Returns at once for non-row changes, and when the statement carried mutations_sync, because
    // then the server has already waited.
    if (!IsRowChange(change.kind) || TRY(Statements(ctx)).mutations_sync) return {};
    const ValueList table = {Value::Text(change.schema), Value::Text(change.table)};
    for (;;) {
      uint64_t pending = 0;
      // Counts unfinished mutations of the whole table, not just this one, so any mutation still
      // pending on the table keeps the loop waiting.
      TRY(EachRow(ctx, db(),
                  "SELECT count() FROM system.mutations WHERE database=? AND table=? AND "
                  "is_done=0",
                  table, [&](ValueList& row) {
                    pending = static_cast<uint64_t>(sqlbase::CellInt(row[0]));
                    return Status();
                  }));
      if (pending == 0) return {};
      // The server offers nothing to wait on: look again shortly, within the deadline.
      if (ctx.WaitFor(std::chrono::milliseconds(20))) return Fail(*ctx.Err());
    }
  }

  std::shared_ptr<ch::ServerFacts> facts_;
};

}  // namespace

// Depends only on the server version. 18.16 gets the statements without position or
// current_database and every flag false; 25.3 gets the full statements and every flag true.
ServerStatements StatementsFor(const ch::ServerInfo& server) {
  ServerStatements s;
  if (Has(server, kColumnPositions)) {
    // Ordering by position and the false literal both need 21.1.
    s.columns =
        "SELECT name, type, if(startsWith(type,'Nullable('),'YES','NO'), default_expression, "
        "false FROM system.columns WHERE database=? AND table=? ORDER BY position";
  } else {
    // The rows come in the table's column order.
    s.columns =
        "SELECT name, type, if(startsWith(type,'Nullable('),'YES','NO'), default_expression, 0 "
        "FROM system.columns WHERE database=? AND table=?";
  }
  // Servers before 20.1 get an empty string in place of current_database, keeping the same five
  // columns.
  s.processes = Has(server, kProcessDatabase)
                    ? "SELECT query_id,user,current_database,query,elapsed FROM system.processes "
                      "WHERE query_id != ?"
                    : "SELECT query_id,user,'',query,elapsed FROM system.processes WHERE "
                      "query_id != ?";
  s.mutations_sync = Has(server, kMutationsSyncSetting);
  s.rename_column = Has(server, kRenameColumn);
  s.skipping_index_list = Has(server, kSkippingIndexList);
  s.bool_type = Has(server, kBoolType);
  return s;
}

// Rewrites only the first occurrence, and only when the exact quoted table prefix is present. For
// example, "DELETE FROM `s`.`t` WHERE `b` = 1;" becomes "ALTER TABLE `s`.`t` DELETE WHERE `b` =
// 1", with the setting appended when requested.
std::string MutationSQL(std::string_view sql, const driver::Change& change, bool mutations_sync) {
  const std::string q = Qualified(change.schema, change.table);
  std::string out(sql);
  auto replace_first = [&](const std::string& from, const std::string& to) {
    if (size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  };
  if (change.kind == "delete") {
    replace_first("DELETE FROM " + q, "ALTER TABLE " + q + " DELETE");
  } else if (change.kind == "update") {
    replace_first("UPDATE " + q + " SET ", "ALTER TABLE " + q + " UPDATE ");
  }
  if (out.ends_with(';')) out.pop_back();
  if (mutations_sync) out += kMutationsSync;
  return out;
}

tessary::Result<std::string> ColumnTypeStatement(std::string_view qualified_table,
                                                 std::string_view new_type, const Column& column) {
  // Strips a "Nullable(" prefix and one trailing ")" before the lookup. "Nullable(UInt32)" becomes
  // UInt32 and is accepted. "DateTime64(3)" becomes "DateTime64(3" and is refused, and "Nullable("
  // leaves an empty name, which is refused.
  std::string_view base = new_type;
  if (base.size() > 8 && base.starts_with("Nullable(")) base.remove_prefix(9);
  if (base.ends_with(')')) base.remove_suffix(1);
  if (std::find(kSimpleTypes.begin(), kSimpleTypes.end(), base) == kSimpleTypes.end()) {
    return Fail("unsupported type; use the SQL editor for complex ClickHouse types");
  }
  // The new type goes into the statement as given, with its Nullable wrapper.
  return "ALTER TABLE " + std::string(qualified_table) + " MODIFY COLUMN " + Q(column.name) + " " +
         std::string(new_type);
}

// ServerAddress puts brackets around an IPv6 host, so ::1 on 9440 becomes "[::1]:9440". TLS is set
// only when the connection asks for it: verify-full verifies, require does not, and an empty ssl
// gives none.
ch::Options ClientOptions(const driver::Connection& conn) {
  ch::Options o;
  o.host = conn.host;
  o.port = static_cast<int>(conn.port);
  o.address = driver::ServerAddress(conn);
  o.database = conn.database;
  o.user = conn.username;
  o.password = conn.password;
  if (auto tls = driver::TLS(conn)) {
    o.tls = platform::net::TlsOptions{
        .server_name = tls->server_name, .verify = tls->verify, .min_version = tls->min_version};
  }
  o.dial_timeout = std::chrono::seconds(8);
  o.read_timeout = std::chrono::seconds(30);
  return o;
}

// documents and keys stay at their default of false.
driver::Spec MakeSpec() {
  return {.id = "clickhouse",
          .name = "ClickHouse",
          .default_port = 9000,
          .capabilities = {.sql = true, .local = false, .transactions = false, .backup = false},
          .open = Open};
}

void Register() { driver::Register(MakeSpec()); }

tessary::Result<std::shared_ptr<driver::Session>> Open(const Context&,
                                                       const driver::Connection& conn) {
  // Shared by the client driver, which records the handshake, and by the session, which reads the
  // version.
  auto facts = std::make_shared<ch::ServerFacts>();
  // The client's own pool settings: no limit of the program's.
  auto db = std::make_unique<sql::DB>(ch::NewDriver(ClientOptions(conn), facts),
                                      sql::Options{.max_open = ch::kDefaultMaxOpen});
  std::shared_ptr<driver::Session> session =
      sqlbase::EngineSession::Open<Session>(std::move(db), conn, facts);
  return session;
}

}  // namespace tessary::drivers::clickhouse
