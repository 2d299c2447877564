// Quoted text for messages that name a value the user gave.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

// s in double quotes: quote and backslash escaped; control characters as \a \b \f \n \r \t \v
// or \xNN; other characters that do not print (separators, format characters, private use) as
// \uNNNN or \UNNNNNNNN; bytes that are not UTF-8 as \xNN. Printable characters stay as they are.
std::string QuoteString(std::string_view s);

}  // namespace tessary
