// Packets: the answers recorded from the test server, read as the client reads them.
#include "internal/platform/clickhouse/packets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/clickhouse/clickhouse_testing.h"

namespace tessary::platform::clickhouse {
namespace {

// The answers recorded from the 18.16 server (the fuzz targets' seeds) decode to their end: rows
// and totals up to EndOfStream, a failed statement up to its Exception.
TEST(ClickHousePackets, RecordedAnswersDecodeToTheirEnd) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TESSARY_CLICKHOUSE_PACKETS)) {
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++files;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    PacketReader reader(Recorded(bytes));
    auto hello = reader.Hello();
    ASSERT_TRUE(hello) << hello.error().Message();
    EXPECT_EQ(hello->major, 18u);
    std::vector<std::vector<Value>> columns;
    size_t rows = 0;
    std::optional<Packet> last;
    for (;;) {
      auto packet = reader.Next(columns, true);
      ASSERT_TRUE(packet) << packet.error().Message();
      if (packet->kind == server_packet::kData) rows += packet->rows;
      last = std::move(*packet);
      if (last->kind == server_packet::kEndOfStream || last->kind == server_packet::kException) {
        break;
      }
    }
    const bool failed = name == "typo" || name == "unknown_table" || name == "nested_error";
    EXPECT_EQ(last->kind, failed ? server_packet::kException : server_packet::kEndOfStream);
    if (name == "typo") {
      EXPECT_EQ(last->exception->Codes().code, 62);
    }
    if (name == "blocks") {
      EXPECT_EQ(rows, 10u);
    }
  }
  EXPECT_GT(files, 20);
}

}  // namespace
}  // namespace tessary::platform::clickhouse
