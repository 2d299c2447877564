// The stash's reading of executed SQL: the small statement grammar whose rows can be captured
// before the statement runs, and what the service needs to know of a dialect's stash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/driver/records.h"

namespace tessary::sqlbase {

// The kinds of stash SQL tokens.
enum class StashTokenKind : char {
  kIdentifier,  // plain, or in double quotes or backticks
  kString,      // in single quotes
  kHexString,   // x'...': its digits decode to bytes
  kNumber,
  kPunct,
};

// How a token's value is made from the source text between its quotes.
enum class StashDecode : char {
  kNone,     // as it stands
  kQuotes,   // doubled quotes undone
  kEscapes,  // doubled quotes and backslash escapes undone
  kNumber,   // a number normalised
};

// One token of stash SQL. Its texts are views into the statement, which must outlive it; a value
// that differs from its source text (doubled quotes, escapes, a number's spelling) is decoded
// when first asked for.
struct StashToken {
  std::string_view raw;  // the source text, quotes and prefix letter included
  StashTokenKind kind = StashTokenKind::kPunct;
  // A name without quotes, a string's text, a normalised number; the digits of a hex string.
  std::string_view Value() const;
  // The decoded bytes of a hex string.
  std::string Bytes() const;

  std::string_view plain;  // the value's source: between the quotes, or the whole token
  StashDecode decode = StashDecode::kNone;
  mutable std::string decoded;
  mutable bool decoded_set = false;
};

// The tokens of one statement (already split, without its semicolon).
tessary::Result<std::vector<StashToken>> StashTokens(std::string_view sql,
                                                     std::string_view dialect);
// The text between the quotes of a string that takes backslash escapes.
tessary::Result<std::string> StashUnescape(std::string_view text);

// One statement of the grammar: a single-table UPDATE or DELETE with literal values and a WHERE
// of column comparisons joined by AND, or an INSERT with literal VALUES.
struct StashStatement {
  std::string schema;  // without quotes
  std::string table;
  std::string kind;   // "update", "delete" or "insert"
  std::string where;  // the condition's tokens joined by single spaces; empty for INSERT
  std::string sql;    // the statement as it runs, rebuilt from its tokens
  // The SET column names with their literals: number text, text, {"$tessaryBytes": hex}, null or
  // a boolean. Empty for DELETE and INSERT.
  OrderedJson values = OrderedJson::object();
  std::vector<std::string> where_columns;  // in order, duplicates kept
};

// Reads sql in the dialect with default_schema for a statement that names none. On failure out
// is left empty.
Status ParseStashSQL(std::string_view sql, std::string_view dialect,
                     std::string_view default_schema, StashStatement& out);

// What capturing one executed statement needs, read before its connection is taken: the
// statement as the grammar reads it, or the refusal, and its table's columns from the catalog
// (UPDATE and DELETE), or the catalog's error. Each is reported at the statement's turn.
struct StashPlan {
  std::optional<Error> refused;
  StashStatement statement;
  tessary::Result<std::vector<driver::Column>> columns = std::vector<driver::Column>{};
};

// The catalog's spelling of name among columns (exactly, or regardless of case where the
// dialect's names are not case-sensitive).
std::optional<std::string> CatalogName(std::string_view dialect, std::string_view name,
                                       const std::vector<driver::Column>& columns);

// True when the dialect's writes can be captured.
bool StashOffered(std::string_view dialect);
// What a restoring INSERT writes between its column list and VALUES (" OVERRIDING ...").
std::string_view StashInsertOverride(std::string_view dialect);

}  // namespace tessary::sqlbase
