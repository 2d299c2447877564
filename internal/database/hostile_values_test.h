// Hostile values over a real SQL engine (testdata/hostile_values.json, one table of cases for
// every engine): each case's values, stored by the engine's own SQL, must browse as the engine's
// client shows them, stay byte-identical through a grid update of another column, come back
// identical from an SQL export replayed by the engine's client, and come back identical from the
// stash's restoring SQL after a grid delete. Each engine's test calls RunHostileValues with its
// client.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/database/database.h"
#include "internal/database/testing_test.h"

namespace tessary::database::testing {

using CliRows = std::vector<std::vector<std::string>>;

// Rows of a client's output: lines of cells split at sep.
inline CliRows SplitCliRows(const std::string& out, char sep) {
  CliRows rows;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, sep);) cells.push_back(cell);
    if (!line.empty() && line.back() == sep) cells.push_back("");
    rows.push_back(std::move(cells));
  }
  return rows;
}

struct HostileEngine {
  std::string engine;  // the key of the cases' entries
  std::string id;      // the saved connection
  std::string schema;  // every request's schema
  // Written before a table's name in the client's statements ("" or the quoted schema and ".").
  std::string prefix;
  // Runs a query with the engine's own client on the connection's database, giving its rows.
  std::function<CliRows(const std::string& sql)> cli;
  // Runs an SQL export script with the engine's own client, then the query where the script put
  // the table, giving its rows.
  std::function<CliRows(const std::string& script, const std::string& sql)> replay;
  // Runs a script with the engine's own client on the connection's database; none where the
  // engine has no client here.
  std::function<void(const std::string& script)> run;
};

// A filter that every row of a case passes.
inline const OrderedJson kEveryRow = {{"column", "id"}, {"operator", ">"}, {"value", "0"}};

class HostileValues {
 public:
  HostileValues(Service& s, HostileEngine e) : s_(s), e_(std::move(e)) {
    std::ifstream in(TESSARY_HOSTILE_VALUES);
    std::stringstream text;
    text << in.rdbuf();
    auto j = ParseJson(text.str(), {.keep_number_text = true});
    EXPECT_TRUE(j) << TESSARY_HOSTILE_VALUES;
    if (j) table_ = *j;
  }

  void Run() {
    Ok("editMode", {{"id", e_.id}, {"enabled", true}});
    const OrderedJson& engine = table_["engines"][e_.engine];
    int n = 0;
    for (const auto& c : table_["cases"]) {
      ++n;
      if (!c.contains(e_.engine)) continue;
      SCOPED_TRACE(e_.engine + ": " + c["name"].get<std::string>());
      RunCase(engine, c[e_.engine], "hv_" + std::to_string(n));
    }
  }

 private:
  OrderedJson Ok(std::string_view method, const OrderedJson& payload) {
    auto out = s_.Call(Context::Background(), method, WriteJson(payload));
    EXPECT_FALSE(out.error) << method << " " << WriteJson(payload).substr(0, 2000) << ": "
                            << ErrorText(out);
    // Numbers as the page reads them: kept as their text.
    return out.result ? *ParseJson(WriteJson(*out.result), {.keep_number_text = true})
                      : OrderedJson();
  }
  void Exec(const std::string& sql) {
    Ok("query",
       {{"id", e_.id}, {"schema", e_.schema}, {"sql", sql}, {"execute", true}, {"pageSize", 100}});
  }
  void Stash(bool on) { Ok("saveSettings", {{"stashEnabled", on}, {"stashMinutes", 5}}); }

  static std::string Fill(std::string text, std::string_view mark, const std::string& with) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), with);
      at += with.size();
    }
    return text;
  }

  // A cell as the client's text would show it.
  static std::string ShownText(const OrderedJson& cell) {
    if (cell.is_null()) return "NULL";
    if (cell.is_string()) return cell.get<std::string>();
    if (cell.is_boolean()) return cell.get<bool>() ? "true" : "false";
    if (auto bytes = driver::BytesFromJson(cell)) return HexEncode(*bytes);
    return WriteJson(cell);
  }

  static std::string Unhexed(const std::string& cell) {
    if (cell == "NULL") return cell;
    auto bytes = HexDecode(Lower(cell));
    EXPECT_TRUE(bytes) << cell;
    return bytes ? *bytes : cell;
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void RunCase(const OrderedJson& engine, const OrderedJson& c, const std::string& table) {
    const std::string text = c.value("cli", engine["text"].get<std::string>());
    auto hex = [&](const std::string& column) {
      return "COALESCE(" +
             Fill(engine["hex"].get<std::string>(), "{x}", Fill(text, "{v}", column)) + ", 'NULL')";
    };
    const bool generated = c.contains("generated");
    std::string cells = "id, " + hex("v");
    if (engine.contains("kind"))
      cells += ", " + Fill(engine["kind"].get<std::string>(), "{v}", "v");
    if (generated) cells += ", " + hex("g");
    const std::string dump = "SELECT " + cells + " FROM " + e_.prefix + table + " ORDER BY id";

    Exec("DROP TABLE IF EXISTS " + e_.prefix + table);
    Exec("CREATE TABLE " + e_.prefix + table + "(id INTEGER PRIMARY KEY, note " +
         engine["note"].get<std::string>() + ", v " + c["type"].get<std::string>() +
         (generated ? ", " + c["generated"].get<std::string>() : "") + ")");
    const auto& values = c["values"];
    for (size_t i = 0; i < values.size(); ++i) {
      Exec(fmt::format("INSERT INTO {}{}(id, note, v) VALUES ({}, 'n', {})", e_.prefix, table,
                       i + 1, values[i].get<std::string>()));
    }
    const CliRows before = e_.cli(dump);
    ASSERT_EQ(before.size(), values.size()) << dump;

    auto browse =
        Ok("query", {{"id", e_.id}, {"schema", e_.schema}, {"table", table}, {"pageSize", 1000}});
    ASSERT_EQ(browse["rows"].size(), values.size());
    {
      SCOPED_TRACE("a browse with a filter, whose values are bound");
      auto filtered = Ok("query", {{"id", e_.id},
                                   {"schema", e_.schema},
                                   {"table", table},
                                   {"pageSize", 1000},
                                   {"filters", OrderedJson::array({kEveryRow})}});
      EXPECT_EQ(WriteJson(filtered["rows"]), WriteJson(browse["rows"]));
    }
    std::vector<OrderedJson> originals;
    for (size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(values[i].get<std::string>());
      const auto& row = browse["rows"][i];
      OrderedJson original = OrderedJson::object();
      for (size_t k = 0; k < row.size(); ++k) {
        original[browse["columns"][k]["name"].get<std::string>()] = row[k];
      }
      originals.push_back(original);
      if (c.contains("shown")) {
        EXPECT_EQ(WriteJson(original["v"]), WriteJson(c["shown"][i]));
      } else {
        EXPECT_EQ(ShownText(original["v"]), Unhexed(before[i][1])) << "the client shows this";
      }
    }

    {
      SCOPED_TRACE("a grid update of another column");
      OrderedJson changes = OrderedJson::array();
      for (size_t i = 0; i < originals.size(); ++i) {
        changes.push_back({{"key", "u" + std::to_string(i)},
                           {"kind", "update"},
                           {"schema", e_.schema},
                           {"table", table},
                           {"original", originals[i]},
                           {"values", {{"note", "changed"}}}});
      }
      Ok("applyChanges", {{"id", e_.id}, {"changes", changes}});
      EXPECT_EQ(e_.cli(dump), before);
    }

    for (bool filtered : {false, true}) {
      SCOPED_TRACE(filtered ? "a filtered SQL export replayed by the engine's client"
                            : "an SQL export replayed by the engine's client");
      ExportRequest r;
      r.req.id = e_.id;
      r.req.schema = e_.schema;
      r.req.table = table;
      if (filtered) r.req.filters = {driver::Filter{.column = "id", .op = ">", .value = "0"}};
      r.format = "sql";
      r.structure = r.drop = r.data = true;
      auto job = RunExport(s_, r);
      if (c.contains("exportError")) {
        EXPECT_EQ(job.state, "failed");
        EXPECT_EQ(job.error, c["exportError"].get<std::string>());
      } else {
        ASSERT_EQ(job.state, "completed") << job.error;
        EXPECT_EQ(e_.replay(SavedExport(s_, job.id), dump), before);
        EXPECT_EQ(e_.cli(dump), before) << "the source table is left as it was";
      }
    }

    {
      SCOPED_TRACE("a grid delete and the stash's restoring SQL");
      Stash(true);
      OrderedJson changes = OrderedJson::array();
      for (size_t i = 0; i < originals.size(); ++i) {
        OrderedJson original = originals[i];
        original["note"] = "changed";
        changes.push_back({{"key", "d" + std::to_string(i)},
                           {"kind", "delete"},
                           {"schema", e_.schema},
                           {"table", table},
                           {"original", original},
                           {"values", OrderedJson::object()}});
      }
      Ok("applyChanges", {{"id", e_.id}, {"changes", changes}});
      auto entries = Ok("stash", {{"id", e_.id}});
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(e_.cli(dump).size(), 0u);
      Ok("clearStash", {{"id", e_.id}});
      const std::string restore = entries[0]["sql"].get<std::string>();
      if (e_.run) {
        SCOPED_TRACE("the restoring SQL run by the engine's client");
        e_.run(restore);
        EXPECT_EQ(e_.cli(dump), before);
        Stash(false);
        Exec("DELETE FROM " + e_.prefix + table);
        Stash(true);
      }
      // Run as a user would in a query tab, the stash capturing it in turn.
      Exec(restore);
      Ok("clearStash", {{"id", e_.id}});
      Stash(false);
      EXPECT_EQ(e_.cli(dump), before);
    }
  }

  Service& s_;
  HostileEngine e_;
  OrderedJson table_;
};

inline void RunHostileValues(Service& s, HostileEngine e) { HostileValues(s, std::move(e)).Run(); }

}  // namespace tessary::database::testing
