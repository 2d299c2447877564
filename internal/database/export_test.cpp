// The export encoder's formats, byte for byte, and XLSX workbooks read back by real readers.
#include "internal/database/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "internal/base/files.h"
#include "internal/database/testing_test.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "tests/interop/peer.h"

namespace tessary::database {
namespace {

using ::testing::HasSubstr;
using testing::RunCommand;
using testing::TempDir;
using namespace std::string_literals;

// The table the SQL format inserts into: for Postgres it is qualified with the public schema, and
// for the other engines it is a bare t. The expected INSERT lines show both, `t` for MySQL and
// "public"."t" for Postgres.
std::string Target(const std::string& engine) {
  return sqlbase::Qualified(engine, engine == "postgres" ? "public" : "", "t");
}

// A ByteWriter that gathers every byte it is given in text, so tests can compare output exactly.
// Its limit lets a test act out a full output.
class StringOut final : public driver::ByteWriter {
 public:
  // Fails every write once limit bytes have been taken.
  explicit StringOut(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}
  Status Write(std::string_view data) override {
    // The check comes before the append, so a refused write leaves text as it was. With a limit of
    // 10, a 3-byte write passes, and a 16-byte write after it fails because 3 + 16 > 10.
    if (text.size() + data.size() > limit_) return Fail("disk full");
    text.append(data);
    return {};
  }
  std::string text;

 private:
  std::size_t limit_;
};

// Columns with a name only. Their empty type leaves the choice of literal to each engine's
// default.
std::vector<driver::Column> Cols(std::initializer_list<const char*> names) {
  std::vector<driver::Column> out;
  for (const char* n : names) out.push_back(driver::Column{.name = n});
  return out;
}

// Runs the whole encoder life: Start, then Row for each row, then Close. Rows stop going in after
// the first failure, but Close is always called, and an earlier error wins over Close's own. The
// bytes that reached the output come back even when a step failed, so tests can check that a
// refused export wrote nothing.
std::string Encode(const std::string& format, const std::string& engine,
                   const std::vector<driver::Column>& cols, const std::vector<ValueList>& rows,
                   std::string* error = nullptr) {
  StringOut out;
  ExportEncoder enc(out, format, engine, Target(engine));
  Status st = enc.Start(cols);
  for (const auto& r : rows) {
    if (st) st = enc.Row(r);
  }
  Status closed = enc.Close();
  if (st) st = closed;
  if (error) *error = st ? "" : st.error().Message();
  return out.text;
}

// The text must parse, because value() is taken without a check.
Value FarTime(const char* text) { return Value::Time(ParseRFC3339(text).value()); }

// Every format writes a time far from 1970 with its own date and clock.
TEST(ExportEncoder, FarTimes) {
  // The rows reach the years 0001 and 9999. CSV and JSON keep the +05:30 offset, while the MySQL
  // literal writes the local date and clock without it.
  const std::vector<ValueList> rows = {{FarTime("0001-01-01T00:00:00Z")},
                                       {FarTime("9999-12-31T23:59:59.999999+05:30")}};
  EXPECT_EQ(Encode("csv", "postgres", Cols({"t"}), rows),
            "t\r\n0001-01-01T00:00:00Z\r\n9999-12-31T23:59:59.999999+05:30\r\n");
  EXPECT_EQ(
      Encode("json", "postgres", Cols({"t"}), rows),
      "[\n{\"t\":\"0001-01-01T00:00:00Z\"},\n{\"t\":\"9999-12-31T23:59:59.999999+05:30\"}\n]\n");
  EXPECT_EQ(Encode("sql", "mysql", Cols({"t"}), rows),
            "INSERT INTO `t` (`t`) VALUES ('0001-01-01 00:00:00');\n"
            "INSERT INTO `t` (`t`) VALUES ('9999-12-31 23:59:59.999999');\n");
}

TEST(ExportEncoder, Csv) {
  // The header is guarded too. Text, and big integers turned into text, that start with =, +, -, @
  // or a control character get an apostrophe, but Int -5, NumberText -1.5 and Rendered -r do not.
  // A lone CR in a field is dropped while CRLF is kept, so "a\r\nb\rc" becomes a\r\nbc and "\rx"
  // becomes 'x. Int(7, 8) writes as 7.
  std::string text = Encode(
      "csv", "sqlite",
      Cols({"+id", "n", "big", "lf", "nul", "empty", "b", "f", "f32", "sp", "bs", "=q,r"}),
      {{Value::Text("=SUM(A1)"), Value::Int(-5), Value::Int(-9007199254740993),
        Value::Text("a\r\nb\rc"), Value(), Value::Text(""), Value::Bytes("@x"), Value::Float64(1e6),
        Value::Float32(0.1f), Value::Text(" x"), Value::Text("\\."), Value::Text("-1,5")},
       {Value::Int(7, 8), Value::NumberText("-1.5"), Value::Uint(9007199254740993u),
        Value::Bool(true), Value::Float64(NAN), Value::Float64(1e-5), Value::Float64(100000),
        Value::List({Value::Int(1), Value::Text("a,b")}), Value::Rendered("-r"),
        Value::Text("\"q\""), Value::Map({{"k", Value::Text("<")}}), Value::Text("\rx")}});
  // A guarded field that needs quotes has its apostrophe inside them.
  EXPECT_EQ(
      text,
      "'+id,n,big,lf,nul,empty,b,f,f32,sp,bs,\"'=q,r\"\r\n"
      "'=SUM(A1),-5,'-9007199254740993,\"a\r\nbc\",,,'@x,1e+06,0.1,\" x\",\"\\.\",\"'-1,5\"\r\n"
      "7,-1.5,9007199254740993,true,NaN,1e-05,100000,\"[1,\"\"a,b\"\"]\",-r,\"\"\"q\"\"\","
      "\"{\"\"k\"\":\"\"\\u003c\"\"}\",\"'x\"\r\n");
  // Without a header nothing is written at all.
  StringOut out;
  // The encoder is closed without Start, so no header was ever given.
  ExportEncoder enc(out, "csv", "sqlite", "t");
  EXPECT_TRUE(enc.Close());
  EXPECT_EQ(out.text, "");
}

TEST(ExportEncoder, Json) {
  // Members come out in key order, a before b, and a repeated column name keeps its last value.
  // For example, b ends as 1 in the first row and as 0.1 in the second. NumberText 12.50 keeps its
  // trailing zero, and <, &, > and U+2028 are escaped.
  EXPECT_EQ(Encode("json", "sqlite", Cols({"b", "a", "b"}),
                   {{Value::Int(9007199254740993), Value::Int(9007199254740991), Value::Int(1)},
                    {Value::Bytes("abc"), Value::Text("<&>\u2028"), Value::Float32(0.1f)},
                    {Value::Float64(1e21), Value::Float64(1e-7), Value::NumberText("12.50")}}),
            "[\n{\"a\":9007199254740991,\"b\":1},\n{\"a\":\"\\u003c\\u0026\\u003e\\u2028\","
            "\"b\":0.1},\n{\"a\":1e-7,\"b\":12.50}\n]\n");
  // With a header but no rows, the array holds one empty line. Without Start, as just below, it
  // holds none.
  EXPECT_EQ(Encode("json", "sqlite", Cols({"a"}), {}), "[\n\n]\n");
  StringOut out;
  ExportEncoder enc(out, "json", "sqlite", "t");
  EXPECT_TRUE(enc.Close());
  EXPECT_EQ(out.text, "[\n]\n");

  // Each value either is not finite or is number text that breaks the JSON number grammar. The
  // grammar needs a digit before the point, so ".5" fails. Each must fail with a "json: " error,
  // and this holds inside a list too. ExportText names the failing value in the test output.
  const Value bad[] = {Value::Float64(NAN), Value::Float32(INFINITY), Value::NumberText("NaN"),
                       Value::NumberText(".5"), Value::List({Value::Float64(-INFINITY)})};
  for (const auto& v : bad) {
    std::string error;
    Encode("json", "postgres", Cols({"a"}), {{v}}, &error);
    EXPECT_THAT(error, HasSubstr("json: ")) << ExportText(v).value_or("?");
  }
}

TEST(ExportEncoder, SqlLiterals) {
  // 1704196800 seconds plus 500 ms is 2024-01-02 12:00:00.5 UTC, with a zero offset. That is the
  // time the datetime and timestamptz cases below expect.
  const auto at =
      ZonedTime{UnixNanos(std::chrono::seconds(1704196800)) + std::chrono::milliseconds(500), 0};
  struct Case {
    const char* engine;
    const char* type;
    Value value;
    std::string want;  // the literal, or the error
  };
  // A single table covers each engine's byte literal, the choice between text and bytes by column
  // type, UUIDs, times at the year limits, escaping, float forms, maps and the errors.
  const Case cases[] = {
      {"postgres", "bytea", Value::Bytes("\x01\xff"), "decode('01ff','hex')"},
      {"mysql", "BLOB", Value::Bytes("\x01\xff"), "X'01ff'"},
      {"duckdb", "BLOB", Value::Bytes("\x01\xff"), "from_hex('01ff')"},
      {"clickhouse", "FixedBinary(2)", Value::Bytes("\x01\xff"), "unhex('01ff')"},
      {"mysql", "text", Value::Bytes("ab"), "'ab'"},
      // A SQLite value keeps the storage class it was read with, whatever the column's declared
      // type: a blob stays a blob, and text that is not UTF-8 stays text of those bytes.
      {"sqlite", "TEXT", Value::Bytes(std::string("a\0b", 3)), "X'610062'"},
      {"sqlite", "varchar(10)", Value::Bytes("\xca\xfe"), "X'cafe'"},
      {"sqlite", "", Value::Bytes("ab"), "X'6162'"},
      {"sqlite", "TEXT",
       Value::TextBytes("\xff"
                        "A\xc3"),
       "CAST(X'ff41c3' AS TEXT)"},
      {"sqlite", "", Value::TextBytes(std::string("\0\xff", 2)), "CAST(X'00ff' AS TEXT)"},
      {"sqlite", "BLOB", Value::Bytes("\xff"), "X'ff'"},
      // Bytes read from text that is not UTF-8 are written as what the column reads them as:
      // bytes a ClickHouse String stores as they are.
      {"clickhouse", "String",
       Value::Bytes("A\xff"
                    "B"),
       "unhex('41ff42')"},
      {"clickhouse", "Nullable(String)", Value::Bytes("ok"), "'ok'"},
      {"duckdb", "VARCHAR", Value::Bytes("\xfe"), "from_hex('fe')"},
      {"postgres", "text", Value::Bytes("\xfe"), "decode('fe','hex')"},
      {"mysql", "text", Value::Bytes("\xfe"), "X'fe'"},
      // A spatial value's bytes (its SRID, then the geometry) are bytes even where they read as
      // UTF-8.
      {"mysql", "point", Value::Bytes(std::string(25, '\0')), "X'" + std::string(50, '0') + "'"},
      {"mysql", "GEOMETRY", Value::Bytes("\xe6\x10\0\0"s), "X'e6100000'"},
      {"mysql", "UUID",
       Value::Bytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"s),
       "'00112233-4455-6677-8899-aabbccddeeff'"},
      {"mysql", "uuid", Value::Bytes("abcdefghijklmno"), "'abcdefghijklmno'"},
      {"mysql", "datetime", Value::Time(at), "'2024-01-02 12:00:00.5'"},
      {"postgres", "timestamptz", Value::Time(at), "E'2024-01-02T12:00:00.5Z'"},
      // Far from 1970 a time keeps its date and clock.
      {"mysql", "datetime", FarTime("9999-12-31T23:59:59.999999Z"), "'9999-12-31 23:59:59.999999'"},
      {"mysql", "date", FarTime("1000-01-01T00:00:00Z"), "'1000-01-01 00:00:00'"},
      {"postgres", "date", FarTime("0001-01-01T00:00:00Z"), "E'0001-01-01T00:00:00Z'"},
      {"duckdb", "TIMESTAMP_NS", FarTime("1677-09-21T00:12:43.145224191Z"),
       "'1677-09-21T00:12:43.145224191Z'"},
      {"clickhouse", "String", Value::Text("a\\b'c"), "'a\\\\b''c'"},
      {"sqlite", "REAL", Value::Float32(0.1f), "0.10000000149011612"},
      {"sqlite", "REAL", Value::Float64(1e6), "1e+06"},
      {"sqlite", "REAL", Value::Float64(NAN),
       "non-finite number cannot be exported as portable SQL"},
      {"postgres", "numeric", Value::NumberText("NaN"), "invalid numeric value"},
      {"postgres", "numeric", Value::NumberText("-12.50e3"), "-12.50e3"},
      {"sqlite", "", Value::Uint(18446744073709551615u), "18446744073709551615"},
      {"sqlite", "", Value(), "NULL"},
      {"postgres", "boolean", Value::Bool(true), "TRUE"},
      // A DuckDB map in the order stored, its floats as DOUBLE literals.
      {"duckdb", "MAP(VARCHAR, DOUBLE)",
       Value::Map({{"a", Value::Float64(1.5)}, {"z", Value::Float64(2e-7)}}, {"z", "a"}),
       "MAP {'z': 2e-07, 'a': 1.5e0}"},
      {"postgres", "jsonb", Value::Map({{"b", Value::Int(1)}, {"a", Value::Text("<")}}),
       "E'{\"a\":\"\\\\u003c\",\"b\":1}'"},
  };
  for (const auto& tc : cases) {
    // ExportSQLLiteral gives either a literal or an error. Comparing either one to want lets one
    // table hold both.
    auto got = ExportSQLLiteral(tc.engine, tc.value, driver::Column{.name = "c", .type = tc.type});
    EXPECT_EQ(got ? *got : got.error().Message(), tc.want) << tc.engine << " " << tc.type;
  }
  // A double quote inside a column name is doubled. The bytea column takes decode, and a Postgres
  // INSERT carries OVERRIDING SYSTEM VALUE before VALUES.
  EXPECT_EQ(Encode("sql", "postgres", {{.name = "id"}, {.name = "b\"", .type = "bytea"}},
                   {{Value::Int(1), Value::Bytes("\x01\xff")}}),
            "INSERT INTO \"public\".\"t\" (\"id\", \"b\"\"\") OVERRIDING SYSTEM VALUE VALUES (1, "
            "decode('01ff','hex'));\n");
}

TEST(ExportEncoder, Helpers) {
  EXPECT_EQ(ExcelColumn(1), "A");
  EXPECT_EQ(ExcelColumn(26), "Z");
  // Column letters count in bijective base 26, so 27 is AA, 702 is ZZ and 16384 is XFD.
  EXPECT_EQ(ExcelColumn(27), "AA");
  EXPECT_EQ(ExcelColumn(702), "ZZ");
  EXPECT_EQ(ExcelColumn(16384), "XFD");
  // Each string starts with =, +, -, @, a tab or a CR, so each is prefixed with an apostrophe.
  for (const char* s : {"=", "+1", "-", "@a", "\tx", "\rx"})
    EXPECT_EQ(CsvSafe(s), "'" + std::string(s));
  // Only the first character counts, so "a=" and " =" pass unchanged, and so do the empty string
  // and a lone apostrophe.
  for (const char* s : {"", "a=", " =", "'"}) EXPECT_EQ(CsvSafe(s), s);
  // 2^53 - 1 still fits exactly, so it stays an integer. -9007199254740992 lies past -(2^53 - 1),
  // so it becomes text.
  EXPECT_EQ(NormalizedExportValue(Value::Int(9007199254740991)), Value::Int(9007199254740991));
  EXPECT_EQ(NormalizedExportValue(Value::Int(-9007199254740992)), Value::Text("-9007199254740992"));
  // Only 64-bit integers are converted.
  EXPECT_EQ(NormalizedExportValue(Value::Int(9007199254740993, 0)),
            Value::Int(9007199254740993, 0));
}

// Writes data under name in dir and returns the full path, for the external commands.
std::string WriteTemp(const TempDir& dir, const std::string& name, const std::string& data) {
  dir.Write(name, data);
  return dir.Join(name);
}

TEST(ExportEncoder, XlsxReadBackByRealReaders) {
  TempDir dir;
  std::string error;
  std::string book =
      Encode("xlsx", "sqlite", Cols({"id", "gap", "n", "text"}),
             {{Value::Int(1), Value(), Value::Int(3), Value::Text("=SUM(A1)<&>\"'\t\n")},
              {Value::Int(9007199254740993), Value::Bool(true), Value::Float32(0.1f),
               Value::Text("caf\xc3\xa9 \xf0\x9f\x98\x80 \x01 \xff")},
              {Value::Int(7, 8), Value::Bool(false), Value::Float64(-2.5), Value::Bytes("abc")}},
             &error);
  ASSERT_EQ(error, "");
  std::string path = WriteTemp(dir, "book.xlsx", book);
  // unzip -t tests each entry's CRC, so a bad container fails here before any sheet is parsed.
  EXPECT_THAT(RunCommand("unzip -t " + path), HasSubstr("No errors detected"));
  // The worksheet comes first; no styles or shared strings.
  EXPECT_EQ(RunCommand("unzip -Z1 " + path),
            "xl/worksheets/sheet1.xml\n_rels/.rels\nxl/workbook.xml\nxl/_rels/workbook.xml.rels\n"
            "[Content_Types].xml\n");
  // Prints, for each sheet, every non-empty cell's coordinate, value and data type as ASCII-only
  // JSON, in the same shape the npm readers produce.
  std::string script = WriteTemp(dir, "read.py", R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {}
for ws in wb.worksheets:
    out[ws.title] = [[c.coordinate, c.value, c.data_type] for row in ws.iter_rows() for c in row
                     if c.value is not None]
print(json.dumps(out, ensure_ascii=True))
)");
  const std::string want =
      R"({"Data 1":[["A1","id","s"],["B1","gap","s"],["C1","n","s"],["D1","text","s"],)"
      R"(["A2",1,"n"],["C2",3,"n"],["D2","=SUM(A1)\u003c\u0026\u003e\"'\t\n","s"],)"
      R"(["A3","9007199254740993","s"],["B3",true,"b"],["C3",0.1,"n"],)"
      "[\"D3\",\"caf\u00e9 \U0001F600 \uFFFD \uFFFD\",\"s\"],"
      R"(["A4","7","s"],["B4",false,"b"],["C4",-2.5,"n"],["D4","abc","s"]]})";
  auto read = ParseJson(RunCommand("/usr/bin/python3 " + script + " " + path));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(WriteJson(*read), want) << "openpyxl";
  // The npm readers, xlsx being the strict one about the container's local headers.
  auto npm = interop::ReadWorkbook(path);
  ASSERT_TRUE(npm) << npm.error().Message();
  for (const char* reader : {"xlsx", "exceljs"}) {
    ASSERT_TRUE(npm->contains(reader)) << reader;
    EXPECT_EQ(WriteJson((*npm)[reader]), want) << reader;
  }
}

TEST(ExportEncoder, XlsxLimits) {
  struct Case {
    Value value;
    const char* error;
  };
  std::string astral;
  // Each emoji is one character but two UTF-16 code units. So 16384 of them count as 32768 units
  // and break the cell limit, even though only 16384 characters are written.
  for (int i = 0; i < 16384; ++i) astral += "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {Value::Text(std::string(32767, 'x')), ""},
      {Value::Text(std::string(32768, 'x')),
       "Excel cells support at most 32,767 characters; use CSV or JSON for longer values"},
      {Value::Text(astral),
       "Excel cells support at most 32,767 characters; use CSV or JSON for longer values"},
      {Value::Float64(NAN), "Excel does not support non-finite numbers"},
      {Value::Float32(-INFINITY), "Excel does not support non-finite numbers"},
  };
  for (const auto& tc : cases) {
    std::string error;
    Encode("xlsx", "sqlite", Cols({"a"}), {{tc.value}}, &error);
    EXPECT_EQ(error, tc.error);
  }
  // 16385 columns fail in Start before the archive is opened, so no byte at all is written.
  std::vector<driver::Column> wide(16385, driver::Column{.name = "c"});
  std::string error;
  EXPECT_EQ(Encode("xlsx", "sqlite", wide, {}, &error), "");
  EXPECT_EQ(error, "Excel supports at most 16,384 columns");
  // Without a header the file stays empty.
  StringOut out;
  ExportEncoder enc(out, "xlsx", "sqlite", "t");
  EXPECT_TRUE(enc.Close());
  EXPECT_EQ(out.text, "");
}

// A failing output is not hidden by a stream that ended well: closing the book reports it.
TEST(ExportEncoder, OutputErrorsReachClose) {
  // With 10 bytes allowed, some write must fail in every format. Either Start or Row fails, or
  // Close does. When Close fails, it must report the writer's own message, even for XLSX, where
  // the ZIP writer sits between the encoder and the output.
  for (const char* format : {"csv", "json", "sql", "xlsx"}) {
    StringOut out(10);
    ExportEncoder enc(out, format, "sqlite", "t");
    Status st = enc.Start(Cols({"a"}));
    for (int i = 0; st && i < 3; ++i) st = enc.Row({Value::Text("a longer value")});
    Status closed = enc.Close();
    EXPECT_FALSE(st && closed) << format;
    if (!closed) {
      EXPECT_EQ(closed.error().Message(), "disk full") << format;
    }
  }
}

TEST(ExportEncoder, XlsxRollsOverAfterTheFormatsLastRow) {
  TempDir dir;
  std::string path = dir.Join("big.xlsx");
  // Writes straight to a file, because a million-row book is large. Its write results are not
  // checked.
  struct FileOut final : driver::ByteWriter {
    std::ofstream f;
    Status Write(std::string_view d) override {
      f.write(d.data(), static_cast<std::streamsize>(d.size()));
      return {};
    }
  } out;
  out.f.open(path, std::ios::binary);
  ExportEncoder enc(out, "xlsx", "sqlite", "t");
  ASSERT_TRUE(enc.Start(Cols({"n"})));
  ValueList row{Value::Int(0)};
  // 1048576 data rows. Sheet 1 holds the header plus 1048575 rows, so its last row, 1048576,
  // carries the value 1048575. The last value moves to sheet 2, at row 2 under a repeated header.
  for (int64_t i = 1; i <= 1048576; ++i) {
    row[0] = Value::Int(i);
    ASSERT_TRUE(enc.Row(row));
  }
  ASSERT_TRUE(enc.Close());
  out.f.close();
  EXPECT_THAT(RunCommand("unzip -p " + path + " xl/workbook.xml"),
              HasSubstr("<sheets><sheet name=\"Data 1\" sheetId=\"1\" r:id=\"rId1\"/><sheet "
                        "name=\"Data 2\" sheetId=\"2\" r:id=\"rId2\"/></sheets>"));
  EXPECT_THAT(
      RunCommand("unzip -p " + path + " xl/worksheets/sheet1.xml | tail -c 100"),
      HasSubstr("<row r=\"1048576\"><c r=\"A1048576\"><v>1048575</v></c></row></sheetData>"));
  EXPECT_THAT(RunCommand("unzip -p " + path + " xl/worksheets/sheet2.xml"),
              HasSubstr("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">n"
                        "</t></is></c></row><row r=\"2\"><c r=\"A2\"><v>1048576</v></c></row>"
                        "</sheetData></worksheet>"));
}

}  // namespace
}  // namespace tessary::database
