// The stash store: settings in "settings.json", restoring statements from captured rows, entry
// status, the size limit, and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/database/testing_test.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Only key columns pass primary as true.
driver::Column Col(std::string name, std::string type, bool primary = false) {
  driver::Column c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.primary = primary;
  return c;
}

// Every capture targets app.items, the table that Apply's change names. Each row is held as a
// shared const list, which is the form RecordStash reads.
driver::StashCapture Capture(std::string kind, std::vector<driver::Column> columns,
                             std::vector<ValueList> rows, OrderedJson changes) {
  driver::StashCapture c;
  c.schema = "app";
  c.table = "items";
  c.kind = std::move(kind);
  c.columns = std::move(columns);
  for (auto& r : rows) c.rows.push_back(std::make_shared<const ValueList>(std::move(r)));
  c.changes = std::move(changes);
  return c;
}

class StashTest : public CallTest {
 public:
  // Sends the method and its JSON payload through the service's Call with a background context, as
  // a client request would.
  telemetry::Outcome Call(std::string_view method, const OrderedJson& payload) {
    return f->service->Call(Context::Background(), method, WriteJson(payload));
  }
  // Fifteen minutes by default; the restoring-statement cases check expires_at against this value.
  void StashOn(int minutes = 15) {
    ASSERT_TRUE(f->service->SaveSettings({.stash_enabled = true, .stash_minutes = minutes}));
  }
  // One batch on the connection whose session hands over captures.
  telemetry::Outcome Apply(const std::string& conn, std::vector<driver::StashCapture> captures) {
    {
      std::lock_guard l(f->backend.mu);
      f->backend.captures = std::move(captures);
    }
    // A single update change on app.items. It only starts the batch; the stashed text comes from
    // the captures set above.
    OrderedJson change = {{"key", "k"}, {"kind", "update"}, {"schema", "app"}, {"table", "items"}};
    return Call("applyChanges", {{"id", conn}, {"changes", OrderedJson::array({change})}});
  }
  std::vector<StashEntry> Entries(const std::string& conn) { return f->service->Stash(conn); }
  // Returns the saved connection's id, or an empty string after recording the failure.
  std::string Save(driver::Connection c) {
    auto saved = f->service->Save(Context::Background(), c);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? saved->id : "";
  }
};

// Saving writes settings.json with two-space indentation, readable and writable by the owner only
// (0600).
TEST_F(StashTest, SettingsAreWrittenCheckedAndKeptOverARestart) {
  auto saved = Call("saveSettings", {{"stashEnabled", true}, {"stashMinutes", 90}});
  ASSERT_FALSE(saved.error) << ErrorText(saved);
  EXPECT_EQ(WriteJson(*saved.result), R"({"stashEnabled":true,"stashMinutes":90})");
  const std::string file = "{\n  \"stashEnabled\": true,\n  \"stashMinutes\": 90\n}";
  EXPECT_EQ(f->dir.Read("settings.json"), file);
  struct stat st {};
  ASSERT_EQ(::stat(f->dir.Join("settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Out-of-range values are refused even when the save would switch the stash off. Neither the
  // file nor memory changes: they stay on, at 90 minutes.
  for (int minutes : {0, 1441, -5}) {
    auto refused = Call("saveSettings", {{"stashEnabled", false}, {"stashMinutes", minutes}});
    EXPECT_EQ(ErrorText(refused), "stash retention must be between 1 and 1440 minutes");
    EXPECT_EQ(f->dir.Read("settings.json"), file);
    EXPECT_EQ(f->service->CurrentSettings(), (Settings{true, 90}));
  }
  // Both bounds are accepted. The last save leaves the stash on at 1440 minutes, which the
  // restarted service reads back.
  for (int minutes : {1, 1440}) {
    EXPECT_FALSE(Call("saveSettings", {{"stashEnabled", true}, {"stashMinutes", minutes}}).error);
  }

  // A new service over the same directory reads the saved settings from the file.
  auto again = Service::New(f->dir.path(), f->vault, ServiceOptions{f->engines.get(), &f->clock});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->CurrentSettings(), (Settings{true, 1440}));
}

TEST_F(StashTest, RestoringStatementsFromCapturedRows) {
  const std::vector<driver::Column> keyed = {Col("id", "integer", true), Col("name", "text"),
                                             Col("data", "bytea")};
  const std::vector<driver::Column> unkeyed = {Col("n", "integer"), Col("label", "text")};
  // Each case gives a connection, the captures handed to the recorder, and the exact text the
  // stash must hold.
  struct Case {
    const char* name;
    driver::Connection conn;
    std::vector<driver::StashCapture> captures;
    std::string sql;
  } cases[] = {
      {"an update is undone by its key",
       Postgres(),
       {Capture("update", keyed,
                {{Value::Int(1), Value::Text("it's"), Value::Bytes(std::string("\x00\xff", 2))}},
                {{"name", "new"}})},
       "UPDATE \"app\".\"items\" SET \"name\" = E'it''s' WHERE \"id\" = 1;\n"},
      {"a changed key finds the row by its new value",
       Postgres(),
       {Capture("update", keyed, {{Value::Int(1), Value::Text("a"), Value::Null()}},
                {{"id", MakeNumberText("10")}, {"name", "b"}})},
       "UPDATE \"app\".\"items\" SET \"id\" = 1, \"name\" = E'a' WHERE \"id\" = 10;\n"},
      {"a null key is matched with IS NULL",
       Postgres(),
       {Capture("update", keyed, {{Value::Null(), Value::Text("a"), Value::Null()}},
                {{"name", "b"}})},
       "UPDATE \"app\".\"items\" SET \"name\" = E'a' WHERE \"id\" IS NULL;\n"},
      {"a delete writes the row back, on PostgreSQL over identity columns",
       Postgres(),
       {Capture("delete", keyed,
                {{Value::Int(2), Value::Text("x"), Value::Bytes(std::string("\x00\xff", 2))}},
                OrderedJson::object())},
       "INSERT INTO \"app\".\"items\" (\"id\", \"name\", \"data\") OVERRIDING SYSTEM VALUE VALUES "
       "(2, E'x', decode('00ff','hex'));\n"},
      {"MySQL writes the row back plainly",
       [] {
         // The PostgreSQL connection switched to the MySQL driver, so names are quoted with
         // backticks and text literals have no E prefix.
         auto c = Postgres();
         c.driver = "mysql";
         c.port = 3306;
         return c;
       }(),
       {Capture("delete", keyed, {{Value::Int(2), Value::Text("a\\b"), Value::Bytes("\x01")}},
                OrderedJson::object())},
       "INSERT INTO `app`.`items` (`id`, `name`, `data`) VALUES (2, 'a\\\\b', X'01');\n"},
      {"an update without a key gives the old row for review",
       Postgres(),
       {Capture("update", unkeyed, {{Value::Int(1), Value::Text("a")}}, {{"label", "b"}})},
       "-- Pre-update row (no primary key). Review existing rows before restoring.\n"
       "INSERT INTO \"app\".\"items\" (\"n\", \"label\") OVERRIDING SYSTEM VALUE VALUES (1, "
       "E'a');\n"},
      {"an update of no column of the row is written back as a row",
       Postgres(),
       {Capture("update", keyed, {{Value::Int(1), Value::Text("a"), Value::Null()}},
                OrderedJson::object())},
       "-- Pre-update row (no primary key). Review existing rows before restoring.\n"
       "INSERT INTO \"app\".\"items\" (\"id\", \"name\", \"data\") OVERRIDING SYSTEM VALUE VALUES "
       "(1, E'a', NULL);\n"},
      {"times far from 1970 are written back as they were",
       Postgres(),
       {Capture("delete", {Col("id", "integer", true), Col("at", "timestamptz")},
                {{Value::Int(1), Value::Time(*ParseRFC3339("0001-01-01T00:00:00Z"))},
                 {Value::Int(2), Value::Time(*ParseRFC3339("9999-12-31T23:59:59.999999-01:00"))}},
                OrderedJson::object())},
       "INSERT INTO \"app\".\"items\" (\"id\", \"at\") OVERRIDING SYSTEM VALUE VALUES (1, "
       "E'0001-01-01T00:00:00Z');\n"
       "INSERT INTO \"app\".\"items\" (\"id\", \"at\") OVERRIDING SYSTEM VALUE VALUES (2, "
       "E'9999-12-31T23:59:59.999999-01:00');\n"},
      {"later captures come first",
       Postgres(),
       {Capture("update", keyed, {{Value::Int(1), Value::Text("a"), Value::Null()}},
                {{"name", "x"}}),
        Capture("update", keyed,
                {{Value::Int(2), Value::Text("b"), Value::Null()},
                 {Value::Int(3), Value::Text("c"), Value::Null()}},
                {{"name", "x"}})},
       "UPDATE \"app\".\"items\" SET \"name\" = E'b' WHERE \"id\" = 2;\n"
       "UPDATE \"app\".\"items\" SET \"name\" = E'c' WHERE \"id\" = 3;\n"
       "UPDATE \"app\".\"items\" SET \"name\" = E'a' WHERE \"id\" = 1;\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    // Each case starts from Restart and then switches the stash on at its default of fifteen
    // minutes.
    StashOn();
    const std::string conn = Save(c.conn);
    std::size_t rows = 0;
    // An entry's rows count is the sum over its captures. The last case, with one row and then
    // two, expects 3 and lists rows 2 and 3 before row 1.
    for (const auto& capture : c.captures) rows += capture.rows.size();
    auto out = Apply(conn, c.captures);
    ASSERT_FALSE(out.error) << ErrorText(out);
    auto entries = Entries(conn);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sql, c.sql);
    EXPECT_EQ(entries[0].rows, static_cast<int64_t>(rows));
    EXPECT_EQ(entries[0].status, "committed");
    EXPECT_EQ(entries[0].connection_id, conn);
    EXPECT_EQ(entries[0].created_at.instant + std::chrono::minutes(15),
              entries[0].expires_at.instant);
    // Entries are listed per connection, so the listing for id stays empty.
    EXPECT_TRUE(Entries(id).empty());
  }
}

TEST_F(StashTest, EntriesFollowTheirWrite) {
  // With one-minute retention: a batch that fails after capturing keeps its entry as rolled back,
  // a batch that captured nothing adds no entry, and a successful batch is committed under a
  // different batch id.
  StashOn(1);
  const std::vector<driver::Column> keyed = {Col("id", "integer", true), Col("name", "text")};
  auto one = Capture("delete", keyed, {{Value::Int(1), Value::Text("a")}}, OrderedJson::object());

  // A batch that captured and then failed leaves its entry, rolled back.
  f->backend.apply_error = Error("conflict");
  EXPECT_EQ(ErrorText(Apply(id, {one})), "conflict");
  f->backend.apply_error.reset();
  // A batch that captured nothing leaves none.
  EXPECT_FALSE(Apply(id, {}).error);
  EXPECT_FALSE(Apply(id, {one}).error);
  auto entries = Entries(id);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status, "rolled back");
  EXPECT_EQ(entries[1].status, "committed");
  EXPECT_NE(entries[0].id, entries[1].id);
  // The service's stash method returns the same entries, in the same order, as JSON.
  auto listed = Call("stash", {{"id", id}});
  ASSERT_TRUE(listed.result);
  EXPECT_EQ((*listed.result)[0]["status"], "rolled back");
  EXPECT_EQ((*listed.result)[0]["id"], entries[0].id);

  // Retention changes only what begins afterwards; the timer removes what expired.
  StashOn(5);
  EXPECT_FALSE(Apply(id, {one}).error);
  // One minute on, the two entries kept for one minute are removed and the five-minute entry
  // remains. Four more minutes remove it as well.
  f->clock.Advance(std::chrono::minutes(1));
  ASSERT_EQ(Entries(id).size(), 1u);
  f->clock.Advance(std::chrono::minutes(4));
  EXPECT_TRUE(Entries(id).empty());

  // Switching the stash off empties it, even when it was off already.
  EXPECT_FALSE(Apply(id, {one}).error);
  // The second save, made with the stash already off, is also accepted.
  ASSERT_TRUE(f->service->SaveSettings({.stash_enabled = false, .stash_minutes = 5}));
  ASSERT_TRUE(f->service->SaveSettings({.stash_enabled = false, .stash_minutes = 5}));
  EXPECT_TRUE(Entries(id).empty());
}

TEST_F(StashTest, TheSizeLimitRefusesAndClearingMakesRoom) {
  StashOn();
  const std::string other = Save(Postgres("other"));
  // Bytes are written as hex: each value takes twice its size.
  const std::vector<driver::Column> columns = {Col("id", "integer", true), Col("body", "bytea")};
  const std::string body(9u << 20, 'x');
  auto big =
      Capture("delete", columns, {{Value::Int(1), Value::Bytes(body)}}, OrderedJson::object());
  EXPECT_FALSE(Apply(other, {big}).error);
  const std::string full = "stash is full (32 MiB); clear it before committing more changes";
  EXPECT_EQ(ErrorText(Apply(id, {big})), full);
  EXPECT_TRUE(Entries(id).empty());
  // Clearing the other connection's entries makes room; clearing this one's does not.
  EXPECT_EQ(WriteJson(*Call("clearStash", {{"id", id}}).result), "true");
  EXPECT_EQ(ErrorText(Apply(id, {big})), full);
  EXPECT_FALSE(Call("clearStash", {{"id", other}}).error);
  EXPECT_FALSE(Apply(id, {big}).error);
  EXPECT_EQ(Entries(id).size(), 1u);

  // A single capture past the limit is refused before it is built whole.
  auto huge = Capture("delete", columns,
                      {{Value::Int(1), Value::Bytes(body)}, {Value::Int(2), Value::Bytes(body)}},
                      OrderedJson::object());
  // Even with nothing stored, two 18 MiB rows in one capture pass the limit on their own.
  EXPECT_FALSE(Call("clearStash", {{"id", id}}).error);
  EXPECT_EQ(ErrorText(Apply(id, {huge})), full);
}

TEST_F(StashTest, SwitchingOffWhileAWriteIsPendingFailsIt) {
  StashOn();
  // While the write waits at the gate, the stash is switched off. Once released, the capture is
  // refused because the write began under the old settings.
  f->backend.query_gate.Close();
  const std::vector<driver::Column> columns = {Col("id", "integer", true)};
  telemetry::Outcome out;
  std::thread write([&] {
    out = Apply(id, {Capture("delete", columns, {{Value::Int(1)}}, OrderedJson::object())});
  });
  ASSERT_TRUE(f->backend.query_gate.AwaitWaiting(1));
  ASSERT_TRUE(f->service->SaveSettings({.stash_enabled = false, .stash_minutes = 15}));
  f->backend.query_gate.Open();
  write.join();
  EXPECT_EQ(ErrorText(out), "stash was disabled while this write was pending; retry the operation");
}

TEST_F(StashTest, EnginesWithoutStashRefuseWrites) {
  StashOn();
  const std::string unsupported =
      "stash is not supported by this adapter; disable stash in Settings before modifying this "
      "database";
  // With the stash on, both a grid batch and an executed statement are refused with the same text.
  for (const char* engine : {"redis", "mongodb"}) {
    SCOPED_TRACE(engine);
    auto c = Postgres(engine);
    c.driver = engine;
    c.port = 6379;
    c.database = engine == std::string_view("redis") ? "0" : "app";
    const std::string conn = Save(c);
    auto applied = Apply(conn, {});
    EXPECT_EQ(ErrorText(applied), unsupported);
    auto run = Call("query", {{"id", conn}, {"sql", "SET k v"}, {"execute", true}});
    EXPECT_EQ(ErrorText(run), unsupported);
  }
  // Neither refusal reached the backend: it holds no batch and no query.
  std::lock_guard l(f->backend.mu);
  EXPECT_TRUE(f->backend.batches.empty());
  EXPECT_TRUE(f->backend.queries.empty());
}

TEST_F(StashTest, ClosingEmptiesTheStash) {
  StashOn();
  const std::vector<driver::Column> columns = {Col("id", "integer", true)};
  auto one = Capture("delete", columns, {{Value::Int(1)}}, OrderedJson::object());
  // An entry recorded before Close is no longer listed afterwards.
  EXPECT_FALSE(Apply(id, {one}).error);
  f->service->Close();
  EXPECT_TRUE(Entries(id).empty());
}

}  // namespace
}  // namespace tessary::database
