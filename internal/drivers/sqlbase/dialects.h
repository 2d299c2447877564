// What the SQL dialects do differently, in one table (private to the package). Every statement
// builder of the shared session asks RulesOf(dialect) instead of testing the engine id; a new
// engine adds its row in dialects.cpp and fills in the session's hooks for what is its alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/driver.h"

namespace tessary::sqlbase {

class Session;
struct TogetherRead;

// Reads the index catalog of req.schema.req.table into out (the entries in the engine's order).
using IndexReader = Status (*)(const Context& ctx, Session& session, const driver::Request& req,
                               driver::IndexCatalog& out);

// Where backslashes escape inside a quoted text while splitting a script.
enum class QuoteEscapes {
  kNever,
  kAlways,   // every quote
  kEString,  // a single quote right after a lone E or e
};

// How a dedicated connection's default schema is switched.
enum class SchemaSwitch {
  kNone,
  kSearchPath,  // set_config('search_path', quoted schema)
  kSetSchema,   // SET schema = 'schema'
  kUse,         // USE quoted schema
};

// What an insert without values writes.
enum class EmptyInsert {
  kDefaultValues,       // INSERT INTO t DEFAULT VALUES
  kEmptyLists,          // INSERT INTO t () VALUES ()
  kEveryColumnDefault,  // INSERT INTO t (a, b) VALUES (DEFAULT, DEFAULT)
  kFirstColumnDefault,  // INSERT INTO t (a) VALUES (a's default), the others left out
};

// "CAST(value AS <the column's type>)".
std::string CastTo(const driver::Column& column, std::string_view value);

enum class RenameTable {
  kAlterRenameTo,        // ALTER TABLE s.t RENAME TO n
  kRenameTableInSchema,  // RENAME TABLE s.t TO s.n
};

enum class ColumnType {
  kRefused,          // the refusal text below
  kAlterColumnType,  // ALTER TABLE t ALTER COLUMN c TYPE x, for the types ValidSQLType accepts
  kEngine,           // the engine's column_type_sql hook writes it
};

enum class DropIndex {
  kQualifiedName,  // DROP INDEX s.i
  kOnTable,        // DROP INDEX i ON s.t
  kAlterTable,     // ALTER TABLE s.t DROP INDEX i
};

enum class CreateIndex {
  kOnQualifiedTable,      // CREATE [UNIQUE] INDEX i ON s.t (cols)
  kQualifiedNameOnTable,  // CREATE [UNIQUE] INDEX s.i ON t (cols)
  kSkippingIndex,         // ALTER TABLE s.t ADD INDEX i expr TYPE x GRANULARITY n
};

enum class NameLength { kBytes, kCodePoints };

// How LIKE filters escape the pattern's own "%", "_" and escape character.
enum class LikeEscape {
  kBang,       // "!" before each, and ESCAPE '!'
  kBackslash,  // a backslash before each, the engine's own escape
};

// How original date and time values of an update's or delete's condition are written.
enum class TimeOriginals {
  kBound,             // bound as they are
  kJulianDay,         // julianday(column) = julianday(value), or the same text
  kLocalDateTime,     // RFC 3339 text bound as local DATETIME text
  kParsedBestEffort,  // the RFC 3339 text parsed by the engine (parseDateTimeBestEffort)
};

// A catalog statement: text, where "{schema}" and "{table}" stand for the quoted names and
// "{schema_text}" and "{table_text}" for the names as text literals, and what each bind marker
// takes, one letter per marker: 's' the schema, 't' the table, 'q' the quoted schema.table. An
// empty text: the engine answers that part itself.
struct CatalogStatement {
  std::string_view text;
  std::string_view binds;
};

// Where the fields of a column sit in a row of the columns statement; -1: not read (false).
struct ColumnCells {
  int name = 0;
  int type = 1;
  int nullable = 2;  // "YES" when nullable
  int default_value = 3;
  int primary = 4;
  int auto_increment = -1;
  int generated = -1;
  // The nullable cell is a NOT NULL flag instead, and a key column is never nullable.
  bool not_null_flag = false;
  // Rows come in any order and are put in the order of this cell (the column's position).
  int position = -1;
  // A row whose name cell is null names key columns instead: the list in this cell; the
  // columns it names are primary.
  int key_names = -1;
};

// The statements the engine frame reads the catalog with.
struct CatalogStatements {
  CatalogStatement schemas;  // rows: name
  // One row: the schema that a request naming none means (a null: none).
  CatalogStatement default_schema;
  CatalogStatement tables;   // rows: name, type
  CatalogStatement columns;  // rows: as column_cells say, in table order
  ColumnCells column_cells;
  CatalogStatement foreign_keys;  // rows: column, referenced table, its schema, its column
  CatalogStatement processes;     // rows: as ProcessFromRow reads them
  CatalogStatement creation;      // the first row's first cell; no row: "no rows in result set"
  // Rows name a column of the table; it is left out of exported inserts when the cell
  // export_omit holds a number of at least export_omit_from (export_omit -1: every row's).
  CatalogStatement export_columns;
  int export_name = 0;
  int export_omit = -1;
  int64_t export_omit_from = 1;
  // Run on every new pooled connection before its first use; the statements above may rely on
  // what it sets.
  std::string_view connection_setup;
};

// How a listed routine's id is made.
enum class RoutineIds {
  kListed,  // the first column as it stands
  kDigest,  // the first column, ":", and the SHA-256 of the arguments, a zero byte, the definition
};

// How a routine's new definition is written.
enum class RoutineWrite {
  kNone,             // nothing is listed, so nothing can be saved
  kStatement,        // CREATE OR REPLACE alone, on a dedicated connection
  kTransaction,      // CREATE OR REPLACE in a transaction, after routine_schema
  kValidateAndSwap,  // proved on a copy, then dropped and created again (replaceMySQLRoutine)
};

// The default schema of a routine save's transaction.
enum class RoutineSchema {
  kNone,
  kLocalSearchPath,  // SET LOCAL search_path TO "schema"
  kSetSchema,        // SET schema = 'schema' (outlives the transaction)
};

// What the stash reads from the session before it trusts its reading of string literals.
enum class StashModeCheck {
  kNone,
  kSqlMode,          // SELECT @@SESSION.sql_mode must hold neither NO_BACKSLASH_ESCAPES nor ANSI
  kStandardStrings,  // SHOW standard_conforming_strings must be "on"
};

struct DialectRules {
  // Identifiers and literals.
  char identifier_quote = '"';
  bool identifier_backslashes = false;  // backslashes doubled inside quoted identifiers
  std::string_view text_prefix;         // written before a text literal's opening quote
  bool text_backslashes = false;        // backslashes doubled inside text literals
  bool numbered_markers = false;        // "$n" rather than "?"
  // A byte literal: bytes_open, the hex, bytes_close.
  std::string_view bytes_open = "X'";
  std::string_view bytes_close = "'";
  // A number the engine reads as infinity, bound for "Infinity" in float columns of an engine
  // that reads no text as one; empty: none needed.
  std::string_view infinity_literal;
  // The engine reads the number -0 as the integer 0: a float -0 is written as the text '-0'.
  bool quoted_negative_zero = false;
  // Number literals of more digits than this are read as inexact floats: such number text is
  // written as quoted text, which the column's type reads exactly; 0: no limit.
  std::size_t exact_number_digits = 0;
  // Text holding NUL, which no engine's own client reads inside a quoted literal, is written as
  // nul_text_open, the text's bytes in hex, nul_text_close (the stash grammar reads it back as
  // text); empty: NUL is written inside the quotes, as the escape \0 where backslashes escape.
  std::string_view nul_text_open;
  std::string_view nul_text_close;
  // The engine's own client reads a script line by line and drops the carriage return of a CR
  // LF inside a quoted literal: text holding a carriage return is written in the NUL form too.
  // (Where backslashes escape, a carriage return is written as the escape \r.)
  bool carriage_return_as_nul_text = false;
  // Arrays, tuples and maps are bound as the engine's own text of them (strings in single
  // quotes, tuples in parentheses), which a cast to the column's type reads.
  bool composites_as_text = false;

  // Splitting scripts.
  QuoteEscapes quote_escapes = QuoteEscapes::kNever;
  bool hash_comments = false;   // "#" opens a line comment
  bool bracket_quotes = false;  // "[" ... "]" quotes a name
  bool dollar_quotes = false;   // $tag$ quotes and BEGIN ATOMIC bodies
  // The engine ignores the ORDER BY of a derived table without a LIMIT (MariaDB does).
  bool derived_order_needs_limit = false;

  // The default schema of SQL text.
  std::string_view schema_probe;  // reads it; empty: schemas are not switched
  SchemaSwitch schema_switch = SchemaSwitch::kNone;
  // A read's switch travels in its frame without a probe: the client keeps the connection's
  // default schema itself and switches back on its own before anyone else's statement (so a
  // request without a schema is in the connection's database, when the connection names one).
  bool client_switches_back = false;

  // Browse filters: the type that LIKE filters cast a column to, and their escapes.
  std::string_view like_cast = "TEXT";
  LikeEscape like_escape = LikeEscape::kBang;
  // Values compared with a column (filters, originals) are cast to the column's type: the
  // engine compares no text with numbers.
  bool compare_as_column_type = false;
  // NaN equals nothing, itself included: a float original that is NaN is matched by this
  // function of the column (isNaN(col)); empty: compared as any value.
  std::string_view nan_test;
  // Number literals with a fraction are read as inexact floats: number text of a decimal column
  // is bound as text, which the cast to the column's type reads exactly.
  bool decimals_as_text = false;
  // An update's new values for decimal and composite columns are cast to the column's type.
  bool cast_assignments = false;
  // Text for a FixedString column is written as its bytes (such values read as text where they
  // are valid UTF-8, their padding NULs included).
  bool fixed_strings_as_bytes = false;

  // Read mode: SQL text without execute runs between read_only_begin and read_only_end on its
  // dedicated connection (or, with read_only_per_statement, the client sends each statement as
  // read-only, where the engine takes the setting per query); read_only_reset (or, with
  // read_only_reset_session, the client's own session reset) then clears what the statements
  // left on the session. Without reuse_after_read the connection is closed afterwards instead of
  // going back.
  std::string_view read_only_begin;
  std::string_view read_only_end;
  std::string_view read_only_reset;
  bool read_only_reset_session = false;
  bool read_only_per_statement = false;
  bool reuse_after_read = false;
  // Begins the read-only snapshot that a browse page's count and rows share (ended by
  // read_only_end); empty: they run one after the other on one connection.
  std::string_view snapshot_begin;
  // Run when a connection that executed SQL goes back (after a rollback of what it left open):
  // it clears the whole session, so the connection is kept; empty: the connection is closed.
  std::string_view execute_reset;
  // Executed SQL is cleared by the client's own session reset when the connection goes back.
  bool execute_reset_session = false;

  // An SQL export names its table without the schema: the engine's creation text does, so that
  // DROP, CREATE and INSERT all go to the database the replaying client has selected.
  bool bare_export_names = false;

  // Change batches.
  EmptyInsert empty_insert = EmptyInsert::kDefaultValues;
  std::string_view now_function;      // NOW for every date and time type; empty: by column type
  bool default_from_catalog = false;  // DEFAULT written as the column's catalog default
  bool omit_default_columns = false;  // inserts leave out the columns taking their default
  // Catalog types (lower case, space-separated; one ending in "(" names every type it begins)
  // whose originals compare as text; with text_compare_casts the bound value is cast to text too.
  std::string_view text_compared_types;
  bool text_compare_casts = false;
  // Types (as above) that read a bound value only as JSON text cast to the column's type.
  std::string_view json_cast_types;
  // Maps keep the order of their entries and compare in it, while the page's maps come with
  // their keys sorted: an original map compares by its entries sorted.
  bool maps_compare_sorted = false;
  // List and struct values are written as the engine's own literal cast to the column's type:
  // the engine reads text or JSON cast to such a type back as other values (escapes, bytes).
  bool nested_literals = false;
  // Originals of FLOAT columns compare with the bound value cast to this type: a
  // single-precision value compared with a double matches no row.
  std::string_view float_compare_cast;
  TimeOriginals time_originals = TimeOriginals::kBound;
  // Originals that are bytes compare with the column cast to this type: values keep a storage
  // class of their own, and text is never equal to a blob of the same bytes.
  std::string_view bytes_compare_cast;
  std::string_view lock_captured_rows;  // appended to the stash's capture query
  RenameTable rename_table = RenameTable::kAlterRenameTo;
  ColumnType column_type = ColumnType::kRefused;
  std::string_view column_type_refusal = "column type changes are not supported by this adapter";

  // Indexes.
  IndexReader read_indexes = nullptr;  // none: no index catalog
  // The reader reads the table list itself, with its index rows, and answers the table checks
  // (IndexTableCheck) on its own.
  bool indexes_with_tables = false;
  DropIndex drop_index = DropIndex::kQualifiedName;
  CreateIndex create_index = CreateIndex::kOnQualifiedTable;
  bool materialize_index = false;
  std::size_t max_index_name = 0;  // 0: no limit of its own
  NameLength index_name_length = NameLength::kBytes;
  std::string_view index_name_too_long;

  // Routines. The listing gives id, name, kind, arguments and definition per row.
  std::string_view routines_query;  // empty: no routines
  bool routines_by_schema = false;  // the request's schema is bound to the listing
  // Read when the listing fails: 0 means the server has no such routines at all, and the list is
  // empty instead of failing.
  std::string_view routines_supported;
  RoutineIds routine_ids = RoutineIds::kListed;
  bool routine_bodies_only = false;  // the definition is a body, not a whole statement
  bool routine_show_create = false;  // definition and SQL mode read by SHOW CREATE per routine
  bool routine_overloads = false;    // overloads share the listed id and are replaced together
  bool routine_same_params = false;  // a save keeps the parameter list
  bool routine_bare_name = false;    // a saved name is written quoted, without the schema
  RoutineWrite routine_write = RoutineWrite::kNone;
  RoutineSchema routine_schema = RoutineSchema::kNone;
  // The stash: captured writes and the small statement grammar it accepts.
  bool stash = false;                     // offered at all
  std::string_view stash_prefixes;        // letters allowed before a string's quote (x, e, n)
  bool stash_backslash_strings = false;   // plain and x/n strings take backslash escapes
  bool stash_fold_names = false;          // unquoted names are lower-cased
  bool stash_exact_names = false;         // catalog names match only with their case
  std::string_view stash_default_schema;  // the schema of a statement that names none
  std::string_view stash_hex_function;    // f('hex digits') is a byte literal
  bool stash_hex_format = false;          // ... written f('hex digits', 'hex')
  std::string_view stash_row_ids;         // hidden row identity columns, space-separated
  bool stash_map_literals = false;        // MAP {k: v}, {'k': v} and [v] are literals
  StashModeCheck stash_mode_check = StashModeCheck::kNone;
  std::string_view stash_insert_override;  // between a restoring INSERT's columns and VALUES

  CatalogStatements catalog;
};

// A catalog statement of dialect for req: its text with the names written in, and its values.
TogetherRead CatalogRead(std::string_view dialect, const CatalogStatement& statement,
                         const driver::Request& req);

// The index catalog's checks of req's table against the schema's tables: "table not found", or
// false for a view (out then says so) and true for a table whose indexes are read.
tessary::Result<bool> IndexTableCheck(const std::vector<driver::Table>& tables,
                                      const driver::Request& req, driver::IndexCatalog& out);

// The rules of the dialect; any other text gets the rules without specials.
const DialectRules& RulesOf(std::string_view dialect);

// The engines' index readers (indexes.cpp).
Status ReadMySQLIndexes(const Context& ctx, Session& session, const driver::Request& req,
                        driver::IndexCatalog& out);
Status ReadPostgresIndexes(const Context& ctx, Session& session, const driver::Request& req,
                           driver::IndexCatalog& out);
Status ReadSQLiteIndexes(const Context& ctx, Session& session, const driver::Request& req,
                         driver::IndexCatalog& out);
Status ReadDuckDBIndexes(const Context& ctx, Session& session, const driver::Request& req,
                         driver::IndexCatalog& out);
Status ReadClickHouseIndexes(const Context& ctx, Session& session, const driver::Request& req,
                             driver::IndexCatalog& out);

}  // namespace tessary::sqlbase
