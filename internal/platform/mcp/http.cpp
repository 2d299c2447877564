#include "internal/platform/mcp/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "internal/base/timers.h"

namespace tessary::platform::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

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

// A connection's socket for Beast's synchronous reads and writes: every wait is a poll bounded by
// the current deadline that also wakes when the server starts closing.
class PollStream {
 public:
  PollStream(int fd, int wake) : fd_(fd), wake_(wake) {}

  void ExpiresAt(std::chrono::steady_clock::time_point at) { deadline_ = at; }
  void ExpiresAfter(std::chrono::milliseconds d) {
    deadline_ = std::chrono::steady_clock::now() + d;
  }

  // Waits until the socket can be read or written; false with ec set on a time-out or a close.
  bool Wait(short events, beast::error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd fds[2] = {{.fd = fd_, .events = events, .revents = 0},
                       {.fd = wake_, .events = POLLIN, .revents = 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno != EINTR) {
        ec.assign(errno, beast::system_category());
        return false;
      }
      if (fds[1].revents != 0) {
        ec = asio::error::operation_aborted;
        return false;
      }
      if (n > 0 && fds[0].revents != 0) return true;
    }
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    if (b.size() == 0) return ec = {}, 0;
    std::size_t n = Retry(POLLIN, ec, [&] { return ::recv(fd_, b.data(), b.size(), 0); });
    if (!ec && n == 0) ec = asio::error::eof;
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[16];
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < std::size(iov); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = {.iov_base = const_cast<void*>(b.data()), .iov_len = b.size()};
    }
    if (count == 0) return ec = {}, 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    return Retry(POLLOUT, ec, [&] { return ::sendmsg(fd_, &msg, MSG_NOSIGNAL); });
  }

  // Beast's synchronous algorithms also take the throwing forms.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  // Repeats io (one recv or send on the non-blocking socket) until it moves bytes or fails,
  // waiting for events while it would block.
  template <class Io>
  std::size_t Retry(short events, beast::error_code& ec, Io io) {
    ec = {};
    for (;;) {
      ssize_t n = io();
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (!Wait(events, ec)) return 0;
    }
  }
  template <class Op>
  static std::size_t OrThrow(Op op) {
    beast::error_code ec;
    std::size_t n = op(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  int fd_;
  int wake_;
  std::chrono::steady_clock::time_point deadline_;
};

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

Error SystemError(std::string_view host, uint16_t port, std::string_view op) {
  return Errorf("listen tcp4 {}:{}: {}: {}", host, port, op, std::system_category().message(errno));
}

}  // namespace

// One thread per connection reads a request, runs the handler and writes the answer itself, so a
// request costs no hand-over between threads. Close wakes every wait through wake_fd.
struct HttpServer::Impl {
  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd, readable once Close begins
  std::string address;
  uint16_t port = 0;

  Context base = Context::Background();
  HttpOptions options;
  Gate gate;
  Handler handler;

  std::jthread accept_thread;
  TaskGroup connections;
  bool serving = false;  // the owner's thread only

  std::mutex mu;
  std::set<int> open;   // connection sockets, under mu
  bool closed = false;  // under mu

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void AcceptLoop();
  void ServeConnection(int fd);
  void Drain(int fd, PollStream& stream) const;
  // Ends a connection: its socket leaves the open set and is closed under mu, so Close never
  // shuts down a number that was reused.
  void Drop(int fd) {
    std::lock_guard lock(mu);
    open.erase(fd);
    ::close(fd);
  }
};

void HttpServer::Impl::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{.fd = listen_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let connections end
      }
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // answers go out at once
    {
      std::lock_guard lock(mu);
      if (closed) {
        ::close(fd);
        return;
      }
      open.insert(fd);
    }
    bool started = false;
    try {
      started =
          connections.Go("mcp-connection", [this, fd](std::stop_token) { ServeConnection(fd); });
    } catch (const std::system_error&) {
      // No thread could be had: refuse this connection and go on accepting.
    }
    if (!started) Drop(fd);
  }
}

void HttpServer::Impl::ServeConnection(int fd) {
  PollStream stream(fd, wake_fd);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    beast::error_code ec;
    if (!first && buffer.size() == 0) {
      // Idle between requests: wait for the next request's first bytes.
      stream.ExpiresAfter(options.idle_timeout);
      if (!stream.Wait(POLLIN, ec)) break;
    }
    first = false;
    const auto started = std::chrono::steady_clock::now();
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // Checked after the gate, which comes first (an empty limit misbehaves in this Beast).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.ExpiresAt(started + options.read_header_timeout);
    // Beast counts the request line apart from the fields: the whole head is measured first.
    ReadHeadWithin(stream, buffer, options.header_limit, ec);
    if (!ec) http::read_header(stream, buffer, parser, ec);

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
        stream.ExpiresAt(started + options.read_timeout);
        http::read(stream, buffer, parser, ec);
        if (ec == http::error::body_limit) {
          return Closing(413, "request body too large");
        }
        if (ec) return std::nullopt;
      }
      request.body = std::move(parser.get().body());
      try {
        return handler(base, request);
      } catch (...) {
        ReportFault(std::current_exception(), "mcp-request");
        return Closing(500, "internal server error");
      }
    }();
    // The base context ends when the server stops: a request in flight then gets no answer.
    if (!answer || base.Done()) break;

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
    if (ec) break;
    if (close) {
      Drain(fd, stream);
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  Drop(fd);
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
    return Fail(Errorf("listen tcp4 {}:{}: not an IPv4 address", host, port));
  }
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Fail(SystemError(host, port, "socket"));
  // Stop then Start on the same port must work while old connections linger in TIME_WAIT.
  int one = 1;
  if (::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Fail(SystemError(host, port, "setsockopt"));
  }
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(port);
  endpoint.sin_addr = addr;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0) {
    return Fail(SystemError(host, port, "bind"));
  }
  if (::listen(impl->listen_fd, SOMAXCONN) != 0) return Fail(SystemError(host, port, "listen"));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Fail(SystemError(host, port, "getsockname"));
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return Fail(SystemError(host, port, "eventfd"));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  impl->port = ntohs(local.sin_port);
  impl->address = fmt::format("{}:{}", text, impl->port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::Address() const { return impl_->address; }
uint16_t HttpServer::Port() const { return impl_->port; }

void HttpServer::Serve(Context base, HttpOptions options, Gate gate, Handler handler) {
  Impl& s = *impl_;
  if (s.serving) return;
  s.serving = true;
  s.base = std::move(base);
  s.options = std::move(options);
  s.gate = std::move(gate);
  s.handler = std::move(handler);
  s.accept_thread = std::jthread([&s] {
    try {
      s.AcceptLoop();
    } catch (...) {
      ReportFault(std::current_exception(), "mcp-serve");
    }
  });
}

Status HttpServer::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    s.closed = true;
    // Requests in flight are cut off: their peers see the connection end now, and the handler's
    // answer later meets a closed socket.
    for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
  }
  if (s.wake_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(s.wake_fd, &one, sizeof one);
  }
  if (s.accept_thread.joinable()) s.accept_thread.join();
  if (s.listen_fd >= 0) {
    ::close(s.listen_fd);
    s.listen_fd = -1;
  }
  // Handlers end once their context is cancelled.
  s.connections.Close();
  return {};
}

}  // namespace tessary::platform::mcp
