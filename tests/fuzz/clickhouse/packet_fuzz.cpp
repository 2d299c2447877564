// libFuzzer target: the bytes a ClickHouse server sends from its Hello on, through the client's
// packet decoder (blocks, their columns, exceptions, progress and the rest).
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "internal/platform/clickhouse/packets.h"

using namespace tessary;
using namespace tessary::platform::clickhouse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t fed = 0;
  // Small pieces, so that values straddle the reads as they do on a socket.
  PacketReader reader([&](std::string& buf) -> Status {
    if (fed >= input.size()) return Fail("end of the input");
    const size_t n = std::min<size_t>(input.size() - fed, 512);
    buf.append(input.substr(fed, n));
    fed += n;
    return {};
  });
  if (!reader.Hello()) return 0;
  std::vector<std::vector<Value>> columns;
  for (int i = 0; i < 10000; ++i) {
    auto packet = reader.Next(columns, i % 2 == 0);
    if (!packet || packet->kind == server_packet::kEndOfStream) break;
  }
  return 0;
}
