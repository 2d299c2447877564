// BSON documents as the grid shows them, and Extended JSON in and out.
#pragma once

#include <bson/bson.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/value.h"

namespace tessary::drivers::mongodb {

struct BsonFree {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonFree>;

// A value as a cell: written as canonical Extended JSON and read back as plain JSON (an ObjectId
// is {"$oid": ...}, an int32 {"$numberInt": "..."}), objects with their keys sorted. A value that
// cannot be written (invalid UTF-8) becomes its plain text form.
Value Cell(const bson_iter_t& iter);
Value DocumentCell(const bson_t& doc);
// The two cells of a document's row: its _id (null when it has none) and the whole document.
Row DocumentRow(const bson_t& doc);

// The same cells made the long way, through libbson's own Extended JSON text; the fast forms above
// give what these give.
Value CellThroughText(const bson_iter_t& iter);
Value DocumentCellThroughText(const bson_t& doc);

// Relaxed or canonical Extended JSON text read into a document with its keys in order.
Result<BsonPtr> ReadExtendedJson(std::string_view text);
// A document as relaxed Extended JSON text.
std::string RelaxedJson(const bson_t& doc);
// The plain text of a value: numbers in decimal (a whole double without a fraction), text as it
// is, anything else its relaxed Extended JSON.
std::string PlainText(const bson_iter_t& iter);

// A document holding key: value.
BsonPtr Wrap(std::string_view key, const bson_value_t& value);
// The typed value of key in doc, or nullopt.
bool Find(const bson_t& doc, std::string_view key, bson_iter_t& out);

}  // namespace tessary::drivers::mongodb
