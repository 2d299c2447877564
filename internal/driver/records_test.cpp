/*
 * Tests the record types' JSON wire form and the conversion of driver values to and from JSON.
 * Each record's ToJson is written with WriteJson and compared byte for byte with expected text, so
 * key order, omitted keys and escaping are all fixed. Round trips go through WriteJson, ParseJson
 * and FromJson, and can keep number text the way the change batch reader does. Error cases check
 * that a failed FromJson names the record, the key and the expected kind, and carries
 * kInvalidJson. Value tests fix the wire forms of scalars, bytes, times and containers, and check
 * that the JSON-value writers and the direct text writers produce the same bytes.
 */
#include "internal/driver/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessary::driver {
namespace {

// Unwraps the parse result directly, so it is only called with well-formed time literals.
ZonedTime At(std::string_view text) { return ParseRFC3339(text).value(); }

// Sets every field, including both SSH secrets and both saved flags. This makes the written form
// show the password and passphrase keys that an empty connection leaves out.
Connection FullConnection() {
  Connection c;
  c.ssh = {.enabled = true,
           .host = "bastion",
           .port = 22,
           .username = "ops",
           .auth = "key",
           .password = "sshpw",
           .saved_password = true,
           .key_path = "~/.ssh/id",
           .passphrase = "pp",
           .saved_passphrase = true,
           .fingerprint = "SHA256:abc"};
  c.auth_database = "admin";
  c.server_name = "db.internal";
  c.read_only = true;
  c.color = "#860000";
  c.id = "0123456789abcdef0123456789abcdef";
  c.name = "Orders";
  c.driver = "postgres";
  c.host = "127.0.0.1";
  c.port = 5432;
  c.database = "shop";
  c.username = "app";
  c.password = "secret";
  c.ssl = "verify-full";
  c.environment = "production";
  c.saved_password = true;
  return c;
}

// The expected strings pin several rules: keys follow declaration order, empty secrets and a false
// stream are left out, and pageStream and sqlMode never appear. Filter op is written as
// "operator", and a Column without a default writes "default":null.
TEST(Records, WireFormKeepsDeclaredOrderAndOmissions) {
  Connection bare;
  bare.id = "c1";
  Request streamed;
  streamed.stream = true;
  streamed.page_stream = true;
  streamed.page = 2;
  streamed.page_size = 100;
  streamed.filters = {{.column = "name", .op = "starts with", .value = "A<"}};
  Column serial{.name = "id",
                .type = "integer",
                .nullable = false,
                .primary = true,
                .auto_increment = true,
                .default_value = "nextval('s')"};
  // auto_increment is false and no default is set, so the expected output has no autoIncrement key
  // and has "default":null.
  Column plain{.name = "note", .type = "text", .nullable = true};
  Routine noted{.id = "f(int)",
                .name = "f",
                .kind = "function",
                .arguments = "int",
                .definition = "body",
                .complete = true,
                .sql_mode = "ANSI",
                .note = "partial"};
  // Both routines set sql_mode, but neither expected string has it. Clearing the note on the copy
  // drops the "note" key entirely rather than writing it empty.
  Routine unnoted = noted;
  unnoted.note.clear();
  // started_at keeps its +02:00 offset when written, instead of being converted to UTC.
  Process process{.id = "42",
                  .connection_id = "c1",
                  .source = "database",
                  .query = "SELECT 1",
                  .state = "active",
                  .user = "app",
                  .database = "shop",
                  .started_at = At("2026-08-24T12:30:00.5+02:00"),
                  .can_cancel = true};
  Change change{.key = "k1", .kind = "update", .schema = "public", .table = "t"};
  // The keys go in as b and then a, and the expected {"b":1,"a":null} shows that insertion order
  // is kept.
  change.original["b"] = 1;
  change.original["a"] = nullptr;
  // Twenty digits is more than int64 or a double holds exactly, so the number text must be written
  // verbatim, unquoted.
  change.values["b"] = MakeNumberText("12345678901234567890");
  // The args mix number text, null and a string, and are written as [2,null,"x"]: a bare number,
  // null, and a quoted string.
  Statement statement{.preview = "UPDATE t SET b = 2;",
                      .key = "k1",
                      .sql = "UPDATE t SET b = $1",
                      .args = {MakeNumberText("2"), nullptr, "x"}};
  // An Index writes "note":"" even when the note is empty, unlike Routine, which leaves out an
  // empty note.
  Index index{.name = "t_pkey",
              .columns = {"a", "b"},
              .unique = true,
              .primary = true,
              .type = "btree",
              .definition = "d",
              .protected_reason = "primary key",
              .note = ""};

  // Each case holds a label for failure output, the JSON value built by ToJson, and the exact text
  // WriteJson must produce.
  struct Case {
    const char* what;
    OrderedJson got;
    const char* want;
  } cases[] = {
      {"connection with secrets", FullConnection().ToJson(),
       R"({"ssh":{"enabled":true,"host":"bastion","port":22,"username":"ops","auth":"key",)"
       R"("password":"sshpw","savedPassword":true,"keyPath":"~/.ssh/id","passphrase":"pp",)"
       R"("savedPassphrase":true,"fingerprint":"SHA256:abc"},"authDatabase":"admin",)"
       R"("serverName":"db.internal","readOnly":true,"color":"#860000",)"
       R"("id":"0123456789abcdef0123456789abcdef","name":"Orders","driver":"postgres",)"
       R"("host":"127.0.0.1","port":5432,"database":"shop","username":"app","password":"secret",)"
       R"("ssl":"verify-full","environment":"production","savedPassword":true})"},
      {"connection without secrets", bare.ToJson(),
       R"({"ssh":{"enabled":false,"host":"","port":0,"username":"","auth":"",)"
       R"("savedPassword":false,"keyPath":"","savedPassphrase":false,"fingerprint":""},)"
       R"("authDatabase":"","serverName":"","readOnly":false,"color":"","id":"c1","name":"",)"
       R"("driver":"","host":"","port":0,"database":"","username":"","ssl":"",)"
       R"("environment":"","savedPassword":false})"},
      {"request without stream", Request{}.ToJson(),
       R"({"scope":"","id":"","schema":"","table":"","sql":"","page":0,"pageSize":0,)"
       R"("filters":[],"sort":"","desc":false,"execute":false,"requestId":""})"},
      {"streamed request", streamed.ToJson(),
       R"({"stream":true,"scope":"","id":"","schema":"","table":"","sql":"","page":2,)"
       R"("pageSize":100,"filters":[{"column":"name","operator":"starts with",)"
       R"("value":"A\u003c"}],"sort":"","desc":false,"execute":false,"requestId":""})"},
      {"auto-increment column", serial.ToJson(),
       R"({"name":"id","type":"integer","nullable":false,"primary":true,"autoIncrement":true,)"
       R"j("default":"nextval('s')"})j"},
      {"plain column", plain.ToJson(),
       R"({"name":"note","type":"text","nullable":true,"primary":false,"default":null})"},
      {"routine with note", noted.ToJson(),
       R"j({"id":"f(int)","name":"f","kind":"function","arguments":"int","definition":"body",)j"
       R"("complete":true,"note":"partial"})"},
      {"routine without note", unnoted.ToJson(),
       R"j({"id":"f(int)","name":"f","kind":"function","arguments":"int","definition":"body",)j"
       R"("complete":true})"},
      {"process", process.ToJson(),
       R"({"id":"42","connectionId":"c1","source":"database","query":"SELECT 1",)"
       R"("state":"active","user":"app","database":"shop",)"
       R"("startedAt":"2026-08-24T12:30:00.5+02:00","canCancel":true})"},
      {"change", change.ToJson(),
       R"({"key":"k1","kind":"update","schema":"public","table":"t","original":{"b":1,"a":null},)"
       R"("values":{"b":12345678901234567890}})"},
      {"empty change", Change{}.ToJson(),
       R"({"key":"","kind":"","schema":"","table":"","original":{},"values":{}})"},
      {"change request", ChangeRequest{.id = "c1", .changes = {}, .request_id = "r"}.ToJson(),
       R"({"id":"c1","changes":[],"requestId":"r"})"},
      {"statement", statement.ToJson(),
       R"({"preview":"UPDATE t SET b = 2;","key":"k1","sql":"UPDATE t SET b = $1",)"
       R"("args":[2,null,"x"]})"},
      {"statement without args", Statement{}.ToJson(),
       R"({"preview":"","key":"","sql":"","args":[]})"},
      {"index catalog", IndexCatalog{.indexes = {index}, .can_create = true, .note = "n"}.ToJson(),
       R"({"indexes":[{"name":"t_pkey","columns":["a","b"],"unique":true,"primary":true,)"
       R"("type":"btree","definition":"d","protectedReason":"primary key","note":""}],)"
       R"("canCreate":true,"note":"n"})"},
      {"empty index catalog", IndexCatalog{}.ToJson(),
       R"({"indexes":[],"canCreate":false,"note":""})"},
      {"empty table info", TableInfo{}.ToJson(), R"({"columns":[],"creation":"","references":[]})"},
      {"table info",
       TableInfo{.columns = {plain},
                 .creation = "CREATE TABLE t (note text);",
                 .references = {{.column = "u", .table = "users", .schema = "s", .target = "id"}}}
           .ToJson(),
       R"({"columns":[{"name":"note","type":"text","nullable":true,"primary":false,)"
       R"("default":null}],"creation":"CREATE TABLE t (note text);","references":[{"column":"u",)"
       R"("table":"users","schema":"s","target":"id"}]})"},
      {"table", Table{.name = "v", .type = "VIEW"}.ToJson(), R"({"name":"v","type":"VIEW"})"},
      {"routine save",
       RoutineSave{.id = "c1", .schema = "s", .routine_id = "r", .original = "o", .definition = "d"}
           .ToJson(),
       R"({"id":"c1","schema":"s","routineId":"r","original":"o","definition":"d"})"},
      {"empty result", Result{}.ToJson(),
       R"({"columns":[],"rows":[],"total":0,"hasMore":false,"duration":0,"affected":0})"},
  };
  // Written strings are compared rather than JSON values, so key order and escaping count as
  // differences.
  for (const auto& c : cases) EXPECT_EQ(WriteJson(c.got), c.want) << c.what;
}

// Writes v and reads it back; number_text reads numbers as the change batch reader does.
template <typename T>
T Reread(const T& v, bool number_text = false) {
  // keep_number_text makes numbers parse as number text, so values built with MakeNumberText
  // compare equal after the trip.
  auto parsed = ParseJson(WriteJson(v.ToJson()), {.keep_number_text = number_text});
  EXPECT_TRUE(parsed) << parsed.error().Message();
  auto back = T::FromJson(*parsed);
  EXPECT_TRUE(back) << back.error().Message();
  // A failed read returns a default-built T, so the caller's equality check fails instead of the
  // test dereferencing an error.
  return back.value_or(T{});
}

// Each record is written, parsed and read back, then compared with ==. Routine.sql_mode is the
// exception because it is never written.
TEST(Records, ReadBackWhatWasWritten) {
  Connection full = FullConnection();
  EXPECT_EQ(Reread(full), full);
  Request req{.stream = true,
              .scope = "database",
              .id = "c",
              .schema = "s",
              .table = "t",
              .sql = "SELECT 1",
              .page = 3,
              .page_size = 50,
              .filters = {{"a", "=", "1"}, {"b", "is null", ""}},
              .sort = "a",
              .desc = true,
              .execute = true,
              .request_id = "r1"};
  EXPECT_EQ(Reread(req), req);
  Change change{.key = "k", .kind = "insert", .schema = "s", .table = "t"};
  // "1.50" keeps its trailing zero only because this round trip passes number_text as true. The
  // object with "$tessaryValue" passes through as plain JSON.
  change.values["n"] = MakeNumberText("1.50");
  change.values["special"] = OrderedJson{{"$tessaryValue", "now"}};
  EXPECT_EQ(Reread(ChangeRequest{.id = "c", .changes = {change}, .request_id = "r"}, true),
            (ChangeRequest{.id = "c", .changes = {change}, .request_id = "r"}));
  // Nanosecond digits and a half-hour negative offset must both survive writing and reading.
  Process p{.id = "1", .started_at = At("2026-01-02T03:04:05.123456789-05:30"), .can_cancel = true};
  EXPECT_EQ(Reread(p), p);
  Index idx{.name = "i", .columns = {"x"}, .unique = true};
  EXPECT_EQ(Reread(IndexCatalog{.indexes = {idx}, .can_create = true}),
            (IndexCatalog{.indexes = {idx}, .can_create = true}));
  // sql_mode is not in the wire form, so it reads back empty. The test checks that, then copies it
  // back so the remaining fields can be compared with ==.
  Routine r{.id = "r", .complete = true, .sql_mode = "dropped", .note = "n"};
  Routine r_back = Reread(r);
  EXPECT_EQ(r_back.sql_mode, "");
  r_back.sql_mode = r.sql_mode;
  EXPECT_EQ(r_back, r);
  // default_value holds the integer 7 here, not text, and must read back as the same kind.
  Column col{.name = "c", .type = "int", .auto_increment = true, .default_value = 7};
  EXPECT_EQ(Reread(col), col);
  TableInfo info{.columns = {col}, .creation = "x;", .references = {{"a", "b", "c", "d"}}};
  EXPECT_EQ(Reread(info), info);
  Statement st{.preview = "p", .key = "k", .sql = "s", .args = {MakeNumberText("3"), "t"}};
  EXPECT_EQ(Reread(st, true), st);

  Result res;
  res.columns = {col};
  res.rows = {std::make_shared<const ValueList>(ValueList{Value::Int(1), Value::Text("a")})};
  // total of -1 and the mixed Int/Text row must survive the trip. Result is checked by comparing
  // its rewritten JSON rather than with ==.
  res.total = -1;
  res.has_more = true;
  res.duration = 12;
  res.affected = 3;
  auto back = ParseJson(WriteJson(res.ToJson()));
  ASSERT_TRUE(back);
  auto res_back = Result::FromJson(*back);
  ASSERT_TRUE(res_back) << res_back.error().Message();
  EXPECT_EQ(WriteJson(res_back->ToJson()), WriteJson(res.ToJson()));
}

// With number text kept, 12345678901234567890 and 1.50 stay exact and "7" stays a string. The keys
// keep their z, a, m order, and a missing "original" becomes an empty object, not null.
TEST(Records, ChangeKeepsNumberTextAndTheOrderOfItsKeys) {
  auto j = ParseJson(R"({"key":"k","values":{"z":12345678901234567890,"a":1.50,"m":"7"}})",
                     {.keep_number_text = true});
  ASSERT_TRUE(j);
  auto change = Change::FromJson(*j);
  ASSERT_TRUE(change) << change.error().Message();
  EXPECT_TRUE(IsNumberText(change->values["z"]));
  EXPECT_EQ(NumberText(change->values["a"]), "1.50");
  EXPECT_TRUE(change->values["m"].is_string());
  EXPECT_EQ(WriteJson(change->values), R"({"z":12345678901234567890,"a":1.50,"m":"7"})");
  EXPECT_TRUE(change->original.is_object());
  EXPECT_TRUE(change->original.empty());
}

// Wraps FromJson as a Status, so cases for different record types can share one function-pointer
// type.
template <typename T>
Status Read(const OrderedJson& j) {
  auto r = T::FromJson(j);
  if (!r) return Fail(r.error());
  return {};
}

// Messages follow "cannot read <JSON kind> into <Record>.<key> of kind <expected>". A nested
// failure names the inner record, such as Filter.column or SSHOptions.port, and a top-level array
// names only the record.
TEST(Records, KindErrorsNameTheRecordAndKey) {
  struct Case {
    const char* json;
    Status (*read)(const OrderedJson&);
    const char* want;
  } cases[] = {
      {R"({"page":"1"})", &Read<Request>,
       "invalid JSON: cannot read string into Request.page of kind integer"},
      {R"({"filters":[{"column":1}]})", &Read<Request>,
       "invalid JSON: cannot read number into Filter.column of kind string"},
      {R"({"filters":{}})", &Read<Request>,
       "invalid JSON: cannot read object into Request.filters of kind array"},
      {R"([1])", &Read<Request>, "invalid JSON: cannot read array into Request of kind object"},
      {R"({"ssh":[]})", &Read<Connection>,
       "invalid JSON: cannot read array into Connection.ssh of kind object"},
      {R"({"ssh":{"port":"22"}})", &Read<Connection>,
       "invalid JSON: cannot read string into SSHOptions.port of kind integer"},
      {R"({"changes":[{"values":[1]}]})", &Read<ChangeRequest>,
       "invalid JSON: cannot read array into Change.values of kind object"},
      {R"({"startedAt":"yesterday"})", &Read<Process>,
       "invalid JSON: cannot read string into Process.startedAt of kind time"},
      {R"({"columns":["a",2]})", &Read<Index>,
       "invalid JSON: cannot read array into Index.columns of kind array of strings"},
      {R"({"complete":1})", &Read<Routine>,
       "invalid JSON: cannot read number into Routine.complete of kind boolean"},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.json, {.keep_number_text = true});
    ASSERT_TRUE(j) << c.json;
    Status s = c.read(*j);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().Message(), c.want) << c.json;
    EXPECT_TRUE(s.error().Is(kInvalidJson)) << c.json;
  }
}

// Null and missing keys leave defaults in place. The same object also reads as a Connection, and a
// default-built OrderedJson reads as a Request without error.
TEST(Records, MissingAndNullKeysKeepDefaults) {
  auto j = ParseJson(R"({"id":"c","filters":null,"page":null,"ssh":null})");
  ASSERT_TRUE(j);
  auto req = Request::FromJson(*j);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->id, "c");
  EXPECT_TRUE(req->filters.empty());
  EXPECT_EQ(req->page, 0);
  EXPECT_TRUE(Connection::FromJson(*j));
  EXPECT_TRUE(Request::FromJson(OrderedJson()));
}

TEST(Values, WireConversion) {
  // 2^53-1 = 9007199254740991 is the largest integer a double holds exactly. Int and Uint values
  // beyond ±kSafe are written as quoted strings, so 9007199254740992 becomes "9007199254740992".
  constexpr int64_t kSafe = (int64_t{1} << 53) - 1;
  auto time_in = [](const char* text) { return Value::Time(At(text)); };
  // Other cases: Float32 0.1f is written as 0.1, while the same value widened to double is
  // 0.10000000149011612. NaN and infinities become strings, -0 keeps its sign, and bytes become
  // hex under $tessaryBytes. Map keys come out sorted, and times drop trailing fraction zeros.
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value::Null(), "null"},
      {Value::Bool(true), "true"},
      {Value::Int(kSafe), "9007199254740991"},
      {Value::Int(-kSafe), "-9007199254740991"},
      {Value::Int(kSafe + 1), R"("9007199254740992")"},
      {Value::Int(-kSafe - 1), R"("-9007199254740992")"},
      {Value::Int(std::numeric_limits<int64_t>::min()), R"("-9223372036854775808")"},
      {Value::Int(-5, 8), "-5"},
      {Value::Uint(static_cast<uint64_t>(kSafe)), "9007199254740991"},
      {Value::Uint(static_cast<uint64_t>(kSafe) + 1), R"("9007199254740992")"},
      {Value::Uint(std::numeric_limits<uint64_t>::max()), R"("18446744073709551615")"},
      {Value::Float32(0.1f), "0.1"},
      {Value::Float32(16777216.0f), "16777216"},
      {Value::Float32(1e-7f), "1e-7"},
      {Value::Float32(std::numeric_limits<float>::infinity()), R"("Infinity")"},
      {Value::Float32(-std::numeric_limits<float>::infinity()), R"("-Infinity")"},
      {Value::Float64(0.1), "0.1"},
      {Value::Float64(0.0), "0"},
      {Value::Float64(-0.0), "-0"},
      {Value::Float64(1234.25), "1234.25"},
      {Value::Float64(-0.005), "-0.005"},
      {Value::Float64(100.0), "100"},
      {Value::Float64(1e-7), "1e-7"},
      {Value::Float64(static_cast<double>(0.1f)), "0.10000000149011612"},
      {Value::Float64(std::nan("")), R"("NaN")"},
      {Value::Float64(-std::numeric_limits<double>::infinity()), R"("-Infinity")"},
      {Value::Text("a<b>&"), R"("a\u003cb\u003e\u0026")"},
      {Value::Bytes(std::string("\x00\x01z", 3)), R"({"$tessaryBytes":"00017a"})"},
      {Value::Bytes("bad\xff"), R"({"$tessaryBytes":"626164ff"})"},
      {Value::Bytes(""), R"({"$tessaryBytes":""})"},
      {Value::NumberText("123.4500"), "123.4500"},
      {Value::Rendered("POINT(1 2)"), R"j("POINT(1 2)")j"},
      {time_in("2026-08-24T12:30:00.500+02:00"), R"("2026-08-24T12:30:00.5+02:00")"},
      {time_in("2026-08-24T10:30:00.000000001Z"), R"("2026-08-24T10:30:00.000000001Z")"},
      {Value::List({Value::Int(kSafe + 1), time_in("2026-01-01T00:00:00Z")}),
       R"(["9007199254740992","2026-01-01T00:00:00Z"])"},
      {Value::Map({{"b", Value::Uint(1)}, {"a", Value::Map({{"y", Value::Null()}})}}),
       R"({"a":{"y":null},"b":1})"},
      {Value::List({}), "[]"},
      {Value::Map({}), "{}"},
  };
  // The JSON value and the text written straight from the value give the same bytes.
  std::string row_want = "[";
  // Collects every case value in order, so they can also be written together as one mixed row.
  ValueList row_values;
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(ValueToJson(c.v)), c.want) << c.want;
    // Starting from "x" checks that the writers append to the buffer rather than replace it.
    std::string text = "x";
    AppendValueJson(text, c.v);
    EXPECT_EQ(text, std::string("x") + c.want);
    // A row of the value alone and one beside a plain value: the same bytes, whichever writer
    // takes the row.
    text = "x";
    AppendRowJson(text, std::make_shared<const ValueList>(ValueList{c.v}));
    // The second row puts each value after a plain 7, so the writer's path for a value in a later
    // position is checked too.
    AppendRowJson(text, std::make_shared<const ValueList>(ValueList{Value::Int(7), c.v}));
    EXPECT_EQ(text, "x[" + std::string(c.want) + "][7," + c.want + "]");
    // No comma goes before the first element. For example, after null and true the expected text
    // is "[null,true".
    row_want += std::string(row_values.empty() ? "" : ",") + c.want;
    row_values.push_back(c.v);
  }
  Row row = std::make_shared<const ValueList>(row_values);
  std::string row_text;
  AppendRowJson(row_text, row);
  EXPECT_EQ(row_text, row_want + "]");
  EXPECT_EQ(WriteJson(RowToJson(row)), row_text);
  // A null row pointer is written as [] by both the JSON-value writer and the text writer.
  EXPECT_EQ(WriteJson(RowToJson(nullptr)), "[]");
  row_text.clear();
  AppendRowJson(row_text, nullptr);
  EXPECT_EQ(row_text, "[]");
  // A row of plain values too long for one buffer.
  ValueList wide(300, Value::Int(kSafe));
  // 300 copies of the 16-digit kSafe give about 5,100 bytes, more than the writer's single buffer
  // holds.
  std::string wide_want = "[9007199254740991";
  for (std::size_t i = 1; i < wide.size(); ++i) wide_want += ",9007199254740991";
  row_text.clear();
  AppendRowJson(row_text, std::make_shared<const ValueList>(wide));
  EXPECT_EQ(row_text, wide_want + "]");

  // A whole page with its rows as text writes the bytes of its JSON value, empty pages too.
  Result page{.columns = {Column{.name = "v", .type = "TEXT", .nullable = true}},
              .rows = {row, nullptr, row},
              .total = 3,
              .has_more = true,
              .duration = 7,
              .affected = -1};
  // The page includes a null row, which both ResultJsonWithRowTexts and ToJson must write as [].
  EXPECT_EQ(WriteJson(ResultJsonWithRowTexts(page)), WriteJson(page.ToJson()));
  EXPECT_EQ(WriteJson(ResultJsonWithRowTexts(Result{})), WriteJson(Result{}.ToJson()));
}

// Reading JSON picks kinds from the numbers: -3 becomes Int, 18446744073709551615 becomes Uint,
// 0.5 becomes Float64, and an object becomes a Map that compares equal regardless of key order.
TEST(Values, ReadFromJsonKeepsKinds) {
  auto j = ParseJson(R"([null,true,-3,18446744073709551615,0.5,"t",{"b":1,"a":[2]}])");
  ASSERT_TRUE(j);
  Value v = ValueFromJson(*j);
  ASSERT_EQ(v.kind(), Value::Kind::kList);
  const ValueList& l = v.AsList();
  EXPECT_EQ(l[0], Value::Null());
  EXPECT_EQ(l[1], Value::Bool(true));
  EXPECT_EQ(l[2], Value::Int(-3));
  EXPECT_EQ(l[3], Value::Uint(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(l[4], Value::Float64(0.5));
  EXPECT_EQ(l[5], Value::Text("t"));
  EXPECT_EQ(l[6], Value::Map({{"a", Value::List({Value::Int(2)})}, {"b", Value::Int(1)}}));
  // 1e400 overflows a double, so the number text is kept as NumberText rather than converted.
  EXPECT_EQ(ValueFromJson(MakeNumberText("1e400")), Value::NumberText("1e400"));
  // Bytes come back in their wire object; anything else shaped like it stays a map.
  const std::string bytes("\x00\xff\x10", 3);
  EXPECT_EQ(ValueFromJson(ValueToJson(Value::Bytes(bytes))), Value::Bytes(bytes));
  // Only an object whose single $tessaryBytes key holds valid hex becomes Bytes. Bad hex, a
  // non-string value or an extra key leaves it a Map.
  for (const char* other :
       {R"({"$tessaryBytes":"0g"})", R"({"$tessaryBytes":1})", R"({"$tessaryBytes":"00","x":1})"}) {
    EXPECT_EQ(ValueFromJson(*ParseJson(other)).kind(), Value::Kind::kMap) << other;
  }
}

// WireValue turns Int and Uint values beyond ±(2^53-1) into Text, and times into RFC3339 Text with
// trailing fraction zeros dropped (.120 becomes .12). Every other value shown, including Bytes,
// Float32, NumberText and a default Value, passes through unchanged.
TEST(WireValue, WireForms) {
  constexpr int64_t kMax = (int64_t{1} << 53) - 1;
  ZonedTime t = *ParseRFC3339("2024-05-06T07:08:09.120+02:00");
  struct Case {
    Value in;
    Value want;
  } cases[] = {
      {Value::Int(kMax), Value::Int(kMax)},
      {Value::Int(-kMax), Value::Int(-kMax)},
      {Value::Int(kMax + 1), Value::Text("9007199254740992")},
      {Value::Int(-kMax - 1), Value::Text("-9007199254740992")},
      {Value::Uint(kMax), Value::Uint(kMax)},
      {Value::Uint(uint64_t{1} << 53), Value::Text("9007199254740992")},
      {Value::Int(5, 32), Value::Int(5, 32)},
      {Value::Time(t), Value::Text("2024-05-06T07:08:09.12+02:00")},
      {Value::Bytes(std::string("\x00\xff", 2)), Value::Bytes(std::string("\x00\xff", 2))},
      {Value::Float32(1.5f), Value::Float32(1.5f)},
      {Value::NumberText("1.50"), Value::NumberText("1.50")},
      {Value(), Value()},
  };
  for (const auto& c : cases) EXPECT_EQ(WireValue(c.in), c.want);
}

}  // namespace
}  // namespace tessary::driver
