// Capture for the stash: the rows a write is about to replace or remove, handed to the recorder
// that the request's context carries. Without a recorder nothing here runs.
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/statements.h"

namespace tessary::sqlbase {

namespace sql = platform::sql;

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
  if (rest.starts_with("DELETE FROM ")) rest.remove_prefix(12);
  std::string select = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    select += (i ? ", " : "") + Quote(Dialect(), columns[i].name);
  }
  select += " FROM ";
  select += rest;
  select += RulesOf(Dialect()).lock_captured_rows;

  ValueList args;
  for (const auto& a : del.args) args.push_back(ArgValue(a));
  auto rows = TRY(tx.Query(ctx, select, args));
  ValueList row, first;
  size_t found = 0;
  while (TRY(rows.Next(row))) {
    if (++found > 1) return Fail("stash: row identity is ambiguous");
    first = row;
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

tessary::Result<int64_t> Session::StashSQL(const Context&, sql::Conn&, std::string_view,
                                           std::string_view) {
  // Executed SQL under a recorder must be captured before it runs; until that capture exists
  // the statement is refused rather than run uncaptured.
  return Fail("stash capture of executed SQL is not available; use grid edits or disable stash");
}

}  // namespace tessary::sqlbase
