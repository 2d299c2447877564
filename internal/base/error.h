// Errors are values: a user-visible message, an optional cause, a type name and the database's
// own codes for telemetry. Sentinels are compared by identity through the cause chain.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The database's own codes, kept for telemetry and never put into the message.
struct ErrorCodes {
  std::string sqlstate;             // SQLSTATE text, as "23505"
  std::optional<int64_t> code;      // numeric engine code
  std::optional<int64_t> extended;  // extended code (SQLite)
  std::optional<int64_t> number;    // error number (MySQL), unsigned values bit for bit
  bool Empty() const { return sqlstate.empty() && !code && !extended && !number; }
};

class Error {
 public:
  // A plain error with a message; the stack is captured here, where the failure happens.
  explicit Error(std::string message);
  Error(std::string message, std::string type);

  // A new sentinel: an identity that Is() finds through any number of wrappers.
  static Error Sentinel(std::string message);

  // "context: cause" with the cause reachable.
  static Error Wrap(const Error& cause, std::string_view context);
  // A wrapper whose full message is given; the cause stays reachable.
  static Error WrapWithMessage(const Error& cause, std::string message);

  const std::string& Message() const;
  // The wrapped cause, or nullptr.
  std::optional<Error> Cause() const;

  // Type name for telemetry ("sqlite.Error"); the innermost non-empty type through the chain.
  std::string Type() const;
  Error& SetType(std::string type);
  // This error's own type and codes, not looking into its causes (empty for a plain wrapper).
  const std::string& OwnType() const;
  const ErrorCodes& OwnCodes() const;

  // The database's codes, the innermost set found through the chain.
  ErrorCodes Codes() const;
  Error& SetCodes(ErrorCodes codes);

  // Frame addresses captured when the innermost error was made (empty for sentinels).
  const std::vector<uintptr_t>& Stack() const;
  // Replaces the frames of an error without a cause that stands for a failure caught elsewhere.
  Error& SetStack(std::vector<uintptr_t> frames);

  // True when this error or one of its causes is the same error object as target.
  bool Is(const Error& target) const;
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // A typed record attached to this error, making it an error kind that carries data.
  template <typename T>
  Error& SetDetail(std::shared_ptr<const T> detail) {
    return SetRawDetail(&DetailTag<T>::tag, std::move(detail));
  }
  // The record of type T on this error or the nearest cause that has one, or nullptr.
  template <typename T>
  std::shared_ptr<const T> Detail() const {
    return std::static_pointer_cast<const T>(RawDetail(&DetailTag<T>::tag));
  }

 private:
  template <typename T>
  struct DetailTag {
    static constexpr char tag = 0;
  };
  Error& SetRawDetail(const void* tag, std::shared_ptr<const void> detail);
  std::shared_ptr<const void> RawDetail(const void* tag) const;

  struct Node;
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Node& Mutable();
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or the error that stopped it. It must be used: a dropped Result is a dropped failure;
// a deliberate drop is written (void) with a reason.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// Sentinels shared by every layer.
extern const Error kCanceled;          // "the operation was cancelled"
extern const Error kDeadlineExceeded;  // "the operation ran out of time"

}  // namespace tessary

namespace tessary::detail {
template <typename T>
T TryValue(Result<T>&& r) {
  return std::move(*r);
}
inline void TryValue(Result<void>&&) {}
template <typename T>
T TryValue(Result<T>& r) {
  return std::move(*r);
}
inline void TryValue(Result<void>&) {}
}  // namespace tessary::detail

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value (or nothing for Result<void>).
#define TRY(expr)                                                          \
  ({                                                                       \
    auto&& _tessary_try_r = (expr);                                        \
    if (!_tessary_try_r) return ::std::unexpected(_tessary_try_r.error()); \
    ::tessary::detail::TryValue(_tessary_try_r);                           \
  })
