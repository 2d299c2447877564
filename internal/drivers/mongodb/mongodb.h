// The MongoDB engine: databases as schemas, collections as tables of two fixed columns (the _id
// and the whole document as JSON), Extended JSON commands in query tabs, staged document edits
// checked against the stored copy (in a transaction when there are several), and the server's
// own operations as processes.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/driver.h"

namespace tessary::drivers::mongodb {

driver::Spec MakeSpec();
void Register();

// Opens a session on a client pool; reaches no server.
Result<std::shared_ptr<driver::Session>> Open(const Context& ctx, const driver::Connection& conn);

}  // namespace tessary::drivers::mongodb
