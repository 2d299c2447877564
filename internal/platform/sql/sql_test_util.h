// Test fixture: SQLite files in a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/sql/driver.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/sql/sqlite.h"

namespace tessary::platform::sql {

class SqliteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqltest-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The session settings every pooled SQLite connection gets.
  static Options Settings(Options options = {}) {
    options.on_connect = [](const Context& ctx, Conn& conn) -> Status {
      TRY(conn.Exec(ctx, "PRAGMA busy_timeout = 5000"));
      TRY(conn.Exec(ctx, "PRAGMA foreign_keys = ON"));
      return {};
    };
    return options;
  }

  // The settings, counting the connections the pool opens.
  static Options Counting(std::atomic<int>& opened, Options options = {}) {
    auto settings = Settings().on_connect;
    options.on_connect = [&opened, settings](const Context& ctx, Conn& conn) {
      ++opened;
      return settings(ctx, conn);
    };
    return options;
  }

  DB Open(const std::string& name, Options options = Settings(), bool read_only = false) {
    return DB(NewSqliteDriver({.path = Path(name), .read_only = read_only}), std::move(options));
  }

  std::filesystem::path dir_;
};

// Every row of a statement, or its error.
template <typename Runner>
Result<std::vector<ValueList>> ReadAll(Runner& on, const Context& ctx, std::string_view sql,
                                       const ValueList& args = {}) {
  auto rows = TRY(on.Query(ctx, sql, args));
  std::vector<ValueList> out;
  ValueList row;
  while (TRY(rows.Next(row))) out.push_back(row);
  return out;
}

// Runs its queries through the statements the pool's connections keep prepared.
struct KeptRunner {
  DB& db;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const ValueList& args) {
    return db.QueryPrepared(ctx, sql, args);
  }
};

// The first cell of each row, as text (a row without cells as "").
template <typename Runner>
Result<std::vector<std::string>> FirstCells(Runner& on, const Context& ctx, std::string_view sql,
                                            const ValueList& args = {}) {
  std::vector<std::string> out;
  for (const auto& row : TRY(ReadAll(on, ctx, sql, args))) {
    out.push_back(row.empty() || row[0].IsNull() ? "" : row[0].AsString());
  }
  return out;
}

// The first value of the first row.
template <typename Runner>
Result<Value> ReadOne(Runner& on, const Context& ctx, std::string_view sql,
                      const ValueList& args = {}) {
  auto all = TRY(ReadAll(on, ctx, sql, args));
  if (all.empty() || all[0].empty()) return Fail("no rows");
  return all[0][0];
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tessary::platform::sql
