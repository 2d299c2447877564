// Sessions on the MariaDB test server, each test working in a database of its own that is dropped
// afterwards, and shorthands for requests.
#pragma once

#include <string>
#include <string_view>

#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/sqlbase/server_engine_testing.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/platform/sql/mysql_test_util.h"

namespace tessary::drivers::mysql::testing {

inline std::string Q(std::string_view name) { return sqlbase::Quote("mysql", name); }

struct EngineTraits {
  static constexpr std::string_view kDialect = "mysql";
  static constexpr auto Open = mysql::Open;
  static std::string Create(const std::string& quoted) { return "CREATE DATABASE " + quoted; }
  static std::string Drop(const std::string& quoted) { return "DROP DATABASE IF EXISTS " + quoted; }
};

// A class rather than an alias, so derived fixtures can name it as their base.
class EngineTest
    : public sqlbase::testing::ServerEngineTest<platform::sql::MysqlServerTest, EngineTraits> {};

}  // namespace tessary::drivers::mysql::testing
