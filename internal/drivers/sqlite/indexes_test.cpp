// The index catalog and index changes on real SQLite files.
#include <gtest/gtest.h>

#include "internal/drivers/sqlite/test_util.h"

namespace tessary::drivers::sqlite {
namespace {

using namespace testing;
using driver::Change;
using driver::ChangeRequest;
using driver::Indexer;
using driver::Request;

// orders: a rowid key, a UNIQUE constraint, a plain two-column index with a descending part, a
// unique index and an expression index. pairs: a composite key. keyed: a WITHOUT ROWID table.
// plain: no key and no index. recent: a view. keyed's key index is the table itself and has no
// row of its own in sqlite_schema.
class IndexesTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test opens its own shop.db in its own dir.
  // The ASSERT ends SetUp early if the file cannot be opened. Exec runs all the schema statements
  // as one script.
  void SetUp() override {
    s = OpenFile(dir.File("shop.db"));
    ASSERT_TRUE(s);
    Exec(*s,
         "CREATE TABLE orders(id INTEGER PRIMARY KEY, code TEXT UNIQUE, a INT, b TEXT, c TEXT);"
         "CREATE INDEX zeta ON orders(a DESC, b);"
         "CREATE UNIQUE INDEX alpha ON orders(c);"
         "CREATE INDEX expr_ix ON orders(lower(b));"
         "CREATE TABLE pairs(x TEXT, y TEXT, PRIMARY KEY(x, y));"
         "CREATE INDEX aaa ON pairs(y);"
         "CREATE TABLE keyed(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;"
         "CREATE TABLE plain(v TEXT);"
         "CREATE VIEW recent AS SELECT * FROM orders;");
  }

  // The catalog is reached through the session's Indexer interface, with a fixed request id and
  // the "main" schema. A table that is not found comes back as an error, not an empty catalog.
  tessary::Result<driver::IndexCatalog> Catalog(const std::string& table) {
    Request req;
    req.id = "c1";
    req.schema = "main";
    req.table = table;
    return driver::As<Indexer>(s.get())->Indexes(Context::Background(), req);
  }

  // The catalog's entry of that name as JSON.
  OrderedJson Entry(const std::string& table, const std::string& name) {
    // Returns null JSON when the catalog has no entry of that name. AppliedChangesShowInTheCatalog
    // relies on this to see that a dropped index is gone.
    auto cat = Catalog(table);
    EXPECT_TRUE(cat) << cat.error().Message();
    for (const auto& ix : cat->indexes) {
      if (ix.name == name) return ix.ToJson();
    }
    return nullptr;
  }

  // Every index change carries key "k1" and schema "main". A create passes an empty original, and
  // a drop passes an empty values object.
  static Change IndexChange(std::string kind, std::string table, OrderedJson original,
                            OrderedJson values = OrderedJson::object()) {
    Change c;
    c.key = "k1";
    c.kind = std::move(kind);
    c.schema = "main";
    c.table = std::move(table);
    c.original = std::move(original);
    c.values = std::move(values);
    return c;
  }

  // The one statement's preview, or the error.
  std::string Preview(const Change& c) {
    // Prepares one change through PrepareChanges. An error is returned as "error: " plus its
    // message, so each case compares a single string. Index statements must bind no arguments,
    // return the key "k1", and have a preview equal to their sql plus ";".
    ChangeRequest req;
    req.id = "c1";
    req.changes = {c};
    auto r = s->PrepareChanges(Context::Background(), req);
    if (!r) return "error: " + r.error().Message();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_TRUE(r->at(0).args.empty());
    EXPECT_EQ(r->at(0).key, "k1");
    EXPECT_EQ(r->at(0).sql + ";", r->at(0).preview);
    return r->at(0).preview;
  }

  // dir is declared before s, so s is destroyed first and the session closes before its directory
  // goes away.
  TempDir dir;
  std::shared_ptr<driver::Session> s;
};

// The whole catalog is compared as JSON. For orders, the rowid key is a made-up "PRIMARY KEY"
// entry of type Rowid with no definition. It comes first, and the rest follow by name, so
// sqlite_autoindex_orders_1 sorts between expr_ix and zeta. Constraint indexes show an empty
// definition and a protected reason. An expression column lists as "(expression)", and a
// descending part keeps " DESC".
TEST_F(IndexesTest, Catalog) {
  struct Case {
    std::string table;
    std::string json;  // the whole catalog
  } cases[] = {
      // The rowid key has no index of its own and comes first; the rest by name.
      {"orders",
       R"j({"indexes":[)j"
       R"j({"name":"PRIMARY KEY","columns":["id"],"unique":true,"primary":true,"type":"Rowid",)j"
       R"j("definition":"","protectedReason":"Owned by the primary key","note":""},)j"
       R"j({"name":"alpha","columns":["c"],"unique":true,"primary":false,"type":"B-tree",)j"
       R"j("definition":"CREATE UNIQUE INDEX alpha ON orders(c)","protectedReason":"","note":""},)j"
       R"j({"name":"expr_ix","columns":["(expression)"],"unique":false,"primary":false,)j"
       R"j("type":"B-tree","definition":"CREATE INDEX expr_ix ON orders(lower(b))",)j"
       R"j("protectedReason":"","note":""},)j"
       R"j({"name":"sqlite_autoindex_orders_1","columns":["code"],"unique":true,"primary":false,)j"
       R"j("type":"B-tree","definition":"","protectedReason":"Owned by a table constraint",)j"
       R"j("note":""},)j"
       R"j({"name":"zeta","columns":["a DESC","b"],"unique":false,"primary":false,)j"
       R"j("type":"B-tree","definition":"CREATE INDEX zeta ON orders(a DESC, b)",)j"
       R"j("protectedReason":"","note":""}],"canCreate":true,"note":""})j"},
      // The key's own index sorts before a name that is smaller.
      {"pairs",
       R"j({"indexes":[)j"
       R"j({"name":"sqlite_autoindex_pairs_1","columns":["x","y"],"unique":true,"primary":true,)j"
       R"j("type":"B-tree","definition":"","protectedReason":"Owned by a table constraint",)j"
       R"j("note":""},)j"
       R"j({"name":"aaa","columns":["y"],"unique":false,"primary":false,"type":"B-tree",)j"
       R"j("definition":"CREATE INDEX aaa ON pairs(y)","protectedReason":"","note":""}],)j"
       R"j("canCreate":true,"note":""})j"},
      {"keyed",
       R"j({"indexes":[)j"
       R"j({"name":"sqlite_autoindex_keyed_1","columns":["k"],"unique":true,"primary":true,)j"
       R"j("type":"B-tree","definition":"","protectedReason":"Owned by a table constraint",)j"
       R"j("note":""}],"canCreate":true,"note":""})j"},
      {"plain", R"j({"indexes":[],"canCreate":true,"note":""})j"},
      {"recent",
       R"j({"indexes":[],"canCreate":false,)j"
       R"j("note":"Indexes on views must be managed in the SQL editor where supported."})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto cat = Catalog(c.table);
    ASSERT_TRUE(cat) << cat.error().Message();
    EXPECT_EQ(WriteJson(cat->ToJson()), c.json);
  }
  // Names are matched exactly.
  for (const char* missing : {"nowhere", "Orders", "order"}) {
    // "Orders" and "order" are both refused, so table lookup is by exact name. It does not follow
    // SQLite's case-insensitive name matching.
    auto cat = Catalog(missing);
    ASSERT_FALSE(cat);
    EXPECT_EQ(cat.error().Message(), "table not found");
  }
}

// zeta is the live catalog entry of that index. other_columns and other_definition each change one
// field of it, which makes the staged listing out of date. The created index name is written with
// "main." in front, while the table name is not. The index is unique only when "unique" is the
// JSON boolean true; the string "true" makes a plain index.
TEST_F(IndexesTest, Statements) {
  const OrderedJson zeta = Entry("orders", "zeta");
  OrderedJson other_columns = zeta;
  other_columns["columns"] = {"a"};
  OrderedJson other_definition = zeta;
  other_definition["definition"] = "CREATE INDEX zeta ON orders(a)";
  // Create changes carry an empty original; all their input is in values.
  auto create = [](OrderedJson values) {
    return IndexChange("create_index", "orders", OrderedJson::object(), std::move(values));
  };
  // Passing null leaves out the "index" key entirely, which gives the "listing missing" case. That
  // case is refused as changed. A listing that is present but malformed gets a different message.
  auto drop = [](std::string kind, std::string name, OrderedJson index) {
    OrderedJson original = {{"name", std::move(name)}};
    if (!index.is_null()) original["index"] = std::move(index);
    return IndexChange(std::move(kind), "orders", std::move(original));
  };
  struct Case {
    const char* name;
    Change change;
    std::string want;
  } cases[] = {
      {"create", create({{"name", "by_ab"}, {"columns", {"b", "a"}}}),
       R"j(CREATE INDEX "main"."by_ab" ON "orders" ("b", "a");)j"},
      {"create unique", create({{"name", "u"}, {"columns", {"a"}}, {"unique", true}}),
       R"j(CREATE UNIQUE INDEX "main"."u" ON "orders" ("a");)j"},
      {"unique only when boolean true",
       create({{"name", "u"}, {"columns", {"a"}}, {"unique", "true"}}),
       R"j(CREATE INDEX "main"."u" ON "orders" ("a");)j"},
      {"name quoted", create({{"name", "a\"b"}, {"columns", {"a"}}}),
       R"j(CREATE INDEX "main"."a""b" ON "orders" ("a");)j"},
      {"taken name", create({{"name", "zeta"}, {"columns", {"a"}}}),
       R"j(error: index "zeta" already exists)j"},
      {"blank name", create({{"name", " \t"}, {"columns", {"a"}}}),
       "error: index name is required and cannot contain a null character"},
      {"name with a zero byte", create({{"name", std::string("a\0b", 3)}, {"columns", {"a"}}}),
       "error: index name is required and cannot contain a null character"},
      {"name not text", create({{"name", 7}, {"columns", {"a"}}}),
       "error: index name is required and cannot contain a null character"},
      {"no columns", create({{"name", "n"}, {"columns", OrderedJson::array()}}),
       "error: select at least one index column"},
      {"columns not a list", create({{"name", "n"}, {"columns", "a"}}),
       "error: select at least one index column"},
      {"columns not texts", create({{"name", "n"}, {"columns", {"a", 1}}}),
       "error: select at least one index column"},
      {"repeated column", create({{"name", "n"}, {"columns", {"a", "b", "a"}}}),
       R"j(error: unknown or repeated index column "a")j"},
      {"unknown column", create({{"name", "n"}, {"columns", {"A"}}}),
       R"j(error: unknown or repeated index column "A")j"},
      {"drop", drop("drop_index", "zeta", zeta), R"j(DROP INDEX "main"."zeta";)j"},
      {"drop of a gone index", drop("drop_index", "gone", zeta),
       "error: index no longer exists; refresh the indexes"},
      {"drop of a constraint's index", drop("drop_index", "sqlite_autoindex_orders_1", zeta),
       "error: sqlite_autoindex_orders_1: Owned by a table constraint"},
      {"drop of the rowid key", drop("drop_index", "PRIMARY KEY", zeta),
       "error: PRIMARY KEY: Owned by the primary key"},
      {"other columns since listed", drop("drop_index", "zeta", other_columns),
       "error: index changed; refresh the indexes before committing"},
      {"other definition since listed", drop("drop_index", "zeta", other_definition),
       "error: index changed; refresh the indexes before committing"},
      {"listing missing", drop("drop_index", "zeta", nullptr),
       "error: index changed; refresh the indexes before committing"},
      {"listing malformed", drop("drop_index", "zeta", {{"columns", "a"}}),
       "error: original index details are required"},
      {"materialize", drop("materialize_index", "zeta", zeta),
       "error: materialize is only available for ClickHouse"},
      {"on a view",
       IndexChange("create_index", "recent", OrderedJson::object(),
                   {{"name", "n"}, {"columns", {"id"}}}),
       "error: index changes are unavailable for this table: Indexes on views must be managed "
       "in the SQL editor where supported."},
      {"on a missing table",
       IndexChange("drop_index", "nowhere", {{"name", "zeta"}, {"index", zeta}}),
       "error: table not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Preview(c.change), c.want);
  }
}

// The create goes through ApplyChanges, which reports one applied change. The stored definition
// shows no "main" prefix, even though the created statement carries one.
TEST_F(IndexesTest, AppliedChangesShowInTheCatalog) {
  ChangeRequest req;
  req.id = "c1";
  req.changes = {IndexChange("create_index", "plain", OrderedJson::object(),
                             {{"name", "by_v"}, {"columns", {"v"}}, {"unique", true}})};
  auto n = s->ApplyChanges(Context::Background(), req);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  const OrderedJson by_v = Entry("plain", "by_v");
  EXPECT_EQ(WriteJson(by_v),
            R"j({"name":"by_v","columns":["v"],"unique":true,"primary":false,"type":"B-tree",)j"
            R"j("definition":"CREATE UNIQUE INDEX \"by_v\" ON \"plain\" (\"v\")",)j"
            R"j("protectedReason":"","note":""})j");

  // A drop staged against that listing, after someone rebuilt the index differently.
  Exec(*s, "DROP INDEX by_v; CREATE INDEX by_v ON plain(v DESC)");
  // This listing still shows by_v on plain column v, but the live index is now v DESC. The drop is
  // refused and by_v stays in place.
  req.changes = {IndexChange("drop_index", "plain", {{"name", "by_v"}, {"index", by_v}})};
  n = s->ApplyChanges(Context::Background(), req);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "index changed; refresh the indexes before committing");

  // A listing read fresh from the catalog matches the live index, so the drop goes through.
  req.changes = {
      IndexChange("drop_index", "plain", {{"name", "by_v"}, {"index", Entry("plain", "by_v")}})};
  n = s->ApplyChanges(Context::Background(), req);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_TRUE(Entry("plain", "by_v").is_null());
  // This checks sqlite_schema directly, which confirms that SQLite itself no longer has the index
  // and not only that the catalog hides it.
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = 'by_v'"),
            "[[0]]");
}

}  // namespace
}  // namespace tessary::drivers::sqlite
