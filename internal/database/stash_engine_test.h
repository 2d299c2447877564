// The stash over a real SQL engine: grid edits and executed statements leave entries whose
// restoring statements, run again, bring back the exact rows; entries expire on the service's
// clock. Each engine's test calls RunStashCases with its own table definitions.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/base/json.h"
#include "internal/database/database.h"
#include "internal/database/testing_test.h"

namespace tessary::database::testing {

struct StashEngine {
  std::string schema;  // every request's schema
  std::string table;   // the qualified table as written in statements
  // Creates table with id (primary key), name, data (bytes), amount (exact decimal), at (time),
  // note and flag columns, and fills it with three rows of ids 1 to 3 in which data holds the
  // bytes 00 ff 27 5c, note is null in one row; may add generated columns.
  std::string create;
  // The restoring INSERT's column list, quoted: generated columns are left out.
  std::string insert_columns;
  // A table without primary key, with the columns n (an integer) and label (text).
  std::string bulk;
  std::string create_bulk;
};

class StashCases {
 public:
  StashCases(Service& s, FakeClock& clock, std::string id, StashEngine e)
      : s_(s), clock_(clock), id_(std::move(id)), e_(std::move(e)) {}

  OrderedJson Ok(std::string_view method, const OrderedJson& payload) {
    auto out = s_.Call(Context::Background(), method, WriteJson(payload));
    EXPECT_FALSE(out.error) << method << " " << WriteJson(payload) << ": " << ErrorText(out);
    return out.result ? *ParseJson(WriteJson(*out.result)) : OrderedJson();
  }
  std::string Error(std::string_view method, const OrderedJson& payload) {
    return ErrorText(s_.Call(Context::Background(), method, WriteJson(payload)));
  }
  OrderedJson Exec(const std::string& sql) {
    return Ok(
        "query",
        {{"id", id_}, {"schema", e_.schema}, {"sql", sql}, {"execute", true}, {"pageSize", 100}});
  }
  std::string ExecError(const std::string& sql) {
    return Error(
        "query",
        {{"id", id_}, {"schema", e_.schema}, {"sql", sql}, {"execute", true}, {"pageSize", 100}});
  }
  // The rows of the table in id order, as the page sees them.
  std::string Rows(const std::string& order = "id") {
    auto r = Ok("query", {{"id", id_},
                          {"schema", e_.schema},
                          {"sql", "SELECT * FROM " + e_.table + " ORDER BY " + order},
                          {"pageSize", 1000}});
    return WriteJson(r["rows"]);
  }
  // The row of id as the page holds it: every column by name.
  OrderedJson Original(int64_t id) {
    auto r = Ok("query", {{"id", id_},
                          {"schema", e_.schema},
                          {"sql", "SELECT * FROM " + e_.table + " ORDER BY id"},
                          {"pageSize", 1000}});
    for (const auto& row : r["rows"]) {
      if (row[0] != id) continue;
      OrderedJson out = OrderedJson::object();
      for (std::size_t i = 0; i < row.size(); ++i)
        out[r["columns"][i]["name"].get<std::string>()] = row[i];
      return out;
    }
    ADD_FAILURE() << "no row " << id;
    return OrderedJson::object();
  }
  OrderedJson Stash() { return Ok("stash", {{"id", id_}}); }
  void StashOn(bool on, int minutes = 1) {
    Ok("saveSettings", {{"stashEnabled", on}, {"stashMinutes", minutes}});
  }
  // Runs the entry's restoring statements (with the stash on they are themselves captured).
  void Restore(const OrderedJson& entry) { Exec(entry["sql"].get<std::string>()); }

  void Run() {
    Ok("editMode", {{"id", id_}, {"enabled", true}});
    Exec(e_.create);
    const std::string before = Rows();
    ASSERT_THAT(before, ::testing::HasSubstr(R"({"$tessaryBytes":"00ff275c"})"));
    StashOn(true);

    {
      SCOPED_TRACE("a grid batch: one update that changes the key, one delete");
      OrderedJson changes = OrderedJson::array();
      changes.push_back({{"key", "u1"},
                         {"kind", "update"},
                         {"schema", e_.schema},
                         {"table", Table()},
                         {"original", Original(1)},
                         {"values", {{"id", 10}, {"name", "renamed"}}}});
      changes.push_back({{"key", "d2"},
                         {"kind", "delete"},
                         {"schema", e_.schema},
                         {"table", Table()},
                         {"original", Original(2)},
                         {"values", OrderedJson::object()}});
      Ok("applyChanges", {{"id", id_}, {"changes", changes}});
      auto entries = Stash();
      ASSERT_EQ(entries.size(), 1u);
      const auto& entry = entries[0];
      EXPECT_EQ(entry["status"], "committed");
      EXPECT_EQ(entry["rows"], 2);
      EXPECT_EQ(entry["connectionId"], id_);
      const std::string sql = entry["sql"].get<std::string>();
      // The later change comes first: the deleted row goes back, then the update is undone by
      // the key the update left.
      EXPECT_TRUE(sql.starts_with("INSERT INTO ")) << sql;
      EXPECT_THAT(sql, ::testing::HasSubstr(e_.insert_columns)) << sql;
      auto update = sql.find("\nUPDATE ");
      ASSERT_NE(update, std::string::npos) << sql;
      EXPECT_THAT(sql.substr(update), ::testing::EndsWith(" = 10;\n")) << sql;
      EXPECT_NE(Rows(), before);
      Restore(entry);
      EXPECT_EQ(Rows(), before);
      Ok("clearStash", {{"id", id_}});
      EXPECT_EQ(Stash().size(), 0u);
    }

    for (const std::string& sql :
         {"UPDATE " + e_.table + " SET name = 'it''s', note = NULL, flag = TRUE WHERE id >= 1",
          "DELETE FROM " + e_.table + " WHERE amount > -1 AND note IS NOT NULL",
          "DELETE FROM " + e_.table + " WHERE id <> 0"}) {
      SCOPED_TRACE(sql);
      auto r = Exec(sql);
      EXPECT_GE(r["affected"].get<int64_t>(), 1);
      auto entries = Stash();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0]["rows"], r["affected"]);
      EXPECT_EQ(entries[0]["status"], "committed");
      Ok("clearStash", {{"id", id_}});
      Restore(entries[0]);
      EXPECT_EQ(Rows(), before);
      Ok("clearStash", {{"id", id_}});
    }

    {
      SCOPED_TRACE("a statement outside the grammar runs nothing");
      const std::string script = "UPDATE " + e_.table + " SET name = 'x' WHERE id = 1; UPDATE " +
                                 e_.table + " SET name = lower(name) WHERE id = 2";
      EXPECT_THAT(ExecError(script), ::testing::StartsWith("stash supports single-table"));
      EXPECT_EQ(Rows(), before);
      EXPECT_EQ(ExecError("UPDATE " + e_.table + " SET missing = 1 WHERE id = 1"),
                "statement 1 failed (0 earlier statements completed): stash: unknown column "
                "\"missing\" in SET");
      EXPECT_EQ(ExecError("DELETE FROM " + e_.table + " WHERE gone = 1"),
                "statement 1 failed (0 earlier statements completed): stash: unknown column "
                "\"gone\" in WHERE");
    }

    {
      SCOPED_TRACE("250 rows without a key reach the recorder in batches; updates restore as rows");
      StashOn(false);
      std::string fill = "INSERT INTO " + e_.bulk + " VALUES ";
      for (int n = 1; n <= 250; ++n)
        fill += fmt::format("{}({}, 'row {}')", n > 1 ? ", " : "", n, n);
      Exec(e_.create_bulk + "; " + fill);
      StashOn(true);
      auto r = Exec("UPDATE " + e_.bulk + " SET label = 'changed' WHERE n > 0");
      EXPECT_EQ(r["affected"], 250);
      auto entries = Stash();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0]["rows"], 250);
      const std::string sql = entries[0]["sql"].get<std::string>();
      EXPECT_TRUE(sql.starts_with(
          "-- Pre-update row (no primary key). Review existing rows before restoring.\nINSERT "))
          << sql.substr(0, 200);
      std::size_t inserts = 0;
      for (auto p = sql.find("INSERT INTO "); p != std::string::npos;
           p = sql.find("INSERT INTO ", p + 1)) {
        ++inserts;
      }
      EXPECT_EQ(inserts, 250u);
    }

    {
      SCOPED_TRACE("entries expire on the service's clock");
      Exec("UPDATE " + e_.table + " SET name = 'late' WHERE id = 3");
      EXPECT_EQ(Stash().size(), 2u);
      clock_.Advance(std::chrono::seconds(59));
      EXPECT_EQ(Stash().size(), 2u);
      clock_.Advance(std::chrono::seconds(1));
      EXPECT_EQ(Stash().size(), 0u);
    }
    {
      SCOPED_TRACE("eight statements executed at once, twice the pool, each finish");
      constexpr int kAtOnce = 8;
      std::vector<std::string> errors(kAtOnce);
      {
        std::vector<std::jthread> writers;
        for (int n = 1; n <= kAtOnce; ++n) {
          writers.emplace_back([&, n] {
            errors[n - 1] = ExecError(
                fmt::format("UPDATE {} SET label = 'at once {}' WHERE n = {}", e_.bulk, n, n));
          });
        }
      }
      for (int n = 1; n <= kAtOnce; ++n) EXPECT_EQ(errors[n - 1], "") << "statement " << n;
      auto r = Ok("query", {{"id", id_},
                            {"schema", e_.schema},
                            {"sql", "SELECT n, label FROM " + e_.bulk +
                                        " WHERE n <= " + std::to_string(kAtOnce) + " ORDER BY n"},
                            {"pageSize", 100}});
      std::string want = "[";
      for (int n = 1; n <= kAtOnce; ++n) {
        want += fmt::format("{}[{},\"at once {}\"]", n > 1 ? "," : "", n, n);
      }
      EXPECT_EQ(WriteJson(r["rows"]), want + "]");
      auto entries = Stash();
      EXPECT_EQ(entries.size(), static_cast<std::size_t>(kAtOnce));
      for (const auto& entry : entries) EXPECT_EQ(entry["status"], "committed");
    }

    StashOn(false);
  }

 private:
  std::string Table() const {
    auto dot = e_.table.rfind('.');
    return dot == std::string::npos ? e_.table : e_.table.substr(dot + 1);
  }

  Service& s_;
  FakeClock& clock_;
  std::string id_;
  StashEngine e_;
};

}  // namespace tessary::database::testing
