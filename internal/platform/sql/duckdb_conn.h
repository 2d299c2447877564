// A connection to an open DuckDB database, with the statements it keeps prepared.
#pragma once

#include <duckdb.h>

#include <memory>

#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql::duckdb_impl {

// Takes over the connection: it is disconnected when the returned one is destroyed.
std::unique_ptr<DriverConn> MakeConn(duckdb_connection conn);

}  // namespace tessary::platform::sql::duckdb_impl
