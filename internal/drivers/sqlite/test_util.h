// Real SQLite files for the tests: a temporary folder, sessions on files in it, and shorthands.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/driver/driver.h"
#include "internal/drivers/sqlite/sqlite.h"

namespace tessary::drivers::sqlite::testing {

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline std::shared_ptr<driver::Session> OpenFile(const std::string& path, bool read_only = false) {
  driver::Connection conn;
  conn.id = "c1";
  conn.driver = "sqlite";
  conn.database = path;
  conn.read_only = read_only;
  auto s = Open(Context::Background(), conn);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

inline driver::Request Sql(std::string text, bool execute = false, int64_t page_size = 1000) {
  driver::Request req;
  req.id = "c1";
  req.sql = std::move(text);
  req.execute = execute;
  req.page_size = page_size;
  return req;
}

inline driver::Request Browse(std::string table, int64_t page = 0, int64_t page_size = 1000) {
  driver::Request req;
  req.id = "c1";
  req.schema = "main";
  req.table = std::move(table);
  req.page = page;
  req.page_size = page_size;
  return req;
}

// Runs a script for its effect; the test fails when it does.
inline void Exec(driver::Session& s, const std::string& script) {
  auto r = s.Query(Context::Background(), Sql(script, true));
  ASSERT_TRUE(r) << script << ": " << r.error().Message();
}

// The rows of a read as JSON text.
inline std::string Rows(driver::Session& s, const std::string& query) {
  auto r = s.Query(Context::Background(), Sql(query));
  if (!r) return "error: " + r.error().Message();
  OrderedJson rows = OrderedJson::array();
  for (const auto& row : r->rows) rows.push_back(driver::RowToJson(row));
  return WriteJson(rows);
}

}  // namespace tessary::drivers::sqlite::testing
