/*
 * Exercises the stash grammar from single tokens up to parsed statements. StashTokens is checked
 * for each token's kind, decoded value and raw text across the dialects, and for the exact message
 * of each refusal. ParseStashSQL is checked for the schema, table, kind, WHERE text, rebuilt
 * statement, captured SET values and WHERE columns it fills in. Every statement outside the
 * grammar must be refused with the one grammar message, and the output must be left empty. A round
 * trip builds statements with Qualified, Quote and Literal over awkward names and texts and
 * requires the parser to read them back unchanged, and CatalogName is checked for how it matches
 * column spellings.
 */
#include "internal/drivers/sqlbase/stash.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::sqlbase {
namespace {

// Every refusal from ParseStashSQL in these tests carries this one message, whatever part of the
// statement failed, so the refusal cases compare against it and not against a specific reason.
constexpr char kGrammar[] =
    "stash supports single-table UPDATE/DELETE with literal SET values and a WHERE clause of "
    "column comparisons joined by AND, or INSERT with literal VALUES; use grid edits for other "
    "changes";

// Maps a token kind to the one-letter prefix used in the expected token lists below, so "ia" reads
// as the identifier a; "?" is returned only for a value the switch does not name.
std::string KindLetter(StashTokenKind kind) {
  switch (kind) {
    case StashTokenKind::kIdentifier:
      return "i";
    case StashTokenKind::kString:
      return "v";
    case StashTokenKind::kHexString:
      return "x";
    case StashTokenKind::kNumber:
      return "n";
    case StashTokenKind::kPunct:
      return "p";
  }
  return "?";
}

// Each case lists the tokens of one statement as kind letter plus value. A "--" followed by white
// space or the end of the text starts a comment that runs to the line's end, and doubled quotes
// collapse to one. Backslash escapes apply in E strings and on dialects whose rules enable them.
// Numbers come back in the NormalNumber form, so "1.e5" reads as "1.0e5" and "-.5" as "-0.5".
TEST(StashTokens, StringsNumbersAndComments) {
  struct Case {
    const char* dialect;
    std::string sql;
    std::vector<std::string> values;  // kind letter + value of each token
  } cases[] = {
      {"sqlite", "a='it''s' -- note\n b", {"ia", "p=", "vit's", "ib"}},
      {"sqlite", "x -- ends here", {"ix"}},
      {"sqlite", "x --", {"ix"}},
      // A backslash escapes only where the engine reads it so.
      {"mysql", R"('it\'s' 'a\\b\n\0')", {"vit's", std::string("va\\b\n\0", 6)}},
      {"mysql", R"(n'\'q' X'0aFF')", {"v'q", "x\x0a\xff"}},
      {"postgres", R"(E'a\tb' 'c\d')", {"va\tb", "vc\\d"}},
      {"duckdb", R"(e'\'' "Mixed""Name" x'00')", {"v'", "iMixed\"Name", std::string("x\0", 2)}},
      {"mysql", "`t``x`.c$1", {"it`x", "p.", "ic$1"}},
      {"postgres",
       "+5 .5 5. -.5 1.e5 5.E2 -12.50e-3",
       {"n5", "n0.5", "n5", "n-0.5", "n1.0e5", "n5.0E2", "n-12.50e-3"}},
      {"sqlite",
       "a<=1<>2!=3>=4<5>6",
       {"ia", "p<=", "n1", "p<>", "n2", "p!=", "n3", "p>=", "n4", "p<", "n5", "p>", "n6"}},
  };
  for (const auto& c : cases) {
    auto tokens = StashTokens(c.sql, c.dialect);
    // ASSERT stops the whole test at the first case that fails to tokenize, printing the dialect,
    // the statement and the lexer's message.
    ASSERT_TRUE(tokens) << c.dialect << " " << c.sql << ": " << tokens.error().Message();
    std::vector<std::string> got;
    // Hex strings are compared by the decoded bytes from Bytes, so X'0aFF' must yield the two
    // bytes 0x0a and 0xff whatever the case of its digits; every other kind is compared by Value,
    // its unquoted and unescaped text.
    for (const auto& t : *tokens)
      got.push_back(KindLetter(t.kind) +
                    (t.kind == StashTokenKind::kHexString ? t.Bytes() : std::string(t.Value())));
    EXPECT_EQ(got, c.values) << c.dialect << " " << c.sql;
  }
  // Raw texts keep quotes and prefixes exactly.
  auto tokens = StashTokens(R"(X'0a' 'it''s' `q` +1.)", "mysql");
  ASSERT_TRUE(tokens);
  std::vector<std::string> raw;
  for (const auto& t : *tokens) raw.push_back(std::string(t.raw));
  // Only Value normalizes: the raw text of the last number keeps its "+" and trailing point, while
  // its Value would be "1" once NormalNumber drops both.
  EXPECT_EQ(raw, (std::vector<std::string>{"X'0a'", "'it''s'", "`q`", "+1."}));
}

// Each case must fail with exactly the given message. The cases cover string prefixes a dialect
// lacks, quotes left open, bad hexadecimal contents, unknown backslash escapes, and characters
// outside the grammar, which are named through QuoteChar.
TEST(StashTokens, Refusals) {
  struct Case {
    const char* dialect;
    std::string sql;
    const char* error;
  } cases[] = {
      {"postgres", "a = X'00'", "stash SQL does not support X'' string literals on postgres"},
      {"sqlite", "a = n'x'", "stash SQL does not support n'' string literals on sqlite"},
      {"mysql", "a = E'x'", "stash SQL does not support E'' string literals on mysql"},
      {"duckdb", "a = N'x'", "stash SQL does not support N'' string literals on duckdb"},
      // On SQLite the backslash is text: the string ends at the quote after it.
      {"sqlite", R"(a = 'it\'s')", "unterminated SQL quote"},
      {"mysql", R"(a = 'ends\)", "unterminated SQL quote"},
      {"postgres", "a = \"open", "unterminated SQL quote"},
      {"sqlite", "a = x'zz'", "invalid hexadecimal string literal"},
      {"mysql", "a = x'abc'", "invalid hexadecimal string literal"},
      {"mysql", R"(a = 'a\qb')", "stash SQL does not support the escape \\q"},
      {"sqlite", "a = 1 --x", "unsupported stash SQL token '-'"},
      {"sqlite", "a = 1;", "unsupported stash SQL token ';'"},
      {"sqlite", "a = 1 /* c */", "unsupported stash SQL token '/'"},
      {"sqlite", "a = a + 1", "unsupported stash SQL token '+'"},
      {"sqlite", "a = 1 \\", "unsupported stash SQL token '\\\\'"},
      {"sqlite", "a = \x01", "unsupported stash SQL token '\\x01'"},
      {"sqlite", "\xc3\xa9 = 1", "unsupported stash SQL token '\xc3\x83'"},
  };
  for (const auto& c : cases) {
    auto tokens = StashTokens(c.sql, c.dialect);
    ASSERT_FALSE(tokens) << c.dialect << " " << c.sql;
    // Messages are compared exactly, including how QuoteChar renders the offending byte. The lexer
    // stops at the first byte of a multibyte character, and QuoteChar writes that byte's value
    // back as a UTF-8 code point, so the expected text differs from the input's bytes.
    EXPECT_EQ(tokens.error().Message(), c.error) << c.dialect << " " << c.sql;
  }
  // StashUnescape is called directly here because the lexer never hands it a text ending in a lone
  // backslash: the lexer reports such a quote as unterminated instead.
  EXPECT_EQ(StashUnescape("ab\\").error().Message(), "unterminated SQL escape");
}

// Parses one statement per case and compares every field of the result; a case whose expected kind
// is empty must be refused with kGrammar instead.
TEST(ParseStashSQL, ReadsTheGrammar) {
  // Tokens with no space between them: the rebuilt text is about twice as long as the statement.
  std::string dense = "insert into t values (0",
              dense_rebuilt = "insert into \"main\".\"t\" values ( 0";
  // The long insert gets 5000 single-digit values with no spaces between them, and the expected
  // rebuilt text puts a space on each side of every comma, so every token of a long statement must
  // come back in order.
  for (int i = 1; i < 5000; ++i) {
    dense += "," + std::to_string(i % 10);
    dense_rebuilt += " , " + std::to_string(i % 10);
  }
  dense += ")";
  dense_rebuilt += " )";
  struct Case {
    const char* dialect;
    const char* schema;  // the default
    std::string sql;
    // An empty want, written as {}, leaves kind empty and marks a statement that must be refused.
    StashStatement want;
  } cases[] = {
      {"sqlite",
       "",
       "update t set a = 1, b = 'x''y' where id = 3 -- note\n",
       {"main",
        "t",
        "update",
        "id = 3",
        "update \"main\".\"t\" set a = 1 , b = 'x''y' where id = 3",
        OrderedJson{{"a", MakeNumberText("1")}, {"b", "x'y"}},
        {"id"}}},
      // Unquoted names fold to lower case on PostgreSQL; quoted ones keep theirs.
      {"postgres",
       "public",
       "UPDATE Users SET Name = 'n' WHERE Id = 1",
       {"public",
        "users",
        "update",
        "Id = 1",
        "UPDATE \"public\".\"users\" SET Name = 'n' WHERE Id = 1",
        OrderedJson{{"name", "n"}},
        {"id"}}},
      {"postgres",
       "public",
       "update \"App\".\"Users\" set \"Name\" = decode('0AFF', 'HEX') where \"Id\" is not null",
       {"App",
        "Users",
        "update",
        "\"Id\" is not null",
        "update \"App\".\"Users\" set \"Name\" = decode ( '0AFF' , 'HEX' ) where \"Id\" is not "
        "null",
        OrderedJson{{"Name", OrderedJson{{"$tessaryBytes", "0aff"}}}},
        {"Id"}}},
      {"mysql",
       "",
       "UPDATE shop.Items SET a = x'0aff', b = NULL, c = true WHERE a IS NULL AND b >= -.5e3",
       {"shop",
        "Items",
        "update",
        "a IS NULL AND b >= -.5e3",
        "UPDATE `shop`.`Items` SET a = x'0aff' , b = NULL , c = true WHERE a IS NULL AND b >= "
        "-.5e3",
        OrderedJson{{"a", OrderedJson{{"$tessaryBytes", "0aff"}}}, {"b", nullptr}, {"c", true}},
        {"a", "b"}}},
      {"duckdb",
       "main",
       "delete from t where rowid = 2 and b <> from_hex('ab') and c != FALSE and id = id2",
       {}},  // id2 is no literal
      {"duckdb",
       "main",
       "UPDATE t SET m = MAP {'a': 1, 'b': NULL}, e = MAP {} WHERE id = 1",
       {"main",
        "t",
        "update",
        "id = 1",
        "UPDATE \"main\".\"t\" SET m = MAP { 'a' : 1 , 'b' : NULL } , e = MAP { } WHERE id = 1",
        OrderedJson{{"m", OrderedJson{{"a", MakeNumberText("1")}, {"b", nullptr}}},
                    {"e", OrderedJson::object()}},
        {"id"}}},
      {"duckdb", "main", "UPDATE t SET m = MAP {a: 1} WHERE id = 1", {}},  // a key is a literal
      {"duckdb",
       "main",
       "UPDATE t SET l = [{'b': from_hex('00ff'), 'l': ['a', NULL]}, NULL], e = [], s = {} WHERE "
       "id = 1",
       {"main",
        "t",
        "update",
        "id = 1",
        "UPDATE \"main\".\"t\" SET l = [ { 'b' : from_hex ( '00ff' ) , 'l' : [ 'a' , NULL ] } , "
        "NULL ] , e = [ ] , s = { } WHERE id = 1",
        OrderedJson{
            {"l", OrderedJson::array({OrderedJson{{"b", {{"$tessaryBytes", "00ff"}}},
                                                  {"l", OrderedJson::array({"a", nullptr})}},
                                      nullptr})},
            {"e", OrderedJson::array()},
            {"s", OrderedJson::object()}},
        {"id"}}},
      // A struct's fields are named by text; a list ends with its bracket.
      {"duckdb", "main", "UPDATE t SET s = {1: 2} WHERE id = 1", {}},
      {"duckdb", "main", "UPDATE t SET l = [1, 2 WHERE id = 1", {}},
      {"duckdb",
       "main",
       "DELETE FROM t WHERE rowid = 2 AND b <> from_hex('ab') AND c != FALSE",
       {"main",
        "t",
        "delete",
        "rowid = 2 AND b <> from_hex ( 'ab' ) AND c != FALSE",
        "DELETE FROM \"main\".\"t\" WHERE rowid = 2 AND b <> from_hex ( 'ab' ) AND c != FALSE",
        OrderedJson::object(),
        {"rowid", "b", "c"}}},
      {"postgres",
       "s",
       "INSERT INTO t (a, b) OVERRIDING SYSTEM VALUE VALUES (1, 'x'), (2, NULL)",
       {"s",
        "t",
        "insert",
        "",
        "INSERT INTO \"s\".\"t\" ( a , b ) OVERRIDING SYSTEM VALUE VALUES ( 1 , 'x' ) , ( 2 , "
        "NULL )",
        OrderedJson::object(),
        {}}},
      {"sqlite",
       "main",
       "insert into t values (1, X'00')",
       {"main",
        "t",
        "insert",
        "",
        "insert into \"main\".\"t\" values ( 1 , X'00' )",
        OrderedJson::object(),
        {}}},
      {"sqlite",
       "main",
       dense,
       {"main", "t", "insert", "", dense_rebuilt, OrderedJson::object(), {}}},
  };
  for (const auto& c : cases) {
    StashStatement got;
    auto st = ParseStashSQL(c.sql, c.dialect, c.schema, got);
    if (c.want.kind.empty()) {
      ASSERT_FALSE(st) << c.sql;
      EXPECT_EQ(st.error().Message(), kGrammar);
      continue;
    }
    ASSERT_TRUE(st) << c.dialect << " " << c.sql << ": " << st.error().Message();
    // The schema comes from the statement when it names one, else from the default passed in; the
    // first case passes an empty default on sqlite and still expects "main".
    EXPECT_EQ(got.schema, c.want.schema) << c.sql;
    EXPECT_EQ(got.table, c.want.table) << c.sql;
    EXPECT_EQ(got.kind, c.want.kind) << c.sql;
    // Both where and sql are rebuilt from the tokens' raw texts joined by single spaces. So
    // from_hex('ab') comes back as "from_hex ( 'ab' )" and -.5e3 keeps its written form, and sql
    // also names the table qualified with the dialect's quotes.
    EXPECT_EQ(got.where, c.want.where) << c.sql;
    EXPECT_EQ(got.sql, c.want.sql) << c.sql;
    // Captured SET values are compared as written JSON. Numbers keep their text through
    // MakeNumberText, and bytes from x'..', decode(..., 'HEX') or from_hex appear as a
    // "$tessaryBytes" object of lowercase hex. NULL becomes null.
    EXPECT_EQ(WriteJson(got.values), WriteJson(c.want.values)) << c.sql;
    // where_columns lists the column of each comparison in order, folded on postgres when
    // unquoted. So "WHERE Id = 1" gives "id" while "\"Id\" is not null" keeps "Id", and inserts
    // give an empty list.
    EXPECT_EQ(got.where_columns, c.want.where_columns) << c.sql;
  }
}

// Each statement falls outside the grammar in one way, and each must fail with kGrammar and leave
// the output's table and sql empty.
TEST(ParseStashSQL, RefusesWhatItCannotCapture) {
  struct Case {
    const char* dialect;
    const char* sql;
  } cases[] = {
      {"sqlite", "DELETE FROM t"},
      {"sqlite", "UPDATE t SET a = 1"},
      {"sqlite", "UPDATE t SET a = a +1 WHERE id = 1"},  // "+ 1" fails as a token already
      {"sqlite", "UPDATE t SET a = 1, a = 2 WHERE id = 1"},
      {"postgres", "UPDATE t SET A = 1, a = 2 WHERE id = 1"},  // one column after folding
      {"sqlite", "DELETE FROM t WHERE id IN (1, 2)"},
      {"sqlite", "DELETE FROM t WHERE id = 1 OR id = 2"},
      {"sqlite", "DELETE FROM t WHERE (id = 1)"},
      {"sqlite", "DELETE FROM t WHERE t.id = 1"},
      {"sqlite", "DELETE FROM t WHERE 1 = id"},
      {"sqlite", "DELETE FROM t WHERE id LIKE 'x'"},
      {"sqlite", "DELETE FROM t WHERE id BETWEEN 1 AND 2"},
      {"sqlite", "DELETE FROM t WHERE id = 1 AND"},
      {"sqlite", "DELETE FROM t WHERE id = 1 LIMIT 1"},
      {"sqlite", "DELETE FROM t WHERE id IS 1"},
      {"sqlite", "UPDATE t SET a = DEFAULT WHERE id = 1"},
      {"sqlite", "UPDATE t SET a = \"b\" WHERE id = 1"},
      {"sqlite", "UPDATE t SET a = lower('X') WHERE id = 1"},
      {"sqlite", "UPDATE t SET a = decode('00', 'hex') WHERE id = 1"},
      {"postgres", "UPDATE s.t SET a = from_hex('00') WHERE id = 1"},
      {"postgres", "UPDATE s.t SET a = decode('0g', 'hex') WHERE id = 1"},
      {"sqlite", "UPDATE a.b.c SET a = 1 WHERE id = 1"},
      {"sqlite", "INSERT INTO t () VALUES ()"},
      {"sqlite", "INSERT INTO t (a, b) VALUES (1)"},
      {"sqlite", "INSERT INTO t (a) VALUES (1), (2, 3)"},
      {"sqlite", "INSERT INTO t VALUES (1) RETURNING id"},
      {"sqlite", "INSERT INTO t SELECT 1"},
      {"sqlite", "SELECT 1"},
      {"sqlite", "\"UPDATE\" t SET a = 1 WHERE id = 1"},  // a quoted word is no keyword
      // Without a schema of their own, only SQLite statements have one.
      {"postgres", "DELETE FROM t WHERE id = 1"},
      {"mysql", "DELETE FROM t WHERE id = 1"},
      {"duckdb", "DELETE FROM t WHERE id = 1"},
  };
  for (const auto& c : cases) {
    StashStatement got;
    // Preset so that the check below shows a refusal resets the table and does not just leave the
    // old value in place.
    got.table = "left over";
    // The empty default schema is what makes the last three cases fail: on those dialects an
    // unqualified table has no schema to fall back to.
    auto st = ParseStashSQL(c.sql, c.dialect, "", got);
    ASSERT_FALSE(st) << c.dialect << " " << c.sql;
    EXPECT_EQ(st.error().Message(), kGrammar) << c.dialect << " " << c.sql;
    EXPECT_TRUE(got.table.empty() && got.sql.empty()) << c.sql;
  }
}

// What the stash's writer quotes, its parser reads back: the names and the text it wrote, and a
// rebuilt statement rebuilds to itself.
TEST(ParseStashSQL, ReadsBackWhatQuotingWrote) {
  // Names carry each dialect's quote characters, single and doubled backslashes before a quote, a
  // dot, a comment marker, a semicolon and bytes above ASCII, all of which must survive quoting.
  const std::string names[] = {"ma E'\\'t", "a\"b",     "a`b",      "a\\",
                               "a\\\\b\\'", "x.y -- z", "\xc3\xbc;"};
  // Texts mix quotes, backslashes, a comment marker, a newline and an embedded NUL, which the
  // length-taking constructor keeps.
  const std::string texts[] = {"it's", "a\\", "\\'; --", std::string("n\0ul", 4), "\"`\n"};
  // Every name is paired with every text on every dialect, including clickhouse, which no other
  // test here parses.
  for (std::string_view dialect : {"sqlite", "postgres", "mysql", "duckdb", "clickhouse"}) {
    for (const std::string& name : names) {
      for (const std::string& text : texts) {
        SCOPED_TRACE(std::string(dialect) + " " + name + " " + text);
        // The schema is the name itself and the table is the name with "2" appended, so both parts
        // of a qualified name are read back.
        const std::string sql = "UPDATE " + Qualified(dialect, name, name + "2") + " SET " +
                                Quote(dialect, name) + " = " + Literal(dialect, Value::Text(text)) +
                                " WHERE " + Quote(dialect, "id") + " = 2";
        StashStatement got;
        auto st = ParseStashSQL(sql, dialect, "", got);
        ASSERT_TRUE(st) << sql << ": " << st.error().Message();
        EXPECT_EQ(got.schema, name);
        EXPECT_EQ(got.table, name + "2");
        EXPECT_EQ(WriteJson(got.values), WriteJson(OrderedJson{{name, text}}));
        // Parsing the rebuilt sql must give the same text again, so rebuilding is stable when
        // repeated.
        StashStatement again;
        ASSERT_TRUE(ParseStashSQL(got.sql, dialect, "", again)) << got.sql;
        EXPECT_EQ(again.sql, got.sql);
        EXPECT_EQ(again.table, got.table);
      }
    }
  }
}

// CatalogName maps a written column name to the catalog's spelling. Case is ignored except on
// postgres, the first match in catalog order wins, and no match gives nullopt.
TEST(CatalogName, CaseMattersOnlyOnPostgres) {
  std::vector<driver::Column> columns(3);
  columns[0].name = "Id";
  columns[1].name = "name";
  columns[2].name = "NAME";
  EXPECT_EQ(CatalogName("mysql", "id", columns), "Id");
  EXPECT_EQ(CatalogName("sqlite", "NAME", columns), "name");  // the first in catalog order
  EXPECT_EQ(CatalogName("postgres", "NAME", columns), "NAME");
  // On postgres only an exact spelling matches, so "id" misses "Id".
  EXPECT_EQ(CatalogName("postgres", "id", columns), std::nullopt);
  EXPECT_EQ(CatalogName("duckdb", "other", columns), std::nullopt);
}

}  // namespace
}  // namespace tessary::sqlbase
