// Sessions on the PostgreSQL test server, each test working in a schema of its own that is dropped
// afterwards, and shorthands for requests.
#pragma once

#include <string>
#include <string_view>

#include "internal/drivers/postgres/postgres.h"
#include "internal/drivers/sqlbase/server_engine_testing.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/platform/sql/postgres_test_util.h"

namespace tessary::drivers::postgres::testing {

inline std::string Q(std::string_view name) { return sqlbase::Quote("postgres", name); }

struct EngineTraits {
  static constexpr std::string_view kDialect = "postgres";
  static constexpr auto Open = postgres::Open;
  static std::string Create(const std::string& quoted) { return "CREATE SCHEMA " + quoted; }
  static std::string Drop(const std::string& quoted) {
    return "DROP SCHEMA IF EXISTS " + quoted + " CASCADE";
  }
};

// A class rather than an alias, so derived fixtures can name it as their base.
class EngineTest
    : public sqlbase::testing::ServerEngineTest<platform::sql::PgServerTest, EngineTraits> {};

}  // namespace tessary::drivers::postgres::testing
