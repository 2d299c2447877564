// Bound service objects: named methods that the page calls with a JSON argument list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace tessary::platform::desktop {

// The answer to calls and desktop operations that arrive once the application shuts down.
extern const Error kShuttingDown;

// How the calls of one method are run. Concurrent calls each get a worker of their own;
// sequential calls run one after another in the order the page sent them.
enum class CallOrder { kConcurrent, kSequential };

// A bound method: takes the page's argument list (a JSON array), gives the reply value.
using Method = std::function<Result<OrderedJson>(const OrderedJson& args)>;

namespace detail {
// Argument readers: a kind mismatch fails with the method name and the argument's position.
Status ReadArg(const OrderedJson& j, bool& out);
Status ReadArg(const OrderedJson& j, int64_t& out);
Status ReadArg(const OrderedJson& j, int& out);
Status ReadArg(const OrderedJson& j, double& out);
Status ReadArg(const OrderedJson& j, std::string& out);
Status ReadArg(const OrderedJson& j, OrderedJson& out);
Error ArgumentError(std::string_view method, std::size_t index, const Error& cause);
Error ArgumentCountError(std::string_view method, std::size_t want, std::size_t got);

inline OrderedJson ToReply(bool v) { return v; }
inline OrderedJson ToReply(int64_t v) { return v; }
inline OrderedJson ToReply(int v) { return v; }
inline OrderedJson ToReply(double v) { return v; }
inline OrderedJson ToReply(std::string v) { return v; }
inline OrderedJson ToReply(OrderedJson v) { return v; }
// A record given up by the call: its ToJson may move what it holds (a reply is never copied).
template <typename T>
requires requires(T t) { std::move(t).ToJson(); }
OrderedJson ToReply(T v) { return std::move(v).ToJson(); }
template <typename T>
OrderedJson ToReply(std::optional<T> v) {
  return v ? ToReply(std::move(*v)) : OrderedJson();
}

template <typename R>
struct Reply {
  static Result<OrderedJson> From(R&& r) { return ToReply(std::move(r)); }
};
template <typename T>
struct Reply<Result<T>> {
  static Result<OrderedJson> From(Result<T>&& r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>) {
      return OrderedJson();
    } else {
      return ToReply(std::move(*r));
    }
  }
};

template <typename Tuple, std::size_t... I>
Status ReadArgs(std::string_view method, const OrderedJson& args, Tuple& out,
                std::index_sequence<I...>) {
  Status status;
  auto read = [&](std::size_t i, auto& value) {
    if (!status) return;
    if (auto s = ReadArg(args[i], value); !s) {
      status = std::unexpected(ArgumentError(method, i, s.error()));
    }
  };
  (read(I, std::get<I>(out)), ...);
  (void)read;
  return status;
}
}  // namespace detail

// One bound object, known to the page by its name.
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  Service& Add(std::string method, Method fn, CallOrder order = CallOrder::kConcurrent);

  // Binds a member function: each JSON argument is read into the parameter's type (bool,
  // integer, double, text or any JSON value); the return value (nothing, Status, Result<T>, a
  // plain value or a record with ToJson) becomes the reply.
  template <typename T, typename R, typename... A>
  Service& Bind(std::string method, T* object, R (T::*fn)(A...),
                CallOrder order = CallOrder::kConcurrent) {
    std::string name = name_ + "." + method;
    return Add(
        std::move(method),
        [object, fn, name](const OrderedJson& args) -> Result<OrderedJson> {
          if (args.size() != sizeof...(A)) {
            return std::unexpected(detail::ArgumentCountError(name, sizeof...(A), args.size()));
          }
          std::tuple<std::decay_t<A>...> values;
          TRY(detail::ReadArgs(name, args, values, std::index_sequence_for<A...>{}));
          if constexpr (std::is_void_v<R>) {
            std::apply([&](auto&... v) { (object->*fn)(v...); }, values);
            return OrderedJson();
          } else {
            return detail::Reply<R>::From(
                std::apply([&](auto&... v) { return (object->*fn)(v...); }, values));
          }
        },
        order);
  }

  // Hooks the application calls: start-up (with the context every later call runs under; a
  // failure ends the run before the window is shown) and shutdown.
  Service& OnStartup(std::function<Status(const Context&)> fn);
  Service& OnShutdown(std::function<void()> fn);

  struct Entry {
    Method fn;
    CallOrder order = CallOrder::kConcurrent;
  };
  const Entry* Find(std::string_view method) const;
  Status Startup(const Context& ctx) const;
  void Shutdown() const;

 private:
  std::string name_;
  std::map<std::string, Entry, std::less<>> methods_;
  std::function<Status(const Context&)> startup_;
  std::function<void()> shutdown_;
};

}  // namespace tessary::platform::desktop
