// Test fixture: the PostgreSQL test server that tests/servers/postgres.sh starts, found through
// the TESSARY_TEST_PG_* variables. Without them a test fails under CI and is skipped otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/platform/sql/postgres.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::sql {

// Connection details for the test server, read from the environment; an unset variable reads as an
// empty string.
struct PgTestServer {
  std::string host, user, password, database, ca;
  int port = 0;

  static std::optional<PgTestServer> FromEnv() {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    PgTestServer s{get("TESSARY_TEST_PG_HOST"), get("TESSARY_TEST_PG_USER"),
                   get("TESSARY_TEST_PG_PASSWORD"), get("TESSARY_TEST_PG_DATABASE"),
                   get("TESSARY_TEST_PG_CA")};
    std::string port = get("TESSARY_TEST_PG_PORT");
    // Only host and port are required, so user, password, database and ca may come back empty.
    if (s.host.empty() || port.empty()) return std::nullopt;
    // atoi gives 0 for text that does not start with a number, so a port of "abc" becomes port 0.
    s.port = std::atoi(port.c_str());
    return s;
  }

  PostgresOptions Options() const {
    return {.host = host, .port = port, .user = user, .password = password, .database = database};
  }
};

class PgServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = PgTestServer::FromEnv();
    if (!s) {
      // When CI is set to any value, FAIL() records the failure and returns from SetUp, so the
      // skip below is not reached.
      if (std::getenv("CI")) FAIL() << "the PostgreSQL test server is not running";
      GTEST_SKIP() << "start tests/servers/postgres.sh and export its variables";
    }
    // Set only when the server was found; tests read server_ after SetUp.
    server_ = *s;
  }

  PgTestServer server_;
};

}  // namespace tessary::platform::sql
