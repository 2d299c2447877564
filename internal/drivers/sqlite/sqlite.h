// The SQLite engine: a database file opened in process.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/driver.h"

namespace tessary::drivers::sqlite {

// The registry entry of "sqlite".
driver::Spec MakeSpec();
// Adds the entry to the process-wide registry.
void Register();

// Opens a session on conn.database (read-only when conn.read_only). The file is opened by the
// first statement, not here.
tessary::Result<std::shared_ptr<driver::Session>> Open(const Context& ctx,
                                                       const driver::Connection& conn);

}  // namespace tessary::drivers::sqlite
