// Sessions of a server engine on its test server, each test working in a schema (or database) of
// its own that is dropped afterwards, and shorthands for requests. An engine's tests name it:
//
//   struct EngineTraits {
//     static constexpr std::string_view kDialect = "mysql";
//     static constexpr auto Open = mysql::Open;
//     static std::string Create(const std::string& quoted) { return "CREATE DATABASE " + quoted; }
//     static std::string Drop(const std::string& quoted) { ... }
//   };
//   class EngineTest
//       : public sqlbase::testing::ServerEngineTest<platform::sql::MysqlServerTest, EngineTraits>
//       {};
//
// Server is the platform fixture that finds the test server (its server_ has host, port, user,
// password and database) and skips the test when none was started.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/driver/driver.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::sqlbase::testing {

template <typename Server, typename Engine>
class ServerEngineTest : public Server {
 protected:
  void SetUp() override {
    Server::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    schema = "t_" + RandomHex(6);
    s = OpenWith(Connection());
    ASSERT_TRUE(s);
    Exec(*s, Engine::Create(Quote(Engine::kDialect, schema)), "");
  }
  void TearDown() override {
    if (!s) return;
    Exec(*s, Engine::Drop(Quote(Engine::kDialect, schema)), "");
    EXPECT_TRUE(s->Close(Context::Background()));
  }

  driver::Connection Connection() const {
    driver::Connection conn;
    conn.id = "c1";
    conn.driver = std::string(Engine::kDialect);
    conn.host = this->server_.host;
    conn.port = this->server_.port;
    conn.username = this->server_.user;
    conn.password = this->server_.password;
    conn.database = this->server_.database;
    conn.ssl = "disable";
    return conn;
  }

  // The connection with the test's schema as its database (for engines whose databases are
  // schemas).
  driver::Connection ConnectionInSchema() const {
    driver::Connection conn = Connection();
    conn.database = schema;
    return conn;
  }

  static std::shared_ptr<driver::Session> OpenWith(const driver::Connection& conn) {
    auto opened = Engine::Open(Context::Background(), conn);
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

  // A browse request of table in the test's schema (or in in).
  driver::Request Of(std::string table, std::string in = "") const {
    driver::Request req;
    req.id = "c1";
    req.schema = in.empty() ? schema : in;
    req.table = std::move(table);
    req.page_size = 1000;
    return req;
  }

  // Runs a script for its effect in the test's schema (or in in); the test fails when it does.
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

  // A change of a row of table in the test's schema.
  driver::Change RowChange(std::string key, std::string kind, OrderedJson original,
                           OrderedJson values, std::string table) const {
    driver::Change c;
    c.key = std::move(key);
    c.kind = std::move(kind);
    c.schema = schema;
    c.table = std::move(table);
    c.original = std::move(original);
    c.values = std::move(values);
    return c;
  }
  // The first row of a read as the page has it, keyed by column name; the read gives exactly one
  // row (at least one when only is false).
  OrderedJson FirstRow(const std::string& query, bool only = true) const {
    auto r = s->Query(Context::Background(), Sql(query));
    EXPECT_TRUE(r && (only ? r->rows.size() == 1 : !r->rows.empty()))
        << query << ": " << (r ? std::to_string(r->rows.size()) + " rows" : r.error().Message());
    OrderedJson o = OrderedJson::object();
    if (!r || r->rows.empty()) return o;
    auto values = driver::RowToJson(r->rows[0]);
    for (size_t i = 0; i < r->columns.size(); ++i) o[r->columns[i].name] = values[i];
    return o;
  }
  tessary::Result<int64_t> Apply(std::vector<driver::Change> changes) const {
    driver::ChangeRequest req;
    req.id = "c1";
    req.changes = std::move(changes);
    return s->ApplyChanges(Context::Background(), req);
  }
  tessary::Result<std::vector<driver::Statement>> Preview(
      std::vector<driver::Change> changes) const {
    driver::ChangeRequest req;
    req.id = "c1";
    req.changes = std::move(changes);
    return s->PrepareChanges(Context::Background(), req);
  }

  std::string schema;
  std::shared_ptr<driver::Session> s;
};

}  // namespace tessary::sqlbase::testing
