// A TCP connection with optional TLS (OpenSSL), non-blocking underneath: every read and write
// waits at most until its deadline, and Wake, from any thread, makes the waiting call return
// kWoken so that its owner can react (a cancelled context, a cancel request to send).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace tessary::platform::net {

using Clock = std::chrono::steady_clock;

// What a wait answers when Wake was called meanwhile.
extern const Error kWoken;

// The system's text for an errno value, as part of a sentence ("connection refused").
std::string SystemReason(int err);
// Network failures in this program's words, each naming the address: "could not connect to
// 127.0.0.1:1: connection refused", "could not listen on 127.0.0.1:43171: address already in use".
Error DialFailed(std::string_view address, std::string_view why);
Error DialTimedOut(std::string_view address);
Error LookupFailed(std::string_view address, std::string_view host, std::string_view why);
Error ListenFailed(std::string_view address, std::string_view why);

struct TlsOptions {
  std::string server_name;   // sent as SNI and, with verify, checked against the certificate
  bool verify = true;        // chain against the trusted roots, and the name
  int min_version = 0x0303;  // TLS 1.2, in the protocol's own numbering
};

// One TLS client context (trusted roots: OpenSSL's default paths, SSL_CERT_FILE honoured).
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> Make(const TlsOptions& options);
  ~TlsContext();
  ssl_ctx_st* raw() const { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

struct DialOptions {
  std::string host;
  int port = 0;
  std::string address;  // "host:port" as messages show it
  // Messages begin with this ("redis: connection closed by the server"); dial failures read
  // "could not connect to <address>: ...".
  std::string prefix;
  std::optional<TlsOptions> tls;
  std::shared_ptr<TlsContext> tls_context;  // made from tls when empty
};

// For a socket whose peer sends nothing between requests: true when it is readable anyway (the
// peer closed or reset it, or sent what a server sends before it closes: an error, a TLS alert)
// or unusable. Such a connection must not carry another request.
bool IdleSocketEnded(int fd);

class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // A stream not yet connected; Wake works from here on.
  static Result<std::unique_ptr<Stream>> New(std::string prefix);
  // Connects (and shakes hands) by the deadline; kWoken when woken meanwhile.
  Status Dial(const DialOptions& options, Clock::time_point deadline);

  Status Write(std::string_view data, Clock::time_point deadline);
  // Some bytes (at least one) into buf.
  Result<size_t> Read(char* buf, size_t size, Clock::time_point deadline);

  // Thread-safe: the current or next wait returns kWoken (once per call).
  void Wake();
  // Forgets a Wake that no wait has answered yet.
  void ClearWake();

  // The socket, for callers that wait on several streams at once, and what Wake makes readable
  // (until the stream's next wait answers it).
  int fd() const { return fd_; }
  int wake_fd() const { return wake_; }
  // Bytes already received and decrypted, or not yet decrypted, that a Read returns without
  // waiting on the socket.
  bool Buffered() const;
  // The peer has closed the connection (or it failed) while nothing was being read.
  bool Closed() const;
  // For a protocol whose server sends nothing between requests: the connection must not carry
  // another one (IdleSocketEnded, or bytes the server sent unasked waiting here).
  bool Stale() const;

 private:
  explicit Stream(std::string prefix);
  Status Wait(short events, Clock::time_point deadline);
  Status Connect(const DialOptions& o, Clock::time_point deadline);
  Status Handshake(const DialOptions& o, Clock::time_point deadline);
  Error SslError(std::string_view what);

  std::string prefix_;
  int fd_ = -1;
  int wake_ = -1;
  ssl_st* ssl_ = nullptr;
  std::shared_ptr<TlsContext> tls_;
};

}  // namespace tessary::platform::net
