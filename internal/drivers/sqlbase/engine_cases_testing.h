// The cases every SQL engine's session answers alike (testdata/engine_cases.json): browsing with
// filters, sorting and paging, request refusals, SQL text, statement failures and executed
// statements. An engine's tests join with one call on a session of theirs:
//
//   TEST_F(EngineTest, SharedEngineCases) { sqlbase::testing::RunEngineCases(*s, "sqlite", base); }
//
// and the compile definition TESSARY_ENGINE_CASES naming the file.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/json.h"
#include "internal/driver/driver.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::sqlbase::testing {

inline OrderedJson EngineCases() {
  std::ifstream in(TESSARY_ENGINE_CASES);
  std::stringstream text;
  text << in.rdbuf();
  auto j = ParseJson(text.str());
  EXPECT_TRUE(j) << TESSARY_ENGINE_CASES;
  return j ? *j : OrderedJson::object();
}

// The request of a case: base (connection id and schema) with the case's own fields.
inline driver::Request CaseRequest(const driver::Request& base, const OrderedJson& fields) {
  OrderedJson j = base.ToJson();
  for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
  auto req = driver::Request::FromJson(j);
  EXPECT_TRUE(req) << WriteJson(fields);
  return req ? *req : base;
}

inline std::string RowsJson(const driver::Result& r) {
  OrderedJson rows = OrderedJson::array();
  for (const auto& row : r.rows) rows.push_back(driver::RowToJson(row));
  return WriteJson(rows);
}

struct EngineCaseOptions {
  // The people table's creation statement; empty for the one the cases give.
  std::string create_people;
  // The cases that change rows with standard UPDATE statements, for engines that have them.
  bool standard_updates = true;
  // The catalog marks primary-key columns, which order rows of equal sort values.
  bool primary_keys = true;
  // The engine runs BEGIN and COMMIT.
  bool transactions = true;
};

// Creates the people table in base's schema and runs every case on s.
inline void RunEngineCases(driver::Session& s, std::string_view dialect,
                           const driver::Request& base, const EngineCaseOptions& options = {}) {
  const OrderedJson cases = EngineCases();
  auto query = [&](const OrderedJson& fields) {
    return s.Query(Context::Background(), CaseRequest(base, fields));
  };

  std::string insert = "INSERT INTO people VALUES ";
  for (const auto& row : cases["people"]) {
    insert += insert.ends_with(' ') ? "(" : ", (";
    for (size_t i = 0; i < row.size(); ++i) {
      insert += (i ? ", " : "") + Literal(dialect, row[i]);
    }
    insert += ")";
  }
  const std::string create =
      !options.create_people.empty()
          ? options.create_people
          : "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER, "
            "city TEXT)";
  for (const std::string& script : {create, insert}) {
    auto made = query({{"sql", script}, {"execute", true}, {"pageSize", 1}});
    ASSERT_TRUE(made) << script << ": " << made.error().Message();
  }

  for (const auto& c : cases["browse"]) {
    SCOPED_TRACE("browse: " + c["name"].get<std::string>());
    if (!options.primary_keys &&
        c["name"].get<std::string>().find("key tie-break") != std::string::npos) {
      continue;
    }
    OrderedJson fields = {{"table", "people"}, {"page", c["page"]}, {"pageSize", c["pageSize"]}};
    if (c.contains("sort")) fields["sort"] = c["sort"];
    if (c.contains("desc")) fields["desc"] = c["desc"];
    OrderedJson filters = OrderedJson::array();
    for (const auto& f : c.value("filters", OrderedJson::array())) {
      filters.push_back({{"column", f[0]}, {"operator", f[1]}, {"value", f[2]}});
    }
    fields["filters"] = filters;
    auto r = query(fields);
    ASSERT_TRUE(r) << r.error().Message();
    OrderedJson ids = OrderedJson::array();
    for (const auto& row : r->rows) ids.push_back(driver::ValueToJson((*row)[0]));
    EXPECT_EQ(WriteJson(ids), WriteJson(c["ids"]));
    EXPECT_EQ(r->total, c["total"].get<int64_t>());
    EXPECT_EQ(r->has_more, c["hasMore"].get<bool>());
    ASSERT_EQ(r->columns.size(), 4u);
    EXPECT_EQ(r->columns[0].name, "id");
  }

  for (const auto& c : cases["refusals"]) {
    SCOPED_TRACE("refusal: " + c["name"].get<std::string>());
    auto r = query(c["request"]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c["error"].get<std::string>());
  }

  for (const auto& c : cases["sql"]) {
    SCOPED_TRACE("sql: " + c["name"].get<std::string>());
    auto r = query({{"sql", c["sql"]}, {"page", c.value("page", 0)}, {"pageSize", c["pageSize"]}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(RowsJson(*r), WriteJson(c["rows"]));
    EXPECT_EQ(r->total, -1);
    EXPECT_EQ(r->has_more, c["hasMore"].get<bool>());
  }

  for (const auto& c : cases["failures"]) {
    SCOPED_TRACE("failure: " + c["name"].get<std::string>());
    if (!options.standard_updates &&
        c["sql"].get<std::string>().find("UPDATE ") != std::string::npos) {
      continue;
    }
    auto r = query({{"sql", c["sql"]}, {"execute", c.value("execute", false)}, {"pageSize", 100}});
    ASSERT_FALSE(r);
    const std::string prefix = c["prefix"].get<std::string>();
    EXPECT_TRUE(r.error().Message().starts_with(prefix)) << r.error().Message();
    EXPECT_GT(r.error().Message().size(), prefix.size()) << "the engine's own text follows";
    if (!c.contains("after")) continue;
    auto after = query({{"sql", c["after"]}, {"pageSize", 100}});
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(RowsJson(*after), WriteJson(c["rows"]));
  }

  auto* streamer = driver::As<driver::PageStreamer>(&s);
  ASSERT_NE(streamer, nullptr) << "an SQL session streams pages";
  for (const auto& c : cases["streamRefusals"]) {
    SCOPED_TRACE("stream refusal: " + c["name"].get<std::string>());
    int emitted = 0;
    auto r = streamer->StreamPage(Context::Background(),
                                  CaseRequest(base, {{"sql", c["sql"]}, {"pageSize", 100}}),
                                  [&](const std::vector<driver::Column>&, const Row&) -> Status {
                                    ++emitted;
                                    return {};
                                  });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "only result queries can be streamed");
    EXPECT_EQ(emitted, 0);
    // Changed, removed or added rows all change this count.
    auto after = query(
        {{"sql", "SELECT count(*) FROM people WHERE name = 'p1' OR id <> 1"}, {"pageSize", 1}});
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(RowsJson(*after), "[[25]]") << "no statement of the text ran";
  }

  for (const auto& c : options.standard_updates ? cases["executes"] : OrderedJson::array()) {
    SCOPED_TRACE("execute: " + c["name"].get<std::string>());
    auto r = query({{"sql", c["sql"]}, {"execute", true}, {"pageSize", 100}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->affected, c["affected"].get<int64_t>());
    EXPECT_EQ(r->total, 0);
    EXPECT_TRUE(r->columns.empty());
  }

  // Executed statements commit as they run: what a transaction left open is rolled back, and the
  // answer says so instead of counting its rows as done.
  for (const auto& c : options.transactions ? cases["transactions"] : OrderedJson::array()) {
    SCOPED_TRACE("transaction: " + c["name"].get<std::string>());
    auto r = query({{"sql", c["sql"]}, {"execute", true}, {"pageSize", 100}});
    if (c.contains("affected")) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->affected, c["affected"].get<int64_t>());
    } else if (c.contains("error")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c["error"].get<std::string>());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c["prefix"].get<std::string>()) &&
                  r.error().Message().ends_with(c["suffix"].get<std::string>()))
          << r.error().Message();
    }
    auto after = query({{"sql", c["after"]}, {"pageSize", 100}});
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(RowsJson(*after), WriteJson(c["rows"]));
    if (c.contains("cleanup")) {
      auto cleaned = query({{"sql", c["cleanup"]}, {"execute", true}, {"pageSize", 1}});
      ASSERT_TRUE(cleaned) << cleaned.error().Message();
    }
  }
}

}  // namespace tessary::sqlbase::testing
