// Standard Base64 with padding, as connection archives travel between the page, the shell and the
// service.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessary {

std::string Base64Encode(std::string_view bytes);
// Strict: the standard alphabet, padded to a multiple of four; line breaks are skipped. Fails with
// "illegal base64 data at input byte <n>".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tessary
