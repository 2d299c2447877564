#include "internal/base/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "internal/base/fake_clock.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, FakeClockDrivesExpiries) {
  FakeClock clock;
  TimerQueue q(clock);
  int fired = 0;
  q.After(60s, [&] { fired += 1; });
  auto day = q.After(24h, [&] { fired += 10; });
  auto gone = q.After(30s, [&] { fired += 100; });
  EXPECT_TRUE(q.Cancel(gone));
  EXPECT_FALSE(q.Cancel(gone));
  clock.Advance(59s);
  EXPECT_EQ(fired, 0);
  clock.Advance(1s);
  EXPECT_EQ(fired, 1);
  clock.Advance(24h);
  EXPECT_EQ(fired, 11);
  EXPECT_FALSE(q.Cancel(day));
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(TimerQueue, RealClockAndFaultsAreCaught) {
  std::atomic<int> faults{0};
  SetFaultHandler([&](std::exception_ptr, std::string_view) { faults++; });
  TimerQueue q;
  std::atomic<int> fired{0};
  q.After(1ms, [] { throw std::runtime_error("boom"); });
  q.After(2ms, [&] { fired++; });
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && fired.load() == 0;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(faults.load(), 1);
  SetFaultHandler(nullptr);
}

// The thread is woken only for a timer due before the one it sleeps until; such a timer runs on
// time, and one due later still runs after it.
TEST(TimerQueue, AnEarlierTimerWakesTheSleepingThread) {
  TimerQueue q;
  std::promise<void> early, later;
  q.After(1h, [] {});
  std::this_thread::sleep_for(5ms);  // the thread sleeps until the hour is up
  q.After(20ms, [&] { later.set_value(); });
  q.After(2h, [] {});
  q.After(1ms, [&] { early.set_value(); });
  EXPECT_EQ(early.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(later.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(q.Pending(), 2u);
}

TEST(TaskGroup, TasksAreJoinedOnCloseAndFaultsCaught) {
  std::atomic<int> faults{0};
  SetFaultHandler([&](std::exception_ptr, std::string_view where) {
    EXPECT_EQ(where, "bad-task");
    faults++;
  });
  std::atomic<bool> stopped{false};
  {
    TaskGroup g;
    g.Go("bad-task", [](std::stop_token) { throw std::runtime_error("x"); });
    g.Go("waiter", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
    g.Close();
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(g.Go("late", [](std::stop_token) {}));
  }
  EXPECT_EQ(faults.load(), 1);
  SetFaultHandler(nullptr);
}

TEST(TaskGroup, EndedTasksLetGoOfWhatTheyHeldWhileTheGroupLives) {
  TaskGroup g;
  for (int round = 0; round < 3; ++round) {
    auto held = std::make_shared<int>(round);
    std::weak_ptr<int> seen = held;
    std::promise<void> ran;
    ASSERT_TRUE(g.Go("task", [held = std::move(held), &ran](std::stop_token) { ran.set_value(); }));
    ran.get_future().wait();
    // The thread stays for the next task; the task's captures must not.
    while (!seen.expired() || g.Running() != 0) std::this_thread::yield();
  }
  // Tasks still run side by side: the second starts while the first waits for it.
  std::promise<void> second;
  std::promise<void> first_done;
  g.Go("first", [&](std::stop_token) {
    second.get_future().wait();
    first_done.set_value();
  });
  g.Go("second", [&](std::stop_token) { second.set_value(); });
  first_done.get_future().wait();
}

}  // namespace
}  // namespace tessary
