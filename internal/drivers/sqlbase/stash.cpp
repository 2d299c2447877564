// Capture for the stash: the rows a write is about to replace or remove, handed to the recorder
// that the request's context carries. Without a recorder nothing here runs.
//
// Executed SQL is captured only when it belongs to a small grammar (stash_grammar.cpp) whose
// effect can be read back beforehand: the rows the statement's WHERE selects are the rows it
// changes.
#include "internal/drivers/sqlbase/stash.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/base/ids.h"
#include "internal/base/quote.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/stash_lexer.h"
#include "internal/drivers/sqlbase/statements.h"
#include "internal/platform/sql/driver.h"

namespace tessary::sqlbase {

namespace sql = platform::sql;

namespace {

// At most this many captured rows are held before they are handed to the recorder and cleared.
constexpr std::size_t kCaptureBatch = 100;

// "SELECT" every column "FROM" from, locking the rows where the dialect does: the read of the
// rows a write is about to change.
std::string CaptureSelect(std::string_view dialect, const std::vector<driver::Column>& columns,
                          std::string_view from) {
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    select += (i ? ", " : "") + Quote(dialect, columns[i].name);
  }
  select += " FROM ";
  select += from;
  // The from text already carries its WHERE, so the dialect's locking suffix lands at the very end
  // of the SELECT.
  select += RulesOf(dialect).lock_captured_rows;
  return select;
}

// Names the dialect lists as stash row ids, compared in lower case, may appear in a WHERE even
// though the catalog's columns do not include them.
bool HiddenRowId(const DialectRules& rules, std::string_view name) {
  return HoldsWord(rules.stash_row_ids, Lower(name));
}

}  // namespace

std::optional<std::string> CatalogName(std::string_view dialect, std::string_view name,
                                       const std::vector<driver::Column>& columns) {
  // Each column is tried for an exact match, and a case-folded match only where the dialect's
  // names are not exact. Either way the catalog's own spelling is returned.
  const bool exact = RulesOf(dialect).stash_exact_names;
  for (const auto& c : columns) {
    if (c.name == name || (!exact && EqualFold(c.name, name))) return c.name;
  }
  return std::nullopt;
}

bool StashOffered(std::string_view dialect) { return RulesOf(dialect).stash; }

std::string_view StashInsertOverride(std::string_view dialect) {
  return RulesOf(dialect).stash_insert_override;
}

// Captures the one row a staged update or delete will touch. The change is rebuilt as a DELETE
// without values to obtain its WHERE and arguments, and the text after DELETE FROM becomes the
// FROM of a SELECT run in the same transaction. An insert, or a context without a recorder,
// returns success at once. Zero rows or more than one fail, because the change must name exactly
// one row.
Status Session::CaptureStaged(const Context& ctx, sql::Tx& tx,
                              const std::vector<driver::Column>& columns,
                              const driver::Change& change) {
  auto recorder = driver::Stash(ctx);
  if (!recorder || (change.kind != "update" && change.kind != "delete")) return {};

  driver::Change as_delete = change;
  as_delete.kind = "delete";
  as_delete.values = OrderedJson::object();
  auto del = TRY(BuildChangeSQL(Dialect(), columns, false, as_delete));
  std::string_view rest = del.sql;
  // 12 is the length of "DELETE FROM " including its trailing space.
  if (rest.starts_with("DELETE FROM ")) rest.remove_prefix(12);
  const std::string select = CaptureSelect(Dialect(), columns, rest);

  ValueList args;
  for (const auto& a : del.args) args.push_back(ArgValue(a));
  auto rows = TRY(tx.Query(ctx, select, args));
  ValueList row, first;
  size_t found = 0;
  while (TRY(rows.Next(row))) {
    if (++found > 1) return Fail("stash: row identity is ambiguous");
    first = row;  // byte values are copied with it
  }
  if (found == 0) return Fail("stash: expected one row to capture, found 0");

  driver::StashCapture capture;
  capture.schema = change.schema;
  capture.table = change.table;
  capture.kind = change.kind;
  capture.columns = columns;
  capture.rows.push_back(std::make_shared<const ValueList>(std::move(first)));
  capture.changes = change.values;
  return recorder(capture);
}

// Refuses stash when the session's string settings would make literals read differently from the
// grammar. For kSqlMode the sql_mode is checked; for kStandardStrings it is
// standard_conforming_strings. The read helper takes the first cell of the first row and then
// drains the remaining rows.
Status Session::StashModeError(const Context& ctx, sql::Conn& conn) {
  auto read = [&](std::string_view text) -> tessary::Result<std::string> {
    auto rows = TRY(conn.Query(ctx, text));
    ValueList row;
    std::string out;
    if (TRY(rows.Next(row)) && !row.empty()) out = CellText(row[0]);
    while (TRY(rows.Next(row))) {
    }
    return out;
  };
  switch (RulesOf(Dialect()).stash_mode_check) {
    case StashModeCheck::kNone:
      return {};
    case StashModeCheck::kSqlMode: {
      std::string mode = TRY(read("SELECT @@SESSION.sql_mode"));
      std::transform(mode.begin(), mode.end(), mode.begin(),
                     [](char c) { return static_cast<char>(std::toupper(c)); });
      // The mode text is upper-cased first, so the ANSI match also catches ANSI_QUOTES and the
      // combined ANSI mode in any case.
      if (mode.find("NO_BACKSLASH_ESCAPES") != std::string::npos ||
          mode.find("ANSI") != std::string::npos) {
        return Fail(
            "stash cannot validate SQL with the NO_BACKSLASH_ESCAPES or ANSI_QUOTES sql_mode; use "
            "grid edits or disable stash in Settings");
      }
      return {};
    }
    case StashModeCheck::kStandardStrings:
      if (TRY(read("SHOW standard_conforming_strings")) != "on") {
        return Fail(
            "stash cannot validate SQL while standard_conforming_strings is off; use grid edits "
            "or disable stash in Settings");
      }
      return {};
  }
  return {};
}

// Runs before a connection is taken. A parse failure is stored as refused instead of being
// returned, and INSERT skips the catalog because it captures no rows. A catalog error stays in
// plan.columns until StashSQL reports it.
StashPlan Session::PlanStash(const Context& ctx, std::string_view statement,
                             std::string_view schema) {
  StashPlan plan;
  if (auto parsed = ParseStashSQL(statement, Dialect(), schema, plan.statement); !parsed) {
    plan.refused = parsed.error();
    return plan;
  }
  if (plan.statement.kind == "insert") return plan;
  driver::Request req;
  req.id = connection.id;
  req.schema = plan.statement.schema;
  req.table = plan.statement.table;
  plan.columns = catalog->Columns(ctx, req);
  return plan;
}

// Order matters here: the session mode is checked first, then names are validated against the
// catalog. Then, inside one transaction, the rows the WHERE selects are read and recorded before
// the statement itself runs. Inserts run directly, with no transaction and no capture. A negative
// affected count is returned as 0.
tessary::Result<int64_t> Session::StashSQL(const Context& ctx, sql::Conn& conn,
                                           const StashPlan& plan) {
  if (plan.refused) return Fail(*plan.refused);
  const StashStatement& st = plan.statement;
  TRY(StashModeError(ctx, conn));
  if (st.kind == "insert") return std::max<int64_t>(TRY(conn.Exec(ctx, st.sql)), 0);

  if (!plan.columns) return Fail(plan.columns.error());
  const auto& columns = *plan.columns;
  if (columns.empty()) return Fail(fmt::format("stash: table {} has no columns", st.table));
  OrderedJson set = OrderedJson::object();
  for (auto it = st.values.begin(); it != st.values.end(); ++it) {
    auto name = CatalogName(Dialect(), it.key(), columns);
    if (!name) return Fail(fmt::format("stash: unknown column {} in SET", QuoteString(it.key())));
    // SET names take the catalog's spelling, so the recorded changes use the same keys as the
    // captured columns.
    set[*name] = it.value();
  }
  const DialectRules& rules = RulesOf(Dialect());
  for (const auto& column : st.where_columns) {
    if (!CatalogName(Dialect(), column, columns) && !HiddenRowId(rules, column)) {
      return Fail(fmt::format("stash: unknown column {} in WHERE", QuoteString(column)));
    }
  }

  auto tx = TRY(conn.Begin(ctx));
  const std::string select = CaptureSelect(
      Dialect(), columns, Qualified(Dialect(), st.schema, st.table) + " WHERE " + st.where);

  auto recorder = driver::Stash(ctx);
  driver::StashCapture batch;
  batch.schema = st.schema;
  batch.table = st.table;
  batch.kind = st.kind;
  batch.columns = columns;
  batch.changes = set;
  // Each hand-over sends the current rows and empties the batch. The batch's other fields are set
  // once and shared by every hand-over.
  auto hand_over = [&]() -> Status {
    Status st = recorder(batch);
    batch.rows.clear();
    return st;
  };
  int64_t captured = 0;
  {
    auto rows = TRY(tx.Query(ctx, select));
    ValueList row;
    while (TRY(rows.Next(row))) {
      batch.rows.push_back(std::make_shared<const ValueList>(row));  // bytes copied with it
      ++captured;
      if (batch.rows.size() == kCaptureBatch) TRY(hand_over());
    }
  }
  if (!batch.rows.empty()) TRY(hand_over());

  const int64_t affected = TRY(tx.Exec(ctx, st.sql));
  // More affected rows than captured ones means rows changed that the stash did not record, so the
  // error is returned before Commit.
  if (affected > captured) {
    return Fail(
        fmt::format("stash: the statement affected {} rows but only {} were captured; rolled back",
                    affected, captured));
  }
  if (auto committed = tx.Commit(ctx); !committed) return Fail(committed.error());
  return std::max<int64_t>(affected, 0);
}

}  // namespace tessary::sqlbase
