// Commands sent to a MySQL server without waiting for their answers (private to mysql.cpp).
//
// The server answers commands one after another in the order it got them, so a command may go
// out while the answers to earlier ones are still on their way: those answers are read first,
// either when the library starts reading the answer of a later command (the connection's read
// functions are wrapped for that, at the library's own point for replacing them) or by Settle.
// A read frame's statements and the query then travel in one flight, and the cleanup a
// connection owes when it goes back (a rollback, the session reset) costs the next caller no
// wait of its own.
//
// Closing a prepared statement has no answer either: the close goes out with the next command,
// or not at all when that command is the session reset, which closes them all.
#pragma once

#include <mysql.h>

#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/platform/sql/mysql_connect.h"

namespace tessary::platform::sql {

namespace mysql_pipeline {

// Gets each row of a statement's text result, converted.
using RowSink = std::function<Status(std::span<const Value> row)>;

class Pipeline {
 public:
  // Wraps m's read functions until destroyed; m must outlive the pipeline.
  explicit Pipeline(MYSQL* m);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Sends one text statement whose answer is read later. A step's rows go to rows (dropped
  // when unset) and its failure, after prefix, is the call's (TakeStepError); the failure of
  // cleanup leaves the connection's state unknown (TakeCleanupError).
  Status SendStep(std::string_view sql, RowSink rows = {}, std::string prefix = {});
  Status SendCleanup(std::string_view sql);
  // The session reset (COM_RESET_CONNECTION) and the switch to a default database
  // (COM_INIT_DB), as cleanup.
  Status SendReset();
  Status SendInitDb(const std::string& database);

  bool Owes() const { return !owed_.empty(); }
  // The steps still owed belong to a call that ended: their rows and failures go nowhere.
  void ForgetSteps();
  // Reads every answer owed.
  void Settle() { Drain(); }
  // Reads the owed answers that have arrived, waiting for none: true when none is owed then.
  bool SettleArrived();

  // The first failure of a step since the last call; cleared.
  std::optional<Error> TakeStepError();
  // The first failure of a cleanup command or of reading an answer; cleared.
  std::optional<Error> TakeCleanupError();

 private:
  struct Owed {
    RowSink rows;
    std::string prefix;
    bool cleanup = false;
    bool forgotten = false;
  };
  // The wrapped read functions; the table comes first, so that a MYSQL's methods lead back to
  // its pipeline.
  struct Hooked {
    st_mariadb_methods methods;
    Pipeline* owner;
  };

  static Pipeline* Of(MYSQL* m);
  static int ReadQueryResult(MYSQL* m);
  static my_bool ReadPrepareResponse(MYSQL_STMT* stmt);
  static int ReadExecuteResponse(MYSQL_STMT* stmt);
  static int Command(MYSQL* m, enum_server_command command, const char* arg, size_t length,
                     my_bool skip_check, void* opt_arg);
  // Sends the statement closes held back, before the command next.
  void SendCloses(enum_server_command next);
  static constexpr size_t kStmtIdLength = 4;

  Status Send(enum_server_command command, std::string_view arg, Owed owed);
  void Drain();
  // Reads one owed answer; false when the connection cannot go on.
  bool ReadOne(Owed& owed);
  void ClearError();

  MYSQL* m_;
  const st_mariadb_methods* orig_;
  Hooked hooked_;
  std::deque<Owed> owed_;
  std::vector<std::string> closes_;  // statement ids
  bool draining_ = false;
  std::optional<Error> step_error_;
  std::optional<Error> cleanup_error_;
};

}  // namespace mysql_pipeline
}  // namespace tessary::platform::sql
