// Test fixture: the MariaDB test servers that tests/servers/mariadb.sh starts, found through the
// TESSARY_TEST_MYSQL_* variables. Without them a test fails under CI and is skipped otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/platform/sql/mysql.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::sql {

struct MysqlTestServer {
  std::string host, user, password, database, ca;
  int port = 0;        // the server with TLS
  int plain_port = 0;  // the server without TLS

  static std::optional<MysqlTestServer> FromEnv() {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    MysqlTestServer s{get("TESSARY_TEST_MYSQL_HOST"), get("TESSARY_TEST_MYSQL_USER"),
                      get("TESSARY_TEST_MYSQL_PASSWORD"), get("TESSARY_TEST_MYSQL_DATABASE"),
                      get("TESSARY_TEST_MYSQL_CA")};
    std::string port = get("TESSARY_TEST_MYSQL_PORT");
    if (s.host.empty() || port.empty()) return std::nullopt;
    s.port = std::atoi(port.c_str());
    s.plain_port = std::atoi(get("TESSARY_TEST_MYSQL_PLAIN_PORT").c_str());
    return s;
  }

  MysqlOptions Options() const {
    return {.host = host, .port = port, .user = user, .password = password, .database = database};
  }
};

class MysqlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = MysqlTestServer::FromEnv();
    if (!s) {
      if (std::getenv("CI")) FAIL() << "the MariaDB test server is not running";
      GTEST_SKIP() << "start tests/servers/mariadb.sh and export its variables";
    }
    server_ = *s;
  }

  MysqlTestServer server_;
};

}  // namespace tessary::platform::sql
