#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelAndDeadlineAreToldApart) {
  auto [c, cancel] = Context::Background().WithCancel();
  EXPECT_FALSE(c.Err());
  cancel();
  ASSERT_TRUE(c.Err());
  EXPECT_TRUE(IsCanceled(*c.Err()));
  EXPECT_FALSE(IsDeadlineExceeded(*c.Err()));

  Context d = Context::Background().WithTimeout(5ms);
  EXPECT_TRUE(d.WaitFor(60s));
  ASSERT_TRUE(d.Err());
  EXPECT_TRUE(IsDeadlineExceeded(*d.Err()));
  EXPECT_FALSE(IsCanceled(*d.Err()));
  // A later cancel does not change the cause.
  auto [dc, dcancel] = d.WithCancel();
  dcancel();
  EXPECT_TRUE(IsDeadlineExceeded(*dc.Err()));
}

// ErrSeen reads no clock: it reports what ended the context once the context has been ended.
TEST(Context, ErrSeenReportsAnEndedContext) {
  EXPECT_FALSE(Context::Background().ErrSeen());
  auto [c, cancel] = Context::Background().WithTimeoutAndCancel(1h);
  Context child = c.WithTimeout(1h);
  EXPECT_FALSE(c.ErrSeen());
  cancel();
  ASSERT_TRUE(c.ErrSeen());
  EXPECT_TRUE(IsCanceled(*c.ErrSeen()));
  ASSERT_TRUE(child.ErrSeen());
  EXPECT_TRUE(IsCanceled(*child.ErrSeen()));

  // A passed deadline shows once the deadline thread has fired it.
  Context d = Context::Background().WithTimeout(5ms);
  auto fired = std::make_shared<std::promise<void>>();
  auto reg = d.OnCancel([fired] { fired->set_value(); });
  ASSERT_EQ(fired->get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(d.ErrSeen());
  EXPECT_TRUE(IsDeadlineExceeded(*d.ErrSeen()));
}

TEST(Context, CallbacksRunOnceAndOnDeadlineThread) {
  std::atomic<int> calls{0};
  std::promise<std::thread::id> fired_on;
  auto [c, cancel] = Context::Background().WithTimeoutAndCancel(20ms);
  auto reg = c.OnCancel([&] {
    if (calls++ == 0) fired_on.set_value(std::this_thread::get_id());
  });
  // The deadline thread fires it without anyone asking.
  auto fired = fired_on.get_future();
  ASSERT_EQ(fired.wait_for(20s), std::future_status::ready);
  EXPECT_NE(fired.get(), std::this_thread::get_id());
  EXPECT_EQ(calls.load(), 1);
  cancel();
  cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context runs at once.
  auto reg2 = c.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  std::atomic<int> calls{0};
  auto [c, cancel] = Context::Background().WithCancel();
  {
    auto reg = c.OnCancel([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls.load(), 0);
}

TEST(Context, ChildrenEndWithTheirParentNotTheOtherWay) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  cancel_child();
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(grandchild.Err());

  auto [child2, c2] = parent.WithCancel();
  cancel_parent();
  ASSERT_TRUE(child2.Err());
  EXPECT_TRUE(IsCanceled(*child2.Err()));
  // A child made after the parent ended is ended at once.
  EXPECT_TRUE(parent.WithTimeout(1h).Err());
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  Context parent = Context::Background().WithTimeout(50ms);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.GetDeadline());
  EXPECT_EQ(*child.GetDeadline(), *parent.GetDeadline());
}

// The watcher, asleep until a far deadline (or with none), still ends a nearer one made later,
// one made after an earlier one has gone, and one made at the same instant as another.
TEST(Context, WatcherWakesForEveryNearerDeadline) {
  Context far = Context::Background().WithTimeout(1h);
  Context near = Context::Background().WithTimeout(20ms);
  ASSERT_TRUE(near.WaitFor(60s));
  EXPECT_FALSE(far.Err());
  { Context gone = Context::Background().WithTimeout(30min); }
  Context after = Context::Background().WithTimeout(20ms);
  ASSERT_TRUE(after.WaitFor(60s));
  const Deadline at = SteadyClock::now() + 20ms;
  Context a = Context::Background().WithDeadline(at), b = Context::Background().WithDeadline(at);
  EXPECT_TRUE(a.WaitFor(60s));
  EXPECT_TRUE(b.WaitFor(60s));
  EXPECT_FALSE(far.Err());
}

TEST(Context, DetachedKeepsValuesDropsDeadlineAndCancel) {
  static const ContextKey<std::string> kKey;
  auto [c, cancel] =
      Context::Background().WithValue(kKey, std::make_shared<std::string>("span")).WithCancel();
  Context timed = c.WithTimeout(1ms);
  Context detached = timed.Detached();
  cancel();
  EXPECT_TRUE(timed.WaitFor(1h));
  EXPECT_TRUE(timed.Err());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.GetDeadline());
  ASSERT_TRUE(detached.Value(kKey));
  EXPECT_EQ(*detached.Value(kKey), "span");
  static const ContextKey<std::string> kOther;
  EXPECT_FALSE(detached.Value(kOther));
}

TEST(Context, CallbacksDoNotRunUnderTheCancellersLockAndMayCancelOthers) {
  auto [a, cancel_a] = Context::Background().WithCancel();
  auto [b, cancel_b] = Context::Background().WithCancel();
  auto reg = a.OnCancel([&, cb = cancel_b] { cb(); });
  auto reg2 = b.OnCancel([&, ca = cancel_a] { ca(); });  // re-entrant cancel: no deadlock
  cancel_a();
  EXPECT_TRUE(b.Err());
}

TEST(Context, ConcurrentCancelRunsCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> calls{0};
    auto [c, cancel] = Context::Background().WithCancel();
    auto reg = c.OnCancel([&] { calls++; });
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([cancel = cancel] { cancel(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(Context, WatcherHoldsOnlyLiveDeadlines) {
  const std::size_t before = WatchedDeadlineCount();
  {
    Context call = Context::Background().WithTimeout(35s);
    auto [stream, cancel] = call.WithTimeoutAndCancel(24h);
    EXPECT_EQ(WatchedDeadlineCount(), before + 2);
    cancel();
    EXPECT_EQ(WatchedDeadlineCount(), before + 1);  // cancelled: its entry is gone at once
    EXPECT_TRUE(stream.Err());
  }
  EXPECT_EQ(WatchedDeadlineCount(), before);  // the call returned: its context is dropped

  // A million short calls, cancelled or simply returned, with and without a child of their own.
  for (int i = 0; i < 1000000; ++i) {
    auto [call, cancel] = Context::Background().WithTimeoutAndCancel(35s);
    if (i % 2 == 0) cancel();
    if (i % 3 == 0) {
      Context child = call.WithTimeout(24h);
      ASSERT_EQ(child.Done(), i % 2 == 0);  // a cancelled call's child starts ended
    }
  }
  EXPECT_EQ(WatchedDeadlineCount(), before);

  // A passed deadline still fires and leaves nothing behind.
  Context soon = Context::Background().WithTimeout(1ms);
  EXPECT_TRUE(soon.WaitFor(1h));
  EXPECT_TRUE(IsDeadlineExceeded(*soon.Err()));
  EXPECT_EQ(WatchedDeadlineCount(), before);
}

}  // namespace
}  // namespace tessary
