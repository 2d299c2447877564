/*
 * Opens a libpq connection from PostgresOptions by building a keyword/value list and driving the
 * non-blocking PQconnectStartParams and PQconnectPoll handshake until it succeeds, fails or runs
 * out of time. The time limit is the earlier of the connect time-out and the context's deadline.
 * Between handshake steps the context is checked at least every 50 ms. Every failure finishes the
 * half-open connection before the error is returned.
 */
#include "internal/platform/sql/postgres_connect.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "internal/platform/sql/tls.h"

namespace tessary::platform::sql::postgres_connect {

using namespace std::chrono;

Result<PGconn*> Connect(const PostgresOptions& options, const Context& ctx) {
  // port and timeout are kept in locals because params holds their c_str() pointers, which must
  // stay valid until the connect call below.
  std::string port = std::to_string(options.port);
  std::string timeout = std::to_string(options.connect_timeout.count());
  std::string mode = options.sslmode.empty() ? "disable" : options.sslmode;
  // Declared outside the verify-full branch so that the pointer taken from it outlives that block.
  std::string roots;
  std::vector<std::pair<const char*, const char*>> params = {
      {"host", options.host.c_str()},       {"port", port.c_str()},
      {"user", options.user.c_str()},       {"password", options.password.c_str()},
      {"dbname", options.database.c_str()}, {"sslmode", mode.c_str()},
      {"connect_timeout", timeout.c_str()}, {"client_encoding", "UTF8"},
  };
  // Added only when set, so host still names the server for the TLS name check while the socket
  // goes to hostaddr.
  if (!options.hostaddr.empty()) params.emplace_back("hostaddr", options.hostaddr.c_str());
  // sslrootcert is passed only for verify-full. When it is blank, SystemRootCerts supplies the
  // bundle path, so libpq is always handed an explicit file.
  if (mode == "verify-full") {
    roots = options.sslrootcert.empty() ? SystemRootCerts() : options.sslrootcert;
    params.emplace_back("sslrootcert", roots.c_str());
  }
  // The arrays end with nullptr, which marks the end of the list for libpq. The 0 passed as
  // expand_dbname keeps dbname a plain name, so a value such as "host=… port=…" is never read as
  // settings.
  std::vector<const char*> keys, values;
  for (auto& [k, v] : params) {
    keys.push_back(k);
    values.push_back(v);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // Connects without blocking, so that the context can end the attempt.
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
  // A null connection means libpq could not even allocate one; there is nothing to finish here.
  if (!conn) return Fail(PostgresClientError("out of memory"));
  // Every error path after this point goes through fail, so the connection is finished before the
  // error is returned.
  auto fail = [&](Error err) {
    PQfinish(conn);
    return Fail(std::move(err));
  };
  // Example: with the default 8 s time-out and a context deadline 300 ms away, limit becomes
  // now+300ms and context_limit is true, so running out reports the context's error instead of
  // "timeout expired".
  auto limit = steady_clock::now() + options.connect_timeout;
  bool context_limit = false;
  if (auto d = ctx.GetDeadline(); d && *d <= limit) {
    limit = *d;
    context_limit = true;
  }
  // The handshake starts by waiting for the socket to become writable, since the connect is still
  // in progress.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    // Both the poll result and the connection status are checked, so a failure reported either way
    // ends the loop with libpq's message.
    if (state == PGRES_POLLING_FAILED || PQstatus(conn) == CONNECTION_BAD) {
      return fail(PostgresConnError(conn));
    }
    // Rebuilt each round because the handshake state decides whether to wait for reading or for
    // writing.
    pollfd fd{.fd = PQsocket(conn),
              .events = static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
              .revents = 0};
    int ready = 0;
    for (;;) {
      // Checked before every wait, so a cancelled context is noticed within one 50 ms slice.
      if (auto err = ctx.Err()) return fail(*err);
      auto left = duration_cast<milliseconds>(limit - steady_clock::now()).count();
      if (left <= 0) {
        // The context may not report its deadline yet at the instant the limit passes, so
        // kDeadlineExceeded stands in until it does.
        if (context_limit) return fail(ctx.Err().value_or(kDeadlineExceeded));
        return fail(PostgresClientError(
            fmt::format("connection to server at \"{}\", port {} failed: timeout expired",
                        options.host, options.port)));
      }
      // The wait is capped at 50 ms so the context can be rechecked. A poll error (-1) also leaves
      // the loop and lets PQconnectPoll report the state.
      ready = poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 50)));
      if (ready != 0) break;
    }
    // Advances the handshake one step; the next loop round reads the state it returns.
    state = PQconnectPoll(conn);
  }
  // Server notices are not the caller's output.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // The caller owns the connection from here and must finish it.
  return conn;
}

}  // namespace tessary::platform::sql::postgres_connect
