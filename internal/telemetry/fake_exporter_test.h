// An exporter for tests: keeps every export, and can hold the worker inside Export.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/otel/trace.h"

namespace tessary::telemetry::testing {

class FakeExporter final : public platform::otel::SpanExporter {
 public:
  using Batch = std::vector<platform::otel::SpanDataPtr>;

  Status Export(const Context&, const Batch& spans) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blocked_; });
    exports_.push_back(spans);
    cv_.notify_all();
    return {};
  }
  Status Shutdown(const Context&) override {
    std::lock_guard lock(mu_);
    ++shutdowns_;
    return {};
  }

  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      blocked_ = false;
    }
    cv_.notify_all();
  }
  // Waits until the worker is inside its n-th export.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= n; });
  }
  // Waits up to the timeout for n exports; gives what arrived.
  std::vector<Batch> Exports(std::size_t n = 0,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return exports_.size() >= n; });
    return exports_;
  }
  int Shutdowns() {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> exports_;
  bool blocked_ = false;
  int entered_ = 0;
  int shutdowns_ = 0;
};

// The names of a batch's spans, in order.
inline std::vector<std::string> Names(const FakeExporter::Batch& batch) {
  std::vector<std::string> out;
  for (const auto& s : batch) out.push_back(s->name);
  return out;
}

}  // namespace tessary::telemetry::testing
