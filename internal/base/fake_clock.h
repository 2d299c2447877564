// A clock for tests: time moves only when Advance is called, and due timers of the queues on it
// run inside Advance.
#pragma once

#include <chrono>
#include <mutex>
#include <set>

#include "internal/base/timers.h"

namespace tessary {

class FakeClock final : public Clock {
 public:
  FakeClock();
  time_point Now() const override;
  void Advance(std::chrono::nanoseconds d);

  bool Attach(TimerQueue* q) override;
  void Detach(TimerQueue* q) override;

 private:
  mutable std::mutex mu_;
  time_point now_;
  std::set<TimerQueue*> queues_;
};

}  // namespace tessary
