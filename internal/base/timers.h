// A timer queue with an injectable clock, and a task group whose tasks are joined on close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace tessary {

class TimerQueue;

// Wall-clock source for expiries; tests use a clock that moves only when told
// (internal/base/fake_clock.h).
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // A clock that moves only when told takes the queue and runs its due timers (RunDue) as it
  // moves; it answers true, and the queue then runs no thread of its own.
  virtual bool Attach(TimerQueue* q) { return false; }
  virtual void Detach(TimerQueue* q) {}
};

class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  static SystemClock& Instance();
};

// Runs callbacks after a delay. With a real clock one thread of its own runs them; with a clock
// that moves only when told they run as it moves. Faults in callbacks are caught.
class TimerQueue {
 public:
  using TimerId = uint64_t;
  explicit TimerQueue(Clock& clock = SystemClock::Instance());
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  TimerId After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // True when the timer was still pending (it will not run).
  bool Cancel(TimerId id);
  // Stops the thread; pending timers never run.
  void Close();
  // Runs every timer that is due now (used by clocks that move only when told).
  void RunDue();
  std::size_t Pending() const;

 private:
  void Loop(std::stop_token st);
  Clock& clock_;
  bool attached_ = false;  // the clock runs the due timers
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, TimerId> order_;
  std::map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
  TimerId next_id_ = 1;
  // When the sleeping thread wakes by itself; min while it is awake (or there is none).
  Clock::time_point wake_at_ = Clock::time_point::min();
  bool closed_ = false;
  std::jthread thread_;
};

// Where faults of background work go (telemetry installs its recorder); the default drops them.
using FaultHandler = std::function<void(std::exception_ptr, std::string_view where)>;
void SetFaultHandler(FaultHandler handler);
void ReportFault(std::exception_ptr e, std::string_view where);

// Owns background tasks; Close (or the destructor) asks them to stop and joins them all. A
// thread whose task ended waits a while for the next one, so a task seldom pays for a new
// thread.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own (a new one, or one whose task ended); false when the group
  // is closed. A fault is caught and handed to the fault handler with the task's name.
  bool Go(std::string name, std::function<void(std::stop_token)> fn);
  void Close();
  // Tasks started and not yet ended.
  std::size_t Running() const;

 private:
  struct Worker {
    std::jthread thread;
    std::string name;
    std::function<void(std::stop_token)> fn;  // the task handed over, not yet taken
    bool busy = false;                        // a task is handed over or running
    bool exited = false;
    // Wakes this thread only; shared so that Go can notify it after letting go of the lock.
    std::shared_ptr<std::condition_variable> wake = std::make_shared<std::condition_variable>();
  };
  void Work(Worker& w, std::stop_token st);
  void Reap();  // joins exited threads (never the caller's own)
  mutable std::mutex mu_;
  std::list<Worker> workers_;
  bool closed_ = false;
};

}  // namespace tessary
