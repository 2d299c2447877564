// Sessions on the MariaDB test server, each test working in a database of its own that is
// dropped afterwards, and shorthands for requests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/base/ids.h"
#include "internal/driver/driver.h"
#include "internal/drivers/mysql/mysql.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/platform/sql/mysql_test_util.h"

namespace tessary::drivers::mysql::testing {

inline std::string Q(std::string_view name) { return sqlbase::Quote("mysql", name); }

class EngineTest : public platform::sql::MysqlServerTest {
 protected:
  void SetUp() override {
    MysqlServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    schema = "t_" + RandomHex(6);
    s = OpenWith(Connection());
    ASSERT_TRUE(s);
    Exec(*s, "CREATE DATABASE " + Q(schema), "");
  }
  void TearDown() override {
    if (!s) return;
    Exec(*s, "DROP DATABASE IF EXISTS " + Q(schema), "");
    EXPECT_TRUE(s->Close(Context::Background()));
  }

  driver::Connection Connection() const {
    driver::Connection conn;
    conn.id = "c1";
    conn.driver = "mysql";
    conn.host = server_.host;
    conn.port = server_.port;
    conn.username = server_.user;
    conn.password = server_.password;
    conn.database = server_.database;
    conn.ssl = "disable";
    return conn;
  }

  static std::shared_ptr<driver::Session> OpenWith(const driver::Connection& conn) {
    auto opened = Open(Context::Background(), conn);
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? *opened : nullptr;
  }

  driver::Request Sql(std::string text, bool execute = false, int64_t page_size = 1000) const {
    driver::Request req;
    req.id = "c1";
    req.schema = schema;
    req.sql = std::move(text);
    req.execute = execute;
    req.page_size = page_size;
    return req;
  }

  driver::Request Of(std::string table) const {
    driver::Request req;
    req.id = "c1";
    req.schema = schema;
    req.table = std::move(table);
    req.page_size = 1000;
    return req;
  }

  // Runs a script for its effect in the test's database (or in in); the test fails when it does.
  void Exec(driver::Session& on, const std::string& script) const { Exec(on, script, schema); }
  void Exec(driver::Session& on, const std::string& script, const std::string& in) const {
    auto req = Sql(script, true);
    req.schema = in;
    auto r = on.Query(Context::Background(), req);
    ASSERT_TRUE(r) << script << ": " << r.error().Message();
  }

  // The rows of a read as JSON text, or the error.
  std::string Rows(driver::Session& on, const std::string& query) const {
    auto r = on.Query(Context::Background(), Sql(query));
    if (!r) return "error: " + r.error().Message();
    OrderedJson rows = OrderedJson::array();
    for (const auto& row : r->rows) rows.push_back(driver::RowToJson(row));
    return WriteJson(rows);
  }

  std::string schema;
  std::shared_ptr<driver::Session> s;
};

}  // namespace tessary::drivers::mysql::testing
