// The frame every SQL engine builds its session on.
//
// An engine derives its session from EngineSession (or FileEngineSession for a database file
// opened in process) and opens it with EngineSession::Open<T>(pool, connection). The catalog
// (schemas, tables, columns, foreign keys, processes, creation texts, the columns an export
// leaves out) is read by the frame with the statements of the engine's row in the dialect table;
// the engine overrides only what its statements cannot say. Everything else, browsing, SQL text,
// streaming and change batches, is the shared SQL session's (session.h), offered here as the
// engine's own:
//
//   class Session final : public sqlbase::EngineSession {
//     CancelProcess                      the engine's own
//     CreationText, ForeignKeys, ...     where the dialect table has no statement for it
//     SetHooks                           extra hooks (validate_changes, column_type_sql, ...)
//   };
//
// Abilities beyond SQLDB, StreamPage, Indexes, Routines and SaveRoutine (Backupper, ExportPlanner)
// the engine adds by deriving from them too; PlanExport answers with ExportPlanOf. An engine that
// writes its own change batches overrides PrepareChanges and ApplyChanges. The engine session
// keeps no state of its own and takes no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/platform/sql/driver.h"
#include "internal/platform/sql/sql.h"

namespace tessary::sqlbase {

// Pool size of the SQLite, DuckDB, MySQL and PostgreSQL sessions.
inline constexpr int kMaxOpenConnections = 4;

// Runs a catalog statement on the pool and hands each row to fn (a Status); the first error of
// the statement, a row or fn ends it. The statement is kept prepared on the pooled connection, so
// that the same text is planned once per connection.
template <typename Fn>
Status EachRow(const Context& ctx, platform::sql::DB& db, std::string_view text,
               const ValueList& args, Fn&& fn) {
  auto rows = TRY(db.QueryPrepared(ctx, text, args));
  ValueList row;
  while (TRY(rows.Next(row))) TRY(fn(row));
  return {};
}

// A statement read together with others: its text, its values and what takes each row.
struct TogetherRead {
  std::string text;
  ValueList args;
  std::function<Status(ValueList& row)> row;
};

// Runs reads in order on one pooled connection as one frame, each row going to its read's
// function: a client that pipelines sends them in one flight. The first error ends it.
Status EachRowTogether(const Context& ctx, platform::sql::DB& db, std::vector<TogetherRead> reads);

// req, its empty schema replaced by the connection's default one (the dialect's default_schema
// statement; left empty where that answers null or the dialect has none).
tessary::Result<driver::Request> InDefaultSchema(const Context& ctx, Session& sql,
                                                 driver::Request req);

// Catalog cells as the engines read them. Text: text, bytes and number text as they are, numbers
// in decimal, booleans "true"/"false", a list as "[a, b]", anything else empty.
std::string CellText(const Value& v);
// A whole number: integers, booleans as 1/0, decimal text; anything else 0.
int64_t CellInt(const Value& v);
// A flag: booleans, non-zero numbers, or the texts "t", "true" and "1" (a null is false).
bool CellBool(const Value& v);

// The connection's database file: "~/" expanded, then made absolute against the working
// folder and cleaned, symbolic links left as they are.
tessary::Result<std::string> DatabaseFilePath(const driver::Connection& conn);

// A creation text ending in exactly one ";" (an empty one becomes ";").
std::string EndStatement(std::string_view text);

// A row of a server's process listing (id, user, database, state, statement, its start, whether
// it can be cancelled) as a Process of connection_id; a start that is no time stays unset.
driver::Process ProcessFromRow(const ValueList& row, const std::string& connection_id);
// The server process a cancel request names: a decimal integer above 0, else
// "invalid process ID".
tessary::Result<int64_t> ProcessIdOf(std::string_view request_id);

class EngineSession : public driver::Session,
                      public driver::SQLDBProvider,
                      public driver::PageStreamer,
                      public driver::Indexer,
                      public driver::RoutineLister,
                      public driver::RoutineSaver {
 public:
  // Makes the engine session T with its shared SQL session over db (owned from here on), the
  // session being T's catalog; then runs T's SetHooks. Runs no statement.
  template <typename T, typename... A>
  static std::shared_ptr<T> Open(std::unique_ptr<platform::sql::DB> db,
                                 const driver::Connection& conn, A&&... args) {
    auto session = std::make_shared<T>(std::forward<A>(args)...);
    session->Attach(std::move(db), conn);
    return session;
  }
  // The same over a client, pooled at kMaxOpenConnections, with the session settings each new
  // connection gets (after those the dialect's catalog statements rely on).
  template <typename T>
  static std::shared_ptr<T> Open(
      std::unique_ptr<platform::sql::Driver> client, const driver::Connection& conn,
      std::function<Status(const Context&, platform::sql::Conn&)> on_connect = {}) {
    return Open<T>(
        std::make_unique<platform::sql::DB>(
            std::move(client), platform::sql::Options{.max_open = kMaxOpenConnections,
                                                      .on_connect = ConnectionSetup(
                                                          conn.driver, std::move(on_connect))}),
        conn);
  }

  // Answered by the shared SQL session.
  tessary::Result<int64_t> ApplyChanges(const Context& ctx,
                                        const driver::ChangeRequest& req) override;
  Status Close(const Context& ctx) override;
  Status Ping(const Context& ctx) override;
  tessary::Result<std::vector<driver::Statement>> PrepareChanges(
      const Context& ctx, const driver::ChangeRequest& req) override;
  tessary::Result<driver::Result> Query(const Context& ctx, const driver::Request& req) override;
  Status Stream(const Context& ctx, const driver::Request& req, const driver::Emit& emit) override;
  tessary::Result<driver::Result> StreamPage(const Context& ctx, const driver::Request& req,
                                             const driver::Emit& emit) override;
  platform::sql::DB* SQLDB() override;
  tessary::Result<driver::IndexCatalog> Indexes(const Context& ctx,
                                                const driver::Request& req) override;
  tessary::Result<std::vector<driver::Routine>> Routines(const Context& ctx,
                                                         const driver::Request& req) override;
  Status SaveRoutine(const Context& ctx, const driver::RoutineSave& save) override;

  // The catalog, read with the dialect's statements.
  tessary::Result<std::vector<std::string>> Schemas(const Context& ctx) override;
  tessary::Result<std::vector<driver::Table>> Tables(const Context& ctx,
                                                     const driver::Request& req) override;
  tessary::Result<std::vector<driver::Column>> Columns(const Context& ctx,
                                                       const driver::Request& req) override;
  // The server's processes; none where the dialect has no statement for them.
  tessary::Result<std::vector<driver::Process>> Processes(const Context& ctx,
                                                          const driver::Request& req) override;

  // Columns (none: "table not found"), then ReadDetails, the creation text ended by one ";".
  tessary::Result<driver::TableInfo> TableInfo(const Context& ctx,
                                               const driver::Request& req) override;

  // The shared SQL session.
  sqlbase::Session& SQL() { return *sql_; }

 protected:
  // The stored creation text of req.schema.req.table.
  virtual tessary::Result<std::string> CreationText(const Context& ctx, const driver::Request& req);
  // The table's foreign keys, one per column pair; none where the dialect has no statement.
  virtual tessary::Result<std::vector<driver::ForeignKey>> ForeignKeys(const Context& ctx,
                                                                       const driver::Request& req);
  // The creation text (as CreationText gives it) and the foreign keys of req's table, into
  // info; by default CreationText, then ForeignKeys.
  virtual Status ReadDetails(const Context& ctx, const driver::Request& req,
                             driver::TableInfo& info);
  // The dialect's foreign key statement for req as a read that adds each key to out (which must
  // outlive it); none where the dialect has no statement.
  std::optional<TogetherRead> ForeignKeysRead(const driver::Request& req,
                                              std::vector<driver::ForeignKey>& out);
  // Sets the engine's further hooks on the shared session (validate_changes, column_type_sql,
  // non_transactional_ddl); schema_plan is already set to StructureStatement.
  virtual void SetHooks(sqlbase::Session& sql) {}

  // The export plan of req.schema.req.table: the columns the dialect's statement marks as left
  // out; each row of the statement also goes to row_fn (when set) to add to the plan.
  using ExportRowFunc = std::function<Status(const ValueList& row, driver::ExportPlan& plan)>;
  tessary::Result<driver::ExportPlan> ExportPlanOf(const Context& ctx, const driver::Request& req,
                                                   const ExportRowFunc& row_fn = nullptr);

 private:
  // The dialect's connection setup statement, then the engine's own.
  static std::function<Status(const Context&, platform::sql::Conn&)> ConnectionSetup(
      std::string_view dialect, std::function<Status(const Context&, platform::sql::Conn&)> engine);
  void Attach(std::unique_ptr<platform::sql::DB> db, const driver::Connection& conn);
  std::shared_ptr<sqlbase::Session> sql_;
};

// A database file opened in process: no server processes to list or cancel.
class FileEngineSession : public EngineSession {
 public:
  // Always an empty list.
  tessary::Result<std::vector<driver::Process>> Processes(const Context& ctx,
                                                          const driver::Request& req) override;
  // Always fails with "this database has no external server processes".
  Status CancelProcess(const Context& ctx, const driver::Request& req) override;
};

}  // namespace tessary::sqlbase
