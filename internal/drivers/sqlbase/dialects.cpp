#include "internal/drivers/sqlbase/dialects.h"

namespace tessary::sqlbase {

namespace {

// Names every schema except the server's own: pg_catalog, information_schema, the TOAST schema
// and the per-session temporary schemas with their TOAST schemas.
constexpr CatalogStatements kPostgresCatalog{
    .schemas = {"SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN "
                "('pg_catalog','information_schema','pg_toast') AND schema_name !~ "
                "'^pg_(toast_)?temp_[0-9]+$' ORDER BY schema_name"},
    .default_schema = {"SELECT current_schema()"},
    .tables = {"SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = "
               "$1 ORDER BY table_name",
               "s"},
    // The server fills identity and generated columns itself.
    .columns = {"SELECT c.column_name, c.data_type, c.is_nullable, c.column_default, EXISTS(SELECT "
                "1 FROM information_schema.table_constraints tc JOIN "
                "information_schema.key_column_usage k ON k.constraint_name=tc.constraint_name AND "
                "k.constraint_schema=tc.constraint_schema AND k.table_name=tc.table_name WHERE "
                "tc.constraint_type='PRIMARY KEY' AND tc.table_schema=c.table_schema AND "
                "tc.table_name=c.table_name AND k.column_name=c.column_name), "
                "c.is_identity='YES', c.is_generated='ALWAYS' FROM information_schema.columns c "
                "WHERE c.table_schema=$1 AND c.table_name=$2 ORDER BY c.ordinal_position",
                "st"},
    .column_cells = {.auto_increment = 5, .generated = 6},
    .foreign_keys = {"SELECT a.attname,ft.relname,fn.nspname,fa.attname FROM pg_constraint k JOIN "
                     "pg_class ft ON ft.oid=k.confrelid JOIN pg_namespace fn ON "
                     "fn.oid=ft.relnamespace CROSS JOIN LATERAL unnest(k.conkey,k.confkey) AS "
                     "keys(src,dst) JOIN pg_attribute a ON a.attrelid=k.conrelid AND "
                     "a.attnum=keys.src JOIN pg_attribute fa ON fa.attrelid=k.confrelid AND "
                     "fa.attnum=keys.dst WHERE k.contype='f' AND k.conrelid=$1::regclass",
                     "q"},
    .processes = {"SELECT pid::text, usename, COALESCE(datname,''), COALESCE(state,'unknown'), "
                  "COALESCE(query,''), COALESCE(query_start,backend_start), state='active' FROM "
                  "pg_stat_activity WHERE pid <> pg_backend_pid() AND backend_type='client "
                  "backend' ORDER BY query_start DESC NULLS LAST"},
    // With each serial column's sequence, which the engine adds to the plan.
    .export_columns = {"SELECT a.attname,a.attgenerated<>'',a.attidentity,COALESCE(n.nspname,''),"
                       "COALESCE(c.relname,''),COALESCE(format_type(q.seqtypid,NULL),''),COALESCE("
                       "q.seqstart,0),COALESCE(q.seqincrement,0),COALESCE(q.seqmin,0),COALESCE(q."
                       "seqmax,0),COALESCE(q.seqcache,0),COALESCE(q.seqcycle,false)\n FROM "
                       "pg_attribute a LEFT JOIN pg_class c ON "
                       "c.oid=pg_get_serial_sequence($1,a.attname)::regclass LEFT JOIN "
                       "pg_namespace n ON n.oid=c.relnamespace LEFT JOIN pg_sequence q ON "
                       "q.seqrelid=c.oid\n WHERE a.attrelid=$1::regclass AND a.attnum>0 AND NOT "
                       "a.attisdropped ORDER BY a.attnum",
                       "q"},
    .export_omit = 1,
};

// The key columns are read once per statement with the names bound, not per column: a subquery
// correlated with the outer row makes the server scan the constraints of every table it has.
// The start of each process's statement is the server's clock in UTC, less the seconds in its
// state.
constexpr CatalogStatements kMySQLCatalog{
    .schemas = {"SHOW DATABASES"},
    .default_schema = {"SELECT DATABASE()"},
    .tables = {"SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = "
               "? ORDER BY table_name",
               "s"},
    .columns = {"SELECT c.column_name, c.column_type, c.is_nullable, c.column_default, (c.extra "
                "LIKE '%auto_increment%'), c.column_name IN (SELECT k.column_name FROM "
                "information_schema.table_constraints tc JOIN information_schema.key_column_usage "
                "k ON k.constraint_name=tc.constraint_name AND "
                "k.constraint_schema=tc.constraint_schema AND k.table_name=tc.table_name WHERE "
                "tc.constraint_type='PRIMARY KEY' AND tc.table_schema=? AND tc.table_name=? AND "
                "k.table_schema=? AND k.table_name=?) FROM information_schema.columns c WHERE "
                "c.table_schema=? AND c.table_name=? ORDER BY c.ordinal_position",
                "ststst"},
    .column_cells = {.primary = 5, .auto_increment = 4},
    .foreign_keys = {"SELECT column_name,referenced_table_name,referenced_table_schema,"
                     "referenced_column_name FROM information_schema.key_column_usage WHERE "
                     "table_schema=? AND table_name=? AND referenced_table_name IS NOT NULL",
                     "st"},
    .processes = {"SELECT CAST(ID AS CHAR), USER, COALESCE(DB,''), COMMAND, COALESCE(INFO,''), "
                  "UTC_TIMESTAMP() - INTERVAL TIME SECOND, COMMAND <> 'Sleep' FROM "
                  "information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() ORDER BY TIME DESC"},
    .export_columns = {"SELECT column_name FROM information_schema.columns WHERE table_schema=? "
                       "AND table_name=? AND generation_expression<>''",
                       "st"},
};

// Only SQLite's reserved prefix "sqlite_" is left out of the tables; "_" must not act as a
// wildcard. Hidden columns from 2 on are generated.
constexpr CatalogStatements kSQLiteCatalog{
    .schemas = {"SELECT name FROM pragma_database_list"},
    .default_schema = {"SELECT 'main'"},
    .tables = {"SELECT name, type FROM {schema}.sqlite_master WHERE type IN ('table','view') AND "
               "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"},
    // Generated columns too (table_info hides them), as every other engine's catalog lists
    // them and a browsed row holds them; the hidden columns of virtual tables stay out.
    .columns = {"SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden >= 2 FROM "
                "pragma_table_xinfo({table_text}, {schema_text}) WHERE hidden <> 1"},
    .column_cells = {.name = 1,
                     .type = 2,
                     .nullable = 3,
                     .default_value = 4,
                     .primary = 5,
                     .generated = 6,
                     .not_null_flag = true},
    .creation = {"SELECT sql FROM {schema}.sqlite_master WHERE name=?", "t"},
    .export_columns = {"PRAGMA {schema}.table_xinfo({table})"},
    .export_name = 1,
    .export_omit = 6,
    .export_omit_from = 2,
};

// Every catalog statement is held to the file's own database: attached databases share the
// catalog views.
constexpr CatalogStatements kDuckDBCatalog{
    .schemas = {"SELECT DISTINCT schema_name FROM information_schema.schemata WHERE catalog_name = "
                "current_database() AND schema_name NOT IN ('information_schema','pg_catalog') "
                "ORDER BY schema_name"},
    .default_schema = {"SELECT current_schema()"},
    .tables = {"SELECT table_name, table_type FROM information_schema.tables WHERE table_catalog = "
               "current_database() AND table_schema = ? ORDER BY table_name",
               "s"},
    // The catalog functions under the information_schema views, read directly, with the key
    // columns read in the same statement as one extra row (its name null) and the columns put
    // in order here: a correlated subquery, a join or an ORDER BY each add a pipeline that costs
    // DuckDB a millisecond or more on every page. DuckDB plans a kept statement again on every
    // run when it reads a table function with bound values or calls current_database(), so the
    // names are written in as literals and the connection's database comes from the variable
    // that connection_setup sets.
    .columns = {"SELECT column_name, data_type, CASE WHEN is_nullable THEN 'YES' ELSE 'NO' END, "
                "column_default, column_index, NULL::VARCHAR[] FROM duckdb_columns() WHERE "
                "database_name=getvariable('tessary_database') AND schema_name={schema_text} AND "
                "table_name={table_text} UNION ALL SELECT NULL, NULL, NULL, NULL, NULL, "
                "constraint_column_names FROM duckdb_constraints() WHERE "
                "database_name=getvariable('tessary_database') AND schema_name={schema_text} AND "
                "table_name={table_text} AND constraint_type='PRIMARY KEY'"},
    .column_cells = {.primary = -1, .position = 4, .key_names = 5},
    .creation = {"SELECT sql FROM duckdb_tables() WHERE database_name=current_database() AND "
                 "schema_name=? AND table_name=? UNION ALL SELECT sql FROM duckdb_views() WHERE "
                 "database_name=current_database() AND schema_name=? AND view_name=?",
                 "stst"},
    .connection_setup = "SET VARIABLE tessary_database = current_database()",
};

constexpr DialectRules kPostgres{
    .text_prefix = "E",
    .text_backslashes = true,
    .numbered_markers = true,
    .bytes_open = "decode('",
    .bytes_close = "','hex')",
    .quoted_negative_zero = true,
    .quote_escapes = QuoteEscapes::kEString,
    .dollar_quotes = true,
    .schema_probe = "SELECT current_setting('search_path')",
    .schema_switch = SchemaSwitch::kSearchPath,
    // The rollback undoes settings made inside the transaction; DISCARD ALL drops what outlives
    // it (session advisory locks, prepared statements, cursors held over).
    .read_only_begin = "BEGIN READ ONLY",
    .read_only_end = "ROLLBACK",
    .read_only_reset = "DISCARD ALL",
    .reuse_after_read = true,
    .snapshot_begin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
    .execute_reset = "DISCARD ALL",
    .text_compared_types =
        "json xml user-defined array point line lseg box path polygon circle tsvector tsquery "
        "txid_snapshot pg_snapshot",
    .lock_captured_rows = " FOR UPDATE",
    .column_type = ColumnType::kAlterColumnType,
    .read_indexes = ReadPostgresIndexes,
    .indexes_with_tables = true,
    .max_index_name = 63,
    .index_name_length = NameLength::kBytes,
    .index_name_too_long = "PostgreSQL index names must fit in 63 bytes",
    .routines_query =
        "SELECT p.oid::text, p.proname, CASE WHEN p.prokind='p' THEN 'procedure' ELSE 'function' "
        "END, pg_get_function_identity_arguments(p.oid), pg_get_functiondef(p.oid) FROM pg_proc p "
        "JOIN pg_namespace n ON n.oid=p.pronamespace WHERE n.nspname=$1 AND p.prokind IN "
        "('f','p','w') ORDER BY p.proname, p.oid",
    .routines_by_schema = true,
    .routine_same_params = true,
    .routine_write = RoutineWrite::kTransaction,
    .routine_schema = RoutineSchema::kLocalSearchPath,
    .stash = true,
    .stash_prefixes = "en",
    .stash_fold_names = true,
    .stash_exact_names = true,
    .stash_hex_function = "decode",
    .stash_hex_format = true,
    .stash_row_ids = "ctid",
    .stash_mode_check = StashModeCheck::kStandardStrings,
    // Identity columns GENERATED ALWAYS take their old values back only with it.
    .stash_insert_override = " OVERRIDING SYSTEM VALUE",
    .catalog = kPostgresCatalog,
};

constexpr DialectRules kMySQL{
    .identifier_quote = '`',
    .text_backslashes = true,
    .quote_escapes = QuoteEscapes::kAlways,
    .hash_comments = true,
    .derived_order_needs_limit = true,
    .schema_probe = "SELECT DATABASE()",
    .schema_switch = SchemaSwitch::kUse,
    .like_cast = "CHAR",
    // Each statement runs read-only (the client's per-statement form, or a read-only
    // transaction where the server has none); user variables, named locks and temporary tables
    // outlive that: the session reset ends them, and whatever executed SQL left.
    .read_only_reset_session = true,
    .read_only_per_statement = true,
    .reuse_after_read = true,
    .execute_reset_session = true,
    .bare_export_names = true,  // SHOW CREATE TABLE leaves the database out
    .empty_insert = EmptyInsert::kEmptyLists,
    .float_compare_cast = "FLOAT",
    .time_originals = TimeOriginals::kLocalDateTime,
    .lock_captured_rows = " FOR UPDATE",
    .rename_table = RenameTable::kRenameTableInSchema,
    .column_type = ColumnType::kEngine,
    .read_indexes = ReadMySQLIndexes,
    .indexes_with_tables = true,
    .drop_index = DropIndex::kOnTable,
    .max_index_name = 64,
    .index_name_length = NameLength::kCodePoints,
    .index_name_too_long = "MySQL index names cannot exceed 64 characters",
    .routines_query =
        "SELECT CONCAT(ROUTINE_TYPE, ':', ROUTINE_NAME), ROUTINE_NAME, LOWER(ROUTINE_TYPE), '', '' "
        "FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=? ORDER BY ROUTINE_NAME, "
        "ROUTINE_TYPE",
    .routines_by_schema = true,
    .routine_show_create = true,
    .routine_write = RoutineWrite::kValidateAndSwap,
    .stash = true,
    .stash_prefixes = "xn",
    .stash_backslash_strings = true,
    .stash_mode_check = StashModeCheck::kSqlMode,
    .catalog = kMySQLCatalog,
};

constexpr DialectRules kSQLite{
    .infinity_literal = "9e999",
    .nul_text_open = "CAST(X'",
    .nul_text_close = "' AS TEXT)",
    .carriage_return_as_nul_text = true,
    .bracket_quotes = true,
    // The pragma is the connection's own, so it is switched off before the connection goes back.
    .read_only_begin = "PRAGMA query_only = ON",
    .read_only_end = "PRAGMA query_only = OFF",
    .reuse_after_read = true,
    .default_from_catalog = true,
    .time_originals = TimeOriginals::kJulianDay,
    .bytes_compare_cast = "BLOB",
    .column_type_refusal =
        "SQLite type changes require rebuilding the table; use a reviewed migration in the SQL "
        "editor",
    .read_indexes = ReadSQLiteIndexes,
    .create_index = CreateIndex::kQualifiedNameOnTable,
    .stash = true,
    .stash_prefixes = "x",
    .stash_default_schema = "main",
    .stash_row_ids = "rowid _rowid_ oid",
    .catalog = kSQLiteCatalog,
};

constexpr DialectRules kDuckDB{
    .bytes_open = "from_hex('",
    .bytes_close = "')",
    .quoted_negative_zero = true,
    .exact_number_digits = 38,
    .nul_text_open = "decode(from_hex('",
    .nul_text_close = "'))",
    .quote_escapes = QuoteEscapes::kEString,
    .schema_probe = "SELECT current_schema()",
    .schema_switch = SchemaSwitch::kSetSchema,
    .read_only_begin = "BEGIN TRANSACTION READ ONLY",
    .read_only_end = "ROLLBACK",
    .reuse_after_read = false,
    // A union compares with no bound value; a map reads none but JSON text.
    .text_compared_types = "union(",
    .text_compare_casts = true,
    .json_cast_types = "map(",
    .maps_compare_sorted = true,
    .nested_literals = true,
    .column_type = ColumnType::kAlterColumnType,
    .read_indexes = ReadDuckDBIndexes,
    .routines_query =
        "SELECT function_oid::VARCHAR, function_name, function_type, array_to_string(parameters, "
        "', '), macro_definition FROM duckdb_functions() WHERE schema_name=? AND "
        "database_name=current_database() AND NOT internal AND function_type IN "
        "('macro','table_macro') ORDER BY function_name, function_oid",
    .routines_by_schema = true,
    .routine_ids = RoutineIds::kDigest,
    .routine_bodies_only = true,
    .routine_overloads = true,
    .routine_write = RoutineWrite::kTransaction,
    .routine_schema = RoutineSchema::kSetSchema,
    .stash = true,
    .stash_prefixes = "xe",
    .stash_hex_function = "from_hex",
    .stash_row_ids = "rowid",
    .stash_map_literals = true,
    .catalog = kDuckDBCatalog,
};

constexpr DialectRules kClickHouse{
    .identifier_quote = '`',
    .identifier_backslashes = true,  // a backslash in a quoted identifier is an escape
    .text_backslashes = true,
    .bytes_open = "unhex('",
    .bytes_close = "')",
    .composites_as_text = true,
    .quote_escapes = QuoteEscapes::kAlways,
    .schema_probe = "SELECT currentDatabase()",
    .schema_switch = SchemaSwitch::kUse,
    // The client sends USE ahead of the read in one flight and knows its connection's database.
    .client_switches_back = true,
    .like_cast = "Nullable(String)",
    .like_escape = LikeEscape::kBackslash,
    .compare_as_column_type = true,
    .nan_test = "isNaN",
    .decimals_as_text = true,
    .cast_assignments = true,
    .fixed_strings_as_bytes = true,
    // No transactions: every read carries the setting that refuses writes (readonly = 2, so that
    // a statement's own SETTINGS clause still applies).
    .read_only_per_statement = true,
    .reuse_after_read = true,
    .empty_insert = EmptyInsert::kFirstColumnDefault,
    .now_function = "now()",
    .omit_default_columns = true,
    .time_originals = TimeOriginals::kParsedBestEffort,
    .rename_table = RenameTable::kRenameTableInSchema,
    .column_type = ColumnType::kEngine,
    .read_indexes = ReadClickHouseIndexes,
    .drop_index = DropIndex::kAlterTable,
    .create_index = CreateIndex::kSkippingIndex,
    .materialize_index = true,
    // Every user-defined function of the server, whatever the schema.
    .routines_query =
        "SELECT name, name, 'function', '', create_query FROM system.functions WHERE "
        "origin='SQLUserDefined' ORDER BY name",
    // Servers before SQL user-defined functions have no origin column.
    .routines_supported =
        "SELECT count() FROM system.columns WHERE database='system' AND table='functions' AND "
        "name='origin'",
    .routine_bare_name = true,
    .routine_write = RoutineWrite::kStatement,
    // Not offered, but statements read back as the engine reads them: strings and quoted names
    // take backslash escapes.
    .stash_backslash_strings = true,
    // The engine reads the rest of its catalog itself.
    .catalog = {.default_schema = {"SELECT currentDatabase()"}},
};

constexpr DialectRules kOther{};

}  // namespace

std::string CastTo(const driver::Column& column, std::string_view value) {
  return "CAST(" + std::string(value) + " AS " + column.type + ")";
}

const DialectRules& RulesOf(std::string_view dialect) {
  if (dialect == "postgres") return kPostgres;
  if (dialect == "mysql") return kMySQL;
  if (dialect == "sqlite") return kSQLite;
  if (dialect == "duckdb") return kDuckDB;
  if (dialect == "clickhouse") return kClickHouse;
  return kOther;
}

}  // namespace tessary::sqlbase
