/*
 * Checks the form of random ids, decoding of valid and invalid hexadecimal in both cases, a round
 * trip of all 256 byte values, reuse of a decode buffer, and that UniqueUnixNanos gives distinct
 * values to eight threads at once.
 */
#include "internal/base/ids.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace tessary {
namespace {

TEST(Ids, RandomIdIs32LowerHex) {
  std::string a = RandomId(), b = RandomId();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomHex(32).size(), 64u);
}

TEST(Ids, HexDecodeReadsEitherCaseAndRefusesTheRest) {
  // The refused inputs include an odd length, a bad digit in either position, a space, an embedded
  // NUL, and a byte above 0x7f. The last string is split so that the \xff escape cannot take the
  // following 0 as one of its hex digits.
  struct Case {
    std::string_view hex;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"00ff7F80", std::string("\x00\xff\x7f\x80", 4)},
      {"DeadBeef", std::string("\xde\xad\xbe\xef")},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {"12 4", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
      {"\xff"
       "0",
       std::nullopt},
  };
  // Each expected value is an optional, so a refused input compares equal only to nullopt.
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.hex), c.bytes) << c.hex;
  // Every byte round-trips, and a reused buffer takes the new length.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(HexDecode(HexEncode(all)), all);
  // The buffer starts longer than the result, so this checks that HexDecodeTo shrinks it to
  // exactly two bytes.
  std::string out = "a longer buffer than the bytes";
  ASSERT_TRUE(HexDecodeTo("0102", out));
  EXPECT_EQ(out, "\x01\x02");
}

TEST(Ids, UniqueNanosFromManyThreads) {
  std::mutex mu;
  std::set<int64_t> seen;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      std::vector<int64_t> mine;
      // Each thread gathers its values locally and takes the lock only once to merge them, so the
      // threads call UniqueUnixNanos concurrently.
      for (int i = 0; i < 20000; ++i) mine.push_back(UniqueUnixNanos());
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  // The set drops duplicates, so a size equal to 8 × 20000 means no two calls in any thread
  // returned the same value.
  EXPECT_EQ(seen.size(), 8u * 20000u);
}

}  // namespace
}  // namespace tessary
