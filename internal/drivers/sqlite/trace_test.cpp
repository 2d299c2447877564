// The steps the SQL session opens in a traced call, on a real SQLite file.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "internal/drivers/sqlite/test_util.h"
#include "internal/telemetry/fake_exporter_test.h"
#include "internal/telemetry/internal.h"
#include "internal/telemetry/processor.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::drivers::sqlite {
namespace {

using namespace testing;
namespace otel = platform::otel;
using telemetry::testing::FakeExporter;

// A call's outcome: its error only.
template <typename T>
telemetry::Outcome Outcome(const tessary::Result<T>& r) {
  // A successful Result becomes an empty Outcome and a failed one carries only its error, so
  // telemetry::Run sees failure without the value.
  return r ? telemetry::Outcome() : telemetry::Outcome(r.error());
}

// Reporting on, exporting into a FakeExporter; a file with one table.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Install returns the shutdown function that TearDown calls before Uninstall.
    shutdown = telemetry::Install(std::make_shared<telemetry::ExceptionProcessor>(exporter));
    s = OpenFile(dir.File("t.db"));
    ASSERT_TRUE(s);
    // The table holds the one row (1, 'a'), which QuerySteps browses and which the stale change in
    // ChangeBatchSteps does not match.
    Exec(*s, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a')");
  }
  void TearDown() override {
    shutdown();
    telemetry::Uninstall();
  }

  // The spans of the call's trace by name, each with its parent's name ("" for the root). A trace
  // that did not fail is promoted so that it is exported.
  std::map<std::string, std::string> Trace(const telemetry::Response& r) {
    telemetry::Promote(r.trace_id);
    // Export can lag the call, so this polls every 10 ms for up to 30 s and takes the first
    // exported batch whose first span carries this trace's id.
    for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
         SteadyClock::now() < until;) {
      for (const auto& batch : exporter->Exports()) {
        if (batch.empty() || batch[0]->context.trace_id.Hex() != r.trace_id) continue;
        std::map<std::string, std::string> by_id, out;
        // Names are indexed by span id first, so a parent's name is found whatever order the batch
        // lists its spans in.
        for (const auto& span : batch) by_id[span->context.span_id.Hex()] = span->name;
        for (const auto& span : batch) {
          // A span without a valid parent is the root and maps to ""; the result is keyed by name,
          // so of two spans with one name only the last is kept.
          out[span->name] = span->parent_span_id.Valid() ? by_id[span->parent_span_id.Hex()] : "";
          // Keeps each span's data so the test can check its attributes and status after Trace
          // returns.
          spans[span->name] = span;
        }
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // With no matching batch after 30 s the test fails here, and the empty map also fails the
    // caller's comparison.
    ADD_FAILURE() << "trace " << r.trace_id << " was not exported";
    return {};
  }

  TempDir dir;
  std::shared_ptr<driver::Session> s;
  std::shared_ptr<FakeExporter> exporter = std::make_shared<FakeExporter>();
  std::function<void()> shutdown;
  // Filled by Trace and keyed by span name; a later trace with the same names overwrites the
  // entries, as the second call in QuerySteps does.
  std::map<std::string, otel::SpanDataPtr> spans;
};

// The root span is named "POST /api/" followed by the name passed to Run.
TEST_F(TraceTest, QuerySteps) {
  auto r = telemetry::Run(Context::Background(), "query", "",
                          [&](const Context& ctx) { return Outcome(s->Query(ctx, Browse("t"))); });
  ASSERT_EQ(r.error, "");
  // A successful browse gives execute-query and decode-rows as siblings under sql.query.
  EXPECT_EQ(Trace(r), (std::map<std::string, std::string>{
                          {"POST /api/query", ""},
                          {"sql.query", "POST /api/query"},
                          {"sql.execute-query", "sql.query"},
                          {"sql.decode-rows", "sql.query"},
                      }));
  EXPECT_EQ(spans["sql.query"]->attributes,
            (std::vector<otel::Attribute>{{"db.system.name", std::string("sqlite")}}));

  // A statement the engine refuses ends the running step and the query with the failure.
  r = telemetry::Run(Context::Background(), "query", "", [&](const Context& ctx) {
    // The table does not exist, so execution fails, no decode-rows span is made, and both open
    // steps end with error status.
    return Outcome(s->Query(ctx, Sql("SELECT * FROM missing")));
  });
  ASSERT_NE(r.error, "");
  EXPECT_TRUE(r.exception);
  EXPECT_EQ(Trace(r), (std::map<std::string, std::string>{
                          {"POST /api/query", ""},
                          {"sql.query", "POST /api/query"},
                          {"sql.execute-query", "sql.query"},
                      }));
  for (const char* name : {"sql.query", "sql.execute-query"}) {
    EXPECT_EQ(spans[name]->status, otel::StatusCode::kError) << name;
  }
}

TEST_F(TraceTest, ChangeBatchSteps) {
  driver::Change change;
  change.key = "k1";
  change.kind = "update";
  change.schema = "main";
  change.table = "t";
  change.original = {{"id", 1}, {"v", "stale"}};  // matches no row: the batch rolls back
  change.values = {{"v", "b"}};
  driver::ChangeRequest req;
  req.id = "c1";
  req.changes = {change};
  auto r = telemetry::Run(Context::Background(), "applyChanges", "",
                          [&](const Context& ctx) { return Outcome(s->ApplyChanges(ctx, req)); });
  // The original values match zero rows, so the error names that count.
  EXPECT_TRUE(r.error.find("expected one row, matched 0") != std::string::npos) << r.error;
  EXPECT_EQ(Trace(r), (std::map<std::string, std::string>{
                          {"POST /api/applyChanges", ""},
                          {"sql.apply-changes", "POST /api/applyChanges"},
                          {"sql.prepare-changes", "sql.apply-changes"},
                          {"sql.transaction", "sql.apply-changes"},
                          {"sql.execute-change", "sql.transaction"},
                      }));
  // Only the transaction span carries the error; preparing and executing the change keep an unset
  // status even though the update matched nothing.
  EXPECT_EQ(spans["sql.prepare-changes"]->status, otel::StatusCode::kUnset);
  EXPECT_EQ(spans["sql.execute-change"]->status, otel::StatusCode::kUnset);
  EXPECT_EQ(spans["sql.transaction"]->status, otel::StatusCode::kError);
}

}  // namespace
}  // namespace tessary::drivers::sqlite
