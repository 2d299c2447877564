// The shared SQL session on the MariaDB test server: browsing, SQL text in a database, streaming,
// and change batches: row changes in one transaction, the InnoDB check, structure changes one by
// one with the partial-commit report, and type changes that keep the rest of the column.
#include "internal/drivers/sqlbase/session.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/drivers/mysql/test_util.h"
#include "internal/drivers/sqlbase/engine_cases_testing.h"

namespace tessary::drivers::mysql {
namespace {

using namespace testing;
using driver::Change;
using driver::ChangeRequest;
using driver::Filter;

// Runs the shared engine cases against this server through the fixture's session.
class EngineCases : public EngineTest {};

TEST_F(EngineCases, MySQL) {
  driver::Request base;
  base.id = "c1";
  base.schema = schema;
  // Names compare by their bytes, as on the other engines (the server's default collation folds
  // case, which puts "axb" before "a_b").
  sqlbase::testing::EngineCaseOptions options;
  // utf8mb4_bin makes the name comparison bytewise, so "a_b" sorts before "axb".
  options.create_people =
      "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT COLLATE utf8mb4_bin NOT NULL, age "
      "INTEGER, city TEXT)";
  sqlbase::testing::RunEngineCases(*s, "mysql", base, options);
}

// people: 25 rows, id 1..25; age 20 + id % 3; city NULL for every fifth id; names with LIKE's
// special characters; seen a datetime.
class Session : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // seq_1_to_25 is MariaDB's sequence table, yielding 1..25. Only id 1 gets big = 2^53; every
    // other row's big stays NULL.
    Exec(*s,
         "CREATE TABLE people (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, age INT, city "
         "VARCHAR(10), seen DATETIME(6) DEFAULT '2024-01-31 12:00:00.5', big BIGINT) "
         "ENGINE=InnoDB;"
         "INSERT INTO people (id, name, age, city) SELECT seq, CONCAT('p', seq), 20 + seq % 3, "
         "IF(seq % 5 = 0, NULL, CONCAT('c', seq % 4)) FROM seq_1_to_25;"
         "UPDATE people SET name = '50% off' WHERE id = 3;"
         "UPDATE people SET name = 'a_b' WHERE id = 4;"
         "UPDATE people SET name = 'axb' WHERE id = 6;"
         "UPDATE people SET big = 9007199254740992 WHERE id = 1");
  }

  // Reads the first column of each row as an integer, so queries using it must put id first.
  static std::vector<int64_t> Ids(const driver::Result& r) {
    std::vector<int64_t> out;
    for (const auto& row : r.rows) out.push_back((*row)[0].AsInt());
    return out;
  }

  Change Make(std::string key, std::string kind, OrderedJson original, OrderedJson values,
              std::string table = "people") const {
    // Defaults to the people table, so most tests name only the key, kind and values.
    return RowChange(std::move(key), std::move(kind), std::move(original), std::move(values),
                     std::move(table));
  }

  // The stored row of id as the page would have it.
  OrderedJson Original(int id) const {
    // Used as a change's original: an update or delete must match a stored row with these values,
    // as the stale case shows.
    return FirstRow("SELECT * FROM people WHERE id = " + std::to_string(id));
  }

  // A column's definition as the server restates it.
  std::string Definition(const std::string& table, const std::string& column) {
    // Returns the six values as JSON text; CHARACTER_SET_NAME is NULL for numeric and temporal
    // columns, so it is coalesced to ''.
    return Rows(*s,
                "SELECT COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, COLUMN_COMMENT, "
                "COALESCE(CHARACTER_SET_NAME, '') FROM information_schema.COLUMNS WHERE "
                "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                    table + "' AND COLUMN_NAME = '" + column + "'");
  }
};

TEST_F(Session, BrowsePagesFilterAndSort) {
  const Context bg = Context::Background();
  driver::Request req = Of("people");
  // The % must be matched literally: only id 3 ("50% off") contains it, and every age is at least
  // 20.
  req.filters = {Filter{"name", "contains", "%"}, Filter{"age", ">=", "20"}};
  auto r = s->Query(bg, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Ids(*r), std::vector<int64_t>{3});
  EXPECT_EQ(r->total, 1);

  // The underscore is literal too, so "axb" (id 6) does not match and only id 4 does.
  req.filters = {Filter{"name", "starts with", "a_"}};
  r = s->Query(bg, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Ids(*r), std::vector<int64_t>{4});

  // The NULL cities are ids 5, 10, 15, 20 and 25, with ages 22, 21, 20, 22 and 21. Sorted by age
  // descending, with ties by id, the first page of two is 5 and 20, and three rows remain after
  // it.
  req.filters = {Filter{"city", "is null", ""}};
  req.sort = "age";
  req.desc = true;
  req.page_size = 2;
  r = s->Query(bg, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->total, 5);
  EXPECT_TRUE(r->has_more);
  EXPECT_EQ(Ids(*r), (std::vector<int64_t>{5, 20}));  // age 22 first, then by id

  // 2^53 leaves the page as text; the datetime as RFC 3339 in UTC.
  EXPECT_EQ(Rows(*s, "SELECT big, seen FROM people WHERE id IN (1, 2) ORDER BY id"),
            R"j([["9007199254740992","2024-01-31T12:00:00.5Z"],[null,"2024-01-31T12:00:00.5Z"]])j");
}

TEST_F(Session, SqlTextRunsInTheRequestsDatabaseAndStreams) {
  const Context bg = Context::Background();
  // A plain Rows call runs in the test's own database.
  EXPECT_EQ(Rows(*s, "SELECT DATABASE()"), "[[\"" + schema + "\"]]");
  auto executed = s->Query(bg, Sql("UPDATE people SET age = age WHERE id <= 3; DELETE FROM "
                                   "people WHERE id = 25",
                                   true));
  ASSERT_TRUE(executed) << executed.error().Message();
  // The UPDATE matches ids 1 to 3 but changes none of them, and the DELETE removes one row: 3 + 1
  // = 4.
  EXPECT_EQ(executed->affected, 4);  // matched rows, not only changed ones

  // Statements that cannot be prepared run as text.
  Exec(*s, "CREATE PROCEDURE count_people() SELECT COUNT(*) FROM people");
  // The procedure's result is only checked for success.
  auto called = s->Query(bg, Sql("CALL count_people()", true));
  ASSERT_TRUE(called) << called.error().Message();

  int emitted = 0;
  auto st = s->Stream(bg, Sql("SELECT id FROM people"),
                      [&](const std::vector<driver::Column>&, const Row& row) -> Status {
                        // Only non-null rows are counted.
                        if (row) ++emitted;
                        return {};
                      });
  ASSERT_TRUE(st) << st.error().Message();
  // Twenty-four, because id 25 was deleted above.
  EXPECT_EQ(emitted, 24);
}

// Reads keep their connection, over TLS as in plain text: twenty in a row run on one server
// connection, and nothing a read leaves on its session (user variables, named locks) reaches the
// next read.
TEST_F(Session, ReadsKeepTheirConnectionAndLeaveNothingBehind) {
  const Context bg = Context::Background();
  // The same checks run once over a plain connection and once over TLS.
  for (const char* ssl : {"disable", "require"}) {
    SCOPED_TRACE(ssl);
    driver::Connection conn = Connection();
    conn.ssl = ssl;
    auto reader = OpenWith(conn);
    ASSERT_TRUE(reader);
    std::set<std::string> ids;
    // Twenty reads are collected into a set, so a single distinct id shows that they all used one
    // server connection.
    for (int i = 0; i < 20; ++i) ids.insert(Rows(*reader, "SELECT CONNECTION_ID()"));
    EXPECT_EQ(ids.size(), 1u) << *ids.begin();
    // SSL_CIPHER is non-empty only when the connection uses TLS.
    EXPECT_EQ(Rows(*reader,
                   "SELECT VARIABLE_VALUE <> '' FROM information_schema.SESSION_STATUS WHERE "
                   "VARIABLE_NAME = 'SSL_CIPHER'"),
              std::string_view(ssl) == "require" ? "[[1]]" : "[[0]]");

    // The lock name is the schema's name as an SQL string, so it differs from test to test.
    const std::string lock = "'" + schema + "'";
    // A zero timeout makes GET_LOCK return 1 at once when the lock is free.
    EXPECT_EQ(Rows(*reader, "SELECT @left := 5, GET_LOCK(" + lock + ", 0)"), "[[5,1]]");
    // The next read, on the same connection, sees the variable unset and the lock released.
    EXPECT_EQ(Rows(*reader, "SELECT @left IS NULL, IS_FREE_LOCK(" + lock + ")"), "[[1,1]]");
    ids.insert(Rows(*reader, "SELECT CONNECTION_ID()"));
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_TRUE(reader->Close(bg));
  }
}

// MySQL's own ways of opening a transaction in executed SQL: what they hold is rolled back and
// the answer says so.
TEST_F(Session, ExecutedSqlThatLeavesATransactionOpenIsRolledBack) {
  // Each script opens a transaction in a different way: START TRANSACTION, autocommit off, and
  // START TRANSACTION READ WRITE followed by a further statement.
  const char* scripts[] = {
      "START TRANSACTION; UPDATE people SET age = 0 WHERE id = 1",
      "SET autocommit = 0; UPDATE people SET age = 0 WHERE id = 1",
      "START TRANSACTION READ WRITE; UPDATE people SET age = 0 WHERE id = 1; SELECT 1",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto r = s->Query(Context::Background(), Sql(script, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "the SQL left a transaction open and it was rolled back; end it with COMMIT to keep "
              "its changes");
    // Age stays 21 (20 + 1 % 3), so the update was undone every time.
    EXPECT_EQ(Rows(*s, "SELECT age FROM people WHERE id = 1"), "[[21]]");
  }
}

TEST_F(Session, RowChangesRunInOneTransaction) {
  OrderedJson p1 = Original(1), p2 = Original(2), p3 = Original(3);
  // The insert asks for the current time in seen through the $tessaryValue marker instead of a
  // literal.
  auto applied = Apply({
      Make("i", "insert", OrderedJson::object(),
           {{"id", 100}, {"name", "new"}, {"seen", {{"$tessaryValue", "now"}}}}),
      // Writing the values the row has still counts as its one row.
      Make("u", "update", p1, {{"name", p1["name"]}}),
      Make("d", "delete", p2, OrderedJson::object()),
  });
  ASSERT_TRUE(applied) << applied.error().Message();
  // The insert, the update and the delete count one row each.
  EXPECT_EQ(*applied, 3);
  EXPECT_EQ(Rows(*s, "SELECT id, name FROM people WHERE id IN (1, 2, 100) ORDER BY id"),
            R"j([[1,"p1"],[100,"new"]])j");

  // Row 2 was deleted above, so the update matches nothing. The whole batch, including the insert
  // of id 101, is then rolled back.
  auto stale = Apply({
      Make("i2", "insert", OrderedJson::object(), {{"id", 101}, {"name", "kept?"}}),
      Make("u2", "update", p2, {{"name", "again"}}),
  });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(),
            "people: expected one row, matched 0; the row changed or is not unique. No changes "
            "were committed");
  EXPECT_EQ(Rows(*s, "SELECT COUNT(*) FROM people WHERE id = 101"), "[[0]]");

  // A type change beside row changes is refused before anything runs.
  Change type =
      Make("t", "column_type", {{"name", "age"}, {"type", "int(11)"}}, {{"name", "bigint"}});
  // The refusal comes before the row update runs.
  auto mixed = Apply({Make("u3", "update", p3, {{"name", "third"}}), type});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(),
            "commit MySQL structure changes separately from row changes; DDL cannot roll back");
}

TEST_F(Session, OnlyInnoDBTablesTakeChanges) {
  Exec(*s, "CREATE TABLE flat (id INT PRIMARY KEY) ENGINE=MyISAM");
  Exec(*s, "CREATE VIEW seen AS SELECT id FROM people");
  const std::string refusal =
      "staged changes require an InnoDB table so the batch can roll back safely";
  // A MyISAM table and a view are refused with the same message, both at preview and at apply.
  for (const char* table : {"flat", "seen"}) {
    SCOPED_TRACE(table);
    Change insert = Make("i", "insert", OrderedJson::object(), {{"id", 1}}, table);
    auto preview = Preview({insert});
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().Message(), refusal);
    auto applied = Apply({insert});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Message(), refusal);
  }
  // A table that does not exist fails on its lookup instead, with the driver's no-rows error.
  auto gone = Preview({Make("i", "insert", OrderedJson::object(), {{"id", 1}}, "nope")});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "no rows in result set");
  // Nothing reached the MyISAM table.
  EXPECT_EQ(Rows(*s, "SELECT COUNT(*) FROM flat"), "[[0]]");
}

TEST_F(Session, TypeChangesKeepTheRestOfTheColumn) {
  // The columns cover a character set with a collation, NOT NULL with a default and a comment, a
  // default holding a quote and a backslash, an integer default, an auto-increment key and ON
  // UPDATE on a timestamp.
  Exec(*s,
       "CREATE TABLE typed (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(100) CHARACTER SET "
       "utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL DEFAULT 'x' COMMENT 'the v', plain "
       "VARCHAR(10), quoted VARCHAR(10) DEFAULT 'it''s a\\\\b', n INT DEFAULT 5, at TIMESTAMP(3) "
       "NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3)) ENGINE=InnoDB");
  // from is the type as it was staged; it is checked against the column's current type before the
  // change runs.
  auto type = [&](std::string key, std::string column, std::string from, std::string to) {
    return Make(std::move(key), "column_type", {{"name", std::move(column)}, {"type", from}},
                {{"name", std::move(to)}}, "typed");
  };
  // The preview restates the character set, collation, NOT NULL, default and comment, because
  // MODIFY COLUMN would otherwise drop them.
  auto preview = Preview({type("v", "v", "varchar(100)", "varchar(200)")});
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ((*preview)[0].preview,
            "ALTER TABLE `" + schema +
                "`.`typed` MODIFY COLUMN `v` varchar(200) CHARACTER SET `utf8mb4` COLLATE "
                "`utf8mb4_unicode_ci` NOT NULL DEFAULT 'x' COMMENT 'the v';");

  auto applied = Apply({
      type("v", "v", "varchar(100)", "varchar(200)"),
      type("p", "plain", "varchar(10)", "varchar(20)"),
      type("q", "quoted", "varchar(10)", "varchar(30)"),
      type("n", "n", "int(11)", "bigint"),
      type("a", "at", "timestamp(3)", "datetime(3)"),
      type("i", "id", "int(11)", "bigint"),
  });
  ASSERT_TRUE(applied) << applied.error().Message();
  // Six changes, one for each column.
  EXPECT_EQ(*applied, 6);
  EXPECT_EQ(Definition("typed", "v"), R"j([["varchar(200)","NO","'x'","","the v","utf8mb4"]])j");
  EXPECT_EQ(Definition("typed", "plain"), R"j([["varchar(20)","YES","NULL","","","utf8mb4"]])j");
  // The default with its doubled quote and escaped backslash comes back exactly as the server
  // restated it before the change.
  EXPECT_EQ(Definition("typed", "quoted"),
            R"j([["varchar(30)","YES","'it''s a\\\\b'","","","utf8mb4"]])j");
  // The change to bigint shows display width 20, and with no character set the last value is ''.
  EXPECT_EQ(Definition("typed", "n"), R"j([["bigint(20)","YES","5","","",""]])j");
  // Moving from timestamp to datetime keeps the CURRENT_TIMESTAMP(3) default and the ON UPDATE
  // clause.
  EXPECT_EQ(
      Definition("typed", "at"),
      R"j([["datetime(3)","NO","current_timestamp(3)","on update current_timestamp(3)","",""]])j");
  // The key keeps NOT NULL and auto_increment.
  EXPECT_EQ(Definition("typed", "id"), R"j([["bigint(20)","NO",null,"auto_increment","",""]])j");

  // A type changed since it was staged, and a type outside the list, are refused.
  auto stale = Preview({type("v", "v", "varchar(100)", "text")});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(),
            "column type changed; refresh the structure before committing");
  // The staged type matches, but geometry is not a type the change accepts.
  auto custom = Preview({type("v", "v", "varchar(200)", "geometry")});
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().Message(), "unsupported type; use the SQL editor for custom types");
}

TEST_F(Session, StructureChangesRunOneByOneAndReportWhatCommitted) {
  Change rename = Make("r", "rename_table", OrderedJson::object(), {{"name", "persons"}});
  auto preview = Preview({rename});
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ((*preview)[0].preview,
            "RENAME TABLE `" + schema + "`.`people` TO `" + schema + "`.`persons`;");

  Change index = Make("x", "create_index", OrderedJson::object(),
                      {{"name", "by_age"}, {"columns", {"age"}}, {"unique", false}});
  // age holds only 20, 21 and 22 across 25 rows, so a unique index on it must fail with a
  // duplicate entry.
  Change bad = Make("y", "create_index", OrderedJson::object(),
                    {{"name", "by_name_unique"}, {"columns", {"age"}}, {"unique", true}});
  auto partial = Apply({index, bad});
  ASSERT_FALSE(partial);
  auto committed = driver::AsPartialCommit(partial.error());
  ASSERT_NE(committed, nullptr) << partial.error().Message();
  // by_age committed before the failure and is reported by its change key.
  EXPECT_EQ(committed->completed_keys, std::vector<std::string>{"x"});
  EXPECT_EQ(partial.error().Codes().number, 1062) << partial.error().Message();  // duplicate

  // The rename runs in a batch of its own, after the partial commit, and all 25 rows are in the
  // renamed table.
  auto renamed = Apply({rename});
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(Rows(*s, "SELECT COUNT(*) FROM persons"), "[[25]]");
}

TEST_F(Session, IndexesComeFromTheServersCatalog) {
  // A ten-character prefix in descending order; the catalog lists it as "name(10) DESC".
  Exec(*s, "CREATE UNIQUE INDEX by_name ON people (name(10) DESC)");
  Exec(*s, "CREATE INDEX by_age_city ON people (age, city)");
  auto* indexer = dynamic_cast<driver::Indexer*>(s.get());
  ASSERT_NE(indexer, nullptr);
  auto catalog = indexer->Indexes(Context::Background(), Of("people"));
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_TRUE(catalog->can_create);
  OrderedJson got = OrderedJson::array();
  for (const auto& index : catalog->indexes) {
    got.push_back({index.name, index.columns, index.unique, index.primary, index.type,
                   index.protected_reason});
  }
  // PRIMARY comes first and the others follow by name; only PRIMARY carries a reason that protects
  // it.
  EXPECT_EQ(WriteJson(got), R"j([["PRIMARY",["id"],true,true,"BTREE","Owned by the primary key"],)j"
                            R"j(["by_age_city",["age","city"],false,false,"BTREE",""],)j"
                            R"j(["by_name",["name(10) DESC"],true,false,"BTREE",""]])j");

  OrderedJson primary = catalog->indexes[0].ToJson();
  // A drop of the key is refused at preview, with the index name in front of its reason.
  auto refused = Preview(
      {Make("p", "drop_index", {{"name", "PRIMARY"}, {"index", primary}}, OrderedJson::object())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "PRIMARY: Owned by the primary key");
  // The catalog entry is passed as the original, so the drop can check that the index has not
  // changed.
  auto dropped = Apply(
      {Make("d", "drop_index", {{"name", "by_age_city"}, {"index", catalog->indexes[1].ToJson()}},
            OrderedJson::object())});
  ASSERT_TRUE(dropped) << dropped.error().Message();
  EXPECT_EQ(Rows(*s,
                 "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                 "DATABASE() AND INDEX_NAME = 'by_age_city'"),
            "[[0]]");
}

// Executed SQL under the stash is refused when the session's sql_mode changes how the server reads
// strings or quotes, and runs with its rows captured otherwise. The mode is set on each new
// connection of a pool of this test's own, so no other session sees it.
TEST_F(Session, StashRefusesSqlModesThatChangeHowStringsRead) {
  struct Case {
    const char* mode;
    bool refused;
  };
  // ANSI includes ANSI_QUOTES, and the third mode leads with NO_BACKSLASH_ESCAPES; only the last
  // case avoids both.
  const Case cases[] = {
      {"ANSI", true},
      {"ANSI_QUOTES", true},
      {"NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES", true},
      {"STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const driver::Connection conn = Connection();
    auto client = platform::sql::NewMysqlDriver(ClientOptions(conn));
    ASSERT_TRUE(client) << client.error().Message();
    const std::string mode = c.mode;
    // With one connection at most, the mode set in on_connect is in force for every statement this
    // session runs.
    platform::sql::Options options{
        .max_open = 1, .on_connect = [mode](const Context& ctx, platform::sql::Conn& on) -> Status {
          TRY(on.Exec(ctx, "SET SESSION sql_mode = ?", {Value::Text(mode)}));
          return {};
        }};
    auto session = sqlbase::Session::New(
        std::make_unique<platform::sql::DB>(std::move(*client), std::move(options)), conn, s.get());
    std::vector<driver::StashCapture> seen;
    // The stash callback records each capture it receives and lets the statement go on.
    const Context ctx = driver::WithStash(Context::Background(), [&](const auto& capture) {
      seen.push_back(capture);
      return Status();
    });

    auto r = session->Query(ctx, Sql("UPDATE people SET name = 'moded' WHERE id = 2", true));
    // A refusal leaves no capture and leaves row 2 as it was.
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "stash cannot validate SQL with the NO_BACKSLASH_ESCAPES or ANSI_QUOTES sql_mode; "
                "use grid edits or disable stash in Settings");
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(Rows(*s, "SELECT name FROM people WHERE id = 2"), R"([["p2"]])");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      // One capture holding the one row the update touches.
      ASSERT_EQ(seen.size(), 1u);
      ASSERT_EQ(seen[0].rows.size(), 1u);
      EXPECT_EQ(Rows(*s, "SELECT name FROM people WHERE id = 2"), R"([["moded"]])");
      // Puts the name back so the next case starts from the same row.
      Exec(*s, "UPDATE people SET name = 'p2' WHERE id = 2");
    }
    EXPECT_TRUE(session->Close());
  }
}

}  // namespace
}  // namespace tessary::drivers::mysql
