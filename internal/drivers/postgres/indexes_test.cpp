// The index catalog and index changes on the PostgreSQL test server.
#include <gtest/gtest.h>

#include "internal/drivers/postgres/test_util.h"

namespace tessary::drivers::postgres {
namespace {

using namespace testing;
using driver::Change;
using driver::ChangeRequest;
using driver::Index;

// Each test gets the same events table with its indexes, plus one invalid index built during
// setup.
class IndexesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // events: a key, a UNIQUE constraint, an exclusion constraint and indexes of every kind:
    // plain, several columns with a descending part, unique, expression, partial, covering,
    // hash, GIN and BRIN, and one left invalid by a failed concurrent build. others: a table of
    // the same name in another schema. recent: a view.
    Exec(*s,
         "CREATE TABLE events(id int PRIMARY KEY, code text UNIQUE, a int, b text, tags text[], "
         "at timestamptz, dup int, span int4range, EXCLUDE USING gist (span WITH &&));"
         "CREATE INDEX plain_a ON events(a);"
         "CREATE INDEX multi ON events(a DESC, b);"
         "CREATE UNIQUE INDEX uniq_b ON events(b);"
         "CREATE INDEX expr_b ON events(lower(b));"
         "CREATE INDEX partial_a ON events(a) WHERE a > 0;"
         "CREATE INDEX covering ON events(a) INCLUDE (b);"
         "CREATE INDEX hash_b ON events USING hash (b);"
         "CREATE INDEX gin_tags ON events USING gin (tags);"
         "CREATE INDEX brin_at ON events USING brin (at);"
         "INSERT INTO events(id, dup) VALUES (1, 7), (2, 7);"
         "CREATE VIEW recent AS SELECT * FROM events;");
    // Fails on the duplicates and leaves the index behind, marked invalid.
    auto r = s->Query(Context::Background(),
                      Sql("CREATE UNIQUE INDEX CONCURRENTLY broken ON events(dup)", true));
    // The build is meant to fail: ids 1 and 2 share dup 7, so the unique index is left behind
    // marked invalid.
    ASSERT_FALSE(r);
  }

  tessary::Result<driver::IndexCatalog> Catalog(const std::string& table) {
    // Looks the table up in the test's schema.
    return driver::As<driver::Indexer>(s.get())->Indexes(Context::Background(), Of(table));
  }

  // The text with "$S" standing for the test's schema.
  std::string InSchema(std::string text) const {
    // Every "$S" is replaced; for example, with schema t1, "ON $S.events" becomes "ON t1.events".
    for (size_t at; (at = text.find("$S")) != std::string::npos;) text.replace(at, 2, schema);
    return text;
  }

  // Returns the index's catalog entry as JSON, or null when the table has no index of that name.
  OrderedJson Entry(const std::string& name) {
    auto cat = Catalog("events");
    EXPECT_TRUE(cat) << cat.error().Message();
    for (const auto& ix : cat->indexes) {
      if (ix.name == name) return ix.ToJson();
    }
    return nullptr;
  }

  Change IndexChange(std::string kind, OrderedJson original, OrderedJson values,
                     std::string table = "events") const {
    // Every change gets the key "k1"; a batch with a second change sets that change's key itself.
    return RowChange("k1", std::move(kind), std::move(original), std::move(values),
                     std::move(table));
  }

  // The one statement's preview, or the error.
  std::string Preview(const Change& c) {
    // Folds an error into the returned text, so each case compares one string.
    auto r = EngineTest::Preview({c});
    if (!r) return "error: " + r.error().Message();
    EXPECT_EQ(r->size(), 1u);
    return r->at(0).preview;
  }
};

TEST_F(IndexesTest, Catalog) {
  auto cat = Catalog("events");
  ASSERT_TRUE(cat) << cat.error().Message();
  // An ordinary table permits creation and carries no note.
  EXPECT_TRUE(cat->can_create);
  EXPECT_EQ(cat->note, "");
  const std::string constraint = "Owned by a table constraint";
  struct Want {
    std::string name;
    std::vector<std::string> columns;
    bool unique;
    std::string type;
    std::string definition;  // "$S" is the schema
    std::string reason;
    std::string note;
  } wants[] = {
      {"events_pkey",
       {"id"},
       true,
       "btree",
       "CREATE UNIQUE INDEX events_pkey ON $S.events USING btree (id)",
       constraint},
      {"brin_at", {"at"}, false, "brin", "CREATE INDEX brin_at ON $S.events USING brin (at)"},
      {"broken",
       {"dup"},
       true,
       "btree",
       "CREATE UNIQUE INDEX broken ON $S.events USING btree (dup)",
       "",
       "Invalid index"},
      {"covering",
       {"a", "b"},
       false,
       "btree",
       "CREATE INDEX covering ON $S.events USING btree (a) INCLUDE (b)"},
      {"events_code_key",
       {"code"},
       true,
       "btree",
       "CREATE UNIQUE INDEX events_code_key ON $S.events USING btree (code)",
       constraint},
      {"events_span_excl",
       {"span"},
       false,
       "gist",
       "CREATE INDEX events_span_excl ON $S.events USING gist (span)",
       constraint},
      {"expr_b",
       {"lower(b)"},
       false,
       "btree",
       "CREATE INDEX expr_b ON $S.events USING btree (lower(b))"},
      {"gin_tags", {"tags"}, false, "gin", "CREATE INDEX gin_tags ON $S.events USING gin (tags)"},
      {"hash_b", {"b"}, false, "hash", "CREATE INDEX hash_b ON $S.events USING hash (b)"},
      {"multi",
       {"a", "b"},
       false,
       "btree",
       "CREATE INDEX multi ON $S.events USING btree (a DESC, b)"},
      {"partial_a",
       {"a"},
       false,
       "btree",
       "CREATE INDEX partial_a ON $S.events USING btree (a) WHERE (a > 0)"},
      {"plain_a", {"a"}, false, "btree", "CREATE INDEX plain_a ON $S.events USING btree (a)"},
      {"uniq_b", {"b"}, true, "btree", "CREATE UNIQUE INDEX uniq_b ON $S.events USING btree (b)"},
  };
  // events_pkey comes first and the rest follow by name, so the list lines up with the wants array
  // entry by entry.
  ASSERT_EQ(cat->indexes.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    const Want& w = wants[i];
    SCOPED_TRACE(w.name);
    // Only events_pkey is marked primary; the definitions get the schema substituted for "$S".
    const Index want{
        w.name,   w.columns, w.unique, w.name == "events_pkey", w.type, InSchema(w.definition),
        w.reason, w.note};
    EXPECT_EQ(WriteJson(cat->indexes[i].ToJson()), WriteJson(want.ToJson()));
  }
}

TEST_F(IndexesTest, SchemasViewsAndMissingTables) {
  const std::string other = schema + "_b";
  // A table of the same name in a second schema, with an index that exists only there.
  Exec(*s, "CREATE SCHEMA " + Q(other) + "; CREATE TABLE " + Q(other) +
               ".events(x int); CREATE INDEX only_here ON " + Q(other) + ".events(x)");
  auto cat =
      driver::As<driver::Indexer>(s.get())->Indexes(Context::Background(), Of("events", other));
  // The schema is dropped before the assertions, so a failed assertion cannot leave it behind.
  Exec(*s, "DROP SCHEMA " + Q(other) + " CASCADE");
  ASSERT_TRUE(cat) << cat.error().Message();
  // Only the other schema's index is listed; the events table in the test's schema is not mixed
  // in.
  ASSERT_EQ(cat->indexes.size(), 1u);
  EXPECT_EQ(cat->indexes[0].name, "only_here");

  auto view = Catalog("recent");
  ASSERT_TRUE(view) << view.error().Message();
  // A view yields an empty catalog that cannot take new indexes and explains why.
  EXPECT_EQ(WriteJson(view->ToJson()),
            R"({"indexes":[],"canCreate":false,)"
            R"("note":"Indexes on views must be managed in the SQL editor where supported."})");
  // The lookup is exact, so "Events" fails just like a name that does not exist.
  for (const char* missing : {"Events", "nowhere"}) {
    auto r = Catalog(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "table not found");
  }
}

TEST_F(IndexesTest, Statements) {
  auto drop = [&](std::string name) {
    // Each drop passes the index's current catalog entry as its original.
    return IndexChange("drop_index", {{"name", name}, {"index", Entry(name)}},
                       OrderedJson::object());
  };
  auto create = [&](OrderedJson values) {
    return IndexChange("create_index", OrderedJson::object(), std::move(values));
  };
  OrderedJson stale = Entry("plain_a");
  // The definition no longer matches the server, so a drop carrying this entry must be refused as
  // stale.
  stale["definition"] = "CREATE INDEX plain_a ON x.events USING btree (b)";
  struct Case {
    const char* name;
    Change change;
    std::string want;  // "$S" is the schema
  } cases[] = {
      {"create", create({{"name", "events_a_idx"}, {"columns", {"a", "b"}}, {"unique", true}}),
       R"(CREATE UNIQUE INDEX "events_a_idx" ON "$S"."events" ("a", "b");)"},
      {"drop", drop("plain_a"), R"(DROP INDEX "$S"."plain_a";)"},
      {"drop of an invalid index", drop("broken"), R"(DROP INDEX "$S"."broken";)"},
      {"drop of the key", drop("events_pkey"), "error: events_pkey: Owned by a table constraint"},
      {"drop of a UNIQUE constraint's index", drop("events_code_key"),
       "error: events_code_key: Owned by a table constraint"},
      {"drop of an exclusion constraint's index", drop("events_span_excl"),
       "error: events_span_excl: Owned by a table constraint"},
      {"drop after a change",
       IndexChange("drop_index", {{"name", "plain_a"}, {"index", stale}}, {}),
       "error: index changed; refresh the indexes before committing"},
      {"name too long", create({{"name", std::string(64, 'n')}, {"columns", {"a"}}}),
       "error: PostgreSQL index names must fit in 63 bytes"},
      {"taken name", create({{"name", "multi"}, {"columns", {"a"}}}),
       R"(error: index "multi" already exists)"},
      {"on the view",
       IndexChange("create_index", {}, {{"name", "n"}, {"columns", {"a"}}}, "recent"),
       "error: index changes are unavailable for this table: Indexes on views must be managed "
       "in the SQL editor where supported."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Substitutes the schema into the expected text before comparing.
    EXPECT_EQ(Preview(c.change), InSchema(c.want));
  }
}

TEST_F(IndexesTest, AppliedChanges) {
  ChangeRequest req;
  req.id = "c1";
  req.changes = {IndexChange("create_index", {}, {{"name", "events_b_idx"}, {"columns", {"b"}}}),
                 IndexChange("drop_index", {{"name", "plain_a"}, {"index", Entry("plain_a")}}, {})};
  // The second change needs a key of its own.
  req.changes[1].key = "k2";
  auto n = s->ApplyChanges(Context::Background(), req);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  // plain_a is gone and the new index is listed with its definition as the server restates it.
  EXPECT_TRUE(Entry("plain_a").is_null());
  EXPECT_EQ(Entry("events_b_idx").value("definition", ""),
            InSchema("CREATE INDEX events_b_idx ON $S.events USING btree (b)"));

  // A batch whose second statement fails leaves nothing behind.
  req.changes = {IndexChange("create_index", {}, {{"name", "events_a_idx"}, {"columns", {"a"}}}),
                 IndexChange("create_index", {},
                             {{"name", "events_dup_key"}, {"columns", {"dup"}}, {"unique", true}})};
  // dup holds 7 twice, so the unique index fails.
  req.changes[1].key = "k2";
  n = s->ApplyChanges(Context::Background(), req);
  ASSERT_FALSE(n);
  // The first index was not left behind either, so the batch was undone as a whole.
  EXPECT_TRUE(Entry("events_a_idx").is_null());
  EXPECT_TRUE(Entry("events_dup_key").is_null());
}

}  // namespace
}  // namespace tessary::drivers::postgres
