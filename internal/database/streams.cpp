// Query streams: a query runs on a background task and fills a versioned partial result row by
// row, which the page polls until the stream is done.
#include <algorithm>
#include <cstring>

#include "internal/base/ids.h"
#include "internal/base/timers.h"
#include "internal/database/internal.h"

namespace tessary::database {

namespace {

using namespace std::chrono_literals;
constexpr auto kStreamTimeout = 30s;
// A finished stream waits this long for the page's last poll.
constexpr auto kFinishedStreamKept = 60s;

static_assert(driver::kMaxPageSize < detail::kOneEmit);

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

// The most a page's text buffer starts with, whatever its first row suggests.
constexpr std::size_t kFirstBufferMost = 1 << 20;

}  // namespace

StreamRows::StreamRows(std::size_t capacity)
    : capacity_(capacity),
      rows_(std::make_unique<Row[]>(capacity)),
      ends_(std::make_unique_for_overwrite<std::size_t[]>(capacity)) {}

std::shared_ptr<StreamRows> StreamRows::Of(const std::vector<Row>& rows) {
  auto out = std::make_shared<StreamRows>(rows.size());
  for (const auto& row : rows) out->Publish(row);
  return out;
}

bool StreamRows::Publish(Row row) {
  if (size_ >= capacity_) return false;
  rows_[size_++] = std::move(row);
  return true;
}

void StreamRows::WriteLocked(std::size_t n) {
  if (written_ >= n) return;
  scratch_.clear();
  const std::size_t from = written_ > 0 ? ends_[written_ - 1] : 0;
  for (std::size_t i = written_; i < n; ++i) {
    if (i > 0) scratch_ += ',';
    driver::AppendRowJson(scratch_, rows_[i]);
    if (i == 0) {
      // The first row sizes the page's buffer, with room for longer rows, so that the text is
      // written in place and never grown on the way.
      scratch_.reserve(std::min(2 * scratch_.size() * capacity_ + capacity_, kFirstBufferMost));
    }
    ends_[i] = from + scratch_.size();
  }
  if (!text_) {
    // The first run becomes the buffer itself; its spare room takes the later runs.
    auto owned = std::make_shared<std::string>(std::move(scratch_));
    scratch_ = std::string();
    owned->resize_and_overwrite(owned->capacity(), [](char*, std::size_t size) { return size; });
    text_capacity_ = owned->size();
    text_ = std::shared_ptr<char[]>(owned, owned->data());
    written_ = n;
    return;
  }
  const std::size_t end = from + scratch_.size();
  if (end > text_capacity_) {
    // A full buffer doubles. The text so far is copied into the new buffer; polls that hold the
    // old one keep it.
    const std::size_t room = std::max(2 * text_capacity_, end);
    auto grown = std::make_shared_for_overwrite<char[]>(room);
    std::memcpy(grown.get(), text_.get(), from);
    text_ = std::move(grown);
    text_capacity_ = room;
  }
  std::memcpy(text_.get() + from, scratch_.data(), scratch_.size());
  written_ = n;
}

StreamRows::Text StreamRows::TextOf(std::size_t n) {
  std::lock_guard lock(text_mu_);
  WriteLocked(n);
  return {text_, n > 0 ? ends_[n - 1] : 0};
}

void StreamRows::ReleaseRows() {
  std::lock_guard lock(text_mu_);
  WriteLocked(size_);
  for (std::size_t i = 0; i < size_; ++i) rows_[i] = nullptr;
}

bool StreamRows::Holds(const std::vector<Row>& rows) const {
  if (rows.size() != size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    if (rows[i] != rows_[i]) return false;
  }
  return true;
}

std::vector<std::uint8_t> StreamRows::Text::List() const {
  // Byte to byte, so the text goes over in one block copy.
  const auto* from = reinterpret_cast<const std::uint8_t*>(data.get());
  std::vector<std::uint8_t> out;
  out.reserve(size + 2);
  out.push_back('[');
  out.insert(out.end(), from, from + size);
  out.push_back(']');
  return out;
}

OrderedJson QueryStream::ToJson() const {
  // Every key is in place before the texts are: a growing object copies its members.
  OrderedJson j = RecordToJson(*this);
  OrderedJson& r = j["result"];
  if (columns_text) r["columns"] = MakeJsonText(std::string_view(*columns_text));
  if (rows) r["rows"] = MakeJsonText(rows->List());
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
  // Only the task's lease is made: the call itself runs nothing on the session.
  auto kept = TRY(AcquireSessionInStep(ctx, req.id));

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
  job->lease.emplace(SessionLease(std::move(kept), task_ctx));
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
    // The final rows are normally the emitted ones, whose text may be written already. Only
    // their text is kept: the row objects are let go of here, on the thread that made them.
    std::vector<Row> rows;
    std::shared_ptr<StreamRows> final_rows;
    if (r) {
      rows = std::move(r->rows);
      r->rows.clear();
      if (!stream->rows->Holds(rows)) final_rows = StreamRows::Of(rows);
      (final_rows ? final_rows : stream->rows)->ReleaseRows();
    }
    std::unique_lock lock(mu_);
    QueryStream& view = stream->view;
    if (r) {
      if (final_rows) stream->rows = std::move(final_rows);
      if (view.result.columns != r->columns) view.columns_text.reset();
      view.result = std::move(*r);
    } else {
      failure = r.error();
      view.error = StreamFailureText(r.error());
      view.exception = !telemetry::Expected(failure);
      view.trace_id = telemetry::TraceId(span);
    }
    EndStreamLocked(stream);
    lock.unlock();
    rows.clear();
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
  // Engines pass the same list with every row; it is copied once, under the lock the polls read
  // it under. Only the emitting side reads and writes seen_columns.
  if (stream.seen_columns != &columns) {
    std::lock_guard lock(mu_);
    stream.view.result.columns = columns;
    stream.view.columns_text.reset();
    stream.seen_columns = &columns;
  }
  // Only the row object is kept here: its text is written later in a run with others. The row
  // and the count of emits are published with one store, without the service lock.
  uint64_t emitted = stream.emitted.load(std::memory_order_relaxed) + detail::kOneEmit;
  if (row) {
    if (!stream.rows->Publish(row)) return Fail("adapter exceeded requested page size");
    ++emitted;
  }
  stream.emitted.store(emitted, std::memory_order_release);
  // Cancellation shows at once; the stream's deadline is ended by the deadline thread and by
  // the service's timer, so no clock is read for each row.
  if (auto err = ctx.ErrSeen()) return Fail(*err);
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
  std::shared_ptr<detail::StreamState> gone;  // a done stream, let go of after the lock
  std::optional<QueryStream> copy;
  std::shared_ptr<StreamRows> rows;
  std::size_t published = 0;
  {
    std::lock_guard lock(mu_);
    auto it = query_streams_.find(id);
    if (it == query_streams_.end()) return Fail("query stream expired");
    detail::StreamState& stream = *it->second;
    QueryStream& view = stream.view;
    // The columns' text is written once for every poll that sees the same columns.
    if (!view.columns_text) {
      view.columns_text =
          std::make_shared<const std::string>(WriteJson(JsonOf(view.result.columns)));
    }
    // The copy sees only the rows that arrived so far; their text, which never changes, is
    // shared, and so is the columns' text, which stands for the columns in the copy.
    QueryStream& c = copy.emplace();
    c.result.total = view.result.total;
    c.result.has_more = view.result.has_more;
    c.result.duration = view.result.duration;
    c.result.affected = view.result.affected;
    c.done = view.done;
    c.error = view.error;
    c.exception = view.exception;
    c.trace_id = view.trace_id;
    // The emits so far and the rows they published, in one load; once done, the final rows.
    const uint64_t emitted = stream.emitted.load(std::memory_order_acquire);
    c.version = view.version + static_cast<int64_t>(emitted / detail::kOneEmit);
    c.columns_text = view.columns_text;
    rows = stream.rows;
    published = view.done ? rows->size() : static_cast<std::size_t>(emitted % detail::kOneEmit);
    if (stream.view.done) {
      gone = std::move(it->second);
      query_streams_.erase(it);
    }
  }
  // Written and built outside the lock, so rows keep arriving meanwhile.
  copy->rows = rows->TextOf(published);
  return copy->ToJson();
}

}  // namespace tessary::database
