/*
 * Connects the generic SQL engine session to PostgreSQL. ClientOptions turns a stored connection
 * into client settings, and Open builds a pooled client from them and wraps it in a Session, which
 * MakeSpec and Register expose to the driver registry. Session adds what the base session lacks
 * here: a dump-based backup, cancelling a server process, columns for materialized views, and an
 * export plan that recreates and resets sequences. ReadDetails rebuilds a relation's creation text
 * from the catalog queries below. Every query pulls its schema and table names in as bound
 * parameters, while names built into statement text are quoted in the postgres dialect.
 */
#include "internal/drivers/postgres/postgres.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

#include "internal/drivers/sqlbase/dump.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/platform/sql/sql.h"

namespace tessary::drivers::postgres {

namespace {

namespace sql = platform::sql;
using driver::Request;
using sqlbase::CellBool;
using sqlbase::CellInt;
using sqlbase::CellText;
using sqlbase::EachRow;

constexpr std::string_view kDialect = "postgres";

// Quotes one identifier in the postgres dialect; for example, the tests expect the column seq to
// come out as "seq".
std::string Q(std::string_view name) { return sqlbase::Quote(kDialect, name); }
// The quoted schema.table form. The constraint and index queries cast it to regclass, so it must
// name the relation exactly.
std::string Qualified(std::string_view schema, std::string_view table) {
  return sqlbase::Qualified(kDialect, schema, table);
}

bool IsNumericAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The relation's kind, with its definition when it is a view.
constexpr const char* kRelationKind =
    "SELECT c.relkind, CASE WHEN c.relkind IN ('v','m') THEN pg_get_viewdef(c.oid,true) END FROM "
    "pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace WHERE n.nspname=$1 AND c.relname=$2";

// One row per live user column in attribute order: name, type with its modifier, the not-null
// flag, the stored default or generation expression ('' when there is none), the identity code and
// the generated code. attnum>0 drops system columns.
constexpr const char* kColumnLines =
    "SELECT a.attname,format_type(a.atttypid,a.atttypmod),a.attnotnull,COALESCE(pg_get_expr(d."
    "adbin,d.adrelid),''),a.attidentity,a.attgenerated FROM pg_attribute a JOIN pg_class c ON "
    "c.oid=a.attrelid JOIN pg_namespace n ON n.oid=c.relnamespace LEFT JOIN pg_attrdef d ON "
    "d.adrelid=a.attrelid AND d.adnum=a.attnum WHERE n.nspname=$1 AND c.relname=$2 AND "
    "a.attnum>0 AND NOT a.attisdropped ORDER BY a.attnum";

// Sorted by name so that the rebuilt text comes out the same on every run. $1 is the qualified,
// quoted name.
constexpr const char* kConstraintLines =
    "SELECT conname,pg_get_constraintdef(oid,true) FROM pg_constraint WHERE "
    "conrelid=$1::regclass ORDER BY conname";

// Indexes that back a constraint carry the constraint's name, so leaving those out keeps them from
// appearing twice, once as a CONSTRAINT line and once as a CREATE INDEX.
constexpr const char* kExtraIndexes =
    "SELECT indexdef FROM pg_indexes WHERE schemaname=$1 AND tablename=$2 AND indexname NOT IN "
    "(SELECT conname FROM pg_constraint WHERE conrelid=$3::regclass)";

// The columns of a materialized view, which information_schema.columns leaves out, in its form:
// the standard type name, nullability as "YES" or "NO", only columns the user may use.
constexpr const char* kMaterializedColumns =
    "SELECT a.attname,CASE WHEN t.typtype='d' THEN CASE WHEN bt.typelem<>0 AND bt.typlen=-1 THEN "
    "'ARRAY' WHEN bn.nspname='pg_catalog' THEN format_type(t.typbasetype,NULL) ELSE "
    "'USER-DEFINED' END WHEN t.typelem<>0 AND t.typlen=-1 THEN 'ARRAY' WHEN "
    "tn.nspname='pg_catalog' THEN format_type(a.atttypid,NULL) ELSE 'USER-DEFINED' END,CASE WHEN "
    "a.attnotnull THEN 'NO' ELSE 'YES' END FROM pg_attribute a JOIN pg_class c ON "
    "c.oid=a.attrelid JOIN pg_namespace n ON n.oid=c.relnamespace JOIN pg_type t ON "
    "t.oid=a.atttypid JOIN pg_namespace tn ON tn.oid=t.typnamespace LEFT JOIN pg_type bt ON "
    "bt.oid=t.typbasetype LEFT JOIN pg_namespace bn ON bn.oid=bt.typnamespace WHERE "
    "c.relkind='m' AND n.nspname=$1 AND c.relname=$2 AND a.attnum>0 AND NOT a.attisdropped AND "
    "(pg_has_role(c.relowner,'USAGE') OR has_column_privilege(c.oid,a.attnum,'SELECT, INSERT, "
    "UPDATE, REFERENCES')) ORDER BY a.attnum";

// A PostgreSQL session: the base engine session plus export planning and backup.
class Session final : public sqlbase::EngineSession,
                      public driver::ExportPlanner,
                      public driver::Backupper {
 public:
  // A plain SQL dump by the engine's own dump tool, on the connection the session was opened with.
  Status Backup(const Context& ctx, driver::ByteWriter& out) override {
    // sqlbase::BackupCommand writes the dump to out, using the connection this session was opened
    // with.
    return sqlbase::BackupCommand(ctx, out, SQL().connection);
  }
  std::string BackupExtension() const override { return "sql"; }

  Status CancelProcess(const Context& ctx, const Request& req) override {
    // An id that is not a process id fails here, before any query is sent; the tests expect
    // "invalid process ID" for inputs such as "0", "abc" and "+7".
    const int64_t pid = TRY(sqlbase::ProcessIdOf(req.request_id));
    bool cancelled = false;
    // Never through the backend being cancelled: a pid whose query has ended may be the pool's
    // idle connection that this statement draws, which would cancel the statement itself.
    const std::string_view sql =
        "SELECT CASE WHEN $1::int = pg_backend_pid() THEN false ELSE pg_cancel_backend($1::int) "
        "END";
    // The query returns a single row. Its boolean is false when the pid is this very backend, and
    // otherwise whatever the server's cancel call reports.
    TRY(EachRow(ctx, db(), sql, {Value::Int(pid)}, [&](ValueList& row) {
      cancelled = CellBool(row[0]);
      return Status();
    }));
    // Without a true cell, whether because the server refused or because the pid is the current
    // backend, the call fails with one shared message.
    if (!cancelled) return Fail("query is no longer running or cancellation was refused");
    return {};
  }

  // A materialized view has its columns as a view has: it browses and shows its definition.
  tessary::Result<std::vector<driver::Column>> Columns(const Context& ctx,
                                                       const Request& req) override {
    // The base listing comes first, and any columns it finds are the answer. Only an empty result
    // falls through to the materialized-view query, which yields no rows for an object that does
    // not exist.
    auto out = TRY(EngineSession::Columns(ctx, req));
    if (!out.empty()) return out;
    TRY(EachRow(ctx, db(), kMaterializedColumns, {Value::Text(req.schema), Value::Text(req.table)},
                [&](ValueList& row) {
                  driver::Column c;
                  c.name = CellText(row[0]);
                  c.type = CellText(row[1]);
                  c.nullable = CellText(row[2]) == "YES";
                  out.push_back(std::move(c));
                  return Status();
                }));
    return out;
  }

  // ExportPlanOf supplies one row per column: 0 name, 2 a marker that is empty for serial columns,
  // 3 and 4 the owned sequence's schema and name, 5 its type, 6 start, 7 increment, 8 min, 9 max,
  // 10 cache, 11 cycle.
  tessary::Result<driver::ExportPlan> PlanExport(const Context& ctx, const Request& req) override {
    const std::string table = Qualified(req.schema, req.table);
    return ExportPlanOf(ctx, req, [&](const ValueList& row, driver::ExportPlan& plan) {
      const std::string column = CellText(row[0]);
      const std::string seq_schema = CellText(row[3]), seq_name = CellText(row[4]);
      // A column with no owned sequence adds nothing to the plan.
      if (seq_name.empty()) return Status();
      const std::string sequence = Qualified(seq_schema, seq_name);
      const int64_t start = CellInt(row[6]), increment = CellInt(row[7]);
      // Identity columns recreate their own sequence along with the table, so only a serial column
      // needs the CREATE SEQUENCE that runs before the table.
      if (CellText(row[2]).empty()) {
        // A serial column: the table's default names this sequence, so it comes first.
        plan.before_structure += fmt::format(
            "CREATE SEQUENCE IF NOT EXISTS {} AS {} INCREMENT BY {} MINVALUE {} MAXVALUE {} START "
            "WITH {} CACHE {} {};\n",
            sequence, CellText(row[5]), increment, CellInt(row[8]), CellInt(row[9]), start,
            CellInt(row[10]), CellBool(row[11]) ? "CYCLE" : "NO CYCLE");
        // OWNED BY must wait until the table exists, which is why it goes after the structure.
        plan.after_structure +=
            fmt::format("ALTER SEQUENCE {} OWNED BY {}.{};\n", sequence, table, Q(column));
      }
      // Sets the sequence from the loaded data. With rows present, MAX 7 gives setval(...,7,true)
      // and the next value is 8. On an empty table it gives setval(...,start,false), so the next
      // value is start. A negative increment uses MIN instead.
      plan.after_data += fmt::format(
          "SELECT setval(pg_get_serial_sequence({}, {}), COALESCE((SELECT {}({}) FROM {}), {}), "
          "EXISTS(SELECT 1 FROM {}));\n",
          sqlbase::Literal(kDialect, Value::Text(table)),
          sqlbase::Literal(kDialect, Value::Text(column)), increment < 0 ? "MIN" : "MAX", Q(column),
          table, start, table);
      return Status();
    });
  }

 protected:
  // Everything that the creation text and the foreign keys may need is read together, in one
  // flight; the relation's kind then says which of it makes the text.
  Status ReadDetails(const Context& ctx, const Request& req, driver::TableInfo& info) override {
    // Holds only the rows found, so unknown names leave kind unset.
    const std::string table = Qualified(req.schema, req.table);
    const ValueList names = {Value::Text(req.schema), Value::Text(req.table)};
    std::optional<std::string> kind;
    std::string definition;
    std::vector<std::string> lines, indexes;
    std::vector<sqlbase::TogetherRead> reads = {
        {kRelationKind, names,
         [&](ValueList& row) {
           // Only the first row is kept, which guards against a duplicate.
           if (!kind) {
             kind = CellText(row[0]);
             definition = CellText(row[1]);
           }
           return Status();
         }},
        {kColumnLines, names,
         [&](ValueList& row) {
           // Identity takes precedence over the generated and default cases. A generated column's
           // expression is stored as its default, which is why expr serves both. NOT NULL always
           // comes last, as in "bigint GENERATED BY DEFAULT AS IDENTITY NOT NULL".
           std::string line = Q(CellText(row[0])) + " " + CellText(row[1]);
           const std::string expr = CellText(row[3]), identity = CellText(row[4]);
           if (!identity.empty()) {
             line += identity == "a" ? " GENERATED ALWAYS AS IDENTITY"
                                     : " GENERATED BY DEFAULT AS IDENTITY";
           } else if (!CellText(row[5]).empty()) {
             line += " GENERATED ALWAYS AS (" + expr + ") STORED";
           } else if (!expr.empty()) {
             line += " DEFAULT " + expr;
           }
           if (CellBool(row[2])) line += " NOT NULL";
           lines.push_back(std::move(line));
           return Status();
         }},
        {kConstraintLines,
         {Value::Text(table)},
         [&](ValueList& row) {
           // Constraints share the list with the columns, so the join below puts one comma between
           // all of them.
           lines.push_back("CONSTRAINT " + Q(CellText(row[0])) + " " + CellText(row[1]));
           return Status();
         }},
        {kExtraIndexes,
         {Value::Text(req.schema), Value::Text(req.table), Value::Text(table)},
         [&](ValueList& row) {
           indexes.push_back(CellText(row[0]));
           return Status();
         }},
    };
    // The foreign-key read, when the base session offers one, joins the same batch and fills
    // info.references.
    if (auto keys = ForeignKeysRead(req, info.references)) reads.push_back(std::move(*keys));
    TRY(sqlbase::EachRowTogether(ctx, db(), std::move(reads)));
    // kind stays unset when the relation does not exist.
    if (!kind) return Fail("no rows in result set");

    // A view's text comes from pg_get_viewdef alone, and the column, constraint and index lines
    // are ignored.
    if (*kind == "v" || *kind == "m") {
      info.creation = "CREATE " + std::string(*kind == "m" ? "MATERIALIZED " : "") + "VIEW " +
                      table + " AS\n" + definition;
      return {};
    }
    std::string text = "CREATE TABLE " + table + " (\n  ";
    // Two lines a and b give "CREATE TABLE t (\n  a,\n  b\n);".
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) text += ",\n  ";
      text += lines[i];
    }
    text += "\n);";
    // indexdef has no terminator, so each index gets its own ";".
    for (const auto& index : indexes) text += "\n" + index + ";";
    info.creation = std::move(text);
    return {};
  }

 private:
  sql::DB& db() { return *SQL().db; }
};

}  // namespace

driver::Process ProcessOf(const ValueList& row, const std::string& connection_id) {
  return sqlbase::ProcessFromRow(row, connection_id);
}

// Copies the connection's fields across unchanged. The connect timeout is left at the options'
// default.
platform::sql::PostgresOptions ClientOptions(const driver::Connection& conn) {
  platform::sql::PostgresOptions options;
  options.host = conn.host;
  options.port = static_cast<int>(conn.port);
  options.user = conn.username;
  options.password = conn.password;
  options.database = conn.database;
  options.sslmode = conn.ssl;
  if (!conn.server_name.empty() && conn.server_name != conn.host && IsNumericAddress(conn.host)) {
    options.host = conn.server_name;
    options.hostaddr = conn.host;
  }
  return options;
}

driver::Spec MakeSpec() {
  return {.id = "postgres",
          .name = "PostgreSQL",
          .default_port = 5432,
          .capabilities = {.sql = true, .local = false, .transactions = true, .backup = true},
          .open = Open};
}

void Register() { driver::Register(MakeSpec()); }

tessary::Result<std::shared_ptr<driver::Session>> Open(const Context&,
                                                       const driver::Connection& conn) {
  // Settings that the client rejects, such as an unknown sslmode, fail here through TRY. Nothing
  // connects until the session is first used.
  return sqlbase::EngineSession::Open<Session>(
      TRY(platform::sql::NewPostgresDriver(ClientOptions(conn))), conn);
}

}  // namespace tessary::drivers::postgres
