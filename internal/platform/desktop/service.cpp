/*
 * Holds the JSON argument readers that Service::Bind relies on, and the Service registry of named
 * methods and hooks. Each reader checks the value's kind and range before writing out, so out
 * stays unchanged on failure. ArgumentError adds the method name and the argument's position to a
 * reader's error. Add replaces any earlier entry with the same name, and either hook may be
 * absent.
 */
#include "internal/platform/desktop/service.h"

#include <cmath>
#include <limits>

namespace tessary::platform::desktop {

namespace detail {
namespace {
// The message takes the JSON's own type name, e.g. the text "3" read as an integer gives "cannot
// read string as an integer".
Status Kind(const OrderedJson& j, std::string_view want) {
  return Fail(Errorf("cannot read {} as {}", j.type_name(), want));
}
}  // namespace

Status ReadArg(const OrderedJson& j, bool& out) {
  if (!j.is_boolean()) return Kind(j, "a boolean");
  out = j.get<bool>();
  return {};
}

Status ReadArg(const OrderedJson& j, int64_t& out) {
  if (j.is_number_integer()) {
    // Unsigned values above INT64_MAX, such as 2^63, do not fit an int64_t and are refused.
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX)) {
      return Kind(j, "a 64-bit integer");
    }
    out = j.get<int64_t>();
    return {};
  }
  // The page's numbers are doubles: 3.0 arrives as 3, but 3.5 is no integer.
  if (j.is_number_float()) {
    double d = j.get<double>();
    // 2^53 bounds the range where every whole double is exact; trunc rejects fractions (3.5),
    // while NaN fails the equality and infinities fail the bound.
    if (std::trunc(d) == d && std::abs(d) <= 9007199254740992.0) {
      out = int64_t(d);
      return {};
    }
  }
  return Kind(j, "an integer");
}

Status ReadArg(const OrderedJson& j, int& out) {
  int64_t v = 0;
  TRY(ReadArg(j, v));
  // Narrowing happens after the 64-bit read, so 3 and 3.0 both pass, while 2^31 fails as "a 32-bit
  // integer".
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Kind(j, "a 32-bit integer");
  }
  out = int(v);
  return {};
}

Status ReadArg(const OrderedJson& j, double& out) {
  // Integer and float JSON numbers are both accepted and converted to double.
  if (!j.is_number()) return Kind(j, "a number");
  out = j.get<double>();
  return {};
}

Status ReadArg(const OrderedJson& j, std::string& out) {
  if (!j.is_string()) return Kind(j, "a text");
  out = j.get<std::string>();
  return {};
}

// Any JSON value passes through unchanged; this reader never fails.
Status ReadArg(const OrderedJson& j, OrderedJson& out) {
  out = j;
  return {};
}

Error ArgumentError(std::string_view method, std::size_t index, const Error& cause) {
  // Adding 1 makes the position 1-based: index 0 reads "argument 1 of Shelf.SetCount: ...".
  return Error::Wrap(cause, fmt::format("argument {} of {}", index + 1, method));
}

Error ArgumentCountError(std::string_view method, std::size_t want, std::size_t got) {
  // The plural is dropped only when want is 1: "takes 1 argument", "takes 0 arguments".
  return Errorf("{} takes {} argument{}, got {}", method, want, want == 1 ? "" : "s", got);
}
}  // namespace detail

Service& Service::Add(std::string method, Method fn, CallOrder order) {
  // Assigning through operator[] replaces an earlier binding of the same method name.
  methods_[std::move(method)] = Entry{std::move(fn), order};
  return *this;
}

Service& Service::OnStartup(std::function<Status(const Context&)> fn) {
  startup_ = std::move(fn);
  return *this;
}

Service& Service::OnShutdown(std::function<void()> fn) {
  shutdown_ = std::move(fn);
  return *this;
}

// The transparent std::less<> comparator lets a string_view be looked up without building a
// std::string.
const Service::Entry* Service::Find(std::string_view method) const {
  auto it = methods_.find(method);
  return it == methods_.end() ? nullptr : &it->second;
}

// With no start-up hook, start-up succeeds.
Status Service::Startup(const Context& ctx) const { return startup_ ? startup_(ctx) : Status{}; }

void Service::Shutdown() const {
  if (shutdown_) shutdown_();
}

}  // namespace tessary::platform::desktop
