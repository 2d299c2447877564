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
    if (closed_) return;
    closed_ = true;
    order_.clear();
    timers_.clear();
  }
  if (attached_) clock_.Detach(this);
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    if (thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

TimerQueue::TimerId TimerQueue::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    id = next_id_++;
    auto at = clock_.Now() + delay;
    order_.emplace(at, id);
    timers_.emplace(id, std::make_pair(at, std::move(fn)));
  }
  cv_.notify_all();
  return id;
}

bool TimerQueue::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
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
      cv_.wait(lock, st, [&] { return !order_.empty(); });
      continue;
    }
    auto next = order_.begin()->first;
    if (clock_.Now() < next) {
      cv_.wait_until(lock, st, next, [&] { return order_.empty() || order_.begin()->first < next; });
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
    h = g_fault_handler;
  }
  if (!h) return;
  try {
    h(e, where);
  } catch (...) {
  }
}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(std::string name, std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  Reap();
  tasks_.emplace_back();
  Task* task = &tasks_.back();
  task->thread = std::jthread([this, task, name = std::move(name), fn = std::move(fn)](
                                  std::stop_token st) {
    try {
      fn(st);
    } catch (...) {
      ReportFault(std::current_exception(), name);
    }
    std::lock_guard l(mu_);
    task->done = true;
  });
  return true;
}

void TaskGroup::Reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Close() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    t.thread.request_stop();
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

}  // namespace tessary
