// Context: a deadline, cancellation with interrupt callbacks, and typed values, handed down every
// call. Copies are cheap and share state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include "internal/base/error.h"

namespace tessary {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// Key for a typed context value; compare by address.
template <typename T>
struct ContextKey {};

class Context;

// Ends a context made by WithCancel. Safe to call more than once and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with a given cause (must be, or wrap, kCanceled or kDeadlineExceeded).
  void Cancel(const Error& cause) const;
  struct State;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// Keeps a cancellation callback registered; unregisters on destruction. Destruction waits for a
// callback that is running on another thread, so what it captures stays valid.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration();
  void Release();
  CancelRegistration(std::shared_ptr<void> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

 private:
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: no deadline, never cancelled, no values.
  static Context Background();

  // A child that ends at the earlier of its parent's deadline and the given one.
  Context WithDeadline(Deadline deadline) const;
  Context WithTimeout(SteadyClock::duration timeout) const;
  // A child with its own cancel function.
  std::pair<Context, CancelFunc> WithCancel() const;
  // Deadline and cancel together.
  std::pair<Context, CancelFunc> WithTimeoutAndCancel(SteadyClock::duration timeout) const;

  // Same values, no deadline and no cancellation.
  Context Detached() const;

  template <typename T>
  Context WithValue(const ContextKey<T>& key, std::shared_ptr<T> value) const {
    return WithRawValue(&key, std::static_pointer_cast<void>(std::move(value)));
  }
  template <typename T>
  std::shared_ptr<T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<T>(RawValue(&key));
  }

  // nullopt while live; kCanceled or kDeadlineExceeded (possibly wrapped) once done.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The same without reading the clock, for a check on every row: a passed deadline shows once
  // the deadline thread (or an Err call) has ended the context, a moment after it passes.
  std::optional<Error> ErrSeen() const;
  std::optional<Deadline> GetDeadline() const;
  // Time left before the deadline (nullopt without one; zero or negative once passed).
  std::optional<SteadyClock::duration> Remaining() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has). The callback
  // runs on the thread that cancels, or on the deadline thread, never under a lock of ours.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(SteadyClock::duration timeout) const;

 private:
  struct ValueNode;
  Context WithRawValue(const void* key, std::shared_ptr<void> value) const;
  std::shared_ptr<void> RawValue(const void* key) const;

  std::shared_ptr<void> cancel_;  // CancelFunc::State, null for never-ending contexts
  std::shared_ptr<const ValueNode> values_;
};

// The number of deadlines the process-wide deadline watcher holds: one per live context that has a
// deadline of its own or inherited (for tests and diagnostics).
std::size_t WatchedDeadlineCount();

// True when err is a cancellation (not a passed deadline).
bool IsCanceled(const Error& err);
bool IsDeadlineExceeded(const Error& err);

}  // namespace tessary
