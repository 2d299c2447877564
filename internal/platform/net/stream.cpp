#include "internal/platform/net/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tessary::platform::net {

const Error kWoken = Error::Sentinel("woken");

namespace {

std::string OpenSslText() {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE once the peer has gone. The
// signal is held for the call and one it raised taken back, so that the call sees EPIPE.
class HeldSigpipe {
 public:
  HeldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~HeldSigpipe() {
    if (!was_pending_) {
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool was_pending_;
};

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::Make(const TlsOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Fail(Errorf("tls: {}", OpenSslText()));
  SSL_CTX_set_min_proto_version(ctx, options.min_version);
  SSL_CTX_set_default_verify_paths(ctx);
  return std::shared_ptr<TlsContext>(new TlsContext(ctx));
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Stream::Stream(std::string prefix) : prefix_(std::move(prefix)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void Stream::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool Stream::Buffered() const { return ssl_ && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_)); }

bool Stream::Closed() const {
  if (fd_ < 0) return true;
  if (Buffered()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool Stream::Stale() const { return fd_ < 0 || Buffered() || IdleSocketEnded(fd_); }

bool IdleSocketEnded(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc != 0;
}

void Stream::ClearWake() {
  uint64_t count;
  (void)!::read(wake_, &count, sizeof count);
}

Error Stream::SslError(std::string_view what) {
  return Errorf("{}: {}: {}", prefix_, what, OpenSslText());
}

std::string SystemReason(int err) {
  std::string text = std::strerror(err);
  // "Connection refused" reads as part of a sentence; all-capital words ("I/O error") stay.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error DialFailed(std::string_view address, std::string_view why) {
  return Errorf("could not connect to {}: {}", address, why);
}

Error DialTimedOut(std::string_view address) {
  return DialFailed(address, "no answer before the time limit");
}

Error LookupFailed(std::string_view address, std::string_view host, std::string_view why) {
  return DialFailed(address, fmt::format("the name {} could not be resolved ({})", host, why));
}

Error ListenFailed(std::string_view address, std::string_view why) {
  return Errorf("could not listen on {}: {}", address, why);
}

Result<std::unique_ptr<Stream>> Stream::New(std::string prefix) {
  auto s = std::unique_ptr<Stream>(new Stream(prefix));
  if (s->wake_ < 0) return Fail(Errorf("{}: eventfd: {}", prefix, std::strerror(errno)));
  return s;
}

Status Stream::Dial(const DialOptions& o, Clock::time_point deadline) {
  TRY(Connect(o, deadline));
  if (o.tls) TRY(Handshake(o, deadline));
  return {};
}

Status Stream::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Fail(Errorf("{}: the server did not answer before the time limit", prefix_));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("{}: poll: {}", prefix_, std::strerror(errno)));
    if (fds[1].revents) {
      uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
      return Fail(kWoken);
    }
    if (fds[0].revents) return {};
  }
}

Status Stream::Connect(const DialOptions& o, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(o.port);
  if (int rc = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(LookupFailed(o.address, o.host, gai_strerror(rc)));
  }
  std::string last = "the name has no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = SystemReason(errno);
      continue;
    }
    if (auto w = rc == 0 ? Status{} : Wait(POLLOUT, deadline); !w) {
      ::freeaddrinfo(found);
      if (w.error().Is(kWoken)) return w;
      return Fail(DialTimedOut(o.address));
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) {
      ::freeaddrinfo(found);
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {};
    }
    last = SystemReason(err);
  }
  ::freeaddrinfo(found);
  return Fail(DialFailed(o.address, last));
}

Status Stream::Handshake(const DialOptions& o, Clock::time_point deadline) {
  tls_ = o.tls_context;
  if (!tls_) tls_ = TRY(TlsContext::Make(*o.tls));
  ssl_ = SSL_new(tls_->raw());
  if (!ssl_) return Fail(SslError("tls"));
  SSL_set_fd(ssl_, fd_);
  const TlsOptions& settings = *o.tls;
  if (!settings.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl_, settings.server_name.c_str());
    if (settings.verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(settings.server_name.c_str())) {
        ASN1_OCTET_STRING_free(ip);
        X509_VERIFY_PARAM_set1_ip_asc(param, settings.server_name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, settings.server_name.c_str(), 0);
      }
    }
  }
  SSL_set_verify(ssl_, settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  HeldSigpipe held;
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      TRY(Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
      continue;
    }
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Fail(
          Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
    }
    return Fail(Errorf("tls: handshake: {}", OpenSslText()));
  }
}

Status Stream::Write(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n;
    if (ssl_) {
      HeldSigpipe held;
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (rc <= 0) {
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          TRY(Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
          continue;
        }
        return Fail(SslError("write"));
      }
      n = rc;
    } else {
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          TRY(Wait(POLLOUT, deadline));
          continue;
        }
        if (errno == EINTR) continue;
        return Fail(Errorf("{}: write: {}", prefix_, std::strerror(errno)));
      }
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> Stream::Read(char* buf, size_t size, Clock::time_point deadline) {
  for (;;) {
    if (ssl_) {
      int rc = SSL_read(ssl_, buf, static_cast<int>(size));
      if (rc > 0) return static_cast<size_t>(rc);
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        TRY(Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN) {
        return Fail(Errorf("{}: connection closed by the server", prefix_));
      }
      return Fail(SslError("read"));
    }
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(Errorf("{}: connection closed by the server", prefix_));
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY(Wait(POLLIN, deadline));
      continue;
    }
    if (errno == EINTR) continue;
    return Fail(Errorf("{}: read: {}", prefix_, std::strerror(errno)));
  }
}

}  // namespace tessary::platform::net
