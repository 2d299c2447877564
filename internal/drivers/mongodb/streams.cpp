#include "internal/drivers/mongodb/streams.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <vector>

namespace tessary::drivers::mongodb {

namespace net = platform::net;

namespace {

// Any type number libmongoc does not use itself: it only compares types of streams polled together.
constexpr int kStreamType = 0x7473;

// The call using the client on this thread, while a CallScope lives.
thread_local const Context* current_call = nullptr;

struct OurStream {
  mongoc_stream_t vtable;  // first, so that libmongoc's pointer is ours; no base stream: the root
  // Owned, deleted by Close: a plain pointer keeps the struct standard-layout, which the cast
  // from libmongoc's pointer needs (a unique_ptr member is not with every compiler).
  net::Stream* conn = nullptr;
  ClientStreams* client = nullptr;
  bool timed_out = false;
  bool retry = false;  // a wait of no time found nothing yet
};
static_assert(std::is_standard_layout_v<OurStream>);

OurStream* Of(mongoc_stream_t* s) { return reinterpret_cast<OurStream*>(s); }

// libmongoc's time-outs: below zero waits without end, zero only takes what is there. Within a
// call, its context decides instead: the library's socket time-out cannot know the call's.
net::Clock::time_point DeadlineOf(int32_t timeout_ms) {
  const auto now = net::Clock::now();
  if (timeout_ms == 0) return now;
  auto deadline = now + std::chrono::hours(24 * 365);
  if (current_call) {
    if (auto d = current_call->GetDeadline()) deadline = std::min(deadline, *d);
  } else if (timeout_ms > 0) {
    deadline = now + std::chrono::milliseconds(timeout_ms);
  }
  return deadline;
}

// Ends a failed read or write the way libmongoc reads a socket's failure.
ssize_t Failed(OurStream* s, int32_t timeout_ms, net::Clock::time_point deadline) {
  const bool expired = net::Clock::now() >= deadline;
  if (expired && timeout_ms == 0) {
    s->retry = true;
    errno = EAGAIN;
  } else {
    s->timed_out = expired;
    s->client->broken = true;
    errno = expired ? ETIMEDOUT : EIO;
  }
  return -1;
}

// The stream for a read or write, its last outcome cleared; null once closed.
OurStream* Begin(mongoc_stream_t* stream) {
  OurStream* s = Of(stream);
  s->timed_out = s->retry = false;
  if (!s->conn) {
    errno = ENOTCONN;
    return nullptr;
  }
  if (current_call && current_call->Done()) {
    s->client->broken = true;
    errno = ECANCELED;
    return nullptr;
  }
  return s;
}

ssize_t Writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_ms) {
  OurStream* s = Begin(stream);
  if (!s) return -1;
  const auto deadline = DeadlineOf(timeout_ms);
  ssize_t total = 0;
  for (size_t i = 0; i < iovcnt; ++i) {
    std::string_view part(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    if (!s->conn->Write(part, deadline)) return Failed(s, timeout_ms, deadline);
    total += static_cast<ssize_t>(part.size());
  }
  return total;
}

ssize_t Readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
              int32_t timeout_ms) {
  OurStream* s = Begin(stream);
  if (!s) return -1;
  const auto deadline = DeadlineOf(timeout_ms);
  size_t total = 0;
  for (size_t i = 0; i < iovcnt; ++i) {
    size_t filled = 0;
    while (filled < iov[i].iov_len) {
      if (total > 0 && total >= min_bytes) return static_cast<ssize_t>(total);
      auto n = s->conn->Read(static_cast<char*>(iov[i].iov_base) + filled, iov[i].iov_len - filled,
                             deadline);
      if (!n) {
        if (total > 0 && total >= min_bytes) return static_cast<ssize_t>(total);
        return Failed(s, timeout_ms, deadline);
      }
      filled += *n;
      total += *n;
    }
  }
  return static_cast<ssize_t>(total);
}

// The library's wait on several streams (its server checks, before any call's own reads). A
// Wake of any of them, or the end of the call, fails them all at once, as a socket error would.
ssize_t Poll(mongoc_stream_poll_t* streams, size_t n, int32_t timeout_ms) {
  std::vector<pollfd> fds(2 * n);
  ssize_t ready = 0;
  for (size_t i = 0; i < n; ++i) {
    OurStream* s = Of(streams[i].stream);
    streams[i].revents = 0;
    fds[i] = {s->conn ? s->conn->fd() : -1, static_cast<short>(streams[i].events), 0};
    fds[n + i] = {s->conn ? s->conn->wake_fd() : -1, POLLIN, 0};
    if ((streams[i].events & POLLIN) && s->conn && s->conn->Buffered()) {
      streams[i].revents = POLLIN;
      ++ready;
    }
  }
  if (ready > 0) return ready;
  auto ended = [&] {
    for (size_t i = 0; i < n; ++i) {
      streams[i].revents = POLLERR;
      Of(streams[i].stream)->client->broken = true;
    }
    return static_cast<ssize_t>(n);
  };
  if (current_call && current_call->Done()) return ended();
  int wait_ms = timeout_ms;
  if (current_call) {
    if (auto left = current_call->Remaining()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, wait_ms < 0 ? INT32_MAX : wait_ms));
    }
  }
  const int rc = ::poll(fds.data(), fds.size(), wait_ms);
  for (size_t i = n; i < 2 * n; ++i) {
    if (fds[i].revents != 0) return ended();
  }
  if (rc > 0) {
    for (size_t i = 0; i < n; ++i) streams[i].revents = fds[i].revents;
  }
  return rc;
}

int Close(mongoc_stream_t* stream) {
  OurStream* s = Of(stream);
  if (s->conn) s->client->Remove(s->conn);
  delete s->conn;
  s->conn = nullptr;
  return 0;
}
void Destroy(mongoc_stream_t* stream) {
  Close(stream);
  delete Of(stream);
}
int Flush(mongoc_stream_t*) { return 0; }
int SetSockOpt(mongoc_stream_t*, int, int, void*, mongoc_socklen_t) { return 0; }
bool CheckClosed(mongoc_stream_t* stream) {
  OurStream* s = Of(stream);
  return !s->conn || s->conn->Closed();
}
bool TimedOut(mongoc_stream_t* stream) { return Of(stream)->timed_out; }
bool ShouldRetry(mongoc_stream_t* stream) { return Of(stream)->retry; }

}  // namespace

void ClientStreams::Add(net::Stream* s) {
  std::lock_guard lock(mu_);
  open_.push_back(s);
}

void ClientStreams::Remove(net::Stream* s) {
  std::lock_guard lock(mu_);
  std::erase(open_, s);
}

void ClientStreams::WakeAll() {
  std::lock_guard lock(mu_);
  for (net::Stream* s : open_) s->Wake();
}

bool ClientStreams::Ended() {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(open_, [](const net::Stream* s) { return s->Stale(); });
}

void ClientStreams::ClearWakes() {
  std::lock_guard lock(mu_);
  for (net::Stream* s : open_) s->ClearWake();
}

CallScope::CallScope(const Context& ctx, ClientStreams& client) : previous_(current_call) {
  current_call = &ctx;
  client.ClearWakes();  // meant for an earlier call that ended before it waited
  woken_ = ctx.OnCancel([&client] { client.WakeAll(); });
}

CallScope::~CallScope() {
  woken_.Release();
  current_call = previous_;
}

mongoc_stream_t* InitiateStream(const mongoc_uri_t*, const mongoc_host_list_t* host, void* user,
                                bson_error_t* error) {
  auto* client = static_cast<ClientStreams*>(user);
  const StreamTarget& target = client->target;
  auto conn = net::Stream::New("mongodb");
  if (!conn) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "%s",
                   conn.error().Message().c_str());
    return nullptr;
  }
  net::DialOptions dial{.host = host->host,
                        .port = host->port,
                        .address = host->host_and_port,
                        .prefix = "mongodb",
                        .tls = target.tls,
                        .tls_context = target.tls_context};
  auto deadline = net::Clock::now() + std::chrono::milliseconds(target.connect_timeout_ms);
  // Listed before the call's end is checked and it dials, so that the end of the call also cuts
  // a connect or a handshake.
  client->Add(conn->get());
  auto failed = [&](const Error& err) -> mongoc_stream_t* {
    client->Remove(conn->get());
    client->broken = true;
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%s",
                   err.Message().c_str());
    return nullptr;
  };
  if (current_call) {
    if (auto d = current_call->GetDeadline()) deadline = std::min(deadline, *d);
    if (auto err = current_call->Err()) return failed(*err);
  }
  if (auto dialled = (*conn)->Dial(dial, deadline); !dialled) return failed(dialled.error());
  auto* s = new OurStream{};
  s->conn = conn->release();
  s->client = client;
  s->vtable = mongoc_stream_t{.type = kStreamType,
                              .destroy = Destroy,
                              .close = Close,
                              .flush = Flush,
                              .writev = Writev,
                              .readv = Readv,
                              .setsockopt = SetSockOpt,
                              .check_closed = CheckClosed,
                              .poll = Poll,
                              .failed = Destroy,
                              .timed_out = TimedOut,
                              .should_retry = ShouldRetry};
  return &s->vtable;
}

}  // namespace tessary::drivers::mongodb
