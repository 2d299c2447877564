/*
 * Exercises Service through Bind's adapter: a Shelf object's methods are bound by name, each case
 * finds a method, calls it with a parsed JSON argument list, and compares either the written reply
 * or the error message. The cases cover whole doubles read as integers, kind and count errors, and
 * replies from Status, Result, plain values and records. The second test checks that a service
 * without hooks starts successfully, and that a failing start-up hook's error comes back unchanged
 * while shutdown still runs.
 */
#include "internal/platform/desktop/service.h"

#include <gtest/gtest.h>

namespace tessary::platform::desktop {
namespace {

// A plain class whose methods are bound by name, as the program's own bridge is.
class Shelf {
 public:
  // Taking int64_t lets "[3.0]" succeed through the float path while "[3.5]" fails.
  void SetCount(int64_t n) { count = n; }
  Status Fails(std::string text) { return Fail(text); }
  // Two parameters show that a bad second argument is reported as argument 2.
  Result<std::string> Echo(std::string text, bool loud) { return loud ? text + "!" : text; }
  bool Flag() { return true; }
  // OrderedJson keeps key order, so the reply keeps "b" before "a".
  Result<OrderedJson> Raw(OrderedJson value) { return value; }
  // "[3]" arrives as a JSON integer and is read as a double, giving 1.5.
  double Half(double v) { return v / 2; }
  int64_t count = 0;
};

struct Record {
  std::string name;
  OrderedJson ToJson() const { return OrderedJson{{"name", name}}; }
};

TEST(Service, BoundMethodsReadArgumentsAndShapeReplies) {
  Shelf shelf;
  Service service("Shelf");
  service.Bind("SetCount", &shelf, &Shelf::SetCount)
      .Bind("Fails", &shelf, &Shelf::Fails)
      .Bind("Echo", &shelf, &Shelf::Echo)
      .Bind("Flag", &shelf, &Shelf::Flag)
      .Bind("Raw", &shelf, &Shelf::Raw)
      .Bind("Half", &shelf, &Shelf::Half)
      .Add("Record", [](const OrderedJson&) -> Result<OrderedJson> {
        // Added as a raw Method, bypassing Bind, so no argument count is checked; ToReply picks
        // the ToJson overload.
        return detail::ToReply(Record{"orders"});
      });
  struct Case {
    const char* method;
    const char* args;
    // The error is compared only when reply is empty.
    const char* reply;  // JSON, or empty when an error is wanted
    const char* error;
  } cases[] = {
      {"SetCount", "[3]", "null", ""},
      {"SetCount", "[3.0]", "null", ""},
      {"SetCount", "[3.5]", "", "argument 1 of Shelf.SetCount: cannot read number as an integer"},
      {"SetCount", "[\"3\"]", "", "argument 1 of Shelf.SetCount: cannot read string as an integer"},
      {"SetCount", "[]", "", "Shelf.SetCount takes 1 argument, got 0"},
      {"SetCount", "[1, 2]", "", "Shelf.SetCount takes 1 argument, got 2"},
      {"Fails", "[\"no such table\"]", "", "no such table"},
      {"Echo", "[\"hi\", true]", "\"hi!\"", ""},
      {"Echo", "[\"hi\", false]", "\"hi\"", ""},
      {"Echo", "[\"hi\", 1]", "", "argument 2 of Shelf.Echo: cannot read number as a boolean"},
      {"Flag", "[]", "true", ""},
      {"Raw", "[{\"b\":1,\"a\":[null]}]", "{\"b\":1,\"a\":[null]}", ""},
      {"Half", "[3]", "1.5", ""},
      {"Record", "[]", "{\"name\":\"orders\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + c.args);
    const Service::Entry* entry = service.Find(c.method);
    ASSERT_NE(entry, nullptr);
    auto r = entry->fn(*ParseJson(c.args));
    // An empty reply string means the case expects an error.
    if (*c.reply) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(WriteJson(*r), c.reply);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Only the calls with 3 and 3.0 reach SetCount; failed reads never call it, so count ends at 3.
  EXPECT_EQ(shelf.count, 3);
  EXPECT_EQ(service.Find("Missing"), nullptr);
}

TEST(Service, StartupAndShutdownHooks) {
  Service plain("Plain");
  // Without hooks, Startup succeeds and Shutdown does nothing.
  EXPECT_TRUE(plain.Startup(Context::Background()));
  plain.Shutdown();

  std::vector<std::string> seen;
  Service hooked("Hooked");
  hooked
      .OnStartup([&](const Context&) -> Status {
        seen.push_back("start");
        return Fail("data folder unavailable");
      })
      .OnShutdown([&] { seen.push_back("stop"); });
  auto st = hooked.Startup(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "data folder unavailable");
  hooked.Shutdown();
  // Service does not tie Shutdown to Startup's outcome, so the hook runs after a failed start.
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
}  // namespace tessary::platform::desktop
