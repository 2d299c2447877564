// The engine session and the optional abilities a session may also offer. The workspace service
// asks for an ability with dynamic_cast (As<T>) before it uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/driver/records.h"

namespace tessary::platform::sql {
class DB;
}  // namespace tessary::platform::sql

namespace tessary::driver {

// Row callback of streaming: called once with the columns and a null row before any row, then
// once per row with the same columns. An error stops the stream and is returned by it.
using Emit = std::function<Status(const std::vector<Column>& columns, const Row& row)>;

// Receives, before a write, the rows it is about to replace or remove; an error stops the write.
using StashRecorder = std::function<Status(const StashCapture& capture)>;

// An output byte stream (a backup's destination).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status Write(std::string_view data) = 0;
};

class Session {
 public:
  virtual ~Session() = default;

  // Runs a batch of staged changes; gives the number of statements applied. A batch that ran
  // statement by statement and failed part-way fails with a PartialCommitError.
  virtual tessary::Result<int64_t> ApplyChanges(const Context& ctx, const ChangeRequest& req) = 0;
  // Cancels the server operation whose id is req.request_id.
  virtual Status CancelProcess(const Context& ctx, const Request& req) = 0;
  // Releases the session's pools and clients.
  virtual Status Close(const Context& ctx) = 0;
  virtual tessary::Result<std::vector<Column>> Columns(const Context& ctx, const Request& req) = 0;
  // Proves that the server or file answers.
  virtual Status Ping(const Context& ctx) = 0;
  // The statements ApplyChanges would run, for preview; nothing runs.
  virtual tessary::Result<std::vector<Statement>> PrepareChanges(const Context& ctx,
                                                                 const ChangeRequest& req) = 0;
  // The server's own running operations.
  virtual tessary::Result<std::vector<Process>> Processes(const Context& ctx,
                                                          const Request& req) = 0;
  // One browse page, or the outcome of SQL text or a command.
  virtual tessary::Result<driver::Result> Query(const Context& ctx, const Request& req) = 0;
  virtual tessary::Result<std::vector<std::string>> Schemas(const Context& ctx) = 0;
  // Every row of the request to emit, with no paging and no count.
  virtual Status Stream(const Context& ctx, const Request& req, const Emit& emit) = 0;
  virtual tessary::Result<driver::TableInfo> TableInfo(const Context& ctx, const Request& req) = 0;
  virtual tessary::Result<std::vector<Table>> Tables(const Context& ctx, const Request& req) = 0;
};

// The session's SQL connection pool; owned by the session and valid until it closes.
class SQLDBProvider {
 public:
  virtual ~SQLDBProvider() = default;
  virtual platform::sql::DB* SQLDB() = 0;
};

// One page, emitted row by row and also returned, with its count.
class PageStreamer {
 public:
  virtual ~PageStreamer() = default;
  virtual tessary::Result<driver::Result> StreamPage(const Context& ctx, const Request& req,
                                                     const Emit& emit) = 0;
};

class Indexer {
 public:
  virtual ~Indexer() = default;
  virtual tessary::Result<IndexCatalog> Indexes(const Context& ctx, const Request& req) = 0;
};

class RoutineLister {
 public:
  virtual ~RoutineLister() = default;
  virtual tessary::Result<std::vector<Routine>> Routines(const Context& ctx,
                                                         const Request& req) = 0;
};

class RoutineSaver {
 public:
  virtual ~RoutineSaver() = default;
  virtual Status SaveRoutine(const Context& ctx, const RoutineSave& save) = 0;
};

class Backupper {
 public:
  virtual ~Backupper() = default;
  // Writes the whole database, in the engine's own backup form, to out.
  virtual Status Backup(const Context& ctx, ByteWriter& out) = 0;
  // The backup file's extension without the dot ("sql", "tar", "sqlite").
  virtual std::string BackupExtension() const = 0;
};

class ExportPlanner {
 public:
  virtual ~ExportPlanner() = default;
  virtual tessary::Result<ExportPlan> PlanExport(const Context& ctx, const Request& req) = 0;
};

// The ability T of a session, or nullptr when it does not offer it.
template <typename T>
T* As(Session* session) {
  return dynamic_cast<T*>(session);
}

}  // namespace tessary::driver
