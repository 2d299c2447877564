#include "internal/platform/mcp/http.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/timers.h"

namespace tessary::platform::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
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

struct HttpServer::Impl {
  // Declared first so that it is destroyed last: every socket below belongs to it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string address;
  uint16_t port = 0;

  Context base = Context::Background();
  HttpOptions options;
  Gate gate;
  Handler handler;

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::jthread io_thread;
  TaskGroup handlers;
  bool serving = false;
  bool closed = false;  // touched on the I/O thread only, after Serve

  struct Conn;
  std::set<std::shared_ptr<Conn>> conns;  // I/O thread only

  void Accept();
  void CloseAll();
};

struct HttpServer::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl& server, tcp::socket socket) : server(server), stream(std::move(socket)) {}

  Impl& server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> response;
  std::chrono::steady_clock::time_point started;
  HttpRequest request;
  bool first = true;

  void Next() {
    if (server.closed) return End();
    if (first || buffer.size() > 0) return ReadHeader();
    // Idle between requests: wait for the next request's first bytes.
    stream.expires_after(server.options.idle_timeout);
    stream.async_read_some(buffer.prepare(4096),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec) return self->End();
                             self->buffer.commit(n);
                             self->ReadHeader();
                           });
  }

  void ReadHeader() {
    first = false;
    started = std::chrono::steady_clock::now();
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(server.options.header_limit));
    // Checked after the gate, which comes first (an empty limit misbehaves in this Beast).
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(server.options.read_header_timeout);
    http::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return Answer(
          HttpResponse{.status = 431, .body = "request header too large\n", .close = true});
    }
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset)
        return End();
      return Answer(HttpResponse::Text(400, "bad request"), true);
    }
    const auto& head = parser->get();
    keep_alive_ = head.keep_alive();
    request = HttpRequest{};
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.has_body =
        parser->chunked() || (parser->content_length() && *parser->content_length() > 0);
    if (server.gate) {
      if (auto refusal = server.gate(request)) {
        // The body stays unread: the connection cannot carry another request after it.
        if (request.has_body) refusal->close = true;
        return Answer(std::move(*refusal));
      }
    }
    if (parser->content_length() && *parser->content_length() > server.options.body_limit) {
      return Answer(HttpResponse::Text(413, "request body too large"), true);
    }
    parser->body_limit(server.options.body_limit);  // chunked bodies are counted as they come
    if (parser->is_done()) return Dispatch();
    stream.expires_at(started + server.options.read_timeout);
    http::async_read(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return Answer(HttpResponse::Text(413, "request body too large"), true);
    }
    if (ec) return End();
    Dispatch();
  }

  void Dispatch() {
    request.body = std::move(parser->get().body());
    stream.expires_never();
    auto self = shared_from_this();
    bool started_task = server.handlers.Go("mcp-request", [self](std::stop_token) {
      HttpResponse answer;
      try {
        answer = self->server.handler(self->server.base, self->request);
      } catch (...) {
        ReportFault(std::current_exception(), "mcp-request");
        answer = HttpResponse::Text(500, "internal server error");
        answer.close = true;
      }
      asio::post(self->stream.get_executor(),
                 [self, answer = std::move(answer)]() mutable { self->Answer(std::move(answer)); });
    });
    if (!started_task) Answer(HttpResponse::Text(503, "server is closing"), true);
  }

  void Answer(HttpResponse answer, bool close = false) {
    if (server.closed) return End();
    close = close || answer.close || !keep_alive_;
    response = {};
    response.version(11);
    response.result(static_cast<unsigned>(answer.status));
    for (const auto& [k, v] : server.options.always) response.set(k, v);
    for (const auto& [k, v] : answer.headers) response.set(k, v);
    response.body() = std::move(answer.body);
    response.keep_alive(!close);
    response.prepare_payload();
    stream.expires_after(server.options.write_timeout);
    http::async_write(stream, response,
                      [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
                        if (ec || close) return self->End();
                        self->Next();
                      });
  }

  void End() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    server.conns.erase(shared_from_this());
  }

  bool keep_alive_ = true;
};

void HttpServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (closed || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // answers go out whole, at once
      auto conn = std::make_shared<Conn>(*this, std::move(socket));
      conns.insert(conn);
      conn->Next();
    }
    Accept();
  });
}

void HttpServer::Impl::CloseAll() {
  closed = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  for (const auto& conn : std::set<std::shared_ptr<Conn>>(conns)) {
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
  }
  conns.clear();
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { (void)Close(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view host, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return Fail(Errorf("listen tcp4 {}:{}: {}", host, port, ec.message()));
  tcp::endpoint endpoint(addr, port);
  auto failed = [&](std::string_view op) {
    return Fail(Errorf("listen tcp4 {}:{}: {}: {}", host, port, op, ec.message()));
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  // Stop then Start on the same port must work while old connections linger in TIME_WAIT.
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  impl->acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return failed("getsockname");
  impl->port = local.port();
  impl->address = fmt::format("{}:{}", local.address().to_string(), local.port());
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
  s.guard.emplace(s.io.get_executor());
  s.Accept();
  s.io_thread = std::jthread([&s] {
    try {
      s.io.run();
    } catch (...) {
      ReportFault(std::current_exception(), "mcp-serve");
    }
  });
}

Status HttpServer::Close() {
  Impl& s = *impl_;
  if (!s.serving) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return {};
  }
  if (!s.io_thread.joinable()) return {};
  asio::post(s.io, [&s] { s.CloseAll(); });
  // Handlers end once their context is cancelled; their answers then meet closed sockets.
  s.handlers.Close();
  s.guard.reset();
  s.io_thread.join();
  s.io.restart();
  s.io.poll();  // handlers posted after the last run, so their connections are let go
  s.conns.clear();
  return {};
}

}  // namespace tessary::platform::mcp
