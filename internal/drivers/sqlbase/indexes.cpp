// The index catalog of a table per engine, and the statements of staged index changes.
#include <algorithm>
#include <charconv>
#include <set>

#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/statements.h"

namespace tessary::sqlbase {

namespace sql = platform::sql;
using driver::Change;
using driver::Index;
using driver::IndexCatalog;
using driver::Request;
using driver::Statement;

namespace {

// Set by IndexTableCheck when the table's type contains "view" in any case; can_create is then
// false and Session::Indexes reads no index rows for it.
constexpr std::string_view kViewNote =
    "Indexes on views must be managed in the SQL editor where supported.";
// Used when a ClickHouse table's engine name does not contain "MergeTree"; the catalog then holds
// no indexes and refuses creation.
constexpr std::string_view kNotMergeTreeNote = "Data-skipping indexes require a MergeTree table.";
constexpr std::string_view kMergeTreeNote =
    "Data-skipping indexes apply to new data. Materialize schedules indexing of existing data.";
// The protected reason of SQLite indexes whose origin is not "c" and of every DuckDB constraint
// row; IndexStatement refuses to drop or materialize any index carrying a protected reason.
constexpr std::string_view kOwnedByConstraint = "Owned by a table constraint";
// Given to MySQL's PRIMARY index and the SQLite rowid key; IndexStatement also falls back to it
// for a primary index that has no reason of its own.
constexpr std::string_view kOwnedByPrimaryKey = "Owned by the primary key";

// MySQL's "unknown column": servers without functional key parts have no EXPRESSION column.
constexpr int64_t kMySQLUnknownColumn = 1054;

// One row per key part, ordered so that all parts of one index arrive together in key order;
// ReadMySQLIndexes depends on this order to group rows. A functional key part shows its expression
// in place of a column name.
constexpr std::string_view kMySQLIndexes =
    "SELECT INDEX_NAME,NON_UNIQUE,COALESCE(EXPRESSION,COLUMN_NAME,''),COALESCE(SUB_PART,0),"
    "COALESCE(COLLATION,''),INDEX_TYPE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=? "
    "AND TABLE_NAME=? ORDER BY INDEX_NAME,SEQ_IN_INDEX";
// The same six columns in the same positions, so the one row function in ReadMySQLIndexes reads
// either statement.
constexpr std::string_view kMySQLIndexesWithoutExpressions =
    "SELECT INDEX_NAME,NON_UNIQUE,COALESCE(COLUMN_NAME,''),COALESCE(SUB_PART,0),"
    "COALESCE(COLLATION,''),INDEX_TYPE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=? "
    "AND TABLE_NAME=? ORDER BY INDEX_NAME,SEQ_IN_INDEX";

// One row per index. Column 1 is a JSON array text of each key column's definition ('[]' when
// none), column 6 the ownership reason when a constraint uses the index, and column 7 a note for
// an invalid index.
constexpr std::string_view kPostgresIndexes =
    "SELECT ci.relname,"
    " COALESCE((SELECT json_agg(pg_get_indexdef(i.indexrelid, k, true) ORDER BY k)"
    " FROM generate_series(1, i.indnatts) AS k)::text, '[]'),"
    " i.indisunique, i.indisprimary, am.amname, pg_get_indexdef(i.indexrelid),"
    " CASE WHEN EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = i.indexrelid)"
    " THEN 'Owned by a table constraint' ELSE '' END,"
    " CASE WHEN i.indisvalid THEN '' ELSE 'Invalid index' END"
    " FROM pg_index i"
    " JOIN pg_class ct ON ct.oid = i.indrelid"
    " JOIN pg_namespace n ON n.oid = ct.relnamespace"
    " JOIN pg_class ci ON ci.oid = i.indexrelid"
    " JOIN pg_am am ON am.oid = ci.relam"
    " WHERE n.nspname = $1 AND ct.relname = $2"
    " ORDER BY ci.relname";

constexpr std::string_view kSQLiteIndexes =
    "SELECT name, \"unique\", origin FROM pragma_index_list(?, ?) ORDER BY name";
// Only key columns (key = 1) in key order; an expression part has no name and shows as
// "(expression)". Takes the index name, then the schema.
constexpr std::string_view kSQLiteKeyParts =
    "SELECT COALESCE(name, '(expression)'), \"desc\" FROM pragma_index_xinfo(?, ?) WHERE key = 1 "
    "ORDER BY seqno";

constexpr std::string_view kDuckDBIndexes =
    "SELECT index_name,expressions,is_unique,is_primary,sql FROM duckdb_indexes() WHERE "
    "database_name=current_database() AND schema_name=? AND table_name=? ORDER BY index_name";
// Primary key and unique constraints, with their column names as a JSON array text; they are
// listed as indexes beside those from duckdb_indexes().
constexpr std::string_view kDuckDBConstraints =
    "SELECT constraint_name,constraint_type,CAST(to_json(constraint_column_names) AS VARCHAR),"
    "constraint_text FROM duckdb_constraints() WHERE database_name=current_database() AND "
    "schema_name=? AND table_name=? AND constraint_type IN ('PRIMARY KEY','UNIQUE') ORDER BY "
    "constraint_index";

// The table's engine and primary key expression; no row here means the table does not exist.
constexpr std::string_view kClickHouseTable =
    "SELECT engine,primary_key FROM system.tables WHERE database=? AND name=?";
constexpr std::string_view kClickHouseSkippingIndexes =
    "SELECT name,expr,type_full,granularity FROM system.data_skipping_indices WHERE database=? "
    "AND table=? ORDER BY name";

// A JSON array of texts, as the catalogs encode column lists.
tessary::Result<std::vector<std::string>> TextList(std::string_view json) {
  // A parse error is returned as it is; a non-array value or any non-text element fails the whole
  // list, not just that element. For example ["a","b DESC"] gives {"a", "b DESC"}.
  auto j = TRY(ParseJson(json));
  std::vector<std::string> out;
  if (!j.is_array()) return Fail("index columns are not a list");
  for (const auto& e : j) {
    if (!e.is_string()) return Fail("index columns are not a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Schema first, then table, as most statements here take them; the SQLite statements build their
// own lists in the other order.
ValueList SchemaAndTable(const Request& req) {
  return {Value::Text(req.schema), Value::Text(req.table)};
}

// The number of Unicode code points of UTF-8 text.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (bit pattern 10xxxxxx): "é" is the two
  // bytes C3 A9, of which only C3 counts, giving 1. Invalid UTF-8 is not rejected, only counted.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A whole decimal number (optional sign, digits only).
std::optional<int64_t> WholeNumber(std::string_view s) {
  // from_chars accepts a leading "-" but not "+", so "+" is removed first. "+8" gives 8; "",
  // "8.0", "8 " and an out-of-range value all give nullopt, because the parse must succeed and
  // reach the end.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// Rows are grouped into indexes by comparing each name with the last index added, so the ORDER BY
// is required. A key part is built as column, prefix and order: a SUB_PART of 10 with collation
// "D" on title gives "title(10) DESC".
Status ReadMySQLIndexes(const Context& ctx, Session& session, const Request& req,
                        IndexCatalog& out) {
  sql::DB& db = *session.db;
  auto read = [&](std::string_view query) {
    return EachRow(ctx, db, query, SchemaAndTable(req), [&](ValueList& row) -> Status {
      const std::string name = CellText(row[0]);
      if (out.indexes.empty() || out.indexes.back().name != name) {
        Index ix;
        ix.name = name;
        // NON_UNIQUE is 0 for a unique index.
        ix.unique = CellInt(row[1]) == 0;
        ix.primary = name == "PRIMARY";
        ix.type = CellText(row[5]);
        if (ix.primary) ix.protected_reason = kOwnedByPrimaryKey;
        out.indexes.push_back(std::move(ix));
      }
      std::string part = CellText(row[2]);
      if (int64_t prefix = CellInt(row[3]); prefix > 0) part += fmt::format("({})", prefix);
      if (CellText(row[4]) == "D") part += " DESC";
      out.indexes.back().columns.push_back(std::move(part));
      return {};
    });
  };
  auto st = read(kMySQLIndexes);
  // Falls back to the statement without EXPRESSION only when the server reported an unknown column
  // and no row was taken yet, so a retry never repeats rows; any other error is returned
  // unchanged.
  if (!st && st.error().Codes().number == kMySQLUnknownColumn && out.indexes.empty()) {
    return read(kMySQLIndexesWithoutExpressions);
  }
  return st;
}

// The table list and the index rows in one flight where the client pipelines.
Status ReadPostgresIndexes(const Context& ctx, Session& session, const Request& req,
                           IndexCatalog& out) {
  std::vector<driver::Table> tables;
  // The dialect's table listing runs in the same frame as the index read, so IndexTableCheck can
  // check the table without a separate round trip.
  TogetherRead list =
      CatalogRead(session.Dialect(), RulesOf(session.Dialect()).catalog.tables, req);
  list.row = [&](ValueList& row) {
    tables.push_back({CellText(row[0]), CellText(row[1])});
    return Status();
  };
  std::vector<Index> indexes;
  TRY(EachRowTogether(
      ctx, *session.db,
      {std::move(list),
       {std::string(kPostgresIndexes), SchemaAndTable(req), [&](ValueList& row) -> Status {
          Index ix;
          ix.name = CellText(row[0]);
          // A malformed column list fails the whole read.
          ix.columns = TRY(TextList(CellText(row[1])));
          ix.unique = CellBool(row[2]);
          ix.primary = CellBool(row[3]);
          ix.type = CellText(row[4]);
          ix.definition = CellText(row[5]);
          ix.protected_reason = CellText(row[6]);
          ix.note = CellText(row[7]);
          indexes.push_back(std::move(ix));
          return {};
        }}}));
  // Index rows are gathered apart and moved into out only when the table exists and is not a view;
  // a missing table fails with "table not found", and a view keeps an empty list with the view
  // note.
  if (TRY(IndexTableCheck(tables, req, out))) out.indexes = std::move(indexes);
  return {};
}

Status ReadSQLiteIndexes(const Context& ctx, Session& session, const Request& req,
                         IndexCatalog& out) {
  sql::DB& db = *session.db;
  TRY(EachRow(ctx, db, kSQLiteIndexes, {Value::Text(req.table), Value::Text(req.schema)},
              [&](ValueList& row) -> Status {
                Index ix;
                ix.name = CellText(row[0]);
                ix.unique = CellBool(row[1]);
                ix.type = "B-tree";
                const std::string origin = CellText(row[2]);
                ix.primary = origin == "pk";
                // Any origin other than "c", such as "pk", marks the index as owned by a
                // constraint, so IndexStatement will not drop it.
                if (origin != "c") ix.protected_reason = kOwnedByConstraint;
                out.indexes.push_back(std::move(ix));
                return {};
              }));
  // Each index's stored CREATE text is looked up in the sqlite_schema of the requested schema,
  // whose name is quoted for the dialect.
  const std::string definition_sql = "SELECT sql FROM " + Quote(session.Dialect(), req.schema) +
                                     ".sqlite_schema WHERE type='index' AND name=?";
  bool has_primary = false;
  for (Index& ix : out.indexes) {
    has_primary = has_primary || ix.primary;
    TRY(EachRow(ctx, db, kSQLiteKeyParts, {Value::Text(ix.name), Value::Text(req.schema)},
                [&](ValueList& row) -> Status {
                  ix.columns.push_back(CellText(row[0]) + (CellBool(row[1]) ? " DESC" : ""));
                  return {};
                }));
    bool found = false;
    TRY(EachRow(ctx, db, definition_sql, {Value::Text(ix.name)}, [&](ValueList& row) -> Status {
      // Only the first matching row gives the definition.
      if (!found) ix.definition = CellText(row[0]);
      found = true;
      return {};
    }));
    // A WITHOUT ROWID table's key index is the table itself: it has no row of its own.
    if (!found && ix.primary) continue;
    // Any other index without stored text fails the whole catalog.
    if (!found) return Fail("no rows in result set");
  }
  // Once any listed index came from the primary key, no rowid entry is added.
  if (has_primary) return {};
  // A rowid table's INTEGER PRIMARY KEY has no index of its own.
  for (const auto& column : TRY(session.catalog->Columns(ctx, req))) {
    if (!column.primary) continue;
    Index ix;
    ix.name = "PRIMARY KEY";
    ix.columns = {column.name};
    ix.unique = true;
    ix.primary = true;
    ix.type = "Rowid";
    ix.protected_reason = kOwnedByPrimaryKey;
    out.indexes.push_back(std::move(ix));
  }
  return {};
}

Status ReadDuckDBIndexes(const Context& ctx, Session& session, const Request& req,
                         IndexCatalog& out) {
  sql::DB& db = *session.db;
  TRY(EachRow(ctx, db, kDuckDBIndexes, SchemaAndTable(req), [&](ValueList& row) -> Status {
    Index ix;
    ix.name = CellText(row[0]);
    // DuckDB's expressions text is kept whole as a single column entry, not split.
    ix.columns = {CellText(row[1])};
    ix.unique = CellBool(row[2]);
    ix.primary = CellBool(row[3]);
    ix.definition = CellText(row[4]);
    ix.type = "ART";
    out.indexes.push_back(std::move(ix));
    return {};
  }));
  // Constraint rows are appended after the index rows; Session::Indexes sorts both kinds together
  // afterwards.
  return EachRow(ctx, db, kDuckDBConstraints, SchemaAndTable(req), [&](ValueList& row) -> Status {
    Index ix;
    ix.name = CellText(row[0]);
    ix.primary = CellText(row[1]) == "PRIMARY KEY";
    ix.columns = TRY(TextList(CellText(row[2])));
    ix.definition = CellText(row[3]);
    ix.unique = true;
    ix.type = "ART";
    ix.protected_reason = kOwnedByConstraint;
    out.indexes.push_back(std::move(ix));
    return {};
  });
}

Status ReadClickHouseIndexes(const Context& ctx, Session& session, const Request& req,
                             IndexCatalog& out) {
  sql::DB& db = *session.db;
  std::optional<std::pair<std::string, std::string>> table;
  TRY(EachRow(ctx, db, kClickHouseTable, SchemaAndTable(req), [&](ValueList& row) -> Status {
    // Only the first row is kept.
    if (!table) table.emplace(CellText(row[0]), CellText(row[1]));
    return {};
  }));
  if (!table) return Fail("no rows in result set");
  const auto& [engine, primary_key] = *table;
  // A substring test, so any engine name containing "MergeTree" (for example
  // "ReplicatedMergeTree") allows skipping indexes.
  if (engine.find("MergeTree") == std::string::npos) {
    out.can_create = false;
    out.note = kNotMergeTreeNote;
    return {};
  }
  out.can_create = true;
  out.note = kMergeTreeNote;
  // A non-empty sorting key is shown as one protected, non-unique entry holding the whole key
  // expression.
  if (!primary_key.empty()) {
    Index ix;
    ix.name = "PRIMARY KEY";
    ix.columns = {primary_key};
    ix.primary = true;
    ix.type = "Sparse";
    ix.protected_reason = "Defined by the table primary key";
    out.indexes.push_back(std::move(ix));
  }
  return EachRow(
      ctx, db, kClickHouseSkippingIndexes, SchemaAndTable(req), [&](ValueList& row) -> Status {
        Index ix;
        ix.name = CellText(row[0]);
        const std::string expr = CellText(row[1]);
        ix.columns = {expr};
        ix.type = CellText(row[2]);
        // The definition is rebuilt from the catalog: index idx on x of type minmax with
        // granularity 4 gives "INDEX <quoted idx> x TYPE minmax GRANULARITY 4".
        ix.definition =
            fmt::format("INDEX {} {} TYPE {} GRANULARITY {}", Quote(session.Dialect(), ix.name),
                        expr, ix.type, CellInt(row[3]));
        out.indexes.push_back(std::move(ix));
        return {};
      });
}

// Matches only on the table name, not on the entries' schema. Fails when no table matches;
// otherwise returns can_create, which is false for a view, whose note is set here.
tessary::Result<bool> IndexTableCheck(const std::vector<driver::Table>& tables, const Request& req,
                                      IndexCatalog& out) {
  auto table = std::find_if(tables.begin(), tables.end(),
                            [&](const driver::Table& t) { return t.name == req.table; });
  if (table == tables.end()) return Fail("table not found");
  out.can_create = Lower(table->type).find("view") == std::string::npos;
  if (!out.can_create) out.note = kViewNote;
  return out.can_create;
}

// Dialects that read the table list themselves (indexes_with_tables) get the request with its
// default schema filled in. The others check the table through the catalog first, so a view
// returns an empty catalog before any check that read_indexes exists.
tessary::Result<IndexCatalog> Session::Indexes(const Context& ctx, const Request& given) {
  if (!catalog) return Fail("index catalog unavailable");
  const DialectRules& rules = RulesOf(Dialect());
  IndexCatalog out;
  if (rules.read_indexes && rules.indexes_with_tables) {
    const Request req = TRY(InDefaultSchema(ctx, *this, given));
    TRY(rules.read_indexes(ctx, *this, req, out));
  } else {
    const Request& req = given;
    if (!TRY(IndexTableCheck(TRY(catalog->Tables(ctx, req)), req, out))) return out;
    if (!rules.read_indexes) return Fail("indexes are available only for SQL databases");
    TRY(rules.read_indexes(ctx, *this, req, out));
  }
  // Primary indexes come first, then the rest by name; the sort is stable, so equal names keep
  // their read order. [idx_b, PRIMARY, idx_a] becomes [PRIMARY, idx_a, idx_b].
  std::stable_sort(out.indexes.begin(), out.indexes.end(), [](const Index& a, const Index& b) {
    if (a.primary != b.primary) return a.primary;
    return a.name < b.name;
  });
  return out;
}

// The current catalog is read again for every change, so existence, protection and the staged
// details are checked against the live table. The name comes from values when creating and from
// original when dropping or materializing.
tessary::Result<Statement> Session::IndexStatement(const Context& ctx, const Change& change) {
  Request req;
  req.id = connection.id;
  req.schema = change.schema;
  req.table = change.table;
  const IndexCatalog current = TRY(Indexes(ctx, req));
  if (!current.can_create) {
    return Fail("index changes are unavailable for this table: " + current.note);
  }

  const bool create = change.kind == "create_index";
  const OrderedJson* name_field = Field(create ? change.values : change.original, "name");
  const std::string name =
      name_field && name_field->is_string() ? name_field->get<std::string>() : "";
  if (IsBlank(name) || name.find('\0') != std::string::npos) {
    return Fail("index name is required and cannot contain a null character");
  }
  auto entry = std::find_if(current.indexes.begin(), current.indexes.end(),
                            [&](const Index& ix) { return ix.name == name; });
  const bool exists = entry != current.indexes.end();

  const std::string_view d = Dialect();
  const DialectRules& rules = RulesOf(d);
  const std::string table = Qualified(d, change.schema, change.table);
  std::string text;
  if (change.kind == "drop_index" || change.kind == "materialize_index") {
    if (!exists) return Fail("index no longer exists; refresh the indexes");
    // Primary and protected indexes are refused, with the primary key reason when the entry has
    // none of its own.
    if (entry->primary || !entry->protected_reason.empty()) {
      const std::string& reason = entry->protected_reason.empty() ? std::string(kOwnedByPrimaryKey)
                                                                  : entry->protected_reason;
      return Fail(name + ": " + reason);
    }
    const OrderedJson* listed = Field(change.original, "index");
    auto staged = Index::FromJson(listed ? *listed : OrderedJson());
    if (!staged) return Fail("original index details are required");
    // The staged details and the live entry are compared as serialized JSON, so any difference in
    // columns, flags, type or definition refuses the change until the list is read again.
    if (WriteJson(staged->ToJson()) != WriteJson(entry->ToJson())) {
      return Fail("index changed; refresh the indexes before committing");
    }
    if (change.kind == "materialize_index") {
      if (!rules.materialize_index) return Fail("materialize is only available for ClickHouse");
      text = "ALTER TABLE " + table + " MATERIALIZE INDEX " + Quote(d, name);
    } else {
      // The drop form follows the dialect: DROP INDEX name ON table, ALTER TABLE table DROP INDEX
      // name, or DROP INDEX schema.name.
      switch (rules.drop_index) {
        case DropIndex::kOnTable:
          text = "DROP INDEX " + Quote(d, name) + " ON " + table;
          break;
        case DropIndex::kAlterTable:
          text = "ALTER TABLE " + table + " DROP INDEX " + Quote(d, name);
          break;
        case DropIndex::kQualifiedName:
          text = "DROP INDEX " + Qualified(d, change.schema, name);
          break;
      }
    }
  } else if (create) {
    if (exists) return Fail("index " + QuotedName(name) + " already exists");
    if (rules.max_index_name > 0) {
      // The limit counts bytes or code points by dialect: "índice" is 7 bytes but 6 code points.
      const size_t length =
          rules.index_name_length == NameLength::kBytes ? name.size() : CodePoints(name);
      if (length > rules.max_index_name) return Fail(std::string(rules.index_name_too_long));
    }
    const OrderedJson* listed = Field(change.values, "columns");
    std::vector<std::string> names;
    // A single non-text element clears the list, so the change then fails with "select at least
    // one index column".
    if (listed && listed->is_array()) {
      for (const auto& c : *listed) {
        if (!c.is_string()) {
          names.clear();
          break;
        }
        names.push_back(c.get<std::string>());
      }
    }
    if (names.empty()) return Fail("select at least one index column");
    const auto columns = TRY(catalog->Columns(ctx, req));
    std::set<std::string> seen;
    std::string list;
    // Each name must be a column of the table and appear once; the quoted names keep the order
    // they were given in.
    for (const auto& c : names) {
      bool known = std::any_of(columns.begin(), columns.end(),
                               [&](const driver::Column& col) { return col.name == c; });
      if (!known || !seen.insert(c).second) {
        return Fail("unknown or repeated index column " + QuotedName(c));
      }
      list += (list.empty() ? "" : ", ") + Quote(d, c);
    }
    const OrderedJson* unique_field = Field(change.values, "unique");
    const bool unique = unique_field && unique_field->is_boolean() && unique_field->get<bool>();
    const std::string create = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX ";
    // Here the index name is qualified by the schema and the table is named bare after ON.
    if (rules.create_index == CreateIndex::kQualifiedNameOnTable) {
      text = create + Qualified(d, change.schema, name) + " ON " + Quote(d, change.table) + " (" +
             list + ")";
    } else if (rules.create_index == CreateIndex::kSkippingIndex) {
      if (unique) return Fail("ClickHouse skipping indexes cannot enforce uniqueness");
      const OrderedJson* type_field = Field(change.values, "type");
      const std::string type =
          type_field && type_field->is_string() ? type_field->get<std::string>() : "";
      // Only these three type texts are accepted, exactly as written.
      if (type != "minmax" && type != "set(100)" && type != "bloom_filter(0.01)") {
        return Fail("unsupported skipping index type");
      }
      // The granularity is read as text, so "+4" is accepted and "4.0" is not; it must lie between
      // 1 and 1024.
      auto granularity = WholeNumber(TextOf(Field(change.values, "granularity")));
      if (!granularity || *granularity < 1 || *granularity > 1024) {
        return Fail("granularity must be a whole number from 1 to 1024");
      }
      // Several columns become one tuple expression: columns a and b give "tuple(a, b)" with each
      // name quoted.
      const std::string expr = names.size() > 1 ? "tuple(" + list + ")" : list;
      text = fmt::format("ALTER TABLE {} ADD INDEX {} {} TYPE {} GRANULARITY {}", table,
                         Quote(d, name), expr, type, *granularity);
    } else {
      text = create + Quote(d, name) + " ON " + table + " (" + list + ")";
    }
  } else {
    return Fail("unsupported change kind");
  }

  Statement st;
  st.key = change.key;
  st.sql = text;
  // Only the preview carries the closing ";"; the statement that runs has none.
  st.preview = text + ";";
  return st;
}

}  // namespace tessary::sqlbase
