// Dialling and logging in to a PostgreSQL server (private to postgres.cpp): keyword parameters,
// UTF-8 client encoding, the TLS checks of the connection's ssl mode, and server notices dropped.
#pragma once

#include <libpq-fe.h>

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/sql/postgres.h"

namespace tessary::platform::sql {

// The backend's errors (postgres.cpp): its own, and the library's last one on conn.
Error PostgresClientError(std::string message);
Error PostgresConnError(PGconn* conn);

namespace postgres_connect {

// Dials and logs in with the options, without blocking, so that ctx ending ends the attempt as
// well as the connect time-out; the caller owns the connection.
Result<PGconn*> Connect(const PostgresOptions& options, const Context& ctx);

}  // namespace postgres_connect
}  // namespace tessary::platform::sql
