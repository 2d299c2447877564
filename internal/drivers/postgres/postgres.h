// The PostgreSQL engine: a server reached over the network, through a pool of at most four
// connections opened when first needed.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/driver.h"
#include "internal/platform/sql/postgres.h"

namespace tessary::drivers::postgres {

// The registry entry of "postgres".
driver::Spec MakeSpec();
// Adds the entry to the process-wide registry.
void Register();

// The client settings of a connection: its address, credentials, database and TLS mode. A
// connection whose serverName differs from a numeric host (a tunnel's local end) dials the host
// and checks the certificate against serverName.
platform::sql::PostgresOptions ClientOptions(const driver::Connection& conn);

// One row of the server's process list (id, user, database, state, statement, its start, whether
// it is running) as a Process of connection_id. A missing running flag counts as not running.
driver::Process ProcessOf(const ValueList& row, const std::string& connection_id);

// Opens a session on conn; fails only on settings the client rejects. Contacts no server.
tessary::Result<std::shared_ptr<driver::Session>> Open(const Context& ctx,
                                                       const driver::Connection& conn);

}  // namespace tessary::drivers::postgres
