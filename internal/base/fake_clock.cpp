/*
 * Holds fake time under a mutex; Advance moves it forward, then runs due timers on each attached
 * queue.
 */
#include "internal/base/fake_clock.h"

namespace tessary {

FakeClock::FakeClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

Clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::set<TimerQueue*> queues;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    // The queues are snapshotted and run after the lock is released, so RunDue may call Now,
    // Attach or Detach.
    queues = queues_;
  }
  for (TimerQueue* q : queues) q->RunDue();
}

bool FakeClock::Attach(TimerQueue* q) {
  std::lock_guard lock(mu_);
  queues_.insert(q);
  return true;
}

void FakeClock::Detach(TimerQueue* q) {
  std::lock_guard lock(mu_);
  queues_.erase(q);
}

}  // namespace tessary
