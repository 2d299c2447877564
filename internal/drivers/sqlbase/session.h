// The shared SQL session: browsing, SQL text, row streaming and change batches for every SQL
// engine, written in the engine's dialect (its engine id) over the generic SQL client pool.
//
// An engine session makes one with New, passing itself as the catalog, and offers these
// operations as its own (see frame.h). The session takes no lock for queries and batches; each
// SQL-text request holds one dedicated pool connection, each change batch one transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/driver.h"
#include "internal/platform/sql/sql.h"

namespace tessary::sqlbase {

struct StashPlan;

// A check of a whole batch before any statement is built.
using ValidateChangesFunc =
    std::function<Status(const Context& ctx, const driver::ChangeRequest& req)>;
// The statement of one structure change ("rename_table", "rename_column", "column_type").
using SchemaPlanFunc = std::function<tessary::Result<driver::Statement>(
    const Context& ctx, const driver::Change& change)>;
// The statement text (no ";") that gives column of the change's table (table: its qualified
// name) the type new_type as the user wrote it, or the engine's refusal.
using ColumnTypeSQLFunc = std::function<tessary::Result<std::string>(
    const Context& ctx, const driver::Change& change, std::string_view table,
    std::string_view new_type, const driver::Column& column)>;

class Session {
 public:
  // The session owns db and closes it in Close. catalog is the engine session, asked for a
  // table's Columns (in table order, Primary set on key columns) and Tables; it must outlive
  // the session.
  static std::shared_ptr<Session> New(std::unique_ptr<platform::sql::DB> db,
                                      driver::Connection connection, driver::Session* catalog);

  std::mutex routine_mu;  // held for the whole of a routine save
  // The server's index catalog has no index expressions (learnt from its first answer).
  std::atomic<bool> no_index_expressions{false};
  std::unique_ptr<platform::sql::DB> db;
  driver::Connection connection;  // driver is the dialect; read_only is honoured
  driver::Session* catalog = nullptr;
  // Engine hooks, set right after New.
  ValidateChangesFunc validate_changes;  // optional
  SchemaPlanFunc schema_plan;            // none: structure changes are refused
  ColumnTypeSQLFunc column_type_sql;     // for dialects whose type changes are the engine's
  bool non_transactional_ddl = false;    // structure statements cannot run in a transaction

  const std::string& Dialect() const { return connection.driver; }

  Status Close();
  Status Ping(const Context& ctx);
  platform::sql::DB* SQLDB() { return db.get(); }

  // One browse page (counted, one row of look-ahead for HasMore), or the outcome of SQL text:
  // the last statement's rows, or with execute set the effect of every statement.
  tessary::Result<driver::Result> Query(const Context& ctx, const driver::Request& req);
  // Every row of the request as the SQL client gives it: no count, no paging.
  Status Stream(const Context& ctx, const driver::Request& req, const driver::Emit& emit);
  // One page, each row emitted as soon as it is read and also returned, with the count.
  tessary::Result<driver::Result> StreamPage(const Context& ctx, const driver::Request& req,
                                             const driver::Emit& emit);

  // The statements of a batch, in the order they would run; only catalog reads run.
  tessary::Result<std::vector<driver::Statement>> PrepareChanges(const Context& ctx,
                                                                 const driver::ChangeRequest& req);
  // Runs a batch in one transaction, every row statement touching exactly one row; or, for
  // structure batches of engines without transactional DDL, statement by statement, failing
  // part-way with a PartialCommitError. Gives the number of statements applied.
  tessary::Result<int64_t> ApplyChanges(const Context& ctx, const driver::ChangeRequest& req);

  // The indexes of req.schema.req.table in the engine's own terms, primary entries first, then
  // by name; never cached. Needs the catalog's Tables (and Columns for SQLite).
  tessary::Result<driver::IndexCatalog> Indexes(const Context& ctx, const driver::Request& req);
  // The statement of one "create_index", "drop_index" or "materialize_index" change, checked
  // against a fresh catalog of its table.
  tessary::Result<driver::Statement> IndexStatement(const Context& ctx,
                                                    const driver::Change& change);

  // The functions, procedures and macros of req.schema, never cached; an empty list for dialects
  // without any. A definition the account cannot read lists with a note.
  tessary::Result<std::vector<driver::Routine>> Routines(const Context& ctx,
                                                         const driver::Request& req);
  // Replaces one listed routine's definition, after checking that it is still the one the editor
  // loaded and that the new text keeps its name, schema and kind. Saves through one session never
  // overlap (routine_mu).
  Status SaveRoutine(const Context& ctx, const driver::RoutineSave& save);

  // Runs one statement for its rows: on the pool, or on a connection its caller holds.
  using Querier = std::function<tessary::Result<platform::sql::Rows>(
      const Context& ctx, std::string_view text, const ValueList& args)>;

  // Reads the final statement's rows into a result; given the open rows.
  using RowReader = std::function<tessary::Result<driver::Result>(platform::sql::Rows& rows)>;

 private:
  Session() = default;
  tessary::Result<driver::Result> RunQuery(const Context& ctx, const driver::Request& req,
                                           const RowReader* reader);
  tessary::Result<driver::Result> RunRequest(const Context& ctx, const driver::Request& req,
                                             const RowReader* reader);
  tessary::Result<std::vector<driver::Statement>> PrepareStatements(
      const Context& ctx, const driver::ChangeRequest& req);
  tessary::Result<int64_t> ApplyBatch(const Context& ctx, const driver::ChangeRequest& req);
  tessary::Result<driver::Result> RunText(const Context& ctx, const driver::Request& req,
                                          const RowReader* reader, bool paged, Deadline start);
  tessary::Result<int64_t> ApplyEach(const Context& ctx,
                                     const std::vector<driver::Statement>& statements);
  Status CaptureStaged(const Context& ctx, platform::sql::Tx& tx,
                       const std::vector<driver::Column>& columns, const driver::Change& change);
  tessary::Result<std::vector<driver::Routine>> ListRoutines(const Context& ctx,
                                                             const driver::Request& req,
                                                             const Querier& query,
                                                             const Querier& show);
  Status ReplaceMySQLRoutine(const Context& ctx, const std::string& schema,
                             const std::string& definition, const driver::Routine& routine);
  // Refuses the stash on a connection whose string syntax the grammar would misread.
  Status StashModeError(const Context& ctx, platform::sql::Conn& conn);
  // Reads what capturing statement needs on the pool; called before the statement's dedicated
  // connection is taken, so that no request holds one connection while it waits for another.
  StashPlan PlanStash(const Context& ctx, std::string_view statement, std::string_view schema);
  // Runs one planned statement on conn, handing the rows it will change to the recorder first.
  tessary::Result<int64_t> StashSQL(const Context& ctx, platform::sql::Conn& conn,
                                    const StashPlan& plan);
};

bool IsStructure(std::string_view kind);
bool IsIndexChange(std::string_view kind);

// The statement of one row change ("insert", "update", "delete") on a table with columns: SQL
// with bind markers and its args, and a preview with literals ending in ";".
tessary::Result<driver::Statement> BuildChange(std::string_view dialect,
                                               const std::vector<driver::Column>& columns,
                                               const driver::Change& change);

// A prepared statement's args as the values to bind.
ValueList StatementArgs(const driver::Statement& statement);

// The statement of one structure change in the session's dialect; a type change the dialect
// leaves to the engine is written by the session's column_type_sql.
tessary::Result<driver::Statement> StructureStatement(const Context& ctx, Session& session,
                                                      const driver::Change& change);

}  // namespace tessary::sqlbase
