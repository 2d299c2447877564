// The MongoDB engine: cells against libbson's own Extended JSON, and the session against the
// wire-protocol test peer (tests/servers/mongodb.sh), whose command log shows what was sent.
#include "internal/drivers/mongodb/mongodb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/drivers/mongodb/bson_cells.h"
#include "internal/platform/net/relay_testing.h"
#include "internal/platform/net/silent_server_testing.h"

namespace tessary::drivers::mongodb {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Renders a cell as compact JSON text through driver::ValueToJson and WriteJson, so cells built by
// different paths can be compared as plain strings; every cell expectation in this file goes
// through it.
std::string CellJson(const Value& v) { return WriteJson(driver::ValueToJson(v)); }

// Builds one document with a field of each BSON type the walker must handle, then checks that the
// direct walk (DocumentCell, Cell) gives the same JSON as the path through libbson's text, first
// for the whole document and then field by field.
TEST(MongoCells, WalkedCellsEqualLibbsonTextReadBack) {
  BsonPtr doc(bson_new());
  bson_t* d = doc.get();
  bson_oid_t oid;
  // A fixed ObjectId, so the _id cell's expected text further down is known in advance.
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  BSON_APPEND_OID(d, "_id", &oid);
  // Edge cases for doubles: negative zero, the smallest subnormal, an integer past 2^53 that a
  // double cannot hold exactly, NaN and both infinities.
  for (double x : {1.0, -0.0, 0.1, 1e300, 5e-324, 123456789012345678.0, -2.5, double(NAN),
                   double(INFINITY), -double(INFINITY)}) {
    // bson_count_keys counts the fields already appended, so the keys are unique: with _id already
    // present the first double is "d1" and the tenth is "d10".
    BSON_APPEND_DOUBLE(d, fmt::format("d{}", bson_count_keys(d)).c_str(), x);
  }
  BSON_APPEND_INT32(d, "i32", -7);
  // INT64_MIN tests the extreme of 64-bit integer formatting, where negation would overflow.
  BSON_APPEND_INT64(d, "i64", INT64_MIN);
  // Non-ASCII UTF-8, characters significant in HTML, a quote, a backslash and a newline, all of
  // which the JSON writer must escape or keep intact.
  BSON_APPEND_UTF8(d, "text", "caf\xc3\xa9 <&> \"q\" \\ \n");
  // The explicit value length of 3 keeps the embedded NUL byte and the "b" after it inside the
  // string instead of ending the value at the NUL.
  bson_append_utf8(d, "nul", -1, "a\0b", 3);
  BSON_APPEND_BOOL(d, "yes", true);
  BSON_APPEND_NULL(d, "none");
  // A negative millisecond count, that is, a date just before the epoch.
  BSON_APPEND_DATE_TIME(d, "when", -1234567);
  // Dates far from 1970 keep their milliseconds: 0001-01-01, 9999-12-31T23:59:59.999, the least.
  BSON_APPEND_DATE_TIME(d, "first", -62135596800000);
  BSON_APPEND_DATE_TIME(d, "last", 253402300799999);
  // The least date libbson can store, used below to check that the millisecond text does not
  // overflow.
  BSON_APPEND_DATE_TIME(d, "least", INT64_MIN);
  // The same five bytes go under the plain binary subtype and the UUID subtype, with 0, 250 and
  // 255 covering the low and high byte values.
  const uint8_t bytes[] = {0, 1, 2, 250, 255};
  BSON_APPEND_BINARY(d, "bin", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  BSON_APPEND_BINARY(d, "uuid", BSON_SUBTYPE_UUID, bytes, sizeof bytes);
  BSON_APPEND_REGEX(d, "re", "^a.*b$", "xmi");
  // The seconds value 4000000000 is above INT32_MAX, so it must be handled as unsigned to come out
  // right.
  BSON_APPEND_TIMESTAMP(d, "ts", 4000000000u, 7);
  bson_decimal128_t dec;
  // A decimal whose coefficient has a trailing zero and whose exponent is positive, so both must
  // survive into the cell text unchanged.
  bson_decimal128_from_string("-12.340E+5", &dec);
  BSON_APPEND_DECIMAL128(d, "dec", &dec);
  // MinKey, MaxKey, undefined, code and symbol have no JSON counterpart and appear only in
  // Extended JSON wrappers.
  BSON_APPEND_MINKEY(d, "min");
  BSON_APPEND_MAXKEY(d, "max");
  BSON_APPEND_UNDEFINED(d, "undef");
  BSON_APPEND_CODE(d, "code", "function() {}");
  BSON_APPEND_SYMBOL(d, "sym", "s");
  // The scope document for the code-with-scope field that follows.
  BsonPtr scope(BCON_NEW("x", BCON_INT32(1)));
  BSON_APPEND_CODE_WITH_SCOPE(d, "cws", "x", scope.get());
  // Keys are deliberately out of order ("z" before "a"), and the array mixes an int64 with a
  // subdocument holding null; the last assertion of this test relies on both.
  BsonPtr nested(
      BCON_NEW("z", BCON_INT32(1), "a", "[", BCON_INT64(2), "{", "k", BCON_NULL, "}", "]"));
  BSON_APPEND_DOCUMENT(d, "nested", nested.get());

  EXPECT_EQ(CellJson(DocumentCell(*doc)), CellJson(DocumentCellThroughText(*doc)));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, doc.get()));
  // SCOPED_TRACE names the key, so a mismatch reports which field differs.
  while (bson_iter_next(&it)) {
    SCOPED_TRACE(bson_iter_key(&it));
    EXPECT_EQ(CellJson(Cell(it)), CellJson(CellThroughText(it)));
  }
  // The row's first cell is the _id on its own, as Extended JSON.
  Row row = DocumentRow(*doc);
  EXPECT_EQ(CellJson((*row)[0]), R"({"$oid":"0123456789abcdef01234567"})");
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "first"));
  // Dates come out in canonical form, milliseconds wrapped in $numberLong, even for the year-1
  // value that an ISO string could also express.
  EXPECT_EQ(CellJson(Cell(it)), R"({"$date":{"$numberLong":"-62135596800000"}})");
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "least"));
  EXPECT_EQ(CellJson(Cell(it)), R"({"$date":{"$numberLong":"-9223372036854775808"}})");
  // Keys sorted at every level; values as canonical Extended JSON read back.
  EXPECT_EQ(CellJson(DocumentCell(*nested)),
            R"({"a":[{"$numberLong":"2"},{"k":null}],"z":{"$numberInt":"1"}})");
}

// Each double must print as the shortest decimal that parses back to the same bits, on both paths.
// For example, 0.1 + 0.2 needs 17 significant digits ("0.30000000000000004"), while 1.0 keeps its
// ".0" so it still reads as a double.
TEST(MongoCells, DoublesShowTheShortestTextThatReadsBack) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{1.1, "1.1"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1.0, "1.0"},
               {-0.0, "-0.0"},
               {1e300, "1e+300"},
               {5e-324, "5e-324"},
               {1.7976931348623157e308, "1.7976931348623157e+308"},
               {123456789012345678.0, "1.2345678901234568e+17"},
               {double(NAN), "NaN"},
               {-double(INFINITY), "-Infinity"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BsonPtr doc(BCON_NEW("d", BCON_DOUBLE(c.d)));
    // Doubled braces are fmt escapes; for 1.1 the expected text is {"d":{"$numberDouble":"1.1"}}.
    const std::string want = fmt::format(R"({{"d":{{"$numberDouble":"{}"}}}})", c.text);
    EXPECT_EQ(CellJson(DocumentCell(*doc)), want);
    EXPECT_EQ(CellJson(DocumentCellThroughText(*doc)), want);
    // NaN never compares equal to itself, so the parse-back check is limited to finite values.
    if (std::isfinite(c.d)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.d);
    }
  }
}

// Documents that libbson cannot render as Extended JSON must still produce a cell.
TEST(MongoCells, ValuesWithoutExtendedJsonStillShow) {
  // Invalid UTF-8 and repeated keys take the long way; the cell is some text, never a crash.
  BsonPtr bad(bson_new());
  // The bytes 0xff 0xfe are not valid UTF-8, so the cell falls back to the text kind.
  bson_append_utf8(bad.get(), "s", -1, "\xff\xfe", 2);
  EXPECT_EQ(DocumentCell(*bad).kind(), Value::Kind::kText);
  // The key "a" appears twice; the walk and the text path must agree on the result.
  BsonPtr twice(BCON_NEW("a", BCON_INT32(1), "a", BCON_INT32(2)));
  EXPECT_EQ(CellJson(DocumentCell(*twice)), CellJson(DocumentCellThroughText(*twice)));
  // A document with no _id yields a null first cell in its row.
  EXPECT_EQ((*DocumentRow(*BsonPtr(BCON_NEW("x", BCON_INT32(1)))))[0].kind(), Value::Kind::kNull);
}

// ---- against the test peer ----

// The commands the peer logged for one database since the test began, without the fields that
// change from run to run (session ids, cluster times) or that every command carries.
class CommandLog {
 public:
  // Records the log file's current size as the starting offset, so entries written before the test
  // are ignored. If the file cannot be opened, the offset is 0.
  void Open(const char* path) {
    path_ = path;
    std::ifstream in(path_, std::ios::ate | std::ios::binary);
    start_ = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  }
  // Moves the start to the current end of the file, so later calls to Of see only commands sent
  // after this point; tests call it just before the action they want to inspect.
  void Skip() {
    std::ifstream in(path_, std::ios::ate | std::ios::binary);
    start_ = static_cast<std::streamoff>(in.tellg());
  }
  // Commands named name (all when empty) on database db, as compact JSON. With sessions_of, only
  // those of the client sessions that also sent commands to that database (tests run at once and
  // share "admin").
  std::vector<std::string> Of(const std::string& db, const std::string& name = "",
                              const std::string& sessions_of = "") const {
    // First pass: collects the lsid of every entry sent to the database named by sessions_of. The
    // set is only consulted when sessions_of is non-empty.
    std::set<std::string> sessions;
    for (const auto& entry : Entries()) {
      if (entry["db"] == sessions_of) sessions.insert(WriteJson(entry["command"]["lsid"]));
    }
    std::vector<std::string> out;
    for (const auto& entry : Entries()) {
      if (entry["db"] != db) continue;
      OrderedJson cmd = entry["command"];
      // The command's name is its first key. OrderedJson keeps insertion order, so begin() yields
      // that name.
      if (!name.empty() && cmd.begin().key() != name) continue;
      if (!sessions_of.empty() && !sessions.contains(WriteJson(cmd["lsid"]))) continue;
      // These fields are removed so the expected strings stay the same from run to run.
      for (const char* k : {"lsid", "$clusterTime", "$db", "$readPreference"}) cmd.erase(k);
      out.push_back(WriteJson(cmd));
    }
    return out;
  }

 private:
  // Rereads the file from the starting offset on each call, so it picks up lines the peer has
  // appended since. Lines that do not parse, such as a last line still being written, are dropped.
  std::vector<OrderedJson> Entries() const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(start_);
    std::vector<OrderedJson> out;
    std::string line;
    while (std::getline(in, line)) {
      if (auto entry = ParseJson(line)) out.push_back(std::move(*entry));
    }
    return out;
  }

  // The log file's path and the byte offset where reading starts; both are set by Open, and Skip
  // moves the offset.
  std::string path_;
  std::streamoff start_ = 0;
};

// Each test gets a new random database name, so tests running at once against the same peer do not
// see each other's collections. The session s is opened once in SetUp.
class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a peer the test is skipped locally, but it fails under CI so a missing peer is not
    // hidden there.
    const char* port = std::getenv("TESSARY_TEST_MONGODB_PORT");
    if (!port) {
      if (std::getenv("CI")) FAIL() << "the MongoDB test peer is not running";
      GTEST_SKIP() << "no MongoDB test peer";
    }
    conn.id = "m1";
    conn.driver = "mongodb";
    conn.host = "127.0.0.1";
    conn.port = std::atoi(port);
    db = "t_" + RandomHex(6);
    // The log offset is taken before this test sends anything.
    log.Open(std::getenv("TESSARY_TEST_MONGODB_LOG"));
    // Can be null when opening fails; OpenSession has already recorded that failure.
    s = OpenSession(conn);
  }

  static std::shared_ptr<driver::Session> OpenSession(const driver::Connection& c) {
    auto opened = mongodb::Open(Context::Background(), c);
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? *opened : nullptr;
  }

  // A browse request for one collection in the test database. The page number is zero-based, so
  // page 2 with a page size of 100 starts at document 200.
  driver::Request Browse(std::string table, int64_t page = 0, int64_t page_size = 100) const {
    driver::Request r;
    r.id = "m1";
    r.schema = db;
    r.table = std::move(table);
    r.page = page;
    r.page_size = page_size;
    return r;
  }
  // A request with no table whose text is the JSON command. execute chooses command mode over
  // result mode.
  driver::Request Command(std::string text, bool execute = false) const {
    driver::Request r = Browse("");
    r.sql = std::move(text);
    r.execute = execute;
    return r;
  }
  Result<driver::Result> Run(const driver::Request& r) { return s->Query(ctx, r); }
  // Runs a command in execute mode and requires it to succeed. An ASSERT inside this void helper
  // returns only from the helper, not from the calling test.
  void Exec(const std::string& text) {
    auto r = Run(Command(text, true));
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
  }
  // n documents {_id: i, group: i % groups} in coll.
  void Seed(const std::string& coll, int n, int groups = 1) {
    std::string docs;
    for (int i = 0; i < n; ++i) {
      // Builds a single insert. For example, n=3 and groups=2 gives {"_id": 0, "group": 0},{"_id":
      // 1, "group": 1},{"_id": 2, "group": 0}; only the first document has no leading comma.
      docs += fmt::format("{}{{\"_id\": {}, \"group\": {}}}", i ? "," : "", i, i % groups);
    }
    Exec(fmt::format(R"({{"insert": "{}", "documents": [{}]}})", coll, docs));
  }
  // The _id cells of a result's rows, in row order.
  std::vector<std::string> Ids(const driver::Result& r) const {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(CellJson((*row)[0]));
    return out;
  }
  // Staged change keys run k0, k1, … across the whole fixture; key_ is mutable because this method
  // is const. keep_number_text keeps number literals exactly as written.
  driver::Change Change(std::string kind, const std::string& original, const std::string& values,
                        std::string table = "docs") const {
    driver::Change c;
    c.key = "k" + std::to_string(key_++);
    c.kind = std::move(kind);
    c.schema = db;
    c.table = std::move(table);
    c.original = *ParseJson(original, {.keep_number_text = true});
    c.values = *ParseJson(values, {.keep_number_text = true});
    return c;
  }
  // Wraps changes in a request for connection m1.
  driver::ChangeRequest Batch(std::vector<driver::Change> changes) const {
    return {.id = "m1", .changes = std::move(changes)};
  }
  // Sends configureFailPoint for the peer's failCommand, with spec supplying the mode and data
  // fields.
  void FailPoint(const std::string& spec) {
    Exec(R"({"configureFailPoint": "failCommand", )" + spec + "}");
  }
  // Reads up to 1000 documents of coll through a browse (so ordered by _id) and joins their
  // document cells, each followed by a newline. Tests compare this text before and after a change.
  std::string Stored(const std::string& coll) {
    auto r = Run(Browse(coll, 0, 1000));
    EXPECT_TRUE(r) << r.error().Message();
    std::string out;
    if (r) {
      for (const auto& row : r->rows) out += CellJson((*row)[1]) + "\n";
    }
    return out;
  }

  // Shared by all the fixture's helpers: the context for calls, the connection that SetUp fills
  // in, the test's database, its command log and its session.
  Context ctx = Context::Background();
  driver::Connection conn;
  std::string db;
  CommandLog log;
  std::shared_ptr<driver::Session> s;
  mutable int key_ = 0;
};

// A server that accepts and never answers the client's hello: a ping in flight (the workspace's
// first contact) ends when its context does, not when the connect time-out runs out.
TEST(MongoSilentServer, PingInFlightEndsWithItsContext) {
  // A listener that accepts connections but never replies.
  platform::net::testing::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  driver::Connection conn;
  conn.driver = "mongodb";
  conn.host = "127.0.0.1";
  conn.port = silent.port();
  // Open reaches no server, so it succeeds even though this peer will never answer.
  auto s = mongodb::Open(Context::Background(), conn);
  ASSERT_TRUE(s) << s.error().Message();
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The context is copied into the lambda, so the ping holds its own handle while cancel is called
  // from this thread.
  auto ping = std::async(std::launch::async, [&, ctx = ctx] { return (*s)->Ping(ctx); });
  // Waiting for the connection makes sure the cancel arrives while the ping is blocked on the
  // missing hello reply, not before it starts.
  ASSERT_TRUE(silent.AwaitConnection());
  cancel();
  auto st = ping.get();
  ASSERT_FALSE(st);
  // The error must be a cancellation, not a connect time-out.
  EXPECT_TRUE(IsCanceled(st.error())) << st.error().Message();
  (void)(*s)->Close(Context::Background());
}

TEST_F(MongoTest, CatalogOfDatabasesAndCollections) {
  Seed("people", 1);
  // An empty collection, so the listing holds two collections, one of them empty.
  Exec(R"({"create": "empty"})");
  auto schemas = s->Schemas(ctx);
  ASSERT_TRUE(schemas) << schemas.error().Message();
  EXPECT_THAT(*schemas, ::testing::Contains(db));
  auto tables = s->Tables(ctx, Browse(""));
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].type, "COLLECTION");
  // No database named: the connection's.
  driver::Connection in_db = conn;
  in_db.database = db;
  auto own = OpenSession(in_db);
  ASSERT_TRUE(own);
  // The request names no schema, so the session falls back to the database set on the connection.
  auto unnamed = own->Tables(ctx, driver::Request{.id = "m1"});
  ASSERT_TRUE(unnamed) << unnamed.error().Message();
  EXPECT_EQ(unnamed->size(), 2u);
  (void)own->Close(ctx);
  // A collection name containing a quote; the creation text must escape it as JSON.
  auto info = s->TableInfo(ctx, Browse("we\"ird"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->creation, R"({"create":"we\"ird"})");
  ASSERT_EQ(info->columns.size(), 2u);
  // The _id column is described as an ObjectId that is non-null and the primary key, whatever the
  // actual _id values are.
  EXPECT_EQ(info->columns[0].ToJson().dump(),
            R"({"name":"_id","type":"ObjectId","nullable":false,"primary":true,"default":null})");
  EXPECT_EQ(info->columns[1].name, "document");
  EXPECT_TRUE(s->Ping(ctx));
}

TEST_F(MongoTest, BrowsePagesByIdWithTheWholeCount) {
  // Seed 250 documents. Page 2 of 100 holds the 50 documents with _id 200 to 249; there is no next
  // page, yet the total still counts all 250.
  Seed("docs", 250);
  // Skipping the seed insert leaves only the finds below in the log.
  log.Skip();
  auto page2 = Run(Browse("docs", 2));
  ASSERT_TRUE(page2) << page2.error().Message();
  EXPECT_EQ(page2->rows.size(), 50u);
  EXPECT_FALSE(page2->has_more);
  EXPECT_EQ(page2->total, 250);
  EXPECT_EQ(Ids(*page2).front(), R"({"$numberInt":"200"})");
  auto page1 = Run(Browse("docs", 1));
  ASSERT_TRUE(page1);
  EXPECT_EQ(page1->rows.size(), 100u);
  EXPECT_TRUE(page1->has_more);
  EXPECT_EQ(CellJson((*page1->rows[0])[1]),
            R"({"_id":{"$numberInt":"100"},"group":{"$numberInt":"0"}})");
  // skip is page × page size, and limit is the page size plus one: the 101st document tells
  // has_more without a second request. Only these two finds are sent, so the total comes from some
  // other command.
  EXPECT_THAT(
      log.Of(db, "find"),
      ::testing::ElementsAre(
          R"({"find":"docs","filter":{},"sort":{"_id":{"$numberInt":"1"}},"skip":{"$numberLong":"200"},"limit":{"$numberLong":"101"},"batchSize":{"$numberLong":"101"}})",
          R"({"find":"docs","filter":{},"sort":{"_id":{"$numberInt":"1"}},"skip":{"$numberLong":"100"},"limit":{"$numberLong":"101"},"batchSize":{"$numberLong":"101"}})"));

  // A request's deadline reaches the server as maxTimeMS.
  auto timed = s->Query(ctx.WithTimeout(30s), Browse("docs"));
  ASSERT_TRUE(timed);
  auto finds = log.Of(db, "find");
  auto last = *ParseJson(finds.back());
  ASSERT_TRUE(last.contains("maxTimeMS"));
  const int64_t ms = std::stoll(last["maxTimeMS"]["$numberLong"].get<std::string>());
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 30000);
}

TEST_F(MongoTest, FindCommandLimitAndSkipArithmetic) {
  Seed("orders", 300);
  log.Skip();
  // Every seeded document has group 0 (groups defaults to 1), so the filter matches all 300 and
  // the command's own limit of 250 caps the results.
  const std::string limited = R"({"find": "orders", "filter": {"group": 0}, "limit": 250})";
  struct Case {
    int64_t page;
    size_t rows;
    const char* limit;  // the limit sent, or nullptr when no find may be sent
  };
  // Page 0: 101 is sent and 100 rows return. Page 2: skip 200 leaves 50 of the 250, so the limit
  // becomes 50. Page 3: skip 300 is already past 250, so no find is sent and the total is unknown
  // (-1).
  for (const Case& c : {Case{0, 100, "101"}, Case{2, 50, "50"}, Case{3, 0, nullptr}}) {
    SCOPED_TRACE(c.page);
    log.Skip();
    driver::Request r = Command(limited);
    r.page = c.page;
    auto res = Run(r);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->rows.size(), c.rows);
    auto finds = log.Of(db, "find");
    if (!c.limit) {
      EXPECT_TRUE(finds.empty());
      EXPECT_EQ(res->total, -1);
      EXPECT_FALSE(res->has_more);
      continue;
    }
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_THAT(finds[0], HasSubstr(fmt::format(R"("limit":{{"$numberLong":"{}"}})", c.limit)));
    EXPECT_EQ(res->total, 250);
  }
  // The command's own skip is applied before counting: 300 − 295 gives a total of 5.
  auto skipped = Run(Command(R"({"find": "orders", "skip": 295})"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->total, 5);
  // A skip past the end gives a total of 0 and no rows, unlike the page-3 case above where nothing
  // was sent.
  auto past = Run(Command(R"({"find": "orders", "skip": 400})"));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->total, 0);
  EXPECT_TRUE(past->rows.empty());
}

TEST_F(MongoTest, GridFiltersAndSortWithTieBreak) {
  // Four _id values of different BSON types: an ObjectId, a string with the same 24 hex digits, an
  // int and a string with a space.
  Exec(R"({"insert": "mixed", "documents": [
      {"_id": {"$oid": "123456789012345678901234"}, "n": "a"},
      {"_id": "123456789012345678901234", "n": "b"},
      {"_id": 42, "n": "c"}, {"_id": "x y", "n": "d"}]})");
  struct Case {
    const char* column;
    const char* op;
    const char* value;
    const char* ids;  // the matching ids, or the error
  };
  // A bare 24-hex value is read as an ObjectId, a quoted value as a string, 42 as a number, and
  // text that is not JSON as a string. The ">=" case lists the c and d documents in _id order, the
  // number before the string. The last two cases give full error texts instead of ids.
  const Case cases[] = {
      {"_id", "=", "123456789012345678901234", R"({"$oid":"123456789012345678901234"})"},
      {"_id", "=", "\"123456789012345678901234\"", R"("123456789012345678901234")"},
      {"_id", "=", "42", R"({"$numberInt":"42"})"},
      {"_id", "=", "x y", R"("x y")"},
      {"n", ">=", "c", R"({"$numberInt":"42"}"x y")"},
      {"n", "contains", "a", "use a MongoDB JSON filter for this operator"},
      {"document", "=", "a",
       R"(filter document fields using a find command, for example {"find":"collection","filter":{"field":"value"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + c.op + c.value);
    driver::Request r = Browse("mixed");
    r.filters = {{.column = c.column, .op = c.op, .value = c.value}};
    auto res = Run(r);
    // A failed query is compared as an error message against the same field.
    if (!res) {
      EXPECT_EQ(res.error().Message(), c.ids);
      continue;
    }
    std::string ids;
    for (const auto& id : Ids(*res)) ids += id;
    EXPECT_EQ(ids, c.ids);
  }

  // Pages over equal sort values: every document once, in a stable order.
  Seed("groups", 45, 3);
  log.Skip();
  std::set<std::string> seen;
  // Five pages of 10 cover all 45; the last page holds 5.
  for (int64_t page = 0; page < 5; ++page) {
    driver::Request r = Browse("groups", page, 10);
    r.sort = "group";
    r.desc = true;
    auto res = Run(r);
    ASSERT_TRUE(res);
    for (const auto& id : Ids(*res)) EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_EQ(seen.size(), 45u);
  EXPECT_THAT(log.Of(db, "find").front(),
              HasSubstr(R"("sort":{"group":{"$numberInt":"-1"},"_id":{"$numberInt":"1"}})"));
}

TEST_F(MongoTest, AggregateAndCommandModes) {
  // 30 documents in two groups, so group 1 holds the 15 odd _ids from 1 to 29. Sorted descending
  // and skipping one page of 10 leaves 9, 7, 5, 3, 1, so there are 5 rows and the first is 9.
  Seed("orders", 30, 2);
  log.Skip();
  driver::Request agg = Command(
      R"({"aggregate": "orders", "pipeline": [{"$match": {"group": 1}}, {"$sort": {"_id": -1}}]})");
  agg.page = 1;
  agg.page_size = 10;
  auto res = Run(agg);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->rows.size(), 5u);
  EXPECT_EQ(res->total, -1);
  EXPECT_EQ(Ids(*res).front(), R"({"$numberInt":"9"})");
  // Paging is added as $skip and $limit stages after the user's pipeline, with the limit again one
  // more than the page size; the total stays -1 because no count is taken.
  EXPECT_THAT(
      log.Of(db, "aggregate"),
      ::testing::ElementsAre(
          R"({"aggregate":"orders","pipeline":[{"$match":{"group":{"$numberInt":"1"}}},{"$sort":{"_id":{"$numberInt":"-1"}}},{"$skip":{"$numberLong":"10"}},{"$limit":{"$numberLong":"11"}}],"cursor":{}})"));

  // Streaming sends every row, with no paging stages.
  std::vector<Row> rows;
  int headers = 0;
  // The callback is called once with a null row for the header, then once for each row. All 15
  // matches arrive even though agg still carries page 1 of size 10.
  auto streamed = s->Stream(ctx, agg, [&](const std::vector<driver::Column>&, const Row& row) {
    row ? rows.push_back(row) : void(++headers);
    return Status{};
  });
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(rows.size(), 15u);

  // $out is a write stage, refused in result mode before anything is sent.
  const std::string out = R"({"aggregate": "orders", "pipeline": [{"$match": {}}, {"$out": "x"}]})";
  auto refused = Run(Command(out));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "write aggregation stages require Execute command");
  log.Skip();
  (void)Run(Command(out, true));  // the peer has no write stages; what matters is what was sent
  EXPECT_THAT(
      log.Of(db, "aggregate"),
      ::testing::ElementsAre(R"({"aggregate":"orders","pipeline":[{"$match":{}},{"$out":"x"}]})"));

  // count is neither a find nor an aggregate. With no table it cannot be placed; in result mode it
  // is refused; only execute mode runs it.
  driver::Request count = Command(R"({"count": "orders"})");
  auto no_mode = Run(count);
  ASSERT_FALSE(no_mode);
  EXPECT_EQ(no_mode.error().Message(),
            "select a collection or provide find/aggregate in the JSON command");
  count.table = "orders";
  auto result_mode = Run(count);
  ASSERT_FALSE(result_mode);
  EXPECT_EQ(result_mode.error().Message(),
            "result mode accepts find or aggregate; use Execute command for other database "
            "commands");
  count.execute = true;
  auto executed = Run(count);
  ASSERT_TRUE(executed);
  // Execute mode returns the server's whole reply in a single column named "result".
  ASSERT_EQ(executed->columns.size(), 1u);
  EXPECT_EQ(executed->columns[0].name, "result");
  EXPECT_EQ(CellJson((*executed->rows[0])[0]),
            R"({"n":{"$numberInt":"30"},"ok":{"$numberDouble":"1.0"}})");
}

TEST_F(MongoTest, RefusalsOfTheQueryEngine) {
  struct Case {
    driver::Request req;
    const char* error;
  };
  // Builds a request on the "docs" collection with optional command text, paging and execute flag.
  auto with = [&](std::string sql, int64_t page = 0, int64_t size = 100, bool execute = false) {
    driver::Request r = Browse("docs", page, size);
    r.sql = std::move(sql);
    r.execute = execute;
    return r;
  };
  // Negative pages and page sizes above 1000 are refused, as are bad JSON, a negative or
  // fractional skip or limit, a non-string collection name and a pipeline that is not an array.
  const Case cases[] = {
      {with("", -1), "invalid page or page size"},
      {with("", 0, 1001), "invalid page or page size"},
      {with("{nope"), "enter a MongoDB command as Extended JSON: "},
      {with(R"({"find": "docs", "limit": -1})"), "find skip/limit must be nonnegative integers"},
      {with(R"({"find": "docs", "skip": 1.5})"), "find skip/limit must be nonnegative integers"},
      {with(R"({"find": 7})"), "select a collection or provide find/aggregate in the JSON command"},
      {with(R"({"aggregate": "docs", "pipeline": {"$match": {}}})"),
       "aggregate pipeline must be an array of stage documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.sql);
    auto r = Run(c.req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
  }
  // On a read-only connection, execute mode is refused with its own message.
  conn.read_only = true;
  auto ro = OpenSession(conn);
  auto r = ro->Query(ctx, with(R"({"drop": "docs"})", 0, 100, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connection is read-only");
}

TEST_F(MongoTest, PreviewsAndRefusalsOfChanges) {
  // The staged original, as the grid shows it: a row's document cell in canonical Extended JSON.
  const std::string doc =
      R"({"document":{"_id":{"$oid":"0123456789abcdef01234567"},"a":{"$numberInt":"1"}}})";
  // The update's value is JSON text inside a string, while the insert's is an object; both forms
  // are accepted.
  auto previews = s->PrepareChanges(
      ctx,
      Batch({Change("update", doc, R"({"document":"{\"a\": 2}"})"), Change("delete", doc, "{}"),
             Change("insert", "{}", R"({"document":{"b":"<x>"}})"),
             Change("rename_table", "{}", R"({"name":"renamed"})")}));
  ASSERT_TRUE(previews) << previews.error().Message();
  ASSERT_EQ(previews->size(), 4u);
  std::vector<std::string> texts;
  for (const auto& st : *previews) {
    // Previews carry their JSON command as both sql and preview, with no bound arguments.
    EXPECT_EQ(st.sql, st.preview);
    EXPECT_TRUE(st.args.empty());
    texts.push_back(WriteJson(*ParseJson(st.sql)));
  }
  EXPECT_EQ((*previews)[0].key, "k0");
  // The update matches the whole original document (so a changed stored copy matches nothing) and
  // keeps the original _id in the replacement. Delete matches on _id alone with limit 1. Rename
  // uses database-qualified names and never drops an existing target.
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
  // Each invalid change is refused while previews are prepared, with the error text checked by
  // prefix. A name of only spaces counts as missing, and an empty table name is refused.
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
  // An empty batch is refused.
  auto empty = s->PrepareChanges(ctx, Batch({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no changes");
  // Applying changes on a read-only connection is refused.
  conn.read_only = true;
  auto ro = OpenSession(conn);
  auto refused = ro->ApplyChanges(ctx, Batch({Change("delete", doc, "{}")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "connection is read-only");
}

TEST_F(MongoTest, SingleChangesRunDirectlyWithConflictChecks) {
  Exec(R"({"insert": "docs", "documents": [{"_id": 1, "a": "x"}, {"_id": 2, "a": "y"}]})");
  const std::string one = R"({"document":{"_id":{"$numberInt":"1"},"a":"x"}})";
  log.Skip();
  // A single change runs directly and returns the count of changed documents; the update's query
  // is the whole stored original.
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
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "document changed; refresh before committing");
  // A delete matches on _id only. Deleting the same _id a second time finds nothing and reports it
  // gone.
  auto deleted = s->ApplyChanges(ctx, Batch({Change("delete", R"({"document":{"_id":2}})", "{}")}));
  ASSERT_TRUE(deleted) << deleted.error().Message();
  auto gone = s->ApplyChanges(ctx, Batch({Change("delete", R"({"document":{"_id":2}})", "{}")}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "document no longer exists");
  // The inserted document has no _id; it is stored with a generated ObjectId, which the regex
  // below matches.
  auto inserted =
      s->ApplyChanges(ctx, Batch({Change("insert", "{}", R"({"document":{"a":"new"}})")}));
  ASSERT_TRUE(inserted) << inserted.error().Message();
  // Browsing sorts by _id, so the int _id 1 comes before the ObjectId.
  EXPECT_THAT(Stored("docs"), ::testing::MatchesRegex(
                                  R"(\{"_id":\{"\$numberInt":"1"\},"a":"z"\}
\{"_id":\{"\$oid":"[0-9a-f]{24}"\},"a":"new"\}
)"));

  // Embedded fields come back from the grid sorted: the whole-document match sends them so, and
  // a server comparing in order would refuse a document stored otherwise.
  Exec(R"({"insert": "docs", "documents": [{"_id": 3, "e": {"b": 1, "a": 2}}]})");
  // Only the query sent is checked; the update's result is ignored.
  log.Skip();
  (void)s->ApplyChanges(
      ctx,
      Batch({Change(
          "update",
          R"({"document":{"_id":{"$numberInt":"3"},"e":{"a":{"$numberInt":"2"},"b":{"$numberInt":"1"}}}})",
          R"({"document":{"e":{}}})")}));
  EXPECT_THAT(
      log.Of(db, "update").at(0),
      HasSubstr(
          R"("q":{"_id":{"$numberInt":"3"},"e":{"a":{"$numberInt":"2"},"b":{"$numberInt":"1"}}})"));
}

TEST_F(MongoTest, RenamesRunAloneOnAdmin) {
  // Two collections, so the rename onto "taken" below hits an existing name.
  Seed("docs", 1);
  Seed("taken", 1);
  // A rename mixed with document changes is refused as a whole.
  auto mixed = s->ApplyChanges(ctx, Batch({Change("rename_table", "{}", R"({"name":"b"})"),
                                           Change("delete", R"({"document":{"_id":0}})", "{}")}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(), "commit collection renames separately from document changes");
  // Because dropTarget is false, renaming onto an existing collection fails with the server's
  // error.
  auto onto = s->ApplyChanges(ctx, Batch({Change("rename_table", "{}", R"({"name":"taken"})")}));
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().Message(), "target namespace exists");
  log.Skip();
  auto renamed = s->ApplyChanges(ctx, Batch({Change("rename_table", "{}", R"({"name":"b"})")}));
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(*renamed, 1);
  // The rename is sent to "admin", not to the test's database.
  EXPECT_THAT(log.Of("admin", "renameCollection"),
              ::testing::Contains("{\"renameCollection\":\"" + db + ".docs\",\"to\":\"" + db +
                                  ".b\",\"dropTarget\":false}"));
  auto tables = s->Tables(ctx, Browse(""));
  ASSERT_TRUE(tables);
  // After the rename there are still two collections: "b" and "taken".
  EXPECT_EQ(tables->size(), 2u);
}

TEST_F(MongoTest, SeveralChangesRunInOneTransaction) {
  Exec(R"({"insert": "docs", "documents": [{"_id": 1, "a": "x"}, {"_id": 2, "a": "y"}]})");
  log.Skip();
  // With two changes both run in one transaction: only the first command carries startTransaction
  // and autocommit false, and a single commit follows on admin.
  auto applied = s->ApplyChanges(
      ctx,
      Batch({Change("update", R"({"document":{"_id":1,"a":"x"}})", R"({"document":{"a":"x2"}})"),
             Change("insert", "{}", R"({"document":{"_id":3}})")}));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, 2);
  auto sent = log.Of(db);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], HasSubstr(R"("startTransaction":true)"));
  EXPECT_THAT(sent[0], HasSubstr(R"("autocommit":false)"));
  EXPECT_THAT(sent[1], ::testing::Not(HasSubstr("startTransaction")));
  // Filtering by the test database's sessions picks out this test's commit from the admin commands
  // that other tests also send.
  EXPECT_THAT(log.Of("admin", "commitTransaction", db), ::testing::SizeIs(1));

  // A conflict in a batch of two: wrapped, and the other change rolled back.
  const std::string before = Stored("docs");
  log.Skip();
  // The delete of _id 3 would succeed, but the update's original has "a":"stale" where the stored
  // copy has "y". The whole batch fails, the error gains the replica-set prefix, and the abort
  // undoes the delete, leaving the stored copy unchanged.
  auto conflict =
      s->ApplyChanges(ctx, Batch({Change("delete", R"({"document":{"_id":3}})", "{}"),
                                  Change("update", R"({"document":{"_id":2,"a":"stale"}})",
                                         R"({"document":{"a":"q"}})")}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Message(),
            "atomic document batches require a replica set or sharded cluster: document changed; "
            "refresh before committing");
  EXPECT_THAT(log.Of("admin", "abortTransaction", db), ::testing::SizeIs(1));
  EXPECT_EQ(Stored("docs"), before);
}

TEST_F(MongoTest, TransientErrorsAreRetriedWithinTheDeadline) {
  Exec(R"({"insert": "docs", "documents": [{"_id": 1}]})");
  // Fails the next insert on this collection once with code 112 and the TransientTransactionError
  // label.
  FailPoint(R"("mode": {"times": 1}, "data": {"failCommands": ["insert"], "namespace": ")" + db +
            R"(.docs", "errorCode": 112, "errorLabels": ["TransientTransactionError"]})");
  log.Skip();
  auto applied = s->ApplyChanges(ctx, Batch({Change("insert", "{}", R"({"document":{"_id":2}})"),
                                             Change("delete", R"({"document":{"_id":1}})", "{}")}));
  ASSERT_TRUE(applied) << applied.error().Message();
  // The whole transaction is retried, so the insert appears twice; the end state is _id 2 stored
  // and _id 1 deleted.
  EXPECT_THAT(log.Of(db, "insert"), ::testing::SizeIs(2));  // the failed try, then the retry
  EXPECT_EQ(Stored("docs"), "{\"_id\":{\"$numberInt\":\"2\"}}\n");

  // A failure that stays transient ends with the batch's deadline, not the runner's own bound.
  FailPoint(R"("mode": "alwaysOn", "data": {"failCommands": ["insert"], "namespace": ")" + db +
            R"(.docs", "errorCode": 112, "errorLabels": ["TransientTransactionError"]})");
  // With the fail point always on, retries continue until the 300 ms deadline ends the batch.
  auto bounded = s->ApplyChanges(ctx.WithTimeout(300ms),
                                 Batch({Change("insert", "{}", R"({"document":{"_id":5}})"),
                                        Change("insert", "{}", R"({"document":{"_id":6}})")}));
  // The fail point is switched off before the assertions, so a failing ASSERT does not leave it on
  // for later commands.
  FailPoint(R"("mode": "off")");
  ASSERT_FALSE(bounded);
  EXPECT_THAT(bounded.error().Message(),
              ::testing::StartsWith("atomic document batches require a replica set"));
  // Neither _id 5 nor 6 was stored.
  EXPECT_EQ(Stored("docs"), "{\"_id\":{\"$numberInt\":\"2\"}}\n");
}

TEST_F(MongoTest, ProcessesListAndKillOperations) {
  Seed("slow", 1);
  // Holds the next find on this collection for 20 seconds, giving the process list time to see it.
  FailPoint(R"("mode": {"times": 1}, "data": {"failCommands": ["find"], "namespace": ")" + db +
            R"(.slow", "blockConnection": true, "blockTimeMS": 20000})");
  auto running = std::async(std::launch::async, [&] {
    driver::Request r = Browse("slow");
    r.sql = R"({"find": "slow", "limit": 5})";
    return Run(r);
  });
  std::string opid;
  // Polls the process list every 10 ms for up to 30 seconds until the held find appears. The
  // "find" : "slow" spacing is what the query text of the listed process contains.
  for (const auto until = SteadyClock::now() + std::chrono::seconds(30);
       SteadyClock::now() < until && opid.empty();) {
    auto procs = s->Processes(ctx, Browse(""));
    ASSERT_TRUE(procs) << procs.error().Message();
    for (const auto& p : *procs) {
      if (p.query.find(R"("find" : "slow")") != std::string::npos) {
        EXPECT_EQ(p.source, "database");
        EXPECT_EQ(p.connection_id, "m1");
        EXPECT_EQ(p.state, "conn");
        EXPECT_TRUE(p.can_cancel);
        opid = p.id;
      }
    }
    if (opid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(opid.empty());
  driver::Request kill;
  kill.request_id = opid;
  // The operation id from the list is passed as the request id to cancel it; the held find then
  // ends with the interruption error.
  ASSERT_TRUE(s->CancelProcess(ctx, kill));
  auto killed = running.get();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "operation was interrupted");
  // Processes are listed with currentOp limited to the session's own operations, and killed with
  // killOp, the id sent as a 64-bit number.
  EXPECT_THAT(log.Of("admin", "currentOp"),
              ::testing::Contains(R"({"currentOp":{"$numberInt":"1"},"$ownOps":true})"));
  EXPECT_THAT(
      log.Of("admin", "killOp"),
      ::testing::Contains(R"({"killOp":{"$numberInt":"1"},"op":{"$numberLong":")" + opid + "\"}}"));
  // Only plain decimal operation ids are accepted: a shard-prefixed id, an empty one and one with
  // a letter are all refused.
  for (const char* bad : {"shard01:123", "", "12x"}) {
    kill.request_id = bad;
    auto r = s->CancelProcess(ctx, kill);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid operation ID");
  }
}

// A connection whose far end closed while the session sat idle (a restart, a dropped path)
// never carries the next call: the next calls all succeed.
TEST_F(MongoTest, ConnectionsTheServerEndedAreReplacedUnseen) {
  // A relay in front of the peer that can cut every connection it forwards; Carried is the count
  // the test reads before and after the cut.
  platform::net::testing::CuttableRelay relay(static_cast<int>(conn.port));
  driver::Connection through = conn;
  through.port = relay.port();
  auto session = OpenSession(through);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Ping(Context::Background()));
  ASSERT_GT(relay.Carried(), 0u);
  // After the cut, the test waits up to 30 seconds for the count to reach zero, so the session's
  // pooled connections are known to be closed.
  relay.CutAll();
  for (auto until = SteadyClock::now() + 30s; relay.Carried() > 0 && SteadyClock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(relay.Carried(), 0u);
  // Ten pings in a row all succeed, so no dead pooled connection ever reaches a caller.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto st = session->Ping(Context::Background());
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_TRUE(session->Close(Context::Background()));
}

TEST_F(MongoTest, TlsChecksTheSavedName) {
  const char* tls_port = std::getenv("TESSARY_TEST_MONGODB_TLS_PORT");
  const char* ca = std::getenv("TESSARY_TEST_MONGODB_CA");
  ASSERT_TRUE(tls_port && ca);
  ::setenv("SSL_CERT_FILE", ca, 1);
  driver::Connection c = conn;
  c.port = std::atoi(tls_port);
  struct Case {
    const char* ssl;
    const char* server_name;
    bool ok;
  };
  // "localhost" differs from the address dialled: the name is checked by our own initiator, as it
  // is for a tunnel's local port.
  for (const Case& tc :
       {Case{"require", "", true}, Case{"verify-full", "", true},
        Case{"verify-full", "localhost", true}, Case{"verify-full", "not-the-server", false},
        Case{"disable", "", false}}) {
    SCOPED_TRACE(std::string(tc.ssl) + " " + tc.server_name);
    c.ssl = tc.ssl;
    c.server_name = tc.server_name;
    // The SSH flag is set only for the "localhost" case, matching the tunnel situation that case
    // stands for.
    c.ssh.enabled = std::string(tc.server_name) == "localhost";
    auto session = OpenSession(c);
    ASSERT_TRUE(session);
    // Cases expected to fail get a 3-second deadline, so they do not wait long.
    auto pinged = session->Ping(ctx.WithTimeout(tc.ok ? 20s : 3s));
    EXPECT_EQ(pinged.has_value(), tc.ok) << (pinged ? "" : pinged.error().Message());
  }
}

TEST_F(MongoTest, ACallThatEndsStopsWaitingForTheServer) {
  Seed("held", 1);
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "deadline");
    // The server holds the find far longer than the call may last (and minds no maxTimeMS).
    FailPoint(R"("mode": {"times": 1}, "data": {"failCommands": ["find"], "namespace": ")" + db +
              R"(.held", "blockConnection": true, "blockTimeMS": 20000})");
    log.Skip();
    // One pass cancels the call and the other lets a 300 ms deadline end it; the call's error must
    // name whichever ended it.
    auto [call, cancel] = cancelled ? ctx.WithCancel() : ctx.WithTimeoutAndCancel(300ms);
    auto running =
        std::async(std::launch::async, [&, call = call] { return s->Query(call, Browse("held")); });
    if (cancelled) {
      // Once the server holds the find, only the stream's wait can end the call.
      while (log.Of(db, "find").empty()) std::this_thread::sleep_for(5ms);
      cancel();
    }
    auto cut = running.get();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cancelled ? IsCanceled(cut.error()) : IsDeadlineExceeded(cut.error()))
        << cut.error().Message();

    // The session goes on with a fresh connection.
    auto again = Run(Browse("held"));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->rows.size(), 1u);
  }
}

// A TLS listener on loopback offering one protocol version (below 1.2 with a cipher that needs no
// signature, which a client without a floor accepts), counting the handshakes that went through.
class OneVersionTlsServer {
 public:
  // Setting the minimum and maximum version to the same value pins the listener to one protocol
  // version.
  OneVersionTlsServer(int version, const std::string& tls_dir) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    // The cipher is needed below 1.2 for the handshake to complete at all; SECLEVEL=0 allows it.
    if (version < TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx_, "AES128-SHA:@SECLEVEL=0");
    SSL_CTX_use_certificate_chain_file(ctx_, (tls_dir + "/server.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (tls_dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed address gives port 0, so the kernel picks a free port, which getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Polling with a 50 ms time-out lets the loop see stop_ promptly. Each accepted connection
    // counts as an attempt, and a completed handshake also counts as shaken; then the connection
    // is closed.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        ++attempts;
        if (SSL_accept(ssl) == 1) ++shaken;
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  // The thread is joined before the socket and SSL context it uses are released.
  ~OneVersionTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  // The chosen port and the two counters, which the test thread reads while the server thread
  // updates them.
  int port = 0;
  std::atomic<int> attempts = 0, shaken = 0;

 private:
  SSL_CTX* ctx_;
  int fd_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(MongoTest, TlsBelowVersion12IsRefused) {
  const std::string ca = std::getenv("TESSARY_TEST_MONGODB_CA");
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  // The server's certificate and key are read from the directory that holds the CA file.
  const std::string tls_dir = ca.substr(0, ca.rfind('/'));
  for (const char* ssl : {"require", "verify-full"}) {
    // For both require and verify-full, the client must reach a handshake attempt at every
    // version, but complete one only at TLS 1.2.
    for (int version : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(fmt::format("{} {:#x}", ssl, version));
      OneVersionTlsServer server(version, tls_dir);
      driver::Connection c = conn;
      c.host = "localhost";
      c.port = server.port;
      c.ssl = ssl;
      auto session = OpenSession(c);
      ASSERT_TRUE(session);
      // The listener speaks no MongoDB: the ping fails either way, after or during the handshake.
      EXPECT_FALSE(session->Ping(ctx.WithTimeout(3s)));
      // At least one connection must arrive, so a refusal really comes from the TLS version and
      // not from a connection that never got through.
      EXPECT_GT(server.attempts.load(), 0);
      EXPECT_EQ(server.shaken.load() > 0, version == TLS1_2_VERSION);
    }
  }
}

TEST_F(MongoTest, HostsThatWouldChangeTheAddressAreRefused) {
  // A host list, a path with options, credentials and an empty host are all refused by Open
  // itself, because each would change the address the client dials.
  for (const char* host : {"a,b", "h/x?tls=false", "user:pw@h", ""}) {
    driver::Connection c = conn;
    c.host = host;
    auto opened = mongodb::Open(ctx, c);
    ASSERT_FALSE(opened) << host;
    EXPECT_EQ(opened.error().Message(), "invalid MongoDB host");
  }
}

}  // namespace
}  // namespace tessary::drivers::mongodb
