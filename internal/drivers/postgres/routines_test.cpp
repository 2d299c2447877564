// Functions and procedures on the PostgreSQL test server: listed per schema and saved in one
// transaction, keeping their name, schema, kind and parameters.
#include <gtest/gtest.h>

#include "internal/drivers/postgres/test_util.h"

namespace tessary::drivers::postgres {
namespace {

using testing::Q;

class Routines : public testing::EngineTest {
 protected:
  // Asks for the routines of the fixture's schema under connection id c1. A failed listing is
  // recorded as a non-fatal expectation and returns an empty list, so the caller's size assertion
  // reports it instead of indexing into nothing.
  std::vector<driver::Routine> List() {
    driver::Request req;
    req.id = "c1";
    req.schema = schema;
    // A reference dynamic_cast throws std::bad_cast when the session does not implement
    // RoutineLister, which fails the test with an exception.
    auto r = dynamic_cast<driver::RoutineLister&>(*s).Routines(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<driver::Routine>{};
  }
  // When original is left at its default, the routine's listed definition is sent as the text the
  // editor opened. Passing any other original makes the save look like an edit of an outdated
  // copy.
  Status Save(const driver::Routine& r, std::string text, std::string original = "\x01") {
    return dynamic_cast<driver::RoutineSaver&>(*s).SaveRoutine(
        Context::Background(), {.id = "c1",
                                .schema = schema,
                                .routine_id = r.id,
                                .original = original == "\x01" ? r.definition : original,
                                .definition = std::move(text)});
  }
  // Opens a CREATE FUNCTION for add with the quoted schema and the stored parameter list. Cases
  // append a body to it.
  std::string Add() { return "CREATE FUNCTION " + Q(schema) + ".add(a integer, b integer)"; }
};

TEST_F(Routines, ListedWithTheirWholeDefinition) {
  Exec(*s,
       "CREATE FUNCTION add(a integer, b integer) RETURNS integer LANGUAGE sql AS 'SELECT a + b';"
       "CREATE PROCEDURE touch() LANGUAGE sql AS 'SELECT 1'");
  auto list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "add");
  EXPECT_EQ(list[0].kind, "function");
  EXPECT_EQ(list[0].arguments, "a integer, b integer");
  // The listing rewrites the definition as CREATE OR REPLACE with the schema-qualified name. It
  // does not return the text the routine was created with.
  EXPECT_TRUE(list[0].definition.starts_with("CREATE OR REPLACE FUNCTION " + schema +
                                             ".add(a integer, b integer)"))
      << list[0].definition;
  EXPECT_TRUE(list[0].complete);
  EXPECT_EQ(list[1].kind, "procedure");
  EXPECT_EQ(list[1].name, "touch");
  EXPECT_NE(list[0].id, list[1].id);
  // The routine id is the pg_proc oid, so it can be spliced into the catalog query as a number.
  EXPECT_EQ(Rows(*s, "SELECT proname FROM pg_proc WHERE oid = " + list[0].id), R"([["add"]])");
}

TEST_F(Routines, SavesKeepTheRoutineAndItsSignature) {
  Exec(*s,
       "CREATE FUNCTION add(a integer, b integer) RETURNS integer LANGUAGE sql AS "
       "'SELECT a + b'");
  const std::string body = " RETURNS integer LANGUAGE sql AS $$SELECT a * b$$";
  // Each case is checked by add(2, 3) afterwards. The accepted bodies give 2*3 = 6, 2-3 = -1 and
  // 2+3+10 = 15. Every refused case must leave 15, the last accepted body.
  struct Case {
    std::string text;
    std::string error;  // empty: saved
    std::string result;
  } cases[] = {
      {Add() + body, "", "[[6]]"},
      // Spacing inside the parameter list, lower case and OR REPLACE with two spaces are all fine.
      {"create function " + Q(schema) + ".\"add\"(a  integer,\n b integer)" +
           " RETURNS integer LANGUAGE sql AS $$SELECT a - b$$",
       "", "[[-1]]"},
      {"CREATE  OR REPLACE FUNCTION add(a integer, b integer) RETURNS integer LANGUAGE sql AS "
       "$$SELECT a + b + 10$$",
       "", "[[15]]"},
      {"CREATE FUNCTION add(x integer, b integer)" + body,
       "keep the existing parameter signature when saving; create a new overload in the SQL "
       "editor",
       "[[15]]"},
      {"CREATE FUNCTION add(a bigint, b integer)" + body,
       "keep the existing parameter signature when saving; create a new overload in the SQL "
       "editor",
       "[[15]]"},
      {"CREATE FUNCTION plus(a integer, b integer)" + body,
       "save must keep the same routine name, schema and kind", "[[15]]"},
      {"CREATE FUNCTION public.add(a integer, b integer)" + body,
       "save must keep the same routine name, schema and kind", "[[15]]"},
      {"CREATE PROCEDURE add(a integer, b integer) LANGUAGE sql AS $$SELECT 1$$",
       "save must keep the same routine name, schema and kind", "[[15]]"},
      {Add() + body + "; SELECT 1", "save accepts one routine definition only", "[[15]]"},
      // The server's own refusal changes nothing.
      {Add() + " RETURNS integer LANGUAGE sql AS $$SELECT nothing$$", "column \"nothing\"",
       "[[15]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The list is re-read each round so the original sent matches the current definition.
    // Otherwise the staleness check would refuse every case after the first accepted one.
    auto list = List();
    ASSERT_EQ(list.size(), 1u);
    auto st = Save(list[0], c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
    EXPECT_EQ(Rows(*s, "SELECT add(2, 3)"), c.result);
  }
  // Saves with a renamed or retyped parameter would appear here as a second routine.
  ASSERT_EQ(List().size(), 1u) << "no overload was added";
}

TEST_F(Routines, StaleOrMissingRoutinesAreNotSaved) {
  Exec(*s, "CREATE FUNCTION one() RETURNS integer LANGUAGE sql AS 'SELECT 1'");
  auto r = List()[0];
  // The original given here (SELECT 0) differs from the stored definition (SELECT 1), so the save
  // is refused as stale.
  auto stale = Save(r, "CREATE FUNCTION one() RETURNS integer LANGUAGE sql AS 'SELECT 2'",
                    "CREATE FUNCTION one() RETURNS integer LANGUAGE sql AS 'SELECT 0'");
  EXPECT_EQ(stale.error().Message(),
            "this routine changed since it was opened; reload its definition before saving");
  Exec(*s, "DROP FUNCTION one()");
  // r still holds the dropped routine's id, so the save finds nothing and reports the routine
  // missing rather than stale.
  auto gone = Save(r, "CREATE FUNCTION one() RETURNS integer LANGUAGE sql AS 'SELECT 2'");
  EXPECT_EQ(gone.error().Message(), "routine no longer exists; reload the function list");
}

}  // namespace
}  // namespace tessary::drivers::postgres
