/*
 * Runs callbacks at set times and tasks on pooled threads. A TimerQueue keeps each timer in two
 * maps under one mutex: by due time in order_ and by id in timers_. If the clock accepts Attach no
 * thread starts and due timers run only through RunDue; otherwise an own thread sleeps until the
 * earliest due time. Exceptions from timers and tasks go to one process-wide fault handler.
 */
#include "internal/base/timers.h"

#include <vector>

namespace tessary {

SystemClock& SystemClock::Instance() {
  static SystemClock c;
  return c;
}

TimerQueue::TimerQueue(Clock& clock) : clock_(clock) {
  attached_ = clock_.Attach(this);
  if (!attached_) {
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
}

TimerQueue::~TimerQueue() { Close(); }

void TimerQueue::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close returns here. Clearing both maps under the lock means no timer still queued
    // runs after Close.
    if (closed_) return;
    closed_ = true;
    order_.clear();
    timers_.clear();
  }
  if (attached_) clock_.Detach(this);
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    // A callback that closes its own queue runs on the queue thread, which cannot join itself, so
    // that thread is detached instead.
    if (thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

TimerQueue::TimerId TimerQueue::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  TimerId id;
  bool earliest;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    id = next_id_++;
    auto at = clock_.Now() + delay;
    order_.emplace(at, id);
    timers_.emplace(id, std::make_pair(at, std::move(fn)));
    // The thread is woken only for a timer due before the time it sleeps until.
    earliest = at < wake_at_;
  }
  if (earliest) cv_.notify_all();
  return id;
}

bool TimerQueue::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  // Gives false when the timer already ran or was cancelled, since RunDue removes a timer before
  // calling it.
  if (it == timers_.end()) return false;
  // Several timers can share a due time, so the entries for that time are searched for this id.
  auto range = order_.equal_range(it->second.first);
  for (auto o = range.first; o != range.second; ++o) {
    if (o->second == id) {
      order_.erase(o);
      break;
    }
  }
  timers_.erase(it);
  return true;
}

std::size_t TimerQueue::Pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void TimerQueue::RunDue() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // Takes one due timer per pass and calls it with the lock released, so callbacks may add or
      // cancel timers. A throwing callback is reported and the loop goes on to the next.
      if (closed_ || order_.empty() || order_.begin()->first > clock_.Now()) return;
      TimerId id = order_.begin()->second;
      order_.erase(order_.begin());
      auto it = timers_.find(id);
      fn = std::move(it->second.second);
      timers_.erase(it);
    }
    try {
      fn();
    } catch (...) {
      ReportFault(std::current_exception(), "timer");
    }
  }
}

void TimerQueue::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (order_.empty()) {
      // With nothing queued any new timer is earliest, so setting wake_at_ to max makes After
      // notify.
      wake_at_ = Clock::time_point::max();
      cv_.wait(lock, st, [&] { return !order_.empty(); });
      wake_at_ = Clock::time_point::min();  // awake: the queue is looked at before the next wait
      continue;
    }
    auto next = order_.begin()->first;
    if (clock_.Now() < next) {
      wake_at_ = next;
      // Wakes early only for an earlier timer or an emptied queue. Sleeping until 100 and adding a
      // timer due at 50 makes the predicate true, and the loop re-reads the head.
      cv_.wait_until(lock, st, next,
                     [&] { return order_.empty() || order_.begin()->first < next; });
      wake_at_ = Clock::time_point::min();
      continue;
    }
    lock.unlock();
    RunDue();
    lock.lock();
  }
}

namespace {
std::mutex g_fault_mu;
FaultHandler g_fault_handler;
}  // namespace

void SetFaultHandler(FaultHandler handler) {
  std::lock_guard lock(g_fault_mu);
  g_fault_handler = std::move(handler);
}

void ReportFault(std::exception_ptr e, std::string_view where) {
  FaultHandler h;
  {
    std::lock_guard lock(g_fault_mu);
    // The handler is copied, then called outside the lock. Its own exceptions are swallowed, and
    // faults are dropped when no handler is set.
    h = g_fault_handler;
  }
  if (!h) return;
  try {
    h(e, where);
  } catch (...) {
  }
}

TaskGroup::~TaskGroup() { Close(); }

namespace {
// How long a thread whose task ended waits for the next one.
constexpr auto kIdleThreadKept = std::chrono::seconds(10);
}  // namespace

bool TaskGroup::Go(std::string name, std::function<void(std::stop_token)> fn) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  Reap();
  for (auto& w : workers_) {
    if (!w.busy && !w.exited) {
      w.name = std::move(name);
      w.fn = std::move(fn);
      w.busy = true;
      // Only the chosen thread is woken, once the lock is free for it to take.
      std::shared_ptr<std::condition_variable> wake = w.wake;
      lock.unlock();
      wake->notify_one();
      return true;
    }
  }
  // Workers live in a list, so the reference the new thread captures stays valid while others come
  // and go. The thread's first lock waits until Go releases mu_.
  Worker& w = workers_.emplace_back();
  w.name = std::move(name);
  w.fn = std::move(fn);
  w.busy = true;
  w.thread = std::jthread([this, &w](std::stop_token st) { Work(w, st); });
  return true;
}

void TaskGroup::Work(Worker& w, std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (w.busy) {
      // busy stays true while the task runs, so Go cannot hand this worker a second task.
      auto fn = std::move(w.fn);
      std::string name = std::move(w.name);
      w.fn = nullptr;
      lock.unlock();
      try {
        fn(st);
      } catch (...) {
        ReportFault(std::current_exception(), name);
      }
      fn = nullptr;  // the task's captures go before the thread counts as free
      lock.lock();
      w.busy = false;
      continue;
    }
    if (closed_ || st.stop_requested()) break;
    // wait_for gives false when ten idle seconds pass with no task and no close. The thread then
    // ends, marked exited so that Reap joins it.
    if (!w.wake->wait_for(lock, kIdleThreadKept, [&] { return w.busy || closed_; })) break;
  }
  w.exited = true;
}

void TaskGroup::Reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Close() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Emptying workers_ under the lock hides every worker from Go and Reap. Idle workers wake, see
    // closed_ and exit, and running tasks see their stop token requested.
    workers.swap(workers_);
    for (auto& w : workers) w.wake->notify_one();
  }
  for (auto& w : workers) {
    w.thread.request_stop();
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) {
      // A task that closes its own group cannot join its own thread, so that thread is detached.
      if (w.thread.get_id() == std::this_thread::get_id()) {
        w.thread.detach();
      } else {
        w.thread.join();
      }
    }
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += w.busy ? 1 : 0;
  return n;
}

}  // namespace tessary
