/*
 * Drives Calls through a real Service and checks its promises: each call answered once with the
 * expected text, a long call not holding up others, sequential calls keeping the order sent, Close
 * waiting for a running call and refusing new ones, and held calls waiting for Release or being
 * refused by Close. Replies records every reply per tag, so a second answer to one call would show
 * as an extra entry in the vectors compared.
 */
#include "internal/platform/desktop/calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "internal/base/thread_waits.h"

namespace tessary::platform::desktop {
namespace {

using namespace std::chrono_literals;

// Collects the replies of a batch of calls by the caller's own tag.
class Replies {
 public:
  Calls::Reply For(int tag) {
    return [this, tag](Result<std::string> r) {
      std::lock_guard lock(mu_);
      // An error is stored as "error: " plus its message and a success as the reply's JSON text,
      // so "polled" is stored with its quotes.
      got_[tag].push_back(r ? *r : "error: " + r.error().Message());
      cv_.notify_all();
    };
  }
  // Waits until every tag in [from, to) has at least one reply.
  bool WaitAll(int to, int from = 0) {
    std::unique_lock lock(mu_);
    // Gives up after ten seconds, so a lost reply fails the test instead of hanging it.
    return cv_.wait_for(lock, 10s, [&] {
      for (int i = from; i < to; ++i) {
        if (!got_.contains(i)) return false;
      }
      return true;
    });
  }
  std::vector<std::string> Of(int tag) {
    std::lock_guard lock(mu_);
    auto it = got_.find(tag);
    // A tag with no reply yet gives an empty list.
    return it == got_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::vector<std::string>> got_;
};

std::string Message(std::string_view object, std::string_view method, const OrderedJson& args) {
  // Builds the call message as JSON text, the form the page sends.
  return WriteJson(OrderedJson{{"object", object}, {"method", method}, {"args", args}});
}

TEST(Calls, EveryCallIsAnsweredExactlyOnce) {
  std::atomic<int> faults{0};
  // Counts reported faults; only Boom and Odd throw, so two are expected.
  SetFaultHandler([&](std::exception_ptr, std::string_view) { faults++; });
  Service service("App");
  service.Add("Echo", [](const OrderedJson& args) -> Result<OrderedJson> { return args; })
      .Add("Refuse",
           [](const OrderedJson&) -> Result<OrderedJson> { return Fail("clipboard unavailable"); })
      .Add("Boom",
           [](const OrderedJson&) -> Result<OrderedJson> {
             // This text must not reach the reply, which gets the generic failure message.
             throw std::runtime_error("secret detail");
           })
      .Add("Odd", [](const OrderedJson&) -> Result<OrderedJson> { throw 42; });
  Calls calls;
  calls.Add(service);
  struct Case {
    std::string message;
    std::string reply;
  } cases[] = {
      {Message("App", "Echo", {1, "two", nullptr}), R"([1,"two",null])"},
      {R"({"object":"App","method":"Echo"})", "[]"},
      {Message("App", "Refuse", OrderedJson::array()), "error: clipboard unavailable"},
      {Message("App", "Boom", OrderedJson::array()), "error: App.Boom failed unexpectedly"},
      {Message("App", "Odd", OrderedJson::array()), "error: App.Odd failed unexpectedly"},
      {Message("App", "Nope", OrderedJson::array()), "error: unknown method App.Nope"},
      {Message("Other", "Echo", OrderedJson::array()), "error: unknown method Other.Echo"},
      {R"({"object":"App","method":"Echo","args":{"a":1}})",
       "error: malformed call: args must be a list"},
      {"[1,2]", "error: malformed call: want {\"object\", \"method\", \"args\"}"},
      {"{not json", "error: malformed call: want {\"object\", \"method\", \"args\"}"},
  };
  Replies replies;
  int n = int(std::size(cases));
  for (int i = 0; i < n; ++i) calls.Dispatch(cases[i].message, replies.For(i));
  ASSERT_TRUE(replies.WaitAll(n));
  // Close comes after every reply has arrived, and before the comparisons.
  calls.Close();
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].message);
    EXPECT_EQ(replies.Of(i), std::vector<std::string>{cases[i].reply});
  }
  EXPECT_EQ(faults.load(), 2);
  // The handler is cleared so later tests do not call into this lambda and its captured counter.
  SetFaultHandler(nullptr);
}

TEST(Calls, ALongCallDoesNotHoldUpOthers) {
  std::promise<void> released;
  auto release = released.get_future().share();
  Service service("App");
  service
      .Add("PickFile",
           [release](const OrderedJson&) -> Result<OrderedJson> {
             // Stands for an open dialog: it ends only once the later call has been answered.
             if (release.wait_for(10s) != std::future_status::ready) return Fail("held up");
             return "picked";
           })
      .Add("Poll", [](const OrderedJson&) -> Result<OrderedJson> { return "polled"; });
  Calls calls;
  calls.Add(service);
  Replies replies;
  calls.Dispatch(Message("App", "PickFile", OrderedJson::array()), replies.For(0));
  for (int i = 1; i <= 20; ++i) {
    calls.Dispatch(Message("App", "Poll", OrderedJson::array()), replies.For(i));
  }
  // All twenty polls must be answered while PickFile still waits.
  ASSERT_TRUE(replies.WaitAll(21, 1));
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(replies.Of(i), std::vector<std::string>{"\"polled\""}) << i;
  }
  // PickFile is still blocked here, as released has not been set.
  EXPECT_TRUE(replies.Of(0).empty());
  released.set_value();
  ASSERT_TRUE(replies.WaitAll(21));
  EXPECT_EQ(replies.Of(0), std::vector<std::string>{"\"picked\""});
}

TEST(Calls, SequentialMethodsRunInTheOrderSent) {
  std::mutex mu;
  std::vector<int64_t> applied;
  std::atomic<int64_t> pending{-1};
  // A fixed seed gives the same pauses on each run, from 0 to 199 microseconds, so later calls
  // would overtake earlier ones if they ran in parallel.
  std::mt19937 rng(7);
  std::vector<int> pauses(300);
  for (auto& p : pauses) p = int(rng() % 200);
  Service service("App");
  service.Add(
      "SetPendingCount",
      [&](const OrderedJson& args) -> Result<OrderedJson> {
        int64_t n = args[0].get<int64_t>();
        std::this_thread::sleep_for(std::chrono::microseconds(pauses[std::size_t(n) % 300]));
        pending = n;
        std::lock_guard lock(mu);
        applied.push_back(n);
        return nullptr;
      },
      CallOrder::kSequential);
  Calls calls;
  calls.Add(service);
  Replies replies;
  for (int i = 0; i < 300; ++i) {
    calls.Dispatch(Message("App", "SetPendingCount", {i}), replies.For(i));
  }
  ASSERT_TRUE(replies.WaitAll(300));
  std::vector<int64_t> want(300);
  for (int i = 0; i < 300; ++i) want[i] = i;
  EXPECT_EQ(applied, want);
  // The last value set is that of the last call sent.
  EXPECT_EQ(pending.load(), 299);
}

TEST(Calls, CloseWaitsForRunningCallsAndRefusesNewOnes) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  std::promise<void> release;
  Service service("App");
  service.Add(
      "Slow",
      [&, go = release.get_future().share()](const OrderedJson&) mutable -> Result<OrderedJson> {
        started.set_value();
        go.wait();
        finished = true;
        return nullptr;
      });
  Calls calls;
  calls.Add(service);
  Replies replies;
  calls.Dispatch(Message("App", "Slow", OrderedJson::array()), replies.For(0));
  // Close is started only once the slow call is known to be running.
  started.get_future().wait();
  std::atomic<bool> closed{false};
  std::atomic<pid_t> closer_id = 0;
  std::thread closer([&] {
    closer_id = waits::ThisThreadId();
    calls.Close();
    closed = true;
  });
  while (closer_id == 0) std::this_thread::yield();
  // Close sits waiting while the call runs, and returns once it has finished.
  ASSERT_TRUE(waits::WaitUntilBlocked(closer_id, waits::Kind::kLock));
  EXPECT_FALSE(closed.load());
  release.set_value();
  closer.join();
  EXPECT_TRUE(finished.load());
  // The method returned nullptr, which the reply carries as JSON null.
  EXPECT_EQ(replies.Of(0), std::vector<std::string>{"null"});
  // After Close the call is refused at once on this thread, so its reply can be checked without
  // waiting.
  calls.Dispatch(Message("App", "Slow", OrderedJson::array()), replies.For(1));
  EXPECT_EQ(replies.Of(1), std::vector<std::string>{"error: the application is shutting down"});
}

// While the services start, calls wait: none runs early, and once released the sequential ones
// run in the order sent, also those that arrive while the held ones are being started.
TEST(Calls, HeldCallsWaitForTheReleaseAndKeepTheirOrder) {
  std::mutex mu;
  std::vector<int64_t> applied;
  Service service("App");
  service.Add(
      "SetPendingCount",
      [&](const OrderedJson& args) -> Result<OrderedJson> {
        std::lock_guard lock(mu);
        applied.push_back(args[0].get<int64_t>());
        return nullptr;
      },
      CallOrder::kSequential);
  Calls calls;
  calls.Add(service);
  // Holding before the first dispatch keeps all hundred calls queued.
  calls.Hold();
  Replies replies;
  for (int i = 0; i < 100; ++i) {
    calls.Dispatch(Message("App", "SetPendingCount", {i}), replies.For(i));
  }
  // Refusals need no service and are answered at once.
  calls.Dispatch(Message("App", "Nope", OrderedJson::array()), replies.For(1000));
  EXPECT_EQ(replies.Of(1000), std::vector<std::string>{"error: unknown method App.Nope"});
  {
    std::lock_guard lock(mu);
    // No held call may have run before the release.
    EXPECT_TRUE(applied.empty());
  }
  EXPECT_TRUE(replies.Of(0).empty());
  // This thread dispatches 100 to 199 while Release starts the held calls; whether they arrive
  // before, during or after the release, they must run after 0 to 99 and in their own order.
  std::jthread late([&] {
    for (int i = 100; i < 200; ++i) {
      calls.Dispatch(Message("App", "SetPendingCount", {i}), replies.For(i));
    }
  });
  calls.Release();
  late.join();
  ASSERT_TRUE(replies.WaitAll(200));
  std::vector<int64_t> want(200);
  for (int i = 0; i < 200; ++i) want[i] = i;
  std::lock_guard lock(mu);
  EXPECT_EQ(applied, want);
}

TEST(Calls, CloseAnswersHeldCalls) {
  std::atomic<int> ran{0};
  Service service("App");
  service.Add("Echo", [&](const OrderedJson& args) -> Result<OrderedJson> {
    ran++;
    return args;
  });
  Calls calls;
  calls.Add(service);
  calls.Hold();
  Replies replies;
  // The call is held, so Echo has not run when Close answers it.
  calls.Dispatch(Message("App", "Echo", {1}), replies.For(0));
  calls.Close();
  EXPECT_EQ(replies.Of(0), std::vector<std::string>{"error: the application is shutting down"});
  // Close answered the held call without running its method.
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace tessary::platform::desktop
