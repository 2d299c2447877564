// The Redis engine: logical databases as schemas with one table "keys", browsing by SCAN with a
// glob pattern from the key filters, command scripts in query tabs, the server's clients as
// processes, and staged key edits applied as one watched transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/driver/driver.h"

namespace tessary::drivers::redis {

driver::Spec MakeSpec();
void Register();

// A backslash before every \ * ? [ and ] of s.
std::string EscapeGlob(std::string_view s);

// A command script: commands separated by ";" or line feeds with quotes and escapes, or one
// command as a JSON array. Arguments are texts, or JSON values for the array form.
using Command = std::vector<OrderedJson>;
Result<std::vector<Command>> SplitCommands(std::string_view script);

// The plain text of a JSON value: text as it is, numbers in shortest form, true/false, <nil>.
std::string PlainText(const OrderedJson& v);
// A text that reads as JSON becomes that value; anything else is kept.
OrderedJson ParsedValue(const OrderedJson& v);
// Compact JSON without the page's escaping of < > &, for values stored in the server.
std::string StoredJson(const OrderedJson& v);

// A key name, or a text of a key's value, in rows and plans: its text, or its bytes
// ({"$tessaryBytes": hex} on the wire) when it is not UTF-8, so that the page sends back exactly
// what it was shown.
Value KeyValue(const std::string& key);
OrderedJson KeyJson(const std::string& key);
// The key a row's or a change's "key" names: a text, or the bytes of a bytes object.
std::optional<std::string> KeyName(const OrderedJson& j);

// The commands of one staged change (DEL first, EXPIRE last when a TTL is set).
Result<std::vector<std::vector<OrderedJson>>> Plan(const driver::Change& change);

}  // namespace tessary::drivers::redis
