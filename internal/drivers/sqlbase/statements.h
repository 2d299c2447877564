// Statement text of the SQL session, private to the package (and its tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/value.h"
#include "internal/driver/records.h"

namespace tessary::sqlbase {

// A WHERE clause (" WHERE a AND b", or empty) and the values bound to its markers.
struct WhereClause {
  std::string sql;
  ValueList args;
};

// The browse filters of a table as a WHERE clause with bound values.
tessary::Result<WhereClause> FilterSQL(std::string_view dialect,
                                       const std::vector<driver::Filter>& filters,
                                       const std::vector<driver::Column>& columns);

// The statement text of one row change: bind markers and args, or (preview) literals.
struct ChangeSQL {
  std::string sql;
  std::vector<OrderedJson> args;
};
tessary::Result<ChangeSQL> BuildChangeSQL(std::string_view dialect,
                                          const std::vector<driver::Column>& columns, bool preview,
                                          const driver::Change& change);

// One statement read as a derived table. The wrapper closes on a line of its own, so that a
// trailing line comment in the statement cannot swallow it. Where the engine drops the ORDER BY of
// a derived table that has no LIMIT, an ordered statement gets the largest LIMIT, which keeps it.
std::string DerivedTable(std::string_view dialect, std::string_view statement);

// Whether the statement's first word, past comments and opening parentheses, names a statement
// that writes (INSERT, UPDATE, CREATE, SET and the like) rather than one that reads rows.
bool ChangesData(std::string_view dialect, std::string_view statement);

// The value a staged JSON value is bound as: number text as its text, lists and objects as
// their JSON text.
Value ArgValue(const OrderedJson& j);

// The head of a routine definition: CREATE [OR REPLACE] [DEFINER = user@host] kind name (params).
struct RoutineHeader {
  std::string kind;         // lower case: "function", "procedure" or "macro"
  std::string schema;       // empty unless the name was written schema-qualified
  std::string name;         // without quotes
  std::string params;       // from "(" to its closing ")", or empty
  size_t name_start = 0;    // the whole name as written, schema part and quotes included
  size_t name_end = 0;      // (exclusive)
  bool or_replace = false;  // OR REPLACE was written
  size_t create_end = 0;    // just after the CREATE word
};
tessary::Result<RoutineHeader> ParseRoutineHeader(std::string_view definition);

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool IsSpace(char c);
// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case.
std::string Lower(std::string_view s);
// Whether word is one of the space-separated words.
bool HoldsWord(std::string_view words, std::string_view word);
// True when s holds nothing but white space.
bool IsBlank(std::string_view s);
// A name in double quotes, escaped as QuoteString does.
std::string QuotedName(std::string_view s);
// The text of a JSON value: a string's own text, a missing or null value empty, else its JSON.
std::string TextOf(const OrderedJson* j);
// The value of key in obj, or nullptr when obj is no object or lacks the key.
const OrderedJson* Field(const OrderedJson& obj, std::string_view key);

}  // namespace tessary::sqlbase
