// The wire-protocol test peer (tests/servers/mongodb.sh) as the engine's tests meet it: a session
// on a database of each test's own, and the peer's command log, which shows what was sent (private
// to the package's tests).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/driver/driver.h"
#include "internal/drivers/mongodb/mongodb.h"

namespace tessary::drivers::mongodb {

// A cell's Extended JSON, for comparing.
inline std::string CellJson(const Value& v) { return WriteJson(driver::ValueToJson(v)); }

// The commands the peer logged for one database since the test began, without the fields that
// change from run to run (session ids, cluster times) or that every command carries.
class CommandLog {
 public:
  void Open(const char* path) {
    path_ = path;
    std::ifstream in(path_, std::ios::ate | std::ios::binary);
    start_ = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  }
  void Skip() {
    std::ifstream in(path_, std::ios::ate | std::ios::binary);
    start_ = static_cast<std::streamoff>(in.tellg());
  }
  // Commands named name (all when empty) on database db, as compact JSON. With sessions_of, only
  // those of the client sessions that also sent commands to that database (tests run at once and
  // share "admin").
  std::vector<std::string> Of(const std::string& db, const std::string& name = "",
                              const std::string& sessions_of = "") const {
    std::set<std::string> sessions;
    for (const auto& entry : Entries()) {
      if (entry["db"] == sessions_of) sessions.insert(WriteJson(entry["command"]["lsid"]));
    }
    std::vector<std::string> out;
    for (const auto& entry : Entries()) {
      if (entry["db"] != db) continue;
      OrderedJson cmd = entry["command"];
      if (!name.empty() && cmd.begin().key() != name) continue;
      if (!sessions_of.empty() && !sessions.contains(WriteJson(cmd["lsid"]))) continue;
      for (const char* k : {"lsid", "$clusterTime", "$db", "$readPreference"}) cmd.erase(k);
      out.push_back(WriteJson(cmd));
    }
    return out;
  }

 private:
  std::vector<OrderedJson> Entries() const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(start_);
    std::vector<OrderedJson> out;
    std::string line;
    while (std::getline(in, line)) {
      if (auto entry = ParseJson(line)) out.push_back(std::move(*entry));
    }
    return out;
  }

  std::string path_;
  std::streamoff start_ = 0;
};

// A session on the peer and a database of the test's own; the whole suite fails in CI when the
// peer is missing.
class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("TESSARY_TEST_MONGODB_PORT");
    if (!port) {
      if (std::getenv("CI")) FAIL() << "the MongoDB test peer is not running";
      GTEST_SKIP() << "no MongoDB test peer";
    }
    conn.id = "m1";
    conn.driver = "mongodb";
    conn.host = "127.0.0.1";
    conn.port = std::atoi(port);
    db = "t_" + RandomHex(6);
    log.Open(std::getenv("TESSARY_TEST_MONGODB_LOG"));
    s = OpenSession(conn);
  }

  static std::shared_ptr<driver::Session> OpenSession(const driver::Connection& c) {
    auto opened = mongodb::Open(Context::Background(), c);
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? *opened : nullptr;
  }

  driver::Request Browse(std::string table, int64_t page = 0, int64_t page_size = 100) const {
    driver::Request r;
    r.id = "m1";
    r.schema = db;
    r.table = std::move(table);
    r.page = page;
    r.page_size = page_size;
    return r;
  }
  driver::Request Command(std::string text, bool execute = false) const {
    driver::Request r = Browse("");
    r.sql = std::move(text);
    r.execute = execute;
    return r;
  }
  Result<driver::Result> Run(const driver::Request& r) { return s->Query(ctx, r); }
  void Exec(const std::string& text) {
    auto r = Run(Command(text, true));
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
  }
  // n documents {_id: i, group: i % groups} in coll.
  void Seed(const std::string& coll, int n, int groups = 1) {
    std::string docs;
    for (int i = 0; i < n; ++i) {
      docs += fmt::format("{}{{\"_id\": {}, \"group\": {}}}", i ? "," : "", i, i % groups);
    }
    Exec(fmt::format(R"({{"insert": "{}", "documents": [{}]}})", coll, docs));
  }
  std::vector<std::string> Ids(const driver::Result& r) const {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(CellJson((*row)[0]));
    return out;
  }
  driver::Change Change(std::string kind, const std::string& original, const std::string& values,
                        std::string table = "docs") const {
    driver::Change c;
    c.key = "k" + std::to_string(key_++);
    c.kind = std::move(kind);
    c.schema = db;
    c.table = std::move(table);
    c.original = *ParseJson(original, {.keep_number_text = true});
    c.values = *ParseJson(values, {.keep_number_text = true});
    return c;
  }
  driver::ChangeRequest Batch(std::vector<driver::Change> changes) const {
    return {.id = "m1", .changes = std::move(changes)};
  }
  void FailPoint(const std::string& spec) {
    Exec(R"({"configureFailPoint": "failCommand", )" + spec + "}");
  }
  std::string Stored(const std::string& coll) {
    auto r = Run(Browse(coll, 0, 1000));
    EXPECT_TRUE(r) << r.error().Message();
    std::string out;
    if (r) {
      for (const auto& row : r->rows) out += CellJson((*row)[1]) + "\n";
    }
    return out;
  }

  Context ctx = Context::Background();
  driver::Connection conn;
  std::string db;
  CommandLog log;
  std::shared_ptr<driver::Session> s;
  mutable int key_ = 0;
};

}  // namespace tessary::drivers::mongodb
