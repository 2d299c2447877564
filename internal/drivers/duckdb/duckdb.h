// The DuckDB engine: a database file opened in process, one instance per file for the process.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/driver.h"

namespace tessary::drivers::duckdb {

// The registry entry of "duckdb".
driver::Spec MakeSpec();
// Adds the entry to the process-wide registry.
void Register();

// Opens conn.database now (READ_ONLY access when conn.read_only); a file DuckDB cannot open
// fails here with DuckDB's message.
tessary::Result<std::shared_ptr<driver::Session>> Open(const Context& ctx,
                                                       const driver::Connection& conn);

}  // namespace tessary::drivers::duckdb
