#include "internal/drivers/sqlbase/dump.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/ids.h"
#include "internal/platform/net/stream.h"
#include "internal/platform/process/process.h"

namespace tessary::sqlbase {

namespace {

using namespace std::chrono_literals;
namespace process = platform::process;
namespace net = platform::net;

constexpr std::size_t kErrorOutputShown = 1200;
constexpr std::string_view kRedacted = "[redacted]";
constexpr auto kVersionTimeout = 10s;
constexpr auto kGreetingTimeout = 8s;
constexpr std::size_t kGreetingLimit = 64 * 1024;
constexpr uint16_t kClientSSL = 0x0800;  // the greeting's "can switch to TLS" capability

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool IsNumericAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Percent-escapes everything but the unreserved characters; the dump tools decode it.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string OptionValue(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

// The option file: owner-only under a unique name, removed when this goes out of scope.
class OptionFile {
 public:
  ~OptionFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status Create(std::string_view text) {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path dir = tmp && *tmp ? tmp : "/tmp";
    for (int attempt = 0;; ++attempt) {
      uint64_t n = 0;
      std::string bytes = SecureRandomBytes(sizeof n);
      std::memcpy(&n, bytes.data(), sizeof n);
      std::string path = (dir / fmt::format("tessary-mysql-{}.cnf", n)).string();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST && attempt < 10) continue;
        return Fail(OsError("open", path, errno));
      }
      path_ = path;
      Status written = WriteAll(fd, text);
      int closed = ::close(fd);
      if (!written) return written;
      if (closed != 0) return Fail(OsError("close", path, errno));
      return {};
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True when the tool is MariaDB's mysqldump, which takes other TLS keys than MySQL's. The answer
// is kept for the tool's file as it stands (its size, change time and inode), so a backup does
// not start the tool twice; a replaced tool is asked again.
bool IsMariaDB(const Context& ctx, const std::string& tool) {
  struct stat st {};
  const bool known = ::stat(tool.c_str(), &st) == 0;
  const std::string stamp = fmt::format("{}\n{}:{}:{}.{}", tool, st.st_ino, st.st_size,
                                        st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  static std::mutex mu;
  static std::map<std::string, bool> seen;
  if (known) {
    std::lock_guard lock(mu);
    if (auto it = seen.find(stamp); it != seen.end()) return it->second;
  }
  std::string version;
  auto r = process::Run(
      ctx.WithTimeout(kVersionTimeout), {tool, {"--version"}, process::Environ()},
      [&](std::string_view d) {
        if (version.size() < 4096) version.append(d);
        return Status();
      },
      4096);
  const bool mariadb = version.find("MariaDB") != std::string::npos;
  if (known && r.status) {
    std::lock_guard lock(mu);
    seen[stamp] = mariadb;
  }
  return mariadb;
}

// The server's first packet says whether it can switch to TLS. MariaDB's client has no mode that
// insists on TLS without checking the certificate: it switches whenever the server can, so a
// server that can is what "require" has to prove before the tool connects.
Status RequireServerTls(const Context& ctx, const driver::Connection& conn) {
  const std::string address = conn.host.find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", conn.host, conn.port)
                                  : fmt::format("{}:{}", conn.host, conn.port);
  auto deadline = net::Clock::now() + kGreetingTimeout;
  if (auto d = ctx.GetDeadline(); d && *d < deadline) deadline = *d;
  auto stream = TRY(net::Stream::New("mysqldump"));
  net::Stream* raw = stream.get();
  auto registration = ctx.OnCancel([raw] { raw->Wake(); });
  net::DialOptions dial{.host = conn.host,
                        .port = static_cast<int>(conn.port),
                        .address = address,
                        .prefix = "mysqldump"};
  if (auto st = stream->Dial(dial, deadline); !st) return Fail(ctx.Err().value_or(st.error()));
  auto no_greeting = [&] {
    return Fail(Errorf("mysqldump: the server at {} sent no MySQL greeting", address));
  };
  // One packet: a three-byte length and a sequence byte, then the payload.
  std::string packet;
  std::size_t length = 0;
  while (packet.size() < 4 || packet.size() < 4 + length) {
    char buf[512];
    auto n = stream->Read(buf, sizeof buf, deadline);
    if (!n) return Fail(ctx.Err().value_or(n.error()));
    packet.append(buf, *n);
    if (packet.size() >= 4) {
      length = static_cast<uint8_t>(packet[0]) | static_cast<uint8_t>(packet[1]) << 8 |
               static_cast<uint8_t>(packet[2]) << 16;
      if (length > kGreetingLimit) return no_greeting();
    }
  }
  std::string_view payload = std::string_view(packet).substr(4, length);
  if (payload.size() >= 3 && static_cast<uint8_t>(payload[0]) == 0xff) {
    // An error instead of a greeting: its code, then its text.
    return Fail(Errorf("mysqldump: the server at {} refused: {}", address, payload.substr(3)));
  }
  // The version text, the thread id (4), the first scramble part (8), a filler byte, then the
  // lower capability bytes.
  auto end = payload.find('\0', 1);
  if (payload.empty() || payload[0] != 10 || end == std::string_view::npos ||
      payload.size() < end + 1 + 4 + 8 + 1 + 2) {
    return no_greeting();
  }
  std::size_t at = end + 1 + 4 + 8 + 1;
  uint16_t caps = static_cast<uint8_t>(payload[at]) | static_cast<uint8_t>(payload[at + 1]) << 8;
  if (caps & kClientSSL) return {};
  return Fail(Errorf("the server at {} does not offer TLS; ssl \"{}\" refuses a plain connection",
                     address, conn.ssl));
}

}  // namespace

ToolSearch ToolSearch::Default() {
  const char* path = std::getenv("PATH");
  return {path ? path : "",
          {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/opt/mysql-client/bin",
           "/opt/homebrew/opt/libpq/bin"}};
}

tessary::Result<std::string> FindTool(const ToolSearch& where, std::string_view tool,
                                      std::string_view engine) {
  std::string_view rest = where.search_path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry is the working folder, as for a shell.
    std::string candidate =
        dir.empty() ? "./" + std::string(tool) : (std::filesystem::path(dir) / tool).string();
    if (!rest.empty() && IsExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (const auto& dir : where.fallback_dirs) {
    std::string candidate = (std::filesystem::path(dir) / tool).string();
    if (IsFile(candidate)) return candidate;
  }
  return Fail(fmt::format("install {} to create a complete {} backup", tool, engine));
}

PgDumpInvocation PgDumpArguments(const driver::Connection& conn) {
  // Certificates are checked against the server name; the address is then given apart, which
  // pg_dump only takes as a numeric address.
  std::string host = conn.host;
  if (conn.ssl == "verify-full" && !conn.server_name.empty() && IsNumericAddress(conn.host)) {
    host = conn.server_name;
  }
  std::string address = "postgresql://" + Escape(conn.username) + "@";
  address += host.find(':') != std::string::npos ? "[" + host + "]" : Escape(host);
  address += fmt::format(":{}/{}", conn.port, Escape(conn.database));
  std::string query;
  if (host != conn.host) query += "hostaddr=" + Escape(conn.host) + "&";
  query += "sslmode=" + Escape(conn.ssl);
  address += "?" + query;
  return {{"--format=plain", "--no-password", "--dbname=" + address},
          "PGPASSWORD=" + conn.password};
}

std::string MysqlOptionText(const driver::Connection& conn, bool mariadb) {
  std::string text =
      fmt::format("[client]\nuser={}\npassword={}\nhost={}\nport={}\n", OptionValue(conn.username),
                  OptionValue(conn.password), OptionValue(conn.host), conn.port);
  // Always over TCP: the client tools take "localhost" for the local socket, another server.
  text += "protocol=TCP\n";
  if (mariadb) {
    // Plain "ssl" switches to TLS whenever the server offers it, without checking the
    // certificate, and falls back to plain text otherwise: BackupCommand makes sure the server
    // offers it. Only the certificate check makes the client insist on its own.
    if (conn.ssl == "disable") {
      text += "skip-ssl\n";
    } else if (conn.ssl == "require") {
      text += "ssl\n";
    } else if (conn.ssl == "verify-full") {
      text += "ssl\nssl-verify-server-cert\n";
    }
    return text;
  }
  std::string mode;
  if (conn.ssl == "disable") mode = "DISABLED";
  if (conn.ssl == "require") mode = "REQUIRED";
  if (conn.ssl == "verify-full") mode = "VERIFY_IDENTITY";
  return text + "ssl-mode=" + mode + "\n";
}

std::vector<std::string> MysqlDumpArguments(const std::string& option_file,
                                            const driver::Connection& conn) {
  // "--" ends the options: a database named like an option is still only a name.
  return {"--defaults-extra-file=" + option_file,
          "--lock-all-tables",
          "--quick",
          "--routines",
          "--events",
          "--triggers",
          "--hex-blob",
          "--databases",
          "--",
          conn.database};
}

std::string RedactedErrorOutput(std::string_view output, std::string_view password) {
  std::string text;
  if (password.empty()) {
    text = output;
  } else {
    for (std::size_t at = 0;;) {
      auto hit = output.find(password, at);
      if (hit == std::string_view::npos) {
        text.append(output.substr(at));
        break;
      }
      text.append(output.substr(at, hit - at));
      text.append(kRedacted);
      at = hit + password.size();
    }
  }
  if (text.size() > kErrorOutputShown) text.resize(kErrorOutputShown);
  return text;
}

std::size_t ErrorOutputLimit(std::size_t password_size) {
  // Each kept password shrinks to the marker; enough raw bytes for 1200 shown ones plus a
  // password's length, even when the output is nothing but the password.
  std::size_t per_marker =
      std::max<std::size_t>(1, (password_size + kRedacted.size() - 1) / kRedacted.size());
  return (kErrorOutputShown + 2 * password_size + kRedacted.size()) * per_marker;
}

Status BackupCommand(const Context& ctx, driver::ByteWriter& out, const driver::Connection& conn) {
  return BackupCommand(ctx, out, conn, ToolSearch::Default());
}

Status BackupCommand(const Context& ctx, driver::ByteWriter& out, const driver::Connection& conn,
                     const ToolSearch& where) {
  const std::string tool = conn.driver == "mysql" ? "mysqldump" : "pg_dump";
  std::string path = TRY(FindTool(where, tool, conn.driver));
  process::Command cmd{path, {}, process::Environ()};
  OptionFile options;
  if (conn.driver == "mysql") {
    const bool mariadb = IsMariaDB(ctx, path);
    if (mariadb && conn.ssl == "require") TRY(RequireServerTls(ctx, conn));
    TRY(options.Create(MysqlOptionText(conn, mariadb)));
    cmd.args = MysqlDumpArguments(options.path(), conn);
  } else {
    auto pg = PgDumpArguments(conn);
    cmd.args = std::move(pg.args);
    cmd.env.push_back(std::move(pg.password_env));
  }
  auto run = process::Run(
      ctx, cmd, [&](std::string_view data) { return out.Write(data); },
      ErrorOutputLimit(conn.password.size()));
  if (run.status) return {};
  const Error& err = run.status.error();
  return Fail(Error::WrapWithMessage(
      err, fmt::format("{} failed: {}: {}", tool, err.Message(),
                       RedactedErrorOutput(run.error_output, conn.password))));
}

}  // namespace tessary::sqlbase
