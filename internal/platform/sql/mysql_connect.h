// Dialling and logging in to a MySQL server (private to mysql.cpp): TCP always, utf8mb4,
// matched-row counts, no LOCAL INFILE, and the TLS checks of the connection's ssl mode.
#pragma once

#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/sql/mysql.h"

namespace tessary::platform::sql {

// The backend's errors (mysql.cpp): its own, and the library's on m.
Error MysqlClientError(std::string message);
Error MysqlConnError(MYSQL* m);
// After an error of this number the connection cannot be used again.
bool MysqlConnectionLoss(unsigned number);

namespace mysql_connect {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

// Dials and logs in with the options; connecting ends after timeout, or as soon as ctx ends.
Result<MysqlPtr> Connect(const MysqlOptions& o, std::chrono::milliseconds timeout,
                         const Context& ctx = Context::Background());

}  // namespace mysql_connect
}  // namespace tessary::platform::sql
