// Query streams: a query runs on a background task and fills a versioned partial result row by
// row, which the page polls until the stream is done.
#include "internal/base/ids.h"
#include "internal/base/timers.h"
#include "internal/database/internal.h"

namespace tessary::database {

namespace {

using namespace std::chrono_literals;
constexpr auto kStreamTimeout = 30s;
// A finished stream waits this long for the page's last poll.
constexpr auto kFinishedStreamKept = 60s;
constexpr int64_t kMaxPageSize = 1000;

constexpr char kStreamFault[] = "An unexpected error interrupted the query";

// The stream's limit in words; the sentinel stays the cause, so the failure is still a deadline.
Error StreamTimedOut() {
  return Error::WrapWithMessage(
      kDeadlineExceeded,
      fmt::format("the query took longer than {} seconds and was stopped",
                  std::chrono::duration_cast<std::chrono::seconds>(kStreamTimeout).count()));
}

// A stream's failure as the user reads it: the bare sentinels of an ended context in words.
std::string StreamFailureText(const Error& err) {
  if (err.Message() == kDeadlineExceeded.Message()) return StreamTimedOut().Message();
  if (err.Message() == kCanceled.Message()) return QueryCancelled().Message();
  return err.Message();
}

}  // namespace

OrderedJson QueryStream::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["result"] = result.ToJson();
  j["done"] = done;
  if (!error.empty()) j["error"] = error;
  if (exception) j["exception"] = true;
  if (!trace_id.empty()) j["traceId"] = trace_id;
  j["version"] = version;
  return j;
}

// What the stream's task holds, shared so that the task stays copyable.
struct Service::StreamJob {
  std::shared_ptr<detail::StreamState> stream;
  std::optional<SessionLease> lease;
  driver::Request req;
  Service::Untrack untrack;
  telemetry::Span span;
};

Result<std::string> Service::StartQueryStream(const Context& ctx, const driver::Request& req) {
  if (req.execute) return Fail("only result queries can be streamed");
  if (req.page_size < 1 || req.page_size > kMaxPageSize || req.page < 0) {
    return Fail("invalid query page");
  }
  auto lease = TRY(Session(ctx, req.id));

  // The stream keeps the call's trace but not its cancellation or deadline.
  auto [stream_ctx, cancel] = ctx.Detached().WithTimeoutAndCancel(kStreamTimeout);
  auto [task_ctx, span] = telemetry::StartTask(stream_ctx, "query-stream");

  auto stream = std::make_shared<detail::StreamState>();
  stream->id = "query-" + std::to_string(UniqueUnixNanos());
  stream->cancel = cancel;
  stream->page_size = req.page_size;
  // The deadline also runs on the service's clock, so a stalled stream ends when it says so.
  stream->deadline_timer =
      timers_->After(kStreamTimeout, [cancel = cancel] { cancel.Cancel(StreamTimedOut()); });
  auto abandon = [&](Error err) {
    timers_->Cancel(stream->deadline_timer);
    cancel();
    telemetry::Finish(span, std::nullopt);
    return Fail(std::move(err));
  };
  {
    std::lock_guard lock(mu_);
    if (closed_) return abandon(Error("application is shutting down"));
    query_streams_.emplace(stream->id, stream);
  }

  auto job = std::make_shared<StreamJob>();
  job->stream = stream;
  job->untrack = Track(req.request_id, req.id, req.sql, cancel);
  job->lease.emplace(SessionLease(lease.kept_, task_ctx));
  job->req = req;
  job->span = span;
  bool started = tasks_->Go("query-stream", [this, job](std::stop_token) { RunQueryStream(*job); });
  if (!started) {
    {
      std::lock_guard lock(mu_);
      query_streams_.erase(stream->id);
    }
    job.reset();  // untracks and lets go of the lease
    return abandon(Error("application is shutting down"));
  }
  return stream->id;
}

void Service::RunQueryStream(StreamJob& job) {
  const auto& stream = job.stream;
  const auto& span = job.span;
  const driver::Request& req = job.req;
  SessionLease lease = std::move(*job.lease);  // let go of when the task ends
  Untrack untrack = std::move(job.untrack);
  std::optional<Error> failure;
  try {
    const Context& ctx = lease.Ctx();
    driver::Emit emit = [this, s = stream.get(), &ctx](const std::vector<driver::Column>& columns,
                                                       const Row& row) {
      return EmitStreamRow(*s, ctx, columns, row);
    };
    auto* streamer = driver::As<driver::PageStreamer>(lease.get());
    auto r = streamer ? streamer->StreamPage(ctx, req, emit) : lease->Query(ctx, req);
    std::lock_guard lock(mu_);
    QueryStream& view = stream->view;
    if (r) {
      view.result = std::move(*r);
    } else {
      failure = r.error();
      view.error = StreamFailureText(r.error());
      view.exception = !telemetry::Expected(failure);
      view.trace_id = telemetry::TraceId(span);
    }
    EndStreamLocked(stream);
  } catch (...) {
    failure = telemetry::Panic(std::current_exception());
    std::lock_guard lock(mu_);
    QueryStream& view = stream->view;
    if (!view.done) {
      view.error = kStreamFault;
      view.exception = true;
      view.trace_id = telemetry::TraceId(span);
      EndStreamLocked(stream);
    }
  }
  telemetry::Finish(span, failure);
  { Untrack done = std::move(untrack); }
  stream->cancel();
  timers_->Cancel(stream->deadline_timer);
}

Status Service::EmitStreamRow(detail::StreamState& stream, const Context& ctx,
                              const std::vector<driver::Column>& columns, const Row& row) {
  {
    std::lock_guard lock(mu_);
    driver::Result& result = stream.view.result;
    // Engines pass the same list with every row; it is copied once.
    if (stream.seen_columns != &columns) {
      result.columns = columns;
      stream.seen_columns = &columns;
    }
    if (row) {
      if (static_cast<int64_t>(result.rows.size()) >= stream.page_size) {
        return Fail("adapter exceeded requested page size");
      }
      if (result.rows.empty()) result.rows.reserve(static_cast<std::size_t>(stream.page_size));
      result.rows.push_back(row);
    }
    ++stream.view.version;
  }
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

void Service::EndStreamLocked(const std::shared_ptr<detail::StreamState>& stream) {
  stream->view.done = true;
  ++stream->view.version;
  stream->seen_columns = nullptr;
  // Removes this very stream only, should another ever take its id.
  timers_->After(kFinishedStreamKept,
                 [this, id = stream->id, weak = std::weak_ptr<detail::StreamState>(stream)] {
                   std::shared_ptr<detail::StreamState> gone;  // let go of after the lock
                   std::lock_guard lock(mu_);
                   auto it = query_streams_.find(id);
                   if (it != query_streams_.end() && it->second == weak.lock()) {
                     gone = std::move(it->second);
                     query_streams_.erase(it);
                   }
                 });
}

Result<QueryStream> Service::PollQueryStream(std::string_view id) {
  std::shared_ptr<detail::StreamState> gone;  // let go of after the lock
  std::lock_guard lock(mu_);
  auto it = query_streams_.find(id);
  if (it == query_streams_.end()) return Fail("query stream expired");
  // The rows list is copied; the rows themselves are shared and never change.
  QueryStream copy = it->second->view;
  if (copy.done) {
    gone = std::move(it->second);
    query_streams_.erase(it);
  }
  return copy;
}

}  // namespace tessary::database
