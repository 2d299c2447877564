#include "internal/drivers/redis/client.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary::drivers::redis {

const Error kServerError = Error::Sentinel("redis server error");

namespace {

using Clock = std::chrono::steady_clock;

Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("{}: {}", what, buf);
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.kind = Reply::Kind::kNil;
  }
  return out;
}

std::string Format(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  std::string out = n > 0 ? std::string(cmd, static_cast<size_t>(n)) : std::string();
  redisFreeCommand(cmd);
  return out;
}

}  // namespace

// One connection: a socket, TLS when asked, and the reply reader.
class Conn {
 public:
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    if (reader_) redisReaderFree(reader_);
  }

  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const ClientOptions& o,
                                            SSL_CTX* tls) {
    auto c = std::unique_ptr<Conn>(new Conn(o));
    c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->reader_ = redisReaderCreate();
    auto registration = ctx.OnCancel([w = c->wake_] {
      uint64_t one = 1;
      (void)!::write(w, &one, sizeof one);
    });
    Clock::time_point deadline = Clock::now() + o.dial_timeout;
    if (auto d = ctx.GetDeadline(); d && *d < deadline) deadline = *d;
    TRY(c->Connect(ctx, deadline));
    if (tls) TRY(c->Handshake(ctx, tls, deadline));
    // Each new connection logs in and selects its database.
    std::vector<std::vector<std::string>> setup;
    if (!o.password.empty()) {
      if (o.username.empty()) {
        setup.push_back({"AUTH", o.password});
      } else {
        setup.push_back({"AUTH", o.username, o.password});
      }
    }
    if (o.database != 0) setup.push_back({"SELECT", std::to_string(o.database)});
    for (const auto& cmd : setup) {
      auto r = TRY(c->Command(ctx, cmd));
      if (r.kind == Reply::Kind::kError) return Fail(Error::WrapWithMessage(kServerError, r.str));
    }
    return c;
  }

  // One command and its reply (an error reply is a reply here).
  Result<Reply> Command(const Context& ctx, const std::vector<std::string>& args) {
    auto replies = TRY(Pipeline(ctx, {args}));
    return std::move(replies.front());
  }

  Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                      const std::vector<std::vector<std::string>>& commands) {
    if (broken_) return Fail("redis: connection is closed");
    auto registration = ctx.OnCancel([w = wake_] {
      uint64_t one = 1;
      (void)!::write(w, &one, sizeof one);
    });
    Clock::time_point deadline = Clock::now() + options_.read_timeout;
    if (auto d = ctx.GetDeadline(); d && *d < deadline) deadline = *d;
    std::string out;
    for (const auto& cmd : commands) out += Format(cmd);
    auto failed = [&](Error err) -> Result<std::vector<Reply>> {
      broken_ = true;
      if (auto done = ctx.Err()) return Fail(*done);
      return Fail(std::move(err));
    };
    if (auto w = Write(ctx, out, deadline); !w) return failed(w.error());
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    while (replies.size() < commands.size()) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
        return failed(Errorf("redis: protocol error: {}", reader_->errstr));
      }
      if (raw) {
        replies.push_back(Convert(static_cast<redisReply*>(raw)));
        freeReplyObject(raw);
        continue;
      }
      char buf[16384];
      auto n = Read(ctx, buf, sizeof buf, deadline);
      if (!n) return failed(n.error());
      redisReaderFeed(reader_, buf, *n);
    }
    return replies;
  }

  bool Broken() const { return broken_; }

 private:
  explicit Conn(const ClientOptions& o) : options_(o) {}

  // Waits until fd is ready for events, the deadline passes or the context ends.
  Status Wait(const Context& ctx, short events, Clock::time_point deadline) {
    for (;;) {
      if (auto err = ctx.Err()) return Fail(*err);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail("redis: i/o timeout");
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errorf("redis: poll: {}", std::strerror(errno)));
      if (fds[1].revents) {
        if (auto err = ctx.Err()) return Fail(*err);
      }
      if (fds[0].revents) return {};
    }
  }

  Status Connect(const Context& ctx, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(options_.port);
    if (int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      return Fail(
          Errorf("dial tcp {}: lookup {}: {}", options_.address, options_.host, gai_strerror(rc)));
    }
    std::string last = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      if (auto w = rc == 0 ? Status{} : Wait(ctx, POLLOUT, deadline); !w) {
        ::freeaddrinfo(found);
        if (ctx.Err()) return Fail(*ctx.Err());
        return Fail(Errorf("dial tcp {}: i/o timeout", options_.address));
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
      last = std::strerror(err);
    }
    ::freeaddrinfo(found);
    return Fail(Errorf("dial tcp {}: connect: {}", options_.address, last));
  }

  Status Handshake(const Context& ctx, SSL_CTX* tls, Clock::time_point deadline) {
    ssl_ = SSL_new(tls);
    if (!ssl_) return Fail(SslError("tls"));
    SSL_set_fd(ssl_, fd_);
    const auto& settings = *options_.tls;
    if (!settings.server_name.empty()) {
      SSL_set_tlsext_host_name(ssl_, settings.server_name.c_str());
      if (settings.verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(settings.server_name.c_str());
        if (ip) {
          ASN1_OCTET_STRING_free(ip);
          X509_VERIFY_PARAM_set1_ip_asc(param, settings.server_name.c_str());
        } else {
          X509_VERIFY_PARAM_set1_host(param, settings.server_name.c_str(), 0);
        }
      }
    }
    SSL_set_verify(ssl_, settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) return {};
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        TRY(Wait(ctx, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Fail(
            Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
      }
      return Fail(SslError("tls: handshake"));
    }
  }

  Status Write(const Context& ctx, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        int rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (rc <= 0) {
          int e = SSL_get_error(ssl_, rc);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            TRY(Wait(ctx, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
            continue;
          }
          return Fail(SslError("redis: write"));
        }
        n = rc;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            TRY(Wait(ctx, POLLOUT, deadline));
            continue;
          }
          if (errno == EINTR) continue;
          return Fail(Errorf("redis: write: {}", std::strerror(errno)));
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Result<size_t> Read(const Context& ctx, char* buf, size_t size, Clock::time_point deadline) {
    for (;;) {
      if (ssl_) {
        int rc = SSL_read(ssl_, buf, static_cast<int>(size));
        if (rc > 0) return static_cast<size_t>(rc);
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          TRY(Wait(ctx, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
          continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return Fail("redis: connection closed by the server");
        return Fail(SslError("redis: read"));
      }
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail("redis: connection closed by the server");
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TRY(Wait(ctx, POLLIN, deadline));
        continue;
      }
      if (errno == EINTR) continue;
      return Fail(Errorf("redis: read: {}", std::strerror(errno)));
    }
  }

  const ClientOptions& options_;
  int fd_ = -1;
  int wake_ = -1;
  SSL* ssl_ = nullptr;
  redisReader* reader_ = nullptr;
  bool broken_ = false;
};

namespace {

// One TLS context per client settings, made when the first connection needs it.
SSL_CTX* MakeTlsContext(const driver::TLSSettings& settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, settings.min_version);
  SSL_CTX_set_default_verify_paths(ctx);
  return ctx;
}

}  // namespace

void Client::TlsFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

Client::Client(ClientOptions options) : options_(std::move(options)) {}
Client::~Client() { Close(); }

Result<std::unique_ptr<Conn>> Client::Acquire(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("redis: client is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  SSL_CTX* tls = nullptr;
  if (options_.tls) {
    std::lock_guard lock(tls_mu_);
    if (!tls_) tls_.reset(MakeTlsContext(*options_.tls));
    if (!tls_) return Fail(SslError("tls"));
    tls = tls_.get();
  }
  return Conn::Dial(ctx, options_, tls);
}

void Client::Release(std::unique_ptr<Conn> conn, bool reusable) {
  if (!conn || !reusable || conn->Broken()) return;
  std::lock_guard lock(mu_);
  if (closed_ || idle_.size() >= kMaxIdle) return;
  idle_.push_back(std::move(conn));
}

Result<Reply> Client::Do(const Context& ctx, const std::vector<std::string>& args, bool reusable) {
  auto conn = TRY(Acquire(ctx));
  auto reply = conn->Command(ctx, args);
  Release(std::move(conn), reusable);
  if (!reply) return Fail(reply.error());
  if (reply->kind == Reply::Kind::kError) {
    return Fail(Error::WrapWithMessage(kServerError, reply->str));
  }
  return reply;
}

Result<Client::Lease> Client::Dedicated(const Context& ctx) {
  auto conn = TRY(Acquire(ctx));
  return Lease(shared_from_this(), std::move(conn));
}

void Client::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

Client::Lease::Lease(std::shared_ptr<Client> client, std::unique_ptr<Conn> conn)
    : client_(std::move(client)), conn_(std::move(conn)) {}
Client::Lease::Lease(Lease&&) noexcept = default;
Client::Lease::~Lease() {
  if (client_ && conn_) client_->Release(std::move(conn_), reusable_);
}

Result<Reply> Client::Lease::Do(const Context& ctx, const std::vector<std::string>& args) {
  auto reply = TRY(conn_->Command(ctx, args));
  if (reply.kind == Reply::Kind::kError) {
    return Fail(Error::WrapWithMessage(kServerError, reply.str));
  }
  return reply;
}

Result<std::vector<Reply>> Client::Lease::Pipeline(
    const Context& ctx, const std::vector<std::vector<std::string>>& commands) {
  return conn_->Pipeline(ctx, commands);
}

}  // namespace tessary::drivers::redis
