#include "internal/base/ids.h"

#include <gtest/gtest.h>

#include <mutex>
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

TEST(Ids, UniqueNanosFromManyThreads) {
  std::mutex mu;
  std::set<int64_t> seen;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      std::vector<int64_t> mine;
      for (int i = 0; i < 20000; ++i) mine.push_back(UniqueUnixNanos());
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.size(), 8u * 20000u);
}

}  // namespace
}  // namespace tessary
