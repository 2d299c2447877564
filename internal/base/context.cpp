#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary {

struct CancelFunc::State : std::enable_shared_from_this<CancelFunc::State> {
  ~State();

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  // Set with err, so that a live context is checked without the lock (once per row of a stream).
  std::atomic<bool> ended = false;
  std::optional<Deadline> deadline;  // fixed before the state is shared
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool running = false;
  std::thread::id running_thread;
  // Keeps the parent alive and our link to it registered.
  std::shared_ptr<State> parent;
  CancelRegistration parent_link;
  // This context's entry in the deadline watcher; guarded by the watcher's lock.
  std::optional<std::multimap<Deadline, State*>::iterator> watch;
};

using State = CancelFunc::State;

namespace {

void Unwatch(State* s);

void Fire(const std::shared_ptr<State>& s, const Error& cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  bool has_deadline;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = cause;
    s->ended.store(true, std::memory_order_release);
    callbacks.swap(s->callbacks);
    s->running = true;
    s->running_thread = std::this_thread::get_id();
    has_deadline = s->deadline.has_value();
  }
  s->cv.notify_all();
  // An ended context needs no deadline any more.
  if (has_deadline) Unwatch(s.get());
  for (auto& [id, fn] : callbacks) {
    try {
      fn();
    } catch (...) {
      // A failing interrupt must not stop the others.
    }
  }
  {
    std::lock_guard lock(s->mu);
    s->running = false;
  }
  s->cv.notify_all();
}

// One thread for the whole process fires contexts whose deadline passes. It holds only live
// contexts: an entry leaves when its context ends or is destroyed.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // never destroyed: outlives every context
    return *w;
  }

  void Add(Deadline at, State* s) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      auto added = queue_.emplace(at, s);
      s->watch = added;
      // The watcher is woken only for a deadline before the time it sleeps until: a call's
      // deadline, made and dropped once per call, then costs it no wake-up at all.
      earliest = at < wake_at_;
    }
    if (earliest) cv_.notify_one();
  }

  void Remove(State* s) {
    std::lock_guard lock(mu_);
    if (!s->watch) return;
    queue_.erase(*s->watch);
    s->watch.reset();
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  DeadlineWatcher() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_at_ = Deadline::max();
        cv_.wait(lock);
        wake_at_ = Deadline::min();  // awake: the queue is looked at before the next wait
        continue;
      }
      auto it = queue_.begin();
      if (SteadyClock::now() < it->first) {
        // A copy: the entry may be removed while the lock is let go during the wait.
        const Deadline until = it->first;
        wake_at_ = until;
        cv_.wait_until(lock, until);
        wake_at_ = Deadline::min();
        continue;
      }
      // The state is still allocated: its destructor removes the entry under this lock first.
      State* raw = it->second;
      raw->watch.reset();
      queue_.erase(it);
      std::shared_ptr<State> s = raw->weak_from_this().lock();
      lock.unlock();
      if (s) Fire(s, kDeadlineExceeded);
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Deadline, State*> queue_;
  // When the sleeping watcher wakes by itself; min while it is awake.
  Deadline wake_at_ = Deadline::min();
};

void Unwatch(State* s) { DeadlineWatcher::Get().Remove(s); }

std::shared_ptr<State> StateOf(const std::shared_ptr<void>& p) {
  return std::static_pointer_cast<State>(p);
}

// What ended the context, without reading the clock; nullopt while it is live.
std::optional<Error> EndedErr(State& s) {
  if (!s.ended.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(s.mu);
  return s.err;
}

// Checks a passed deadline lazily so Err() is exact even before the watcher runs.
std::optional<Error> CurrentErr(State& s) {
  if (!s.ended.load(std::memory_order_acquire) && s.deadline && SteadyClock::now() >= *s.deadline) {
    Fire(s.shared_from_this(), kDeadlineExceeded);
  }
  return EndedErr(s);
}

}  // namespace

State::~State() {
  if (deadline) Unwatch(this);
}

std::size_t WatchedDeadlineCount() { return DeadlineWatcher::Get().Size(); }

void CancelFunc::operator()() const { Cancel(kCanceled); }

void CancelFunc::Cancel(const Error& cause) const {
  if (state_) Fire(StateOf(state_), cause);
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Release(); }

void CancelRegistration::Release() {
  if (!state_) return;
  auto s = StateOf(state_);
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id_) == 0 && s->running &&
      s->running_thread != std::this_thread::get_id()) {
    // Our callback may be running right now: wait so its captures stay valid.
    s->cv.wait(lock, [&] { return !s->running; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

struct Context::ValueNode {
  const void* key;
  std::shared_ptr<void> value;
  std::shared_ptr<const ValueNode> next;
};

Context Context::Background() { return Context(); }

namespace {

std::shared_ptr<State> NewChild(const std::shared_ptr<void>& parent_raw,
                                std::optional<Deadline> deadline) {
  auto child = std::make_shared<State>();
  std::optional<Deadline> effective = deadline;
  if (parent_raw) {
    auto parent = StateOf(parent_raw);
    {
      std::lock_guard lock(parent->mu);
      if (parent->deadline && (!effective || *parent->deadline < *effective)) {
        effective = parent->deadline;
      }
    }
    child->parent = parent;
  }
  child->deadline = effective;
  if (child->parent) {
    std::weak_ptr<State> weak = child;
    std::shared_ptr<State> parent = child->parent;
    // Link: the parent's end ends the child with the same cause.
    std::unique_lock lock(parent->mu);
    if (parent->err) {
      Error cause = *parent->err;
      lock.unlock();
      Fire(child, cause);
    } else {
      uint64_t id = parent->next_id++;
      parent->callbacks.emplace(id, [weak, parent_weak = std::weak_ptr<State>(parent)] {
        auto c = weak.lock();
        auto p = parent_weak.lock();
        if (!c || !p) return;
        std::optional<Error> cause;
        {
          std::lock_guard l(p->mu);
          cause = p->err;
        }
        if (cause) Fire(c, *cause);
      });
      lock.unlock();
      child->parent_link = CancelRegistration(parent, id);
    }
  }
  if (effective) {
    if (SteadyClock::now() >= *effective) {
      Fire(child, kDeadlineExceeded);
    } else {
      DeadlineWatcher::Get().Add(*effective, child.get());
    }
  }
  return child;
}

}  // namespace

Context Context::WithDeadline(Deadline deadline) const {
  Context c;
  c.cancel_ = NewChild(cancel_, deadline);
  c.values_ = values_;
  return c;
}

Context Context::WithTimeout(SteadyClock::duration timeout) const {
  return WithDeadline(SteadyClock::now() + timeout);
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  Context c;
  auto s = NewChild(cancel_, std::nullopt);
  c.cancel_ = s;
  c.values_ = values_;
  return {c, CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithTimeoutAndCancel(SteadyClock::duration timeout) const {
  Context c;
  auto s = NewChild(cancel_, SteadyClock::now() + timeout);
  c.cancel_ = s;
  c.values_ = values_;
  return {c, CancelFunc(s)};
}

Context Context::Detached() const {
  Context c;
  c.values_ = values_;
  return c;
}

Context Context::WithRawValue(const void* key, std::shared_ptr<void> value) const {
  Context c = *this;
  c.values_ = std::make_shared<const ValueNode>(ValueNode{key, std::move(value), values_});
  return c;
}

std::shared_ptr<void> Context::RawValue(const void* key) const {
  for (const ValueNode* n = values_.get(); n; n = n->next.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

std::optional<Error> Context::Err() const {
  if (!cancel_) return std::nullopt;
  return CurrentErr(*static_cast<State*>(cancel_.get()));
}

std::optional<Error> Context::ErrSeen() const {
  if (!cancel_) return std::nullopt;
  return EndedErr(*static_cast<State*>(cancel_.get()));
}

std::optional<Deadline> Context::GetDeadline() const {
  if (!cancel_) return std::nullopt;
  return static_cast<const State*>(cancel_.get())->deadline;
}

std::optional<SteadyClock::duration> Context::Remaining() const {
  auto d = GetDeadline();
  if (!d) return std::nullopt;
  return *d - SteadyClock::now();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_ || !fn) return CancelRegistration();
  auto s = StateOf(cancel_);
  CurrentErr(*s);  // a passed deadline fires now
  std::unique_lock lock(s->mu);
  if (s->err) {
    lock.unlock();
    fn();
    return CancelRegistration();
  }
  uint64_t id = s->next_id++;
  s->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(s, id);
}

bool Context::WaitFor(SteadyClock::duration timeout) const {
  if (!cancel_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto s = StateOf(cancel_);
  auto until = SteadyClock::now() + timeout;
  {
    std::unique_lock lock(s->mu);
    auto wake = until;
    if (s->deadline && *s->deadline < wake) wake = *s->deadline;
    s->cv.wait_until(lock, wake, [&] { return s->err.has_value(); });
  }
  return CurrentErr(*s).has_value();
}

bool IsCanceled(const Error& err) { return err.Is(kCanceled); }
bool IsDeadlineExceeded(const Error& err) { return err.Is(kDeadlineExceeded); }

}  // namespace tessary
