/*
 * Opens a DuckDB database through the lazily loaded library and wraps it as a Driver. OpenDuckdb
 * checks that the library loaded, builds a config (read-only when asked) and takes the database
 * from a process-wide instance cache, so drivers on one path share one instance. Each DuckdbDriver
 * then makes connections with duckdb_connect and closes its database handle when destroyed.
 */
#include "internal/platform/sql/duckdb.h"

#include <string>

#include "internal/platform/sql/duckdb_conn.h"
#include "internal/platform/sql/duckdb_library.h"
#include "internal/platform/sql/duckdb_types.h"

namespace tessary::platform::sql {

namespace {

using duckdb_impl::MakeError;

// Made on the first call and never destroyed; the function-local static makes its creation
// thread-safe and gives every OpenDuckdb call the same cache.
duckdb_instance_cache InstanceCache() {
  static duckdb_instance_cache cache = Duckdb().duckdb_create_instance_cache();
  return cache;
}

class DuckdbDriver final : public Driver {
 public:
  explicit DuckdbDriver(duckdb_database db) : db_(db) {}
  ~DuckdbDriver() override { Duckdb().duckdb_close(&db_); }

  // The context is not consulted: connecting is one synchronous library call.
  Result<std::unique_ptr<DriverConn>> Open(const Context&) override {
    duckdb_connection conn = nullptr;
    if (Duckdb().duckdb_connect(db_, &conn) != DuckDBSuccess) {
      return Fail(MakeError("cannot connect to the database"));
    }
    return duckdb_impl::MakeConn(conn);
  }

 private:
  duckdb_database db_;
};

}  // namespace

Result<std::unique_ptr<Driver>> OpenDuckdb(const DuckdbOptions& options) {
  if (const std::string& missing = Duckdb().error; !missing.empty())
    return Fail(MakeError(missing));
  duckdb_config config = nullptr;
  if (Duckdb().duckdb_create_config(&config) != DuckDBSuccess)
    return Fail(MakeError("cannot make a config"));
  if (options.read_only) Duckdb().duckdb_set_config(config, "access_mode", "READ_ONLY");
  duckdb_database db = nullptr;
  char* err = nullptr;
  duckdb_state st = Duckdb().duckdb_get_or_create_from_cache(InstanceCache(), options.path.c_str(),
                                                             &db, config, &err);
  // The config is destroyed on both the success and the failure path, once the cache call has
  // returned.
  Duckdb().duckdb_destroy_config(&config);
  if (st != DuckDBSuccess) {
    // DuckDB's message is read into the Error before err is freed; a generic message stands in
    // when DuckDB gave none.
    Error e = MakeError(err ? err : "cannot open the database");
    Duckdb().duckdb_free(err);
    return Fail(std::move(e));
  }
  return std::unique_ptr<Driver>(std::make_unique<DuckdbDriver>(db));
}

}  // namespace tessary::platform::sql
