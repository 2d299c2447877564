// Time zones: the offsets past a zone file's listed changes, and unknown zones as errors.
#include "internal/platform/clickhouse/zone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/clickhouse/clickhouse_testing.h"
#include "internal/platform/clickhouse/columns.h"
#include "internal/platform/clickhouse/packets.h"
#include "internal/platform/clickhouse/wire.h"

namespace tessary::platform::clickhouse {
namespace {

int64_t At(const char* utc) { return ParseRFC3339(utc)->instant.seconds(); }

// Past the transitions that a zone file lists (up to 2037), its closing rule gives the offsets.
TEST(ClickHouseZones, OffsetsFollowTheZonesRuleAfterItsListedChanges) {
  struct Case {
    const char* zone;
    const char* utc;
    int offset;
  } cases[] = {
      {"America/New_York", "2040-07-01T16:00:00Z", -4 * 3600},
      {"America/New_York", "2040-01-15T12:00:00Z", -5 * 3600},
      // The changes themselves: the second before and the second of each.
      {"America/New_York", "2040-03-11T06:59:59Z", -5 * 3600},
      {"America/New_York", "2040-03-11T07:00:00Z", -4 * 3600},
      {"America/New_York", "2040-11-04T05:59:59Z", -4 * 3600},
      {"America/New_York", "2040-11-04T06:00:00Z", -5 * 3600},
      // A southern zone: summer time spans the new year.
      {"Australia/Sydney", "2040-01-01T00:00:00Z", 11 * 3600},
      {"Australia/Sydney", "2040-07-01T00:00:00Z", 10 * 3600},
      {"Australia/Sydney", "2040-03-31T15:59:59Z", 11 * 3600},
      {"Australia/Sydney", "2040-03-31T16:00:00Z", 10 * 3600},
      {"Australia/Sydney", "2040-10-06T15:59:59Z", 10 * 3600},
      {"Australia/Sydney", "2040-10-06T16:00:00Z", 11 * 3600},
      // No summer time; summer time in winter (a negative saving); quarter hours.
      {"Asia/Tokyo", "2040-07-01T00:00:00Z", 9 * 3600},
      {"Europe/Dublin", "2040-01-15T12:00:00Z", 0},
      {"Europe/Dublin", "2040-07-01T12:00:00Z", 3600},
      {"Pacific/Chatham", "2040-01-15T12:00:00Z", 13 * 3600 + 2700},
      {"Pacific/Chatham", "2040-07-01T12:00:00Z", 12 * 3600 + 2700},
      {"Asia/Tehran", "2040-07-01T12:00:00Z", 3 * 3600 + 1800},
      // Changes at a negative hour, past midnight (26:00) and at 24:00 of the local day.
      {"America/Nuuk", "2040-03-25T00:59:59Z", -2 * 3600},
      {"America/Nuuk", "2040-03-25T01:00:00Z", -1 * 3600},
      {"Asia/Jerusalem", "2040-03-22T23:59:59Z", 2 * 3600},
      {"Asia/Jerusalem", "2040-03-23T00:00:00Z", 3 * 3600},
      {"America/Santiago", "2040-04-08T02:59:59Z", -3 * 3600},
      {"America/Santiago", "2040-04-08T03:00:00Z", -4 * 3600},
      // Far future.
      {"America/New_York", "2300-07-01T12:00:00Z", -4 * 3600},
      {"America/New_York", "9999-07-01T12:00:00Z", -4 * 3600},
      {"Australia/Sydney", "9999-12-31T12:00:00Z", 11 * 3600},
      // Before the rule, the listed changes still serve.
      {"America/New_York", "2006-04-01T12:00:00Z", -5 * 3600},
      {"America/New_York", "2007-03-12T12:00:00Z", -4 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
    auto zone = Zone::Find(c.zone);
    ASSERT_TRUE(zone) << zone.error().Message();
    EXPECT_EQ((*zone)->OffsetAt(At(c.utc)), c.offset);
  }
}

// An unknown zone is an error, never UTC: in a column's type, and in the server's own zone for
// the date-times that have none (other columns still read).
TEST(ClickHouseZones, UnknownZonesAreErrors) {
  for (const char* name : {"Mars/Olympus", "", "../../etc/passwd", "America", "/etc/localtime"}) {
    auto zone = Zone::Find(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_TRUE(zone.error().Message().starts_with("clickhouse: ")) << zone.error().Message();
  }
  auto type = ParseType("Nullable(DateTime('Mars/Olympus'))");
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().Message(), "clickhouse: unknown time zone \"Mars/Olympus\"");
  EXPECT_TRUE(ParseType("DateTime('Etc/GMT+5')"));

  auto block = [](const char* type, std::string data) {
    Writer w;
    w.VarUInt(server_packet::kData).String("").VarUInt(0).VarUInt(1).VarUInt(1);
    w.String("c").String(type);
    return w.data() + data;
  };
  Writer hello;
  hello.VarUInt(server_packet::kHello).String("ClickHouse").VarUInt(18).VarUInt(16);
  hello.VarUInt(54406).String("Mars/Olympus").String("server").VarUInt(1);
  PacketReader reader(
      Recorded(hello.data() + block("UInt8", "\x05") + block("DateTime", Le<uint32_t>(0))));
  ASSERT_TRUE(reader.Hello());
  std::vector<std::vector<Value>> columns;
  auto packet = reader.Next(columns, true);
  ASSERT_TRUE(packet) << packet.error().Message();
  EXPECT_EQ(Show(columns[0][0]), "5u");
  packet = reader.Next(columns, true);
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error().Message(),
            "clickhouse: the server's time zone \"Mars/Olympus\" is unknown on this machine");
}

}  // namespace
}  // namespace tessary::platform::clickhouse
