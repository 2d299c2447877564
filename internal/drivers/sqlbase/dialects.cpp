#include "internal/drivers/sqlbase/dialects.h"

namespace tessary::sqlbase {

namespace {

constexpr DialectRules kPostgres{
    .text_prefix = "E",
    .text_backslashes = true,
    .numbered_markers = true,
    .bytes_open = "decode('",
    .bytes_close = "','hex')",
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
    .json_originals_as_text = true,
    .lock_captured_rows = " FOR UPDATE",
    .column_type = ColumnType::kAlterColumnType,
    // Always valid there, and it converts what no implicit cast does (text to numeric, say).
    .column_type_using = true,
    .read_indexes = ReadPostgresIndexes,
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
};

constexpr DialectRules kMySQL{
    .identifier_quote = '`',
    .text_backslashes = true,
    .quote_escapes = QuoteEscapes::kAlways,
    .hash_comments = true,
    .schema_probe = "SELECT DATABASE()",
    .schema_switch = SchemaSwitch::kUse,
    .like_cast = "CHAR",
    // User variables and named locks outlive a rollback: the connection is not reused.
    .read_only_begin = "START TRANSACTION READ ONLY",
    .read_only_end = "ROLLBACK",
    .reuse_after_read = false,
    .empty_insert = EmptyInsert::kEmptyLists,
    .datetime_originals_local = true,
    .lock_captured_rows = " FOR UPDATE",
    .rename_table = RenameTable::kRenameTableInSchema,
    .column_type = ColumnType::kEngine,
    .read_indexes = ReadMySQLIndexes,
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
};

constexpr DialectRules kSQLite{
    .infinity_literal = "9e999",
    .bracket_quotes = true,
    // The pragma is the connection's own, so it is switched off before the connection goes back.
    .read_only_begin = "PRAGMA query_only = ON",
    .read_only_end = "PRAGMA query_only = OFF",
    .reuse_after_read = true,
    .default_from_catalog = true,
    .julianday_originals = true,
    .column_type_refusal =
        "SQLite type changes require rebuilding the table; use a reviewed migration in the SQL "
        "editor",
    .read_indexes = ReadSQLiteIndexes,
    .create_index = CreateIndex::kQualifiedNameOnTable,
    .stash = true,
    .stash_prefixes = "x",
    .stash_default_schema = "main",
    .stash_row_ids = "rowid _rowid_ oid",
};

constexpr DialectRules kDuckDB{
    .bytes_open = "from_hex('",
    .bytes_close = "')",
    .quote_escapes = QuoteEscapes::kEString,
    .schema_probe = "SELECT current_schema()",
    .schema_switch = SchemaSwitch::kSetSchema,
    .read_only_begin = "BEGIN TRANSACTION READ ONLY",
    .read_only_end = "ROLLBACK",
    .reuse_after_read = false,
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
};

constexpr DialectRules kClickHouse{
    .identifier_quote = '`',
    .identifier_backslashes = true,  // a backslash in a quoted identifier is an escape
    .text_backslashes = true,
    .bytes_open = "unhex('",
    .bytes_close = "')",
    .quote_escapes = QuoteEscapes::kAlways,
    .schema_probe = "SELECT currentDatabase()",
    .schema_switch = SchemaSwitch::kUse,
    // No transactions: every read carries the setting that refuses writes.
    .read_only_suffix = " SETTINGS readonly = 1",
    .reuse_after_read = true,
    .empty_insert = EmptyInsert::kEveryColumnDefault,
    .now_function = "now()",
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
};

constexpr DialectRules kOther{};

}  // namespace

const DialectRules& RulesOf(std::string_view dialect) {
  if (dialect == "postgres") return kPostgres;
  if (dialect == "mysql") return kMySQL;
  if (dialect == "sqlite") return kSQLite;
  if (dialect == "duckdb") return kDuckDB;
  if (dialect == "clickhouse") return kClickHouse;
  return kOther;
}

}  // namespace tessary::sqlbase
