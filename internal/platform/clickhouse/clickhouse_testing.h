// Helpers of the ClickHouse client's tests (private to them): the canonical text of values, bytes
// in the server's encoding and a reader's source of them, and the test server's fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/timetext.h"
#include "internal/base/value.h"
#include "internal/platform/clickhouse/clickhouse.h"
#include "internal/platform/clickhouse/wire.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::clickhouse {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The canonical text of decoded values, for comparing.
inline std::string Show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kUint:
      return std::to_string(v.AsUint()) + "u";
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64:
      return "f" + Literal(v);
    case Value::Kind::kText:
      return "'" + v.AsString() + "'";
    case Value::Kind::kBytes:
      return "b'" + v.AsString() + "'";
    case Value::Kind::kNumberText:
      return "n" + v.AsString();
    case Value::Kind::kTime:
      return FormatRFC3339(v.AsTime());
    case Value::Kind::kList: {
      std::string out = "[";
      for (const auto& x : v.AsList()) out += (out.size() > 1 ? "," : "") + Show(x);
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      for (const auto& [k, x] : v.AsMap()) out += (out.size() > 1 ? "," : "") + k + ":" + Show(x);
      return out + "}";
    }
    default:
      return "?";
  }
}

// A byte source that gives bytes once and then fails, as a closed connection would.
inline Reader::Fill Recorded(std::string bytes) {
  return [bytes = std::move(bytes), fed = false](std::string& buf) mutable -> Status {
    if (fed) return Fail("end of the recorded bytes");
    fed = true;
    buf += bytes;
    return {};
  };
}

// Bytes as the server encodes them: numbers little-endian, strings after their length.
inline std::string Le(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}
template <typename T>
std::string Le(T v) {
  return Le(&v, sizeof v);
}
inline std::string Str(std::string_view s) {
  Writer w;
  w.String(s);
  return w.data();
}

// The test server (tests/servers/clickhouse.sh); the whole suite fails in CI when it is missing.
class ClickHouseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TESSARY_TEST_CLICKHOUSE_PORT").empty()) {
      if (std::getenv("CI")) FAIL() << "the ClickHouse test server is not running";
      GTEST_SKIP() << "start tests/servers/clickhouse.sh and export its variables";
    }
  }
  Options ServerOptions(const char* port_var = "TESSARY_TEST_CLICKHOUSE_PORT") {
    Options o;
    o.host = Env("TESSARY_TEST_CLICKHOUSE_HOST");
    o.port = std::atoi(Env(port_var).c_str());
    o.user = Env("TESSARY_TEST_CLICKHOUSE_USER");
    o.password = Env("TESSARY_TEST_CLICKHOUSE_PASSWORD");
    o.database = Env("TESSARY_TEST_CLICKHOUSE_DATABASE");
    return o;
  }
  sql::DB Open(Options o, std::shared_ptr<ServerFacts> facts = nullptr, int max_open = 4) {
    return sql::DB(NewDriver(std::move(o), std::move(facts)), sql::Options{.max_open = max_open});
  }
  Result<std::vector<ValueList>> All(sql::DB& db, std::string_view q, const ValueList& args = {}) {
    auto rows = TRY(db.Query(bg_, q, args));
    std::vector<ValueList> out;
    ValueList row;
    while (TRY(rows.Next(row))) out.push_back(row);
    return out;
  }
  const Context bg_ = Context::Background();
};

}  // namespace tessary::platform::clickhouse
