// libFuzzer target: one column of a block through the column decoder. The input is the column's
// type text, a newline, the row count as LEB128, then the column's bytes.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "internal/platform/clickhouse/columns.h"

using namespace tessary;
using namespace tessary::platform::clickhouse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto type = ParseType(input.substr(0, newline));
  if (!type) return 0;
  const std::string_view rest = input.substr(newline + 1);
  size_t fed = 0;
  Reader in([&](std::string& buf) -> Status {
    if (fed >= rest.size()) return Fail("end of the input");
    const size_t n = std::min<size_t>(rest.size() - fed, 512);
    buf.append(rest.substr(fed, n));
    fed += n;
    return {};
  });
  auto rows = in.VarUInt();
  // A block holds at most 2^32 rows (the packet decoder refuses more).
  if (!rows || *rows > (uint64_t{1} << 32)) return 0;
  std::vector<Value> out;
  (void)ReadColumn(in, *type, static_cast<size_t>(*rows), *Zone::Utc(), out);
  return 0;
}
