#include "internal/telemetry/processor.h"

#include <algorithm>

namespace tessary::telemetry {

namespace otel = platform::otel;

// A one-shot signal that can be waited for under a context.
struct ExceptionProcessor::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;

  void Set() {
    {
      std::lock_guard lock(mu);
      set = true;
    }
    cv.notify_all();
  }

  // True when set before ctx ended.
  bool Wait(const Context& ctx) {
    CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return set || ctx.Done(); });
    return set;
  }
};

ExceptionProcessor::ExceptionProcessor(std::shared_ptr<otel::SpanExporter> exporter, Clock& clock)
    : exporter_(std::move(exporter)),
      clock_(clock),
      done_(std::make_shared<Signal>()),
      ticker_(clock) {
  ScheduleSweep();
  worker_ = std::jthread([this] { Work(); });
}

ExceptionProcessor::~ExceptionProcessor() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    traces_.clear();
  }
  {
    std::lock_guard lock(queue_mu_);
    queue_closed_ = true;
  }
  queue_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  ticker_.Close();
}

void ExceptionProcessor::OnStart(const otel::SpanData& span) {
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  auto it = traces_.find(span.context.trace_id);
  if (it == traces_.end()) {
    if (traces_.size() >= kMaxTraces) {
      auto oldest = traces_.end();
      for (auto t = traces_.begin(); t != traces_.end(); ++t) {
        if (t->second.active.empty() &&
            (oldest == traces_.end() || t->second.touched < oldest->second.touched)) {
          oldest = t;
        }
      }
      // Every buffered trace is active: this one stays unknown until a later start finds room.
      if (oldest == traces_.end()) return;
      traces_.erase(oldest);
    }
    it = traces_.emplace(span.context.trace_id, Trace{}).first;
  }
  it->second.active.push_back(span.context.span_id);
  it->second.touched = now;
}

void ExceptionProcessor::OnEnd(otel::SpanDataPtr span) {
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  auto it = traces_.find(span->context.trace_id);
  if (it == traces_.end()) return;
  Trace& t = it->second;
  // Count down only a span that was counted up: one that started before its trace found room
  // was never counted.
  auto counted = std::find(t.active.begin(), t.active.end(), span->context.span_id);
  if (counted != t.active.end()) {
    *counted = t.active.back();
    t.active.pop_back();
  }
  t.touched = now;
  if (span->status == otel::StatusCode::kError ||
      std::any_of(span->events.begin(), span->events.end(),
                  [](const otel::Event& e) { return e.name == "exception"; })) {
    t.failed = true;
  }
  if (t.spans.size() < kMaxSpans) {
    t.spans.push_back(std::move(span));
  } else {
    t.spans.back() = std::move(span);
  }
  if (t.active.empty() && t.failed) Send(it);
}

void ExceptionProcessor::Promote(std::string_view trace_id) {
  auto id = otel::TraceId::FromHex(trace_id);
  if (!id) return;
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  auto it = traces_.find(*id);
  if (it == traces_.end()) return;
  Trace& t = it->second;
  if (t.active.empty() && now - t.touched > kIdleAfter) {
    traces_.erase(it);  // too late: the trace is stale
    return;
  }
  t.failed = true;
  if (t.active.empty()) Send(it);  // otherwise its last end sends it
}

std::size_t ExceptionProcessor::BufferedTraces() {
  std::lock_guard lock(mu_);
  return traces_.size();
}

void ExceptionProcessor::Send(TraceMap::iterator it) {
  TryPush(Request{std::move(it->second.spans), nullptr});
  traces_.erase(it);
}

bool ExceptionProcessor::TryPush(Request r) {
  {
    std::lock_guard lock(queue_mu_);
    if (queue_closed_ || queue_.size() >= kQueueSize) return false;
    queue_.push_back(std::move(r));
  }
  queue_cv_.notify_all();
  return true;
}

Status ExceptionProcessor::ForceFlush(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
  }
  // Wait for room without holding mu_: every span start and end in the process takes it.
  auto barrier = std::make_shared<Signal>();
  {
    CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard lock(queue_mu_);
      queue_cv_.notify_all();
    });
    std::unique_lock lock(queue_mu_);
    queue_cv_.wait(lock, [&] { return queue_closed_ || queue_.size() < kQueueSize || ctx.Done(); });
    if (queue_closed_) return {};  // shut down meanwhile: the shutdown exports what is queued
    if (auto err = ctx.Err()) return Fail(*err);
    queue_.push_back(Request{{}, barrier});
  }
  queue_cv_.notify_all();
  if (!barrier->Wait(ctx)) return Fail(ctx.Err().value_or(kCanceled));
  return {};
}

Status ExceptionProcessor::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      for (auto& [id, t] : traces_) {
        // A failed trace goes with the spans that have ended, even while others still run.
        if (t.failed && !t.spans.empty()) TryPush(Request{std::move(t.spans), nullptr});
      }
      traces_.clear();
      {
        std::lock_guard q(queue_mu_);
        queue_closed_ = true;
      }
      queue_cv_.notify_all();
    }
  }
  if (!done_->Wait(ctx)) return Fail(ctx.Err().value_or(kCanceled));
  return exporter_->Shutdown(ctx);
}

void ExceptionProcessor::Work() {
  for (;;) {
    Request r;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return !queue_.empty() || queue_closed_; });
      if (queue_.empty()) break;  // closed and drained
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    queue_cv_.notify_all();  // room for a waiting flush
    if (r.barrier) {
      r.barrier->Set();
      continue;
    }
    try {
      // A failed export is dropped; the exporter retries within the deadline.
      (void)exporter_->Export(Context::Background().WithTimeout(kExportTimeout), r.spans);
    } catch (...) {
      // Not reported: a report of it would come back through this same export.
    }
  }
  ticker_.Close();
  done_->Set();
}

void ExceptionProcessor::ScheduleSweep() {
  ticker_.After(kSweepEvery, [this] {
    Sweep();
    ScheduleSweep();
  });
}

void ExceptionProcessor::Sweep() {
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(traces_, [&](const auto& entry) {
    return entry.second.active.empty() && now - entry.second.touched > kIdleAfter;
  });
}

}  // namespace tessary::telemetry
