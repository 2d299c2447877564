// A scripted SQL backend for the session's tests: each statement is answered with the rows (or
// the error) of the first answer whose prefix it begins with, and recorded as it was sent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/sql/driver.h"

namespace tessary::sqlbase::testing {

// A scripted answer: the rows, or an error, of a statement beginning with a given text.
struct Answer {
  std::vector<ValueList> rows;
  std::optional<Error> error;
};

struct Script {
  std::mutex mu;
  std::vector<std::pair<std::string, Answer>> answers;  // by statement prefix, first match
  std::vector<std::string> sent;                        // "<sql> [<arg>, <arg>]"
  // Called with each statement once it is recorded, before it is answered and without the lock:
  // a test can hold a statement there.
  std::function<void(std::string_view)> on_sent;
};

class ScriptedRows final : public platform::sql::DriverRows {
 public:
  explicit ScriptedRows(std::vector<ValueList> rows) : rows_(std::move(rows)) {
    size_t width = rows_.empty() ? 1 : rows_[0].size();
    for (size_t i = 0; i < width; ++i) columns_.push_back({"c" + std::to_string(i), "", false});
  }
  const std::vector<platform::sql::Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override {
    if (at_ == rows_.size()) return false;
    for (size_t i = 0; i < row.size(); ++i) row[i] = rows_[at_][i];
    ++at_;
    return true;
  }

 private:
  std::vector<platform::sql::Column> columns_;
  std::vector<ValueList> rows_;
  size_t at_ = 0;
};

class ScriptedConn final : public platform::sql::DriverConn {
 public:
  explicit ScriptedConn(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Result<std::unique_ptr<platform::sql::DriverRows>> Query(std::string_view text,
                                                           std::span<const Value> args) override {
    auto answer = Find(text, args);
    if (!answer) return Fail(answer.error());
    return std::make_unique<ScriptedRows>(answer->rows);
  }
  Result<int64_t> Exec(std::string_view text, std::span<const Value> args) override {
    auto answer = Find(text, args);
    if (!answer) return Fail(answer.error());
    return static_cast<int64_t>(answer->rows.size());
  }
  Status Begin(const platform::sql::TxOptions&) override { return {}; }
  Status Commit() override { return {}; }
  Status Rollback() override { return {}; }
  Status Reset() override { return {}; }
  bool Broken() const override { return false; }
  void Interrupt() override {}
  void ClearInterrupt() override {}

 private:
  Result<Answer> Find(std::string_view text, std::span<const Value> args) {
    std::string entry(text);
    for (size_t i = 0; i < args.size(); ++i) {
      entry += (i ? ", " : " [") + args[i].AsString() + (i + 1 == args.size() ? "]" : "");
    }
    std::function<void(std::string_view)> on_sent;
    {
      std::lock_guard lock(script_->mu);
      script_->sent.push_back(entry);
      on_sent = script_->on_sent;
    }
    if (on_sent) on_sent(text);
    std::lock_guard lock(script_->mu);
    for (const auto& [prefix, answer] : script_->answers) {
      if (!text.starts_with(prefix)) continue;
      if (answer.error) return Fail(*answer.error);
      return answer;
    }
    return Fail("unexpected statement: " + std::string(text));
  }

  std::shared_ptr<Script> script_;
};

class ScriptedDriver final : public platform::sql::Driver {
 public:
  explicit ScriptedDriver(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Result<std::unique_ptr<platform::sql::DriverConn>> Open(const Context&) override {
    return std::make_unique<ScriptedConn>(script_);
  }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace tessary::sqlbase::testing
