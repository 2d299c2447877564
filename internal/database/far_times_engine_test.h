// Dates and times far from 1970 over a real SQL engine: the grid shows the value the engine's own
// client shows (as RFC 3339 text where the engine gives a time), and an edit of another column of
// such a row finds the row and leaves the value as it was. One table serves every engine; each
// engine's test calls RunFarTimeCases with its dialect and a way to ask its client.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/json.h"
#include "internal/database/database.h"
#include "internal/database/testing_test.h"

namespace tessary::database::testing {

struct FarTimeCase {
  const char* engine;   // the dialect that runs the case
  const char* type;     // the column's type
  const char* literal;  // the value as SQL text
  const char* client;   // what the engine's own client shows
  const char* grid;     // what the grid shows, when it differs: the engine's time in RFC 3339
};

inline constexpr FarTimeCase kFarTimes[] = {
    {"postgres", "date", "'0001-01-01'", "0001-01-01", "0001-01-01T00:00:00Z"},
    {"postgres", "date", "'9999-12-31'", "9999-12-31", "9999-12-31T00:00:00Z"},
    {"postgres", "timestamp", "'9999-12-31 23:59:59.999999'", "9999-12-31 23:59:59.999999",
     "9999-12-31T23:59:59.999999Z"},
    {"postgres", "timestamp", "'0001-01-01 00:00:00.000001'", "0001-01-01 00:00:00.000001",
     "0001-01-01T00:00:00.000001Z"},
    {"postgres", "timestamptz", "'1000-01-01 12:00:00.5+00'", "1000-01-01 12:00:00.5+00",
     "1000-01-01T12:00:00.5Z"},
    {"postgres", "timestamptz", "'2262-04-12 00:00:00+00'", "2262-04-12 00:00:00+00",
     "2262-04-12T00:00:00Z"},
    {"postgres", "date", "'0044-03-15 BC'", "0044-03-15 BC", nullptr},
    {"postgres", "timestamp", "'0001-12-31 23:59:59.5 BC'", "0001-12-31 23:59:59.5 BC", nullptr},
    {"postgres", "date", "'10000-01-01'", "10000-01-01", nullptr},
    {"postgres", "timestamp", "'infinity'", "infinity", nullptr},
    {"postgres", "timestamptz", "'-infinity'", "-infinity", nullptr},
    {"postgres", "date", "'infinity'", "infinity", nullptr},

    {"mysql", "DATE", "'1000-01-01'", "1000-01-01", "1000-01-01T00:00:00Z"},
    {"mysql", "DATE", "'0001-01-01'", "0001-01-01", "0001-01-01T00:00:00Z"},
    {"mysql", "DATETIME(6)", "'9999-12-31 23:59:59.999999'", "9999-12-31 23:59:59.999999",
     "9999-12-31T23:59:59.999999Z"},
    {"mysql", "DATETIME(3)", "'1000-01-01 00:00:00.5'", "1000-01-01 00:00:00.500",
     "1000-01-01T00:00:00.5Z"},
    {"mysql", "DATETIME", "'2262-04-12 00:00:00'", "2262-04-12 00:00:00", "2262-04-12T00:00:00Z"},
    {"mysql", "DATE", "'0000-00-00'", "0000-00-00", nullptr},

    // SQLite keeps times as the text it was given.
    {"sqlite", "DATE", "'0001-01-01'", "0001-01-01", nullptr},
    {"sqlite", "DATETIME", "'9999-12-31 23:59:59.999999'", "9999-12-31 23:59:59.999999", nullptr},
    {"sqlite", "TIMESTAMP", "'0001-01-01T00:00:00Z'", "0001-01-01T00:00:00Z", nullptr},
    {"sqlite", "DATE", "'-0044-03-15'", "-0044-03-15", nullptr},
    {"sqlite", "DATETIME", "'infinity'", "infinity", nullptr},

    {"duckdb", "DATE", "'0001-01-01'", "0001-01-01", "0001-01-01T00:00:00Z"},
    {"duckdb", "TIMESTAMP", "'9999-12-31 23:59:59.999999'", "9999-12-31 23:59:59.999999",
     "9999-12-31T23:59:59.999999Z"},
    {"duckdb", "TIMESTAMP_NS", "'1677-09-22 00:00:00.000000001'", "1677-09-22 00:00:00.000000001",
     "1677-09-22T00:00:00.000000001Z"},
    {"duckdb", "TIMESTAMP_MS", "'1000-01-01 00:00:00.5'", "1000-01-01 00:00:00.5",
     "1000-01-01T00:00:00.5Z"},
    {"duckdb", "DATE", "'0044-03-15 (BC)'", "0044-03-15 (BC)", nullptr},
    {"duckdb", "TIMESTAMP", "'10000-01-01 00:00:00'", "10000-01-01 00:00:00", nullptr},
    {"duckdb", "TIMESTAMP", "'infinity'", "infinity", nullptr},
    {"duckdb", "DATE", "'-infinity'", "-infinity", nullptr},
};

// Runs the cases of dialect on connection id of s, one table per case in schema. client runs a
// query on the engine's own client and gives the one value it shows.
inline void RunFarTimeCases(Service& s, const std::string& id, std::string_view dialect,
                            const std::string& schema,
                            const std::function<std::string(const std::string& sql)>& client) {
  auto ok = [&](std::string_view method, const OrderedJson& payload) {
    auto out = s.Call(Context::Background(), method, WriteJson(payload));
    EXPECT_FALSE(out.error) << method << " " << WriteJson(payload) << ": " << ErrorText(out);
    return out.result ? *ParseJson(WriteJson(*out.result)) : OrderedJson();
  };
  auto exec = [&](const std::string& sql) {
    ok("query", {{"id", id}, {"schema", schema}, {"sql", sql}, {"execute", true}, {"pageSize", 1}});
  };
  ok("editMode", {{"id", id}, {"enabled", true}});
  int n = 0;
  for (const auto& c : kFarTimes) {
    if (c.engine != dialect) continue;
    const std::string table = "far_" + std::to_string(++n);
    const std::string qualified = dialect == "sqlite" ? table : schema + "." + table;
    SCOPED_TRACE(std::string(c.type) + " " + c.literal);
    exec("CREATE TABLE " + qualified + "(id INTEGER PRIMARY KEY, note VARCHAR(20), v " + c.type +
         ")");
    exec("INSERT INTO " + qualified + " VALUES (1, 'before', " + c.literal + ")");
    const std::string shown = c.grid ? c.grid : c.client;
    EXPECT_EQ(client("SELECT v FROM " + qualified), c.client);

    auto browse = [&] {
      return ok("query", {{"id", id}, {"schema", schema}, {"table", table}, {"pageSize", 10}});
    };
    OrderedJson page = browse();
    ASSERT_EQ(page["rows"].size(), 1u);
    EXPECT_EQ(page["rows"][0][2], shown);

    // The page sends the row back as it holds it.
    OrderedJson original = OrderedJson::object();
    for (std::size_t i = 0; i < page["columns"].size(); ++i) {
      original[page["columns"][i]["name"].get<std::string>()] = page["rows"][0][i];
    }
    OrderedJson changes = OrderedJson::array();
    changes.push_back({{"key", "k"},
                       {"kind", "update"},
                       {"schema", schema},
                       {"table", table},
                       {"original", original},
                       {"values", {{"note", "after"}}}});
    ok("applyChanges", {{"id", id}, {"changes", changes}});
    EXPECT_EQ(WriteJson(browse()["rows"]),
              WriteJson(OrderedJson::array({OrderedJson::array({1, "after", shown})})));
    EXPECT_EQ(client("SELECT v FROM " + qualified), c.client);
  }
}

}  // namespace tessary::database::testing
