#include "internal/platform/sql/mysql_connect.h"

// After mysql.h, which they build on: the TLS handle of a connection, declared only for builds
// with TLS and in the byte type of the library's own build.
typedef unsigned char uchar;
#define HAVE_TLS
// clang-format off
#include <ma_pvio.h>
// clang-format on
#undef HAVE_TLS
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "internal/platform/sql/tls.h"

namespace tessary::platform::sql::mysql_connect {

using namespace std::chrono;

namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Checks the peer of an encrypted connection: the chain as OpenSSL verified it during the
// handshake, then the certificate's name against name.
Status CheckPeer(MYSQL* m, const std::string& name) {
  MARIADB_PVIO* pvio = m->net.pvio;
  SSL* ssl = pvio && pvio->ctls ? static_cast<SSL*>(pvio->ctls->ssl) : nullptr;
  if (!ssl) return Fail(MysqlClientError("TLS peer certificate unavailable"));
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return Fail(MysqlClientError("x509: the server sent no certificate"));
  long verified = SSL_get_verify_result(ssl);
  int matched = IsIpAddress(name) ? X509_check_ip_asc(cert, name.c_str(), 0)
                                  : X509_check_host(cert, name.data(), name.size(), 0, nullptr);
  X509_free(cert);
  if (verified != X509_V_OK) {
    return Fail(MysqlClientError(fmt::format("x509: certificate verify failed: {}",
                                             X509_verify_cert_error_string(verified))));
  }
  if (matched != 1) {
    return Fail(MysqlClientError(fmt::format("x509: certificate is not valid for {}", name)));
  }
  return {};
}

// Stack of the library's connect coroutine: the TLS handshake runs on it.
constexpr size_t kConnectStack = 256 * 1024;

enum class Dialled { kConnected, kFailed, kCut };

// The library's non-blocking connect, waited for here with the socket polled together with a
// wake that the end of ctx rings: an open in flight is cut at once when its caller goes away.
// kFailed leaves the library's error in m.
Dialled ConnectCut(MYSQL* m, const MysqlOptions& o, const Context& ctx, milliseconds timeout) {
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                                        o.database.empty() ? nullptr : o.database.c_str(),
                                        static_cast<unsigned>(o.port), nullptr,
                                        CLIENT_FOUND_ROWS | CLIENT_MULTI_RESULTS);
  if (status == 0) return ret ? Dialled::kConnected : Dialled::kFailed;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  CancelRegistration woken;
  if (wake >= 0) {
    woken = ctx.OnCancel([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
  }
  const auto deadline = steady_clock::now() + timeout;
  bool cut = false;
  while (status != 0) {
    int ready = 0;
    if (!cut) {
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (status & MYSQL_WAIT_TIMEOUT) {
        left = std::min<int64_t>(left, mysql_get_timeout_value_ms(m));
      }
      pollfd fds[2] = {{.fd = mysql_get_socket(m),
                        .events = static_cast<short>(((status & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                                     ((status & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                                                     ((status & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0)),
                        .revents = 0},
                       {.fd = wake, .events = POLLIN, .revents = 0}};
      int rc = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(0, left)));
      if (rc < 0 && errno == EINTR) continue;
      cut = fds[1].revents != 0 || ctx.Done();
      if (rc > 0 && !cut) {
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) ready |= MYSQL_WAIT_READ;
        if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) ready |= MYSQL_WAIT_WRITE;
        if (fds[0].revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      }
      // Nothing came in time (ours or the library's): the library ends the wait as a time-out.
      if (ready == 0 && !cut) ready = MYSQL_WAIT_TIMEOUT;
    }
    if (cut) {
      // The library ends an attempt whose socket is shut down and whose wait timed out.
      mariadb_cancel(m);
      ready = MYSQL_WAIT_TIMEOUT;
    }
    status = mysql_real_connect_cont(&ret, m, ready);
  }
  woken.Release();
  if (wake >= 0) ::close(wake);
  if (cut) return Dialled::kCut;
  return ret ? Dialled::kConnected : Dialled::kFailed;
}

}  // namespace

Result<MysqlPtr> Connect(const MysqlOptions& o, milliseconds timeout, const Context& ctx) {
  InitLibrary();
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return Fail(MysqlClientError("out of memory"));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned connect_secs =
      static_cast<unsigned>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
  unsigned read_secs = static_cast<unsigned>(std::max<int64_t>(1, o.read_timeout.count()));
  unsigned local_infile = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_secs);
  mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &read_secs);
  mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &read_secs);
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");

  bool tls = o.sslmode == "require" || o.sslmode == "verify-full";
  bool verify = o.sslmode == "verify-full";
  const std::string& name = o.server_name.empty() ? o.host : o.server_name;
  std::string roots;
  if (tls) {
    my_bool enforce = 1;
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(m.get(), MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    // The library checks chain and name before it logs in, but only against the dialled host;
    // when the name differs (a tunnel), the check below after the handshake is the only one.
    my_bool library_check = verify && name == o.host;
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &library_check);
    if (verify) {
      roots = o.ssl_ca.empty() ? SystemRootCerts() : o.ssl_ca;
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, roots.c_str());
    }
  }
  size_t stack = kConnectStack;
  mysql_optionsv(m.get(), MYSQL_OPT_NONBLOCK, &stack);
  switch (ConnectCut(m.get(), o, ctx, timeout)) {
    case Dialled::kCut:
      return Fail(ctx.Err().value_or(kCanceled));
    case Dialled::kFailed:
      return Fail(MysqlConnError(m.get()));
    case Dialled::kConnected:
      break;
  }
  if (tls) {
    // The library's enforcement lets a server without TLS through when checks are off.
    const char* cipher = mysql_get_ssl_cipher(m.get());
    if (!cipher || !*cipher) {
      return Fail(MysqlClientError(fmt::format(
          "the server at {}:{} did not start TLS; ssl \"{}\" refuses a plain connection", o.host,
          o.port, o.sslmode)));
    }
    if (verify) TRY(CheckPeer(m.get(), name));
  }
  return m;
}
}  // namespace tessary::platform::sql::mysql_connect
