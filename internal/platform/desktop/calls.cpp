/*
 * Turns the page's call messages into runs of bound service methods. Dispatch parses the message
 * and finds the method under mu_; while Hold is in force the call is queued in held_, otherwise
 * Start hands it to workers_. Concurrent methods get a worker each, while sequential ones are
 * queued per "Object.method" name and run in turn by one draining worker. Close sets closed_,
 * answers held calls with kShuttingDown and then closes the workers.
 */
#include "internal/platform/desktop/calls.h"

namespace tessary::platform::desktop {

const Error kShuttingDown = Error::Sentinel("the application is shutting down");

namespace {

// Runs the method and turns its outcome, a fault included, into the one reply.
void RunMethod(const std::string& name, const Method& fn, const OrderedJson& args,
               const Calls::Reply& reply) {
  Result<std::string> out = Fail(Errorf("{} gave no answer", name));
  try {
    auto r = fn(args);
    if (r) {
      out = WriteJson(*r);
    } else {
      out = std::unexpected(std::move(r.error()));
    }
  } catch (...) {
    // Any exception, a thrown int included, is reported and answered with a message that leaves
    // out its text.
    ReportFault(std::current_exception(), name);
    out = Fail(Errorf("{} failed unexpectedly", name));
  }
  // A throwing reply is reported but not passed on, so the worker still goes on to on_call_end_.
  try {
    reply(std::move(out));
  } catch (...) {
    ReportFault(std::current_exception(), name);
  }
}

}  // namespace

Calls::~Calls() { Close(); }

void Calls::Add(const Service& service) {
  std::lock_guard lock(mu_);
  services_[service.Name()] = &service;
}

void Calls::Dispatch(std::string_view message, Reply reply) {
  auto parsed = ParseJson(message);
  if (!parsed || !parsed->is_object()) {
    reply(Fail("malformed call: want {\"object\", \"method\", \"args\"}"));
    return;
  }
  const OrderedJson& call = *parsed;
  // A missing or non-string key gives "", so a message without "object" looks up ".method" and is
  // refused as unknown.
  auto text = [&](const char* key) -> std::string {
    auto it = call.find(key);
    return it != call.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string object = text("object");
  std::string method = text("method");
  OrderedJson args = OrderedJson::array();
  // A missing or null args is an empty list: {"object":"App","method":"Echo"} is answered "[]".
  if (auto it = call.find("args"); it != call.end() && !it->is_null()) {
    if (!it->is_array()) {
      reply(Fail("malformed call: args must be a list"));
      return;
    }
    args = *it;
  }
  std::string name = object + "." + method;
  const Service::Entry* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      reply(std::unexpected(kShuttingDown));
      return;
    }
    if (auto it = services_.find(object); it != services_.end()) {
      entry = it->second->Find(method);
    }
  }
  if (!entry) {
    reply(Fail(Errorf("unknown method {}", name)));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // After Close the call is not held but goes on to Start, which refuses it.
    if (holding_ && !closed_) {
      held_.push_back(Held{std::move(name), entry, std::move(args), std::move(reply)});
      return;
    }
  }
  Start(name, *entry, std::move(args), std::move(reply));
}

void Calls::Hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void Calls::Release() {
  // Calls arriving while the held ones start are held too and start after them, in order.
  for (;;) {
    std::vector<Held> held;
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) {
        holding_ = false;
        return;
      }
      // Held calls start outside mu_ because Start takes it; holding_ is cleared under mu_ only
      // once held_ is found empty, so a call arriving meanwhile queues behind those already taken.
      held.swap(held_);
    }
    for (auto& h : held) Start(h.name, *h.entry, std::move(h.args), std::move(h.reply));
  }
}

void Calls::Start(const std::string& name, const Service::Entry& entry, OrderedJson args,
                  Reply reply) {
  const Method* fn = &entry.fn;
  auto job = [this, name, fn, args = std::move(args), reply]() {
    RunMethod(name, *fn, args, reply);
    if (on_call_end_) on_call_end_();
  };
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    reply(std::unexpected(kShuttingDown));
    return;
  }
  if (entry.order == CallOrder::kConcurrent) {
    // One thread per call, so that a long call or an open dialog never holds up another.
    if (!workers_.Go(name, [job = std::move(job)](std::stop_token) { job(); })) {
      lock.unlock();
      reply(std::unexpected(kShuttingDown));
    }
    return;
  }
  // Sequences are only ever added, never erased, so the pointer handed to Drain stays valid while
  // this object lives.
  auto& seq = sequences_[name];
  if (!seq) seq = std::make_unique<Sequence>();
  seq->jobs.push_back(std::move(job));
  if (seq->running) return;
  seq->running = true;
  Sequence* s = seq.get();
  // Close marks closed_ under mu_ before it closes the workers, so Go cannot refuse here.
  workers_.Go(name, [this, s](std::stop_token) { Drain(s); });
}

void Calls::Drain(Sequence* s) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      // running is cleared under the same lock Start pushes under, so each new job is either taken
      // by this loop or starts a new Drain.
      if (s->jobs.empty()) {
        s->running = false;
        return;
      }
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    job();
  }
}

void Calls::Close() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The moved-from vector is cleared so held_ is surely empty; the replies then run outside mu_.
    held = std::move(held_);
    held_.clear();
  }
  for (auto& h : held) h.reply(std::unexpected(kShuttingDown));
  workers_.Close();
}

}  // namespace tessary::platform::desktop
