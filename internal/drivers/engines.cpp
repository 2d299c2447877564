#include "internal/drivers/engines.h"

#include <mutex>

#include "internal/driver/driver.h"
#include "internal/drivers/clickhouse/clickhouse.h"
#include "internal/drivers/duckdb/duckdb.h"
#include "internal/drivers/mongodb/mongodb.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/postgres/postgres.h"
#include "internal/drivers/redis/redis.h"
#include "internal/drivers/sqlite/sqlite.h"

namespace tessary::drivers {

void RegisterEngines() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each engine adds its Register call here, in any order: the registry sorts by name.
    clickhouse::Register();
    duckdb::Register();
    mongodb::Register();
    mysql::Register();
    postgres::Register();
    redis::Register();
    sqlite::Register();
  });
}

}  // namespace tessary::drivers
