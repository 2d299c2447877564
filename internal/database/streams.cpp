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

std::string RowText(const Row& row) {
  std::string text;
  if (row) text.reserve(16 * row->size() + 2);
  driver::AppendRowJson(text, row);
  return text;
}

}  // namespace

StreamRows::StreamRows(std::size_t capacity)
    : capacity_(capacity),
      rows_(std::make_unique<Row[]>(capacity)),
      texts_(std::make_unique<std::string[]>(capacity)) {}

std::shared_ptr<StreamRows> StreamRows::Of(const std::vector<Row>& rows) {
  auto out = std::make_shared<StreamRows>(rows.size());
  for (const auto& row : rows) out->Append(row, RowText(row));
  return out;
}

bool StreamRows::Append(Row row, std::string text) {
  if (size_ >= capacity_) return false;
  rows_[size_] = std::move(row);
  texts_[size_] = std::move(text);
  ++size_;
  return true;
}

bool StreamRows::Holds(const std::vector<Row>& rows) const {
  if (rows.size() != size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    if (rows[i] != rows_[i]) return false;
  }
  return true;
}

std::string StreamRows::ListText(std::size_t count) const {
  std::size_t bytes = 2 + count;
  for (std::size_t i = 0; i < count; ++i) bytes += texts_[i].size();
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += texts_[i];
  }
  out += ']';
  return out;
}

OrderedJson QueryStream::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["result"] = result.ToJson();
  if (rows) j["result"]["rows"] = MakeJsonText(rows->ListText(row_count));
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
  if (!driver::ValidPageSize(req.page_size) || req.page < 0) {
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
  stream->rows = std::make_shared<StreamRows>(static_cast<std::size_t>(req.page_size));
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
    if (closed_) return abandon(detail::ShuttingDown());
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
    return abandon(detail::ShuttingDown());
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
    // The final rows are normally the emitted ones, whose text is written already.
    std::shared_ptr<StreamRows> final_rows;
    if (r) {
      bool emitted;
      {
        std::lock_guard lock(mu_);
        emitted = stream->rows->Holds(r->rows);
      }
      if (!emitted) final_rows = StreamRows::Of(r->rows);
    }
    std::lock_guard lock(mu_);
    QueryStream& view = stream->view;
    if (r) {
      if (final_rows) stream->rows = std::move(final_rows);
      view.result = std::move(*r);
      view.result.rows.clear();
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
  // Each row is written as JSON once, outside the lock; every poll splices the text.
  std::string text = row ? RowText(row) : std::string();
  {
    std::lock_guard lock(mu_);
    driver::Result& result = stream.view.result;
    // Engines pass the same list with every row; it is copied once.
    if (stream.seen_columns != &columns) {
      result.columns = columns;
      stream.seen_columns = &columns;
    }
    if (row && !stream.rows->Append(row, std::move(text))) {
      return Fail("adapter exceeded requested page size");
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

Result<OrderedJson> Service::PollQueryStream(std::string_view id) {
  std::shared_ptr<detail::StreamState> stream;
  std::optional<QueryStream> copy;
  std::shared_ptr<const OrderedJson> answer;
  {
    std::lock_guard lock(mu_);
    auto it = query_streams_.find(id);
    if (it == query_streams_.end()) return Fail("query stream expired");
    stream = it->second;
    if (stream->answer && stream->answer_version == stream->view.version) {
      answer = stream->answer;
    } else {
      // The copy shares the rows, which never change, and sees only those that arrived so far.
      copy.emplace(stream->view);
      copy->rows = stream->rows;
      copy->row_count = stream->rows->size();
    }
    if (stream->view.done) query_streams_.erase(it);
  }
  if (!answer) {
    // Built outside the lock, so rows keep arriving meanwhile.
    answer = std::make_shared<const OrderedJson>(copy->ToJson());
    std::lock_guard lock(mu_);
    if (stream->answer_version < copy->version) {
      stream->answer = answer;
      stream->answer_version = copy->version;
    }
  }
  return *answer;
}

}  // namespace tessary::database
