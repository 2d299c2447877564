// A Redis client of one logical database: our own sockets and TLS, hiredis only for reading
// replies and formatting commands, a pool of connections each authenticated and switched to the
// database when made, and the caller's deadline on every command.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/driver.h"

namespace tessary::platform::net {
class TlsContext;
}  // namespace tessary::platform::net

namespace tessary::drivers::redis {

struct Reply {
  enum class Kind { kNil, kStatus, kError, kInteger, kString, kArray };
  Kind kind = Kind::kNil;
  std::string str;  // status, error and bulk string text
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return kind == Kind::kNil; }
};

// A server's error reply: its text is the message.
extern const Error kServerError;

// reply, or the error wrapping kServerError that an error reply stands for.
Result<Reply> Checked(Reply reply);

struct ClientOptions {
  std::string address;  // "host:port", an IPv6 host in brackets
  std::string host;
  int port = 6379;
  std::string username;
  std::string password;
  int64_t database = 0;
  std::optional<driver::TLSSettings> tls;
  std::chrono::milliseconds dial_timeout{8000};
  std::chrono::milliseconds read_timeout{30000};
};

class Conn;

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions options);
  ~Client();

  // One command on a pooled connection; a server error reply comes back as an error wrapping
  // kServerError. reusable=false drops the connection afterwards (it may carry session state).
  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args, bool reusable = true);
  // Commands that only read, sent together on a pooled connection before their replies are read
  // (one round trip); error replies come back as replies, in command order.
  Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                      const std::vector<std::vector<std::string>>& commands);

  // A connection of the client's own for a sequence of commands (WATCH … EXEC).
  class Lease {
   public:
    Lease(std::shared_ptr<Client> client, std::unique_ptr<Conn> conn);
    Lease(Lease&&) noexcept;
    ~Lease();
    Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args);
    // Sends every command, then reads every reply: one round trip.
    Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                        const std::vector<std::vector<std::string>>& commands);
    // Closes the connection instead of returning it to the pool.
    void Discard() { reusable_ = false; }

   private:
    std::shared_ptr<Client> client_;
    std::unique_ptr<Conn> conn_;
    bool reusable_ = true;
  };
  Result<Lease> Dedicated(const Context& ctx);

  // Closes the idle connections; connections in use close when they come back.
  void Close();

 private:
  // A live idle connection, or a new one.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx);
  // Sends commands on conn, which a new connection replaces when the commands could not leave
  // a reused one.
  // reads: the commands only read, so that any of them may run twice.
  Result<std::vector<Reply>> Send(const Context& ctx, std::unique_ptr<Conn>& conn,
                                  const std::vector<std::vector<std::string>>& commands,
                                  bool reads = false);
  void Release(std::unique_ptr<Conn> conn, bool reusable);

  static constexpr std::size_t kMaxIdle = 8;

  const ClientOptions options_;
  std::mutex tls_mu_;
  std::shared_ptr<platform::net::TlsContext> tls_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

}  // namespace tessary::drivers::redis
