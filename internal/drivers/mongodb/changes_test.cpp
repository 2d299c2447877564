// Document changes through the test peer: previews and refusals, single changes with conflict
// checks, renames, and batches in one transaction, retried while transient.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/drivers/mongodb/mongodb.h"
#include "internal/drivers/mongodb/mongodb_testing.h"

namespace tessary::drivers::mongodb {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Previews and refusals need no stored data; each preview is reparsed and rewritten so texts
// compare regardless of spacing.
TEST_F(MongoTest, PreviewsAndRefusalsOfChanges) {
  const std::string doc =
      R"({"document":{"_id":{"$oid":"0123456789abcdef01234567"},"a":{"$numberInt":"1"}}})";
  auto previews = s->PrepareChanges(
      ctx,
      Batch({Change("update", doc, R"({"document":"{\"a\": 2}"})"), Change("delete", doc, "{}"),
             Change("insert", "{}", R"({"document":{"b":"<x>"}})"),
             Change("rename_table", "{}", R"({"name":"renamed"})")}));
  ASSERT_TRUE(previews) << previews.error().Message();
  ASSERT_EQ(previews->size(), 4u);
  std::vector<std::string> texts;
  for (const auto& st : *previews) {
    EXPECT_EQ(st.sql, st.preview);
    EXPECT_TRUE(st.args.empty());
    texts.push_back(WriteJson(*ParseJson(st.sql)));
  }
  EXPECT_EQ((*previews)[0].key, "k0");
  // The update's filter is the whole old document and its replacement gets the old _id; "<x>"
  // comes back escaped.
  EXPECT_THAT(
      texts,
      ::testing::ElementsAre(
          R"({"update":"docs","updates":[{"q":{"_id":{"$oid":"0123456789abcdef01234567"},"a":1},"u":{"_id":{"$oid":"0123456789abcdef01234567"},"a":2}}]})",
          R"({"delete":"docs","deletes":[{"q":{"_id":{"$oid":"0123456789abcdef01234567"}},"limit":1}]})",
          R"({"insert":"docs","documents":[{"b":"\u003cx\u003e"}]})",
          "{\"renameCollection\":\"" + db + ".docs\",\"to\":\"" + db +
              ".renamed\",\"dropTarget\":false}"));

  struct Case {
    driver::Change change;
    const char* error;
  };
  // Each case fails during planning; messages are matched by prefix since the invalid JSON message
  // continues with libbson's parse error.
  const Case cases[] = {
      {Change("update", doc, R"({"_id":"x"})"),
       "edit the document JSON; the _id column is read-only"},
      {Change("update", doc, R"({"document":"{oops"})"), "invalid document JSON: "},
      {Change("update", R"({"document":{"a":1}})", R"({"document":{"a":2}})"),
       "document _id is required"},
      {Change("update", doc, R"({"document":{"_id":"other"}})"), "MongoDB _id cannot be changed"},
      {Change("update", doc, "{}"), "update has no document value"},
      {Change("insert", "{}", "{}"), "insert has no document value"},
      {Change("column_type", doc, R"({"document":{}})"), "unsupported document change"},
      {Change("rename_table", "{}", R"({"name":"  "})"), "a collection name is required"},
      {Change("delete", doc, "{}", ""), "database and collection are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.ToJson().dump());
    auto r = s->PrepareChanges(ctx, Batch({c.change}));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
  }
  // An empty batch is refused outright.
  auto empty = s->PrepareChanges(ctx, Batch({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no changes");
  // The flag is set before a new session opens; Plan refuses the delete before any command is
  // sent.
  conn.read_only = true;
  auto ro = OpenSession(conn);
  auto refused = ro->ApplyChanges(ctx, Batch({Change("delete", doc, "{}")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "connection is read-only");
}

// Single changes run without a transaction, checked against the stored copy.
TEST_F(MongoTest, SingleChangesRunDirectlyWithConflictChecks) {
  Exec(R"({"insert": "docs", "documents": [{"_id": 1, "a": "x"}, {"_id": 2, "a": "y"}]})");
  const std::string one = R"({"document":{"_id":{"$numberInt":"1"},"a":"x"}})";
  log.Skip();
  auto updated = s->ApplyChanges(ctx, Batch({Change("update", one, R"({"document":{"a":"z"}})")}));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(*updated, 1);
  auto updates = log.Of(db, "update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_THAT(
      updates[0],
      HasSubstr(
          R"("updates":[{"q":{"_id":{"$numberInt":"1"},"a":"x"},"u":{"_id":{"$numberInt":"1"},"a":"z"}}])"));
  EXPECT_THAT(updates[0], ::testing::Not(HasSubstr("startTransaction")));

  // The stored copy changed since it was loaded.
  auto stale = s->ApplyChanges(ctx, Batch({Change("update", one, R"({"document":{"a":"w"}})")}));
  // The stored a is now "z" while the original says "x", so the whole-document filter matches
  // nothing.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "document changed; refresh before committing");
  auto deleted = s->ApplyChanges(ctx, Batch({Change("delete", R"({"document":{"_id":2}})", "{}")}));
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // The second delete of the same _id removes nothing and is reported as gone.
  auto gone = s->ApplyChanges(ctx, Batch({Change("delete", R"({"document":{"_id":2}})", "{}")}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "document no longer exists");
  auto inserted =
      s->ApplyChanges(ctx, Batch({Change("insert", "{}", R"({"document":{"a":"new"}})")}));
  ASSERT_TRUE(inserted) << inserted.error().Message();
  // The inserted document had no _id and gets a generated ObjectId; the first document keeps its
  // update and _id 2 is gone.
  EXPECT_THAT(Stored("docs"), ::testing::MatchesRegex(
                                  R"(\{"_id":\{"\$numberInt":"1"\},"a":"z"\}
\{"_id":\{"\$oid":"[0-9a-f]{24}"\},"a":"new"\}
)"));

  // Embedded fields come back from the grid sorted: the whole-document match sends them so, and
  // a server comparing in order would refuse a document stored otherwise.
  Exec(R"({"insert": "docs", "documents": [{"_id": 3, "e": {"b": 1, "a": 2}}]})");
  log.Skip();
  (void)s->ApplyChanges(
      ctx,
      Batch({Change(
          "update",
          R"({"document":{"_id":{"$numberInt":"3"},"e":{"a":{"$numberInt":"2"},"b":{"$numberInt":"1"}}}})",
          R"({"document":{"e":{}}})")}));
  // Only the filter sent is checked; the result of the call is ignored.
  EXPECT_THAT(
      log.Of(db, "update").at(0),
      HasSubstr(
          R"("q":{"_id":{"$numberInt":"3"},"e":{"a":{"$numberInt":"2"},"b":{"$numberInt":"1"}}})"));
}

// Renames run alone on admin, and the server refuses an existing target.
TEST_F(MongoTest, RenamesRunAloneOnAdmin) {
  Seed("docs", 1);
  Seed("taken", 1);
  // Mixing a rename with a document change is refused before anything runs.
  auto mixed = s->ApplyChanges(ctx, Batch({Change("rename_table", "{}", R"({"name":"b"})"),
                                           Change("delete", R"({"document":{"_id":0}})", "{}")}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(), "commit collection renames separately from document changes");
  // With dropTarget false the server refuses the existing "taken", and its own message comes back.
  auto onto = s->ApplyChanges(ctx, Batch({Change("rename_table", "{}", R"({"name":"taken"})")}));
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().Message(), "target namespace exists");
  log.Skip();
  auto renamed = s->ApplyChanges(ctx, Batch({Change("rename_table", "{}", R"({"name":"b"})")}));
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(*renamed, 1);
  EXPECT_THAT(log.Of("admin", "renameCollection"),
              ::testing::Contains("{\"renameCollection\":\"" + db + ".docs\",\"to\":\"" + db +
                                  ".b\",\"dropTarget\":false}"));
  auto tables = s->Tables(ctx, Browse(""));
  ASSERT_TRUE(tables);
  // docs renamed to b, plus taken: two collections.
  EXPECT_EQ(tables->size(), 2u);
}

// Two changes run in one transaction that commits once.
TEST_F(MongoTest, SeveralChangesRunInOneTransaction) {
  Exec(R"({"insert": "docs", "documents": [{"_id": 1, "a": "x"}, {"_id": 2, "a": "y"}]})");
  log.Skip();
  auto applied = s->ApplyChanges(
      ctx,
      Batch({Change("update", R"({"document":{"_id":1,"a":"x"}})", R"({"document":{"a":"x2"}})"),
             Change("insert", "{}", R"({"document":{"_id":3}})")}));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, 2);
  auto sent = log.Of(db);
  ASSERT_EQ(sent.size(), 2u);
  // Only the first command starts the transaction; the second joins it.
  EXPECT_THAT(sent[0], HasSubstr(R"("startTransaction":true)"));
  EXPECT_THAT(sent[0], HasSubstr(R"("autocommit":false)"));
  EXPECT_THAT(sent[1], ::testing::Not(HasSubstr("startTransaction")));
  // One commitTransaction sent to admin for this database.
  EXPECT_THAT(log.Of("admin", "commitTransaction", db), ::testing::SizeIs(1));

  // A conflict in a batch of two: wrapped, and the other change rolled back.
  const std::string before = Stored("docs");
  log.Skip();
  // The delete of _id 3 succeeds inside the transaction, then the stale update fails, so the abort
  // undoes the delete.
  auto conflict =
      s->ApplyChanges(ctx, Batch({Change("delete", R"({"document":{"_id":3}})", "{}"),
                                  Change("update", R"({"document":{"_id":2,"a":"stale"}})",
                                         R"({"document":{"a":"q"}})")}));
  ASSERT_FALSE(conflict);
  // RunBatch's own conflict message, wrapped by Apply.
  EXPECT_EQ(conflict.error().Message(),
            "atomic document batches require a replica set or sharded cluster: document changed; "
            "refresh before committing");
  EXPECT_THAT(log.Of("admin", "abortTransaction", db), ::testing::SizeIs(1));
  EXPECT_EQ(Stored("docs"), before);
}

TEST_F(MongoTest, TransientErrorsAreRetriedWithinTheDeadline) {
  Exec(R"({"insert": "docs", "documents": [{"_id": 1}]})");
  // The fail point fails the next insert once with a transient label, so the runner reruns the
  // whole batch.
  FailPoint(R"("mode": {"times": 1}, "data": {"failCommands": ["insert"], "namespace": ")" + db +
            R"(.docs", "errorCode": 112, "errorLabels": ["TransientTransactionError"]})");
  log.Skip();
  auto applied = s->ApplyChanges(ctx, Batch({Change("insert", "{}", R"({"document":{"_id":2}})"),
                                             Change("delete", R"({"document":{"_id":1}})", "{}")}));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_THAT(log.Of(db, "insert"), ::testing::SizeIs(2));  // the failed try, then the retry
  // The delete ran again in the retried batch, leaving only _id 2.
  EXPECT_EQ(Stored("docs"), "{\"_id\":{\"$numberInt\":\"2\"}}\n");

  // A failure that stays transient ends with the batch's deadline, not the runner's own bound.
  FailPoint(R"("mode": "alwaysOn", "data": {"failCommands": ["insert"], "namespace": ")" + db +
            R"(.docs", "errorCode": 112, "errorLabels": ["TransientTransactionError"]})");
  // 300 ms bounds the batch; RunBatch's deadline check ends the retries.
  auto bounded = s->ApplyChanges(ctx.WithTimeout(300ms),
                                 Batch({Change("insert", "{}", R"({"document":{"_id":5}})"),
                                        Change("insert", "{}", R"({"document":{"_id":6}})")}));
  // Turned off before the assertions, so a failing assertion does not leave inserts failing for
  // later tests.
  FailPoint(R"("mode": "off")");
  ASSERT_FALSE(bounded);
  EXPECT_THAT(bounded.error().Message(),
              ::testing::StartsWith("atomic document batches require a replica set"));
  // Nothing from the bounded batch was stored.
  EXPECT_EQ(Stored("docs"), "{\"_id\":{\"$numberInt\":\"2\"}}\n");
}

}  // namespace
}  // namespace tessary::drivers::mongodb
