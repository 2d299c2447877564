#include "internal/platform/mcp/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "internal/base/timers.h"
#include "internal/platform/mcp/poll_stream.h"
#include "internal/platform/net/stream.h"

namespace tessary::platform::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = platform::net;

bool SameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameHeaderName(key, name)) return value;
  }
  return std::nullopt;
}

std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

HttpResponse HttpResponse::Text(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

namespace {

// Room above this is not kept.
constexpr std::size_t kKeptRoomMost = 8 << 20;

thread_local std::string kept_room;

void KeepAnswerRoom(std::string body) {
  if (body.capacity() > kKeptRoomMost || body.capacity() <= kept_room.capacity()) return;
  body.clear();
  kept_room = std::move(body);
}

}  // namespace

std::string TakeAnswerRoom() { return std::exchange(kept_room, {}); }

namespace {

// A plain-text answer after which the connection ends.
HttpResponse Closing(int status, std::string_view message) {
  HttpResponse r = HttpResponse::Text(status, message);
  r.close = true;
  return r;
}

// Reads until the buffer holds a whole request head within limit bytes (its blank line
// included); http::error::header_limit when it does not fit, or the read's error.
void ReadHeadWithin(PollStream& stream, beast::flat_buffer& buffer, std::size_t limit,
                    beast::error_code& ec) {
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t end = data.substr(0, limit).find("\r\n\r\n");
    if (end != std::string_view::npos) {
      ec = {};
      return;
    }
    if (data.size() >= limit) {
      ec = http::error::header_limit;
      return;
    }
    const std::size_t n =
        stream.read_some(buffer.prepare(std::max<std::size_t>(4096, limit - data.size())), ec);
    if (ec) return;
    buffer.commit(n);
  }
}

Error SystemError(std::string_view host, uint16_t port) {
  return net::ListenFailed(fmt::format("{}:{}", host, port), net::SystemReason(errno));
}

// True when the buffer holds a whole request head within limit bytes, or limit bytes without
// one (which the reader answers as too large): either way a worker can take the request.
bool HeadReady(const beast::flat_buffer& buffer, std::size_t limit) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  return data.size() >= limit || data.find("\r\n\r\n") != std::string_view::npos;
}

// "http://authority/path?query" as origin form and authority; other targets are left alone.
void SplitAbsoluteForm(HttpRequest& request) {
  constexpr std::string_view kScheme = "http://";
  std::string_view target = request.target;
  if (target.size() < kScheme.size() || !SameHeaderName(target.substr(0, 7), kScheme)) return;
  target.remove_prefix(kScheme.size());
  const std::size_t end = target.find_first_of("/?#");
  request.authority = std::string(target.substr(0, end));
  std::string rest = end == std::string_view::npos ? "" : std::string(target.substr(end));
  request.target = rest.starts_with("/") ? rest : "/" + rest;
}

// Idle workers beyond this many end at once: a burst of requests leaves no threads behind.
constexpr int kKeptIdleWorkers = 1;
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
// Connections accepted in one go before the heads that came meanwhile are read, so that a flood
// of new connections cannot push out one whose head is already waiting to be read.
constexpr int kAcceptBatch = 16;
// How long a serving loop that failed waits before it starts again.
constexpr auto kRestartPause = std::chrono::milliseconds(50);

}  // namespace

// One loop thread accepts connections and reads request heads for all of them; an idle or
// half-sent connection costs a descriptor and a buffer, no thread. A whole head goes to a worker,
// which reads the body, runs the handler, writes the answer and hands the connection back (or
// serves the next request at once when it has already come). Close wakes every wait through
// wake_fd.
struct HttpServer::Impl {
  using Clock = std::chrono::steady_clock;

  struct Conn {
    int fd = -1;
    beast::flat_buffer buffer;   // bytes read and not yet parsed
    Clock::time_point started;   // the current request's first byte, or the accept
    Clock::time_point deadline;  // while not busy: the head's or the idle time's end
    bool busy = false;           // a worker holds it
    uint64_t age = 0;            // when it was accepted or last handed back, in that order
    // Under mu while busy:
    CancelFunc cancel;       // ends the running request's context
    bool peer_gone = false;  // the peer closed while its request ran
  };

  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd, readable once Close begins
  int back_fd = -1;  // an eventfd, readable when a worker hands a connection back
  std::string address;
  uint16_t port = 0;

  Context base = Context::Background();
  HttpOptions options;
  Gate gate;
  Handler handler;

  std::jthread loop_thread;
  bool serving = false;  // the owner's thread only
  std::atomic<std::size_t> restarts = 0;

  std::mutex mu;
  std::map<int, std::unique_ptr<Conn>> conns;       // every open connection, under mu
  std::vector<std::pair<Conn*, bool>> handed_back;  // (connection, keep it), under mu
  bool closed = false;                              // under mu
  uint64_t next_age = 0;                            // under mu

  // Workers: threads that run posted jobs, started as jobs come, ended when idle.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  // A job gives true when it counted itself into finishing before its end.
  std::deque<std::function<bool()>> jobs;           // under pool_mu
  std::list<std::pair<std::thread, bool>> workers;  // (thread, exited), under pool_mu
  int waiting = 0;                                  // workers waiting for a job, under pool_mu
  // Workers whose connection job has handed its connection back and that look for the next job
  // at once, under pool_mu: the next request of that connection goes to the same thread (whose
  // memory is warm) instead of a new one.
  int finishing = 0;
  bool pool_closed = false;  // under pool_mu

  ~Impl() {
    for (int fd : {listen_fd, wake_fd, back_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Serves until Close (true) or until a wait fails (false); Run starts it again after a failure.
  bool Loop();
  void Run();
  // At the bound: ends the connection that has waited longest for a request head, unless its
  // head has come meanwhile. False when every connection is held by a worker.
  bool MakeRoom(Clock::time_point now);
  // Takes over the connections workers handed back: ends them or waits for their next request.
  void TakeBack(Clock::time_point now);
  // Reads the heads that came on the polled connections and ends the ones out of time.
  void ReadPolled(const std::vector<pollfd>& fds, const std::vector<Conn*>& polled,
                  std::size_t first, Clock::time_point after);
  void Accept(Clock::time_point now, Clock::time_point& pause_until);
  // Reads what a connection's peer sent; false when the connection ends.
  bool ReadHead(Conn& c, Clock::time_point now);
  void Dispatch(Conn& c);
  // Serves requests on a connection a worker holds; true when it stays open for the next one.
  bool ServeRequests(Conn& c);
  void HandBack(Conn& c, bool keep);
  void Drain(int fd, PollStream& stream) const;
  void CloseConn(int fd) {
    ::close(fd);
    conns.erase(fd);
  }

  bool Post(std::function<bool()> job);
  void Work(std::list<std::pair<std::thread, bool>>::iterator self);
  void ClosePool();
};

bool HttpServer::Impl::Post(std::function<bool()> job) {
  std::lock_guard lock(pool_mu);
  if (pool_closed) return false;
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->second) {
      it->first.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  jobs.push_back(std::move(job));
  if (static_cast<int>(jobs.size()) <= waiting + finishing) {
    if (waiting > 0) pool_cv.notify_one();
    return true;
  }
  try {
    auto self = workers.emplace(workers.end());
    self->first = std::thread([this, self] { Work(self); });
  } catch (const std::system_error&) {
    // No thread could be had: the job is not run.
    workers.pop_back();
    jobs.pop_back();
    return false;
  }
  return true;
}

void HttpServer::Impl::Work(std::list<std::pair<std::thread, bool>>::iterator self) {
  std::unique_lock lock(pool_mu);
  for (;;) {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      bool counted = false;
      try {
        counted = job();
      } catch (...) {
        ReportFault(std::current_exception(), "mcp-connection");
      }
      job = nullptr;
      lock.lock();
      if (counted) --finishing;
    }
    if (pool_closed || waiting >= kKeptIdleWorkers) break;
    ++waiting;
    pool_cv.wait(lock, [&] { return !jobs.empty() || pool_closed; });
    --waiting;
  }
  self->second = true;
}

void HttpServer::Impl::ClosePool() {
  std::list<std::pair<std::thread, bool>> all;
  {
    std::lock_guard lock(pool_mu);
    pool_closed = true;
    pool_cv.notify_all();
    all.swap(workers);
  }
  for (auto& [thread, exited] : all) thread.join();
}

void HttpServer::Impl::Run() {
  for (;;) {
    bool closing = false;
    try {
      closing = Loop();
    } catch (...) {
      ReportFault(std::current_exception(), "mcp-serve");
    }
    if (closing) return;
    // The connections and the listener are kept: serving goes on with them after a pause.
    const std::size_t n = ++restarts;
    if (n == 1 || n % 100 == 0) {
      ReportFault(std::make_exception_ptr(std::runtime_error(fmt::format(
                      "the MCP server's serving loop failed {} times and was started again", n))),
                  "mcp-serve");
    }
    pollfd p{.fd = wake_fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(kRestartPause.count())) > 0) return;
  }
}

bool HttpServer::Impl::Loop() {
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  Clock::time_point pause_until;
  for (;;) {
    const auto now = Clock::now();
    TakeBack(now);
    fds.clear();
    polled.clear();
    fds.push_back({.fd = wake_fd, .events = POLLIN, .revents = 0});
    fds.push_back({.fd = back_fd, .events = POLLIN, .revents = 0});
    const bool accepting = now >= pause_until;
    if (accepting) fds.push_back({.fd = listen_fd, .events = POLLIN, .revents = 0});
    std::optional<Clock::time_point> next;
    if (!accepting) next = pause_until;
    {
      std::lock_guard lock(mu);
      for (auto& [fd, c] : conns) {
        if (!c->busy) {
          fds.push_back({.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0});
          if (!next || c->deadline < *next) next = c->deadline;
        } else if (!c->peer_gone) {
          // Only the peer's close is watched: what it sends meanwhile is the worker's to read.
          fds.push_back({.fd = fd, .events = POLLRDHUP, .revents = 0});
        } else {
          continue;
        }
        polled.push_back(c.get());
      }
    }
    int timeout = -1;
    if (next) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents != 0) return true;
    const auto after = Clock::now();
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      (void)!::read(back_fd, &count, sizeof count);
    }
    const std::size_t first = accepting ? 3 : 2;
    ReadPolled(fds, polled, first, after);
    // After the polled connections: making room ends connections that polled points to.
    if (accepting && fds[2].revents != 0) Accept(after, pause_until);
  }
}

void HttpServer::Impl::ReadPolled(const std::vector<pollfd>& fds, const std::vector<Conn*>& polled,
                                  std::size_t first, Clock::time_point after) {
  std::lock_guard lock(mu);
  for (std::size_t k = first; k < fds.size(); ++k) {
    Conn& c = *polled[k - first];
    if (c.busy) {
      if (fds[k].revents == 0 || c.peer_gone) continue;
      // The peer went away while its request ran: end the request's work, off this thread,
      // since a cancellation may reach out to a database server.
      c.peer_gone = true;
      if (!Post([cancel = c.cancel] { return cancel(), false; })) c.cancel();
      continue;
    }
    if (fds[k].revents != 0 && !ReadHead(c, after)) {
      CloseConn(c.fd);
      continue;
    }
    if (c.busy) continue;
    // Too slow: the head or the next request did not come in time; no answer is sent.
    if (after >= c.deadline) CloseConn(c.fd);
  }
}

void HttpServer::Impl::TakeBack(Clock::time_point now) {
  std::lock_guard lock(mu);
  for (auto [c, keep] : handed_back) {
    if (!keep) {
      CloseConn(c->fd);
      continue;
    }
    c->busy = false;
    c->cancel = {};
    c->age = next_age++;
    // A request already partly sent has the head's time from now; none, the idle time.
    c->started = now;
    c->deadline = now + (c->buffer.size() > 0 ? options.read_header_timeout : options.idle_timeout);
    if (HeadReady(c->buffer, options.header_limit)) Dispatch(*c);
  }
  handed_back.clear();
}

void HttpServer::Impl::Accept(Clock::time_point now, Clock::time_point& pause_until) {
  for (int n = 0; n < kAcceptBatch; ++n) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pause_until = now + kAcceptPause;  // let connections end
      }
      return;
    }
    std::lock_guard lock(mu);
    // The bound keeps the workspace its descriptors; a connection that holds a place without
    // sending a request gives it up to the new one.
    if (closed || (conns.size() >= options.max_connections && !MakeRoom(now))) {
      ::close(fd);
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // answers go out at once
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->age = next_age++;
    c->started = now;
    c->deadline = now + std::min(options.first_byte_timeout, options.read_header_timeout);
    conns.emplace(fd, std::move(c));
  }
}

bool HttpServer::Impl::MakeRoom(Clock::time_point now) {
  for (;;) {
    Conn* oldest = nullptr;
    for (auto& [fd, c] : conns) {
      if (!c->busy && (!oldest || c->age < oldest->age)) oldest = c.get();
    }
    if (!oldest) return false;
    // A head that has come in the meantime is served, not dropped.
    if (!ReadHead(*oldest, now) || !oldest->busy) {
      CloseConn(oldest->fd);
      return true;
    }
  }
}

bool HttpServer::Impl::ReadHead(Conn& c, Clock::time_point now) {
  while (!HeadReady(c.buffer, options.header_limit)) {
    const std::size_t room = options.header_limit - c.buffer.size();
    auto into = c.buffer.prepare(std::max<std::size_t>(4096, room));
    ssize_t n = ::recv(c.fd, into.data(), into.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;  // the peer closed, or the connection failed
    if (c.buffer.size() == 0) {
      // The first byte of a request after an idle time: the head's time starts now.
      c.started = now;
      c.deadline = now + options.read_header_timeout;
    }
    c.buffer.commit(static_cast<std::size_t>(n));
  }
  Dispatch(c);
  return true;
}

void HttpServer::Impl::Dispatch(Conn& c) {
  c.busy = true;
  c.peer_gone = false;
  Conn* conn = &c;
  if (!Post([this, conn] {
        HandBack(*conn, ServeRequests(*conn));
        return true;
      })) {
    c.busy = false;
    c.deadline = {};  // no worker could be had: the loop ends the connection
  }
}

void HttpServer::Impl::HandBack(Conn& c, bool keep) {
  {
    std::lock_guard lock(pool_mu);
    ++finishing;
  }
  {
    std::lock_guard lock(mu);
    handed_back.emplace_back(&c, keep);
  }
  uint64_t one = 1;
  (void)!::write(back_fd, &one, sizeof one);
}

bool HttpServer::Impl::ServeRequests(Conn& c) {
  PollStream stream(c.fd, wake_fd);
  for (;;) {
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // Checked after the gate, which comes first (an empty limit misbehaves in this Beast).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.ExpiresAt(c.started + options.read_header_timeout);
    // Beast counts the request line apart from the fields: the whole head is measured first.
    ReadHeadWithin(stream, c.buffer, options.header_limit, ec);
    if (!ec) http::read_header(stream, c.buffer, parser, ec);

    HttpRequest request;
    bool keep_alive = true;
    // No answer ends the connection: the peer went away or was too slow, or the server closes.
    std::optional<HttpResponse> answer = [&]() -> std::optional<HttpResponse> {
      if (ec == http::error::header_limit) {
        return HttpResponse{.status = 431, .body = "request header too large\n", .close = true};
      }
      if (ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::eof ||
            ec == asio::error::connection_reset)
          return std::nullopt;
        return Closing(400, "bad request");
      }
      const auto& head = parser.get();
      keep_alive = head.keep_alive();
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      SplitAbsoluteForm(request);
      for (const auto& field : head) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.has_body =
          parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
      if (gate) {
        if (auto refusal = gate(request)) {
          // The body stays unread: the connection cannot carry another request after it.
          if (request.has_body) refusal->close = true;
          return std::move(*refusal);
        }
      }
      if (parser.content_length() && *parser.content_length() > options.body_limit) {
        return Closing(413, "request body too large");
      }
      parser.body_limit(options.body_limit);  // chunked bodies are counted as they come
      if (!parser.is_done()) {
        stream.ExpiresAt(c.started + options.read_timeout);
        http::read(stream, c.buffer, parser, ec);
        if (ec == http::error::body_limit) {
          return Closing(413, "request body too large");
        }
        if (ec) return std::nullopt;
      }
      request.body = std::move(parser.get().body());
      auto [ctx, cancel] = base.WithCancel();
      {
        std::lock_guard lock(mu);
        if (c.peer_gone) return std::nullopt;
        c.cancel = cancel;
      }
      try {
        return handler(ctx, request);
      } catch (...) {
        ReportFault(std::current_exception(), "mcp-request");
        return Closing(500, "internal server error");
      }
    }();
    bool peer_gone = false;
    {
      std::lock_guard lock(mu);
      c.cancel = {};
      peer_gone = c.peer_gone;
    }
    // The base context ends when the server stops: a request in flight then gets no answer.
    if (!answer || base.Done() || peer_gone) return false;

    const bool close = answer->close || !keep_alive;
    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(answer->status));
    for (const auto& [k, v] : options.always) response.set(k, v);
    for (const auto& [k, v] : answer->headers) response.set(k, v);
    response.body() = std::move(answer->body);
    response.keep_alive(!close);
    response.prepare_payload();
    stream.ExpiresAfter(options.write_timeout);
    http::write(stream, response, ec);
    KeepAnswerRoom(std::move(response.body()));
    if (ec) return false;
    if (close) {
      Drain(c.fd, stream);
      return false;
    }
    // A request sent behind this one is served at once; anything less goes back to the loop.
    if (!HeadReady(c.buffer, options.header_limit)) return true;
    c.started = std::chrono::steady_clock::now();
  }
}

void HttpServer::Impl::Drain(int fd, PollStream& stream) const {
  // Closing with unread bytes would reset the connection, and the client could lose the answer
  // it has not read yet: the write side ends first, then what still comes is dropped until the
  // client closes, the time is up or the server closes.
  ::shutdown(fd, SHUT_WR);
  stream.ExpiresAfter(options.drain_timeout);
  char scratch[16384];
  beast::error_code ec;
  while (stream.read_some(asio::buffer(scratch), ec) > 0 && !ec) {
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { (void)Close(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view host, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  in_addr addr{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) {
    return Fail(net::ListenFailed(fmt::format("{}:{}", host, port), "not an IPv4 address"));
  }
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd < 0) return Fail(SystemError(host, port));
  // Stop then Start on the same port must work while old connections linger in TIME_WAIT.
  int one = 1;
  if (::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Fail(SystemError(host, port));
  }
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(port);
  endpoint.sin_addr = addr;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0) {
    return Fail(SystemError(host, port));
  }
  if (::listen(impl->listen_fd, SOMAXCONN) != 0) return Fail(SystemError(host, port));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Fail(SystemError(host, port));
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->back_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0 || impl->back_fd < 0) return Fail(SystemError(host, port));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  impl->port = ntohs(local.sin_port);
  impl->address = fmt::format("{}:{}", text, impl->port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::Address() const { return impl_->address; }
uint16_t HttpServer::Port() const { return impl_->port; }
std::size_t HttpServer::Restarts() const { return impl_->restarts.load(); }

void HttpServer::Serve(Context base, HttpOptions options, Gate gate, Handler handler) {
  Impl& s = *impl_;
  if (s.serving) return;
  s.serving = true;
  s.base = std::move(base);
  s.options = std::move(options);
  s.gate = std::move(gate);
  s.handler = std::move(handler);
  s.loop_thread = std::jthread([&s] { s.Run(); });
}

Status HttpServer::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    s.closed = true;
    // Requests in flight are cut off: their peers see the connection end now, and the handler's
    // answer later meets a closed socket.
    for (const auto& [fd, c] : s.conns) ::shutdown(fd, SHUT_RDWR);
  }
  if (s.wake_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(s.wake_fd, &one, sizeof one);
  }
  if (s.loop_thread.joinable()) s.loop_thread.join();
  if (s.listen_fd >= 0) {
    ::close(s.listen_fd);
    s.listen_fd = -1;
  }
  // Handlers end once their context is cancelled.
  s.ClosePool();
  std::lock_guard lock(s.mu);
  for (const auto& [fd, c] : s.conns) ::close(fd);
  s.conns.clear();
  s.handed_back.clear();
  return {};
}

}  // namespace tessary::platform::mcp
