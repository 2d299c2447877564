// A small HTTP/1.1 server on loopback for the MCP endpoint: exact limits on headers and bodies,
// time limits per phase, a bound on open connections, a gate that sees the request head before any
// body is read. One loop reads the heads of every connection; a request whose head has come runs
// on a worker, which reads its body, runs the handler and writes the answer. A request whose peer
// closes is cancelled. Close cuts every connection and joins every thread it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessary::platform::mcp {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names compare without case.
bool SameHeaderName(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target in origin form ("/mcp?x"), query included
  // The authority of a target sent in absolute form ("http://127.0.0.1:1234/mcp"), else empty.
  std::string authority;
  Headers headers;   // as sent, in order
  std::string body;  // empty while the gate runs
  bool has_body = false;

  // The first value of a header (names compare without case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after this answer

  // A plain-text answer: the message and a line break, "text/plain; charset=utf-8", nosniff.
  static HttpResponse Text(int status, std::string_view message);
};

// An empty string with the room of the last answer body this thread wrote out. A connection's
// thread writes answers of like size one after another: reusing the room spares the allocator
// handing the memory back and the page faults of taking it again.
std::string TakeAnswerRoom();

struct HttpOptions {
  std::chrono::milliseconds read_header_timeout{5000};
  // A new connection that sends not one byte is closed after this (when shorter than the above).
  std::chrono::milliseconds first_byte_timeout{2000};
  std::chrono::milliseconds read_timeout{15000};  // a whole request, from its first byte
  std::chrono::milliseconds write_timeout{40000};
  std::chrono::milliseconds idle_timeout{60000};  // between requests on one connection
  std::size_t header_limit = 16384;  // the whole head: request line, fields and blank line
  // After an answer that ends the connection, what the client still sends (a body that was
  // refused unread) is read and dropped this long, so that it reads the answer instead of a reset.
  std::chrono::milliseconds drain_timeout{2000};
  std::size_t body_limit = 1 << 20;
  // Open connections at most. At the bound a new connection takes the place of the one waiting
  // longest for a request head (a worker's connections never give way); when every place is held
  // by a running request the new one is closed as soon as it is accepted.
  std::size_t max_connections = 64;
  Headers always;  // set on every answer, refusals and errors included
};

class HttpServer {
 public:
  // Sees the request head; an answer refuses the request before its body is read.
  using Gate = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;
  using Handler = std::function<HttpResponse(const Context& ctx, const HttpRequest& request)>;

  // Listens on host:port (IPv4 numbers only; port 0 picks a free one). The error names the
  // address and gives the system's reason ("could not listen on 127.0.0.1:1: permission denied").
  static Result<std::unique_ptr<HttpServer>> Listen(std::string_view host, uint16_t port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The listener's own address text, as "127.0.0.1:43171".
  std::string Address() const;
  uint16_t Port() const;
  // How often the serving loop failed and was started again (each failure is reported as a fault).
  std::size_t Restarts() const;

  // Accepts on a thread of its own until Close. Each request's context derives from base.
  void Serve(Context base, HttpOptions options, Gate gate, Handler handler);

  // Closes the listener and every connection at once (requests in flight are cut off) and
  // joins the server's threads, handlers included; they end promptly once base is cancelled.
  // A second call does nothing.
  Status Close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::platform::mcp
