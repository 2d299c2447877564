/*
 * Pools Redis connections over the platform's own stream, and uses hiredis only to format commands
 * and parse replies. Acquire hands out a live idle connection or dials a new one, which logs in
 * and selects its database. Send runs the commands on that connection and retries once on a fresh
 * one if a reused connection failed before any byte reached the server. Release returns the
 * connection to the pool unless it is broken, unwanted, the client is closed or kMaxIdle are
 * already idle. mu_ guards idle_ and closed_, and tls_mu_ guards the TLS context, which is built
 * on the first TLS dial.
 */
#include "internal/drivers/redis/client.h"

#include <hiredis/hiredis.h>

#include "internal/platform/net/stream.h"

namespace tessary::drivers::redis {

const Error kServerError = Error::Sentinel("redis server error");

namespace {

using Clock = std::chrono::steady_clock;

// A command that failed before any of it reached the server: it may be sent again.
const Error kNotSent = Error::Sentinel("redis: the command was not sent");

// Keeps err's message but makes the error match kNotSent, which Send tests with Is to decide
// whether to retry.
Error NotSent(const Error& err) { return Error::WrapWithMessage(kNotSent, err.Message()); }

// Copies the hiredis reply tree recursively into owned Reply values, so the caller can free the
// hiredis object right away; any type not listed, nil included, becomes kNil.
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
  // Explicit lengths let arguments hold any bytes, including NUL; a negative n gives an empty
  // string.
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  std::string out = n > 0 ? std::string(cmd, static_cast<size_t>(n)) : std::string();
  redisFreeCommand(cmd);
  return out;
}

// The one reply of a command; an error reply as an error wrapping kServerError.
Result<Reply> ReplyOf(Result<std::vector<Reply>> replies) {
  // front() is safe because the connection's Pipeline returns exactly one reply per command, and
  // every caller passes one command.
  if (!replies) return Fail(replies.error());
  return Checked(std::move(replies->front()));
}

}  // namespace

Result<Reply> Checked(Reply reply) {
  if (reply.kind == Reply::Kind::kError) {
    return Fail(Error::WrapWithMessage(kServerError, reply.str));
  }
  return reply;
}

// One connection: the shared stream (TLS when asked) and the reply reader.
class Conn {
 public:
  ~Conn() {
    if (reader_) redisReaderFree(reader_);
  }

  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const ClientOptions& o,
                                            std::shared_ptr<platform::net::TlsContext> tls) {
    auto c = std::unique_ptr<Conn>(new Conn(o));
    c->reader_ = redisReaderCreate();
    // Takes the earlier of the two deadlines: with an 8000 ms dial_timeout and a context deadline
    // 2 s away, the dial gets 2 s.
    Clock::time_point deadline = Clock::now() + o.dial_timeout;
    if (auto d = ctx.GetDeadline(); d && *d < deadline) deadline = *d;
    platform::net::DialOptions dial{.host = o.host,
                                    .port = o.port,
                                    .address = o.address,
                                    .prefix = "redis",
                                    .tls_context = std::move(tls)};
    if (o.tls) {
      dial.tls = platform::net::TlsOptions{.server_name = o.tls->server_name,
                                           .verify = o.tls->verify,
                                           .min_version = o.tls->min_version};
    }
    c->stream_ = TRY(platform::net::Stream::New("redis"));
    {
      // The cancel hook lives only for the dial, and the context's error is preferred so a cancel
      // is reported as such rather than as a socket error.
      auto registration = ctx.OnCancel([s = c->stream_.get()] { s->Wake(); });
      if (auto dialled = c->stream_->Dial(dial, deadline); !dialled) {
        return Fail(ctx.Err().value_or(dialled.error()));
      }
    }
    // Each new connection logs in and selects its database.
    std::vector<std::vector<std::string>> setup;
    // Two arguments use the ACL form (user and password); one uses the password alone.
    if (!o.password.empty()) {
      if (o.username.empty()) {
        setup.push_back({"AUTH", o.password});
      } else {
        setup.push_back({"AUTH", o.username, o.password});
      }
    }
    if (o.database != 0) setup.push_back({"SELECT", std::to_string(o.database)});
    for (const auto& cmd : setup) {
      // TRY passes on transport failures, and the next line turns an AUTH or SELECT error reply
      // into a kServerError failure, dropping the new connection.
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

  // reads: the commands only read, so that a send that failed may be repeated whole.
  Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                      const std::vector<std::vector<std::string>>& commands,
                                      bool reads = false) {
    // A broken connection writes nothing, so its failure counts as not sent and Send may retry it
    // elsewhere.
    if (broken_) return Fail(NotSent(Error("redis: connection is closed")));
    auto registration = ctx.OnCancel([s = stream_.get()] { s->Wake(); });
    Clock::time_point deadline = Clock::now() + options_.read_timeout;
    if (auto d = ctx.GetDeadline(); d && *d < deadline) deadline = *d;
    std::string out;
    for (const auto& cmd : commands) out += Format(cmd);
    // Any failure after this point leaves the connection at an unknown place in the reply stream,
    // so it is marked broken and never pooled again.
    auto failed = [&](Error err) -> Result<std::vector<Reply>> {
      broken_ = true;
      if (auto done = ctx.Err()) return Fail(*done);
      return Fail(std::move(err));
    };
    if (ctx.Err()) return failed(*ctx.Err());
    if (auto w = stream_->Write(out, deadline); !w) {
      // A command is run only once it has all arrived; of several, the first ones may have.
      return failed(commands.size() == 1 || reads ? NotSent(w.error()) : w.error());
    }
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    // The reader may already hold whole replies from an earlier feed. A null reply means it needs
    // more bytes, so up to 16384 are read and fed, and each reply is freed once copied.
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
      auto n = stream_->Read(buf, sizeof buf, deadline);
      if (!n) return failed(n.error());
      redisReaderFeed(reader_, buf, *n);
    }
    return replies;
  }

  // Release checks this to keep failed connections out of the pool.
  bool Broken() const { return broken_; }
  // The server sends nothing between replies: anything to read, or the socket's end, means it
  // closed the connection (CLIENT KILL, its idle time-out, a restart).
  bool Ended() const { return broken_ || stream_->Stale(); }

  // Taken idle from the pool, and no command sent on it since.
  bool reused = false;

 private:
  explicit Conn(const ClientOptions& o) : options_(o) {}

  // Refers to the Client's options, so a Conn must not outlive its Client; Lease holds a
  // shared_ptr to the Client.
  const ClientOptions& options_;
  std::unique_ptr<platform::net::Stream> stream_;
  redisReader* reader_ = nullptr;
  bool broken_ = false;
};

Client::Client(ClientOptions options) : options_(std::move(options)) {}
Client::~Client() { Close(); }

// Takes the most recently idled connection first, and checks liveness outside the lock so a stale
// connection is dropped without holding mu_; dialing is also done unlocked.
Result<std::unique_ptr<Conn>> Client::Acquire(const Context& ctx) {
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("redis: client is closed");
      if (idle_.empty()) break;
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // Only a live connection is handed out; one the server closed is dropped unused.
    if (!c->Ended()) {
      c->reused = true;
      return c;
    }
  }
  return Dial(ctx);
}

Result<std::unique_ptr<Conn>> Client::Dial(const Context& ctx) {
  std::shared_ptr<platform::net::TlsContext> tls;
  if (options_.tls) {
    std::lock_guard lock(tls_mu_);
    // A failed Make leaves tls_ null, so the next TLS dial tries again.
    if (!tls_) {
      tls_ = TRY(platform::net::TlsContext::Make({.min_version = options_.tls->min_version}));
    }
    tls = tls_;
  }
  return Conn::Dial(ctx, options_, std::move(tls));
}

Result<std::vector<Reply>> Client::Send(const Context& ctx, std::unique_ptr<Conn>& conn,
                                        const std::vector<std::vector<std::string>>& commands,
                                        bool reads) {
  // Clears the flag, so only the first send after leaving the pool can trigger the retry.
  const bool reused = std::exchange(conn->reused, false);
  auto replies = conn->Pipeline(ctx, commands, reads);
  // The first commands on a reused connection go once more on a new one when none of them
  // reached the server: the connection had been closed meanwhile.
  if (replies || !reused || !replies.error().Is(kNotSent) || ctx.Err()) return replies;
  conn = TRY(Dial(ctx));
  return conn->Pipeline(ctx, commands, reads);
}

void Client::Release(std::unique_ptr<Conn> conn, bool reusable) {
  // Connections that are rejected here are destroyed when conn goes out of scope.
  if (!conn || !reusable || conn->Broken()) return;
  std::lock_guard lock(mu_);
  if (closed_ || idle_.size() >= kMaxIdle) return;
  idle_.push_back(std::move(conn));
}

Result<Reply> Client::Do(const Context& ctx, const std::vector<std::string>& args, bool reusable) {
  auto conn = TRY(Acquire(ctx));
  auto replies = Send(ctx, conn, {args});
  Release(std::move(conn), reusable);
  return ReplyOf(std::move(replies));
}

Result<std::vector<Reply>> Client::Pipeline(const Context& ctx,
                                            const std::vector<std::vector<std::string>>& commands) {
  // An empty batch returns at once, without taking a connection.
  if (commands.empty()) return std::vector<Reply>{};
  auto conn = TRY(Acquire(ctx));
  auto replies = Send(ctx, conn, commands, true);
  Release(std::move(conn), true);
  return replies;
}

Result<Client::Lease> Client::Dedicated(const Context& ctx) {
  auto conn = TRY(Acquire(ctx));
  // shared_from_this needs the Client to be owned by a shared_ptr, or it throws std::bad_weak_ptr.
  return Lease(shared_from_this(), std::move(conn));
}

void Client::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The swap moves the idle connections out so they close when this function returns, after the
    // lock is released.
    idle.swap(idle_);
  }
}

Client::Lease::Lease(std::shared_ptr<Client> client, std::unique_ptr<Conn> conn)
    : client_(std::move(client)), conn_(std::move(conn)) {}
Client::Lease::Lease(Lease&&) noexcept = default;
Client::Lease::~Lease() {
  // A moved-from Lease has null pointers, so only the live one returns its connection.
  if (client_ && conn_) client_->Release(std::move(conn_), reusable_);
}

Result<Reply> Client::Lease::Do(const Context& ctx, const std::vector<std::string>& args) {
  // With reads left false, only a one-command send can be retried.
  return ReplyOf(client_->Send(ctx, conn_, {args}));
}

Result<std::vector<Reply>> Client::Lease::Pipeline(
    const Context& ctx, const std::vector<std::vector<std::string>>& commands) {
  // A multi-command pipeline on a lease is not retried once any of it may have been sent, because
  // it may hold writes such as MULTI … EXEC.
  return client_->Send(ctx, conn_, commands);
}

}  // namespace tessary::drivers::redis
