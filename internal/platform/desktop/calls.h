// Runs the page's calls of bound methods on worker threads and answers each exactly once.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timers.h"
#include "internal/platform/desktop/service.h"

namespace tessary::platform::desktop {

class Calls {
 public:
  // Gets the reply's JSON text or the call's error.
  using Reply = std::function<void(Result<std::string>)>;

  Calls() = default;
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // The service must outlive this object.
  void Add(const Service& service);

  // Runs one call of the page: message is its JSON text {"object", "method", "args"}. The reply is
  // given exactly once: on the worker that ran the method, or at once on the caller's thread when
  // the call is refused (malformed, unknown method, shutting down). A method that throws answers
  // with an error and its fault is reported.
  void Dispatch(std::string_view message, Reply reply);

  // Holds calls back: they are kept in the order they came until Release runs them (the services
  // are still starting). Close answers the held ones with kShuttingDown.
  void Hold();
  void Release();

  // Called on the worker of each call once it has been answered (set before the first call).
  void OnCallEnd(std::function<void()> fn) { on_call_end_ = std::move(fn); }

  // Refuses new calls and waits for the running ones.
  void Close();

 private:
  struct Held {
    std::string name;
    const Service::Entry* entry;
    OrderedJson args;
    Reply reply;
  };
  struct Sequence {
    std::deque<std::function<void()>> jobs;
    bool running = false;
  };
  void Start(const std::string& name, const Service::Entry& entry, OrderedJson args, Reply reply);
  void Drain(Sequence* sequence);

  std::mutex mu_;
  bool closed_ = false;
  bool holding_ = false;
  std::function<void()> on_call_end_;
  std::vector<Held> held_;
  std::map<std::string, const Service*, std::less<>> services_;
  std::map<std::string, std::unique_ptr<Sequence>, std::less<>> sequences_;
  TaskGroup workers_;
};

}  // namespace tessary::platform::desktop
