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
using driver::Column;
using driver::Request;
using sqlbase::CellBool;
using sqlbase::CellInt;
using sqlbase::CellText;
using sqlbase::EachRow;

constexpr std::string_view kDialect = "postgres";

std::string Q(std::string_view name) { return sqlbase::Quote(kDialect, name); }
std::string Qualified(std::string_view schema, std::string_view table) {
  return sqlbase::Qualified(kDialect, schema, table);
}

bool IsNumericAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Names every schema except the server's own: pg_catalog, information_schema, the TOAST schema
// and the per-session temporary schemas with their TOAST schemas.
constexpr const char* kSchemas =
    "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN "
    "('pg_catalog','information_schema','pg_toast') AND schema_name !~ "
    "'^pg_(toast_)?temp_[0-9]+$' ORDER BY schema_name";

constexpr const char* kTables =
    "SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = $1 ORDER "
    "BY table_name";

constexpr const char* kColumns =
    "SELECT c.column_name, c.data_type, c.is_nullable, c.column_default, EXISTS(SELECT 1 FROM "
    "information_schema.table_constraints tc JOIN information_schema.key_column_usage k ON "
    "k.constraint_name=tc.constraint_name AND k.constraint_schema=tc.constraint_schema AND "
    "k.table_name=tc.table_name WHERE tc.constraint_type='PRIMARY KEY' AND "
    "tc.table_schema=c.table_schema AND tc.table_name=c.table_name AND "
    "k.column_name=c.column_name), c.is_identity='YES', c.is_generated='ALWAYS' FROM "
    "information_schema.columns c WHERE c.table_schema=$1 AND "
    "c.table_name=$2 ORDER BY c.ordinal_position";

constexpr const char* kRelationKind =
    "SELECT c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace WHERE "
    "n.nspname=$1 AND c.relname=$2";

constexpr const char* kViewDefinition = "SELECT pg_get_viewdef($1::regclass,true)";

constexpr const char* kColumnLines =
    "SELECT a.attname,format_type(a.atttypid,a.atttypmod),a.attnotnull,COALESCE(pg_get_expr(d."
    "adbin,d.adrelid),''),a.attidentity,a.attgenerated FROM pg_attribute a JOIN pg_class c ON "
    "c.oid=a.attrelid JOIN pg_namespace n ON n.oid=c.relnamespace LEFT JOIN pg_attrdef d ON "
    "d.adrelid=a.attrelid AND d.adnum=a.attnum WHERE n.nspname=$1 AND c.relname=$2 AND "
    "a.attnum>0 AND NOT a.attisdropped ORDER BY a.attnum";

constexpr const char* kConstraintLines =
    "SELECT conname,pg_get_constraintdef(oid,true) FROM pg_constraint WHERE "
    "conrelid=$1::regclass ORDER BY conname";

constexpr const char* kExtraIndexes =
    "SELECT indexdef FROM pg_indexes WHERE schemaname=$1 AND tablename=$2 AND indexname NOT IN "
    "(SELECT conname FROM pg_constraint WHERE conrelid=$3::regclass)";

constexpr const char* kForeignKeys =
    "SELECT a.attname,ft.relname,fn.nspname,fa.attname FROM pg_constraint k JOIN pg_class ft ON "
    "ft.oid=k.confrelid JOIN pg_namespace fn ON fn.oid=ft.relnamespace CROSS JOIN LATERAL "
    "unnest(k.conkey,k.confkey) AS keys(src,dst) JOIN pg_attribute a ON a.attrelid=k.conrelid "
    "AND a.attnum=keys.src JOIN pg_attribute fa ON fa.attrelid=k.confrelid AND "
    "fa.attnum=keys.dst WHERE k.contype='f' AND k.conrelid=$1::regclass";

constexpr const char* kProcesses =
    "SELECT pid::text, usename, COALESCE(datname,''), COALESCE(state,'unknown'), "
    "COALESCE(query,''), COALESCE(query_start,backend_start), state='active' FROM "
    "pg_stat_activity WHERE pid <> pg_backend_pid() AND backend_type='client backend' ORDER BY "
    "query_start DESC NULLS LAST";

constexpr const char* kExportColumns =
    "SELECT a.attname,a.attgenerated<>'',a.attidentity,COALESCE(n.nspname,''),COALESCE(c.relname,"
    "''),COALESCE(format_type(q.seqtypid,NULL),''),COALESCE(q.seqstart,0),COALESCE(q."
    "seqincrement,0),COALESCE(q.seqmin,0),COALESCE(q.seqmax,0),COALESCE(q.seqcache,0),COALESCE("
    "q.seqcycle,false)\n FROM pg_attribute a LEFT JOIN pg_class c ON "
    "c.oid=pg_get_serial_sequence($1,a.attname)::regclass LEFT JOIN pg_namespace n ON "
    "n.oid=c.relnamespace LEFT JOIN pg_sequence q ON q.seqrelid=c.oid\n WHERE "
    "a.attrelid=$1::regclass AND a.attnum>0 AND NOT a.attisdropped ORDER BY a.attnum";

class Session final : public sqlbase::EngineSession,
                      public driver::ExportPlanner,
                      public driver::Backupper {
 public:
  // A plain SQL dump by the engine's own dump tool, on the connection the session was opened with.
  Status Backup(const Context& ctx, driver::ByteWriter& out) override {
    return sqlbase::BackupCommand(ctx, out, SQL().connection);
  }
  std::string BackupExtension() const override { return "sql"; }

  tessary::Result<std::vector<std::string>> Schemas(const Context& ctx) override {
    std::vector<std::string> out;
    TRY(EachRow(ctx, db(), kSchemas, {}, [&](ValueList& row) {
      out.push_back(CellText(row[0]));
      return Status();
    }));
    return out;
  }

  tessary::Result<std::vector<driver::Table>> Tables(const Context& ctx,
                                                     const Request& req) override {
    std::vector<driver::Table> out;
    TRY(EachRow(ctx, db(), kTables, {Value::Text(req.schema)}, [&](ValueList& row) {
      out.push_back({CellText(row[0]), CellText(row[1])});
      return Status();
    }));
    return out;
  }

  tessary::Result<std::vector<Column>> Columns(const Context& ctx, const Request& req) override {
    std::vector<Column> out;
    TRY(EachRow(ctx, db(), kColumns, {Value::Text(req.schema), Value::Text(req.table)},
                [&](ValueList& row) {
                  Column c;
                  c.name = CellText(row[0]);
                  c.type = CellText(row[1]);
                  c.nullable = CellText(row[2]) == "YES";
                  if (!row[3].IsNull()) c.default_value = CellText(row[3]);
                  c.primary = CellBool(row[4]);
                  // The server fills identity and generated columns itself.
                  c.auto_increment = CellBool(row[5]);
                  c.generated = CellBool(row[6]);
                  out.push_back(std::move(c));
                  return Status();
                }));
    return out;
  }

  tessary::Result<std::vector<driver::Process>> Processes(const Context& ctx,
                                                          const Request& req) override {
    std::vector<driver::Process> out;
    TRY(EachRow(ctx, db(), kProcesses, {}, [&](ValueList& row) {
      out.push_back(ProcessOf(row, req.id));
      return Status();
    }));
    return out;
  }

  Status CancelProcess(const Context& ctx, const Request& req) override {
    const int64_t pid = TRY(sqlbase::ProcessIdOf(req.request_id));
    bool cancelled = false;
    TRY(EachRow(ctx, db(), "SELECT pg_cancel_backend($1)", {Value::Int(pid)}, [&](ValueList& row) {
      cancelled = CellBool(row[0]);
      return Status();
    }));
    if (!cancelled) return Fail("query is no longer running or cancellation was refused");
    return {};
  }

  tessary::Result<driver::ExportPlan> PlanExport(const Context& ctx, const Request& req) override {
    const std::string table = Qualified(req.schema, req.table);
    driver::ExportPlan plan;
    TRY(EachRow(ctx, db(), kExportColumns, {Value::Text(table)}, [&](ValueList& row) {
      const std::string column = CellText(row[0]);
      if (CellBool(row[1])) plan.omit_columns.push_back(column);
      const std::string seq_schema = CellText(row[3]), seq_name = CellText(row[4]);
      if (seq_name.empty()) return Status();
      const std::string sequence = Qualified(seq_schema, seq_name);
      const int64_t start = CellInt(row[6]), increment = CellInt(row[7]);
      if (CellText(row[2]).empty()) {
        // A serial column: the table's default names this sequence, so it comes first.
        plan.before_structure += fmt::format(
            "CREATE SEQUENCE IF NOT EXISTS {} AS {} INCREMENT BY {} MINVALUE {} MAXVALUE {} START "
            "WITH {} CACHE {} {};\n",
            sequence, CellText(row[5]), increment, CellInt(row[8]), CellInt(row[9]), start,
            CellInt(row[10]), CellBool(row[11]) ? "CYCLE" : "NO CYCLE");
        plan.after_structure +=
            fmt::format("ALTER SEQUENCE {} OWNED BY {}.{};\n", sequence, table, Q(column));
      }
      plan.after_data += fmt::format(
          "SELECT setval(pg_get_serial_sequence({}, {}), COALESCE((SELECT {}({}) FROM {}), {}), "
          "EXISTS(SELECT 1 FROM {}));\n",
          sqlbase::Literal(kDialect, Value::Text(table)),
          sqlbase::Literal(kDialect, Value::Text(column)), increment < 0 ? "MIN" : "MAX", Q(column),
          table, start, table);
      return Status();
    }));
    return plan;
  }

 protected:
  tessary::Result<std::string> CreationText(const Context& ctx, const Request& req) override {
    const std::string table = Qualified(req.schema, req.table);
    const ValueList names = {Value::Text(req.schema), Value::Text(req.table)};
    std::optional<std::string> kind;
    TRY(EachRow(ctx, db(), kRelationKind, names, [&](ValueList& row) {
      if (!kind) kind = CellText(row[0]);
      return Status();
    }));
    if (!kind) return Fail("no rows in result set");

    if (*kind == "v" || *kind == "m") {
      std::string definition;
      TRY(EachRow(ctx, db(), kViewDefinition, {Value::Text(table)}, [&](ValueList& row) {
        definition = CellText(row[0]);
        return Status();
      }));
      return "CREATE " + std::string(*kind == "m" ? "MATERIALIZED " : "") + "VIEW " + table +
             " AS\n" + definition;
    }

    std::vector<std::string> lines;
    TRY(EachRow(ctx, db(), kColumnLines, names, [&](ValueList& row) {
      std::string line = Q(CellText(row[0])) + " " + CellText(row[1]);
      const std::string expr = CellText(row[3]), identity = CellText(row[4]);
      if (!identity.empty()) {
        line +=
            identity == "a" ? " GENERATED ALWAYS AS IDENTITY" : " GENERATED BY DEFAULT AS IDENTITY";
      } else if (!CellText(row[5]).empty()) {
        line += " GENERATED ALWAYS AS (" + expr + ") STORED";
      } else if (!expr.empty()) {
        line += " DEFAULT " + expr;
      }
      if (CellBool(row[2])) line += " NOT NULL";
      lines.push_back(std::move(line));
      return Status();
    }));
    TRY(EachRow(ctx, db(), kConstraintLines, {Value::Text(table)}, [&](ValueList& row) {
      lines.push_back("CONSTRAINT " + Q(CellText(row[0])) + " " + CellText(row[1]));
      return Status();
    }));
    std::string text = "CREATE TABLE " + table + " (\n  ";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) text += ",\n  ";
      text += lines[i];
    }
    text += "\n);";
    TRY(EachRow(ctx, db(), kExtraIndexes,
                {Value::Text(req.schema), Value::Text(req.table), Value::Text(table)},
                [&](ValueList& row) {
                  text += "\n" + CellText(row[0]) + ";";
                  return Status();
                }));
    return text;
  }

  tessary::Result<std::vector<driver::ForeignKey>> ForeignKeys(const Context& ctx,
                                                               const Request& req) override {
    std::vector<driver::ForeignKey> out;
    TRY(EachRow(ctx, db(), kForeignKeys, {Value::Text(Qualified(req.schema, req.table))},
                [&](ValueList& row) {
                  out.push_back({.column = CellText(row[0]),
                                 .table = CellText(row[1]),
                                 .schema = CellText(row[2]),
                                 .target = CellText(row[3])});
                  return Status();
                }));
    return out;
  }

 private:
  sql::DB& db() { return *SQL().db; }
};

}  // namespace

driver::Process ProcessOf(const ValueList& row, const std::string& connection_id) {
  return sqlbase::ProcessFromRow(row, connection_id);
}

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
  driver::Spec engine_spec;
  engine_spec.id = "postgres";
  engine_spec.name = "PostgreSQL";
  engine_spec.default_port = 5432;
  engine_spec.capabilities = {.sql = true, .local = false, .transactions = true, .backup = true};
  engine_spec.open = Open;
  return engine_spec;
}

void Register() { driver::Register(MakeSpec()); }

tessary::Result<std::shared_ptr<driver::Session>> Open(const Context&,
                                                       const driver::Connection& conn) {
  auto client = TRY(platform::sql::NewPostgresDriver(ClientOptions(conn)));
  auto db = std::make_unique<sql::DB>(std::move(client),
                                      sql::Options{.max_open = sqlbase::kMaxOpenConnections});
  std::shared_ptr<driver::Session> session =
      sqlbase::EngineSession::Open<Session>(std::move(db), conn);
  return session;
}

}  // namespace tessary::drivers::postgres
