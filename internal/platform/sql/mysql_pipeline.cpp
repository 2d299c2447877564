/*
 * Queues commands on a libmariadb connection without waiting for their replies, and reads those
 * replies later in the order they were sent. Pipeline replaces entries of the connection's method
 * table. A Send records an Owed entry. Any later library call that reads a reply first drains
 * every owed entry, so the library never reads a reply that belongs to a queued command. Statement
 * closes are held back and sent just before the next command. Errors go into a step slot and a
 * cleanup slot, each keeping its first error, until the caller takes them.
 */
#include "internal/platform/sql/mysql_pipeline.h"

#include <poll.h>

#include <cstring>
#include <utility>
#include <vector>

#include "internal/platform/sql/mysql_values.h"

namespace tessary::platform::sql::mysql_pipeline {

// Copies the whole original table so that methods left unhooked behave as before. Of casts the
// table pointer back to Hooked, so the table must sit at hooked_'s start.
Pipeline::Pipeline(MYSQL* m) : m_(m), orig_(m->methods) {
  hooked_.methods = *orig_;
  hooked_.methods.db_read_query_result = &ReadQueryResult;
  hooked_.methods.db_read_prepare_response = &ReadPrepareResponse;
  hooked_.methods.db_read_execute_response = &ReadExecuteResponse;
  hooked_.methods.db_command = &Command;
  hooked_.owner = this;
  m_->methods = &hooked_.methods;
}

// The library calls into this object until this restores the table, so it must run while m is
// still alive.
Pipeline::~Pipeline() { m_->methods = orig_; }

Pipeline* Pipeline::Of(MYSQL* m) { return reinterpret_cast<const Hooked*>(m->methods)->owner; }

int Pipeline::Command(MYSQL* m, enum_server_command command, const char* arg, size_t length,
                      my_bool skip_check, void* opt_arg) {
  Pipeline* p = Of(m);
  // A close gets no reply from the server. Returning 0 tells the library it was sent; it actually
  // goes out in front of the next command.
  if (command == COM_STMT_CLOSE && length == kStmtIdLength) {
    p->closes_.emplace_back(arg, length);
    return 0;
  }
  p->SendCloses(command);
  return p->orig_->db_command(m, command, arg, length, skip_check, opt_arg);
}

void Pipeline::SendCloses(enum_server_command next) {
  // The list is emptied whether the ids are sent or dropped. orig_ is called directly, so nothing
  // here passes back through Command.
  std::vector<std::string> closes = std::exchange(closes_, {});
  // The reset closes every statement of the session, and so does the end of the session.
  if (next == COM_RESET_CONNECTION || next == COM_QUIT) return;
  for (const std::string& id : closes) {
    (void)orig_->db_command(m_, COM_STMT_CLOSE, id.data(), id.size(), 1, nullptr);
  }
}

int Pipeline::ReadQueryResult(MYSQL* m) {
  Pipeline* p = Of(m);
  p->Drain();
  return p->orig_->db_read_query_result(m);
}

my_bool Pipeline::ReadPrepareResponse(MYSQL_STMT* stmt) {
  Pipeline* p = Of(stmt->mysql);
  p->Drain();
  return p->orig_->db_read_prepare_response(stmt);
}

int Pipeline::ReadExecuteResponse(MYSQL_STMT* stmt) {
  Pipeline* p = Of(stmt->mysql);
  p->Drain();
  return p->orig_->db_read_execute_response(stmt);
}

Status Pipeline::Send(enum_server_command command, std::string_view arg, Owed owed) {
  SendCloses(command);
  // Only the command is written here; its reply is owed and read later by Drain or SettleArrived.
  if (orig_->db_command(m_, command, arg.data(), arg.size(), 1, nullptr)) {
    // The error is taken and then cleared, so the next library call does not see it as its own.
    Error err = MysqlConnError(m_);
    ClearError();
    return Fail(std::move(err));
  }
  owed_.push_back(std::move(owed));
  return {};
}

Status Pipeline::SendStep(std::string_view sql, RowSink rows, std::string prefix) {
  return Send(COM_QUERY, sql, {.rows = std::move(rows), .prefix = std::move(prefix)});
}

Status Pipeline::SendCleanup(std::string_view sql) {
  return Send(COM_QUERY, sql, {.cleanup = true});
}

Status Pipeline::SendReset() { return Send(COM_RESET_CONNECTION, {}, {.cleanup = true}); }

Status Pipeline::SendInitDb(const std::string& database) {
  return Send(COM_INIT_DB, database, {.cleanup = true});
}

bool Pipeline::SettleArrived() {
  while (!owed_.empty()) {
    pollfd fd{.fd = mysql_get_socket(m_), .events = POLLIN, .revents = 0};
    // Stops at the first reply not yet readable, so this never waits for one to arrive. It returns
    // true only once nothing is owed.
    if (::poll(&fd, 1, 0) <= 0) return false;
    Owed owed = std::move(owed_.front());
    owed_.pop_front();
    draining_ = true;
    // A lost connection sends no more replies, so the rest of the queue is dropped.
    if (!ReadOne(owed)) owed_.clear();
    draining_ = false;
  }
  return true;
}

void Pipeline::ForgetSteps() {
  for (Owed& owed : owed_) {
    if (owed.cleanup) continue;
    // The replies must still be read to keep the stream in order, but their rows and errors are
    // discarded.
    owed.rows = nullptr;
    owed.forgotten = true;
  }
  step_error_.reset();
}

std::optional<Error> Pipeline::TakeStepError() { return std::exchange(step_error_, std::nullopt); }

std::optional<Error> Pipeline::TakeCleanupError() {
  return std::exchange(cleanup_error_, std::nullopt);
}

void Pipeline::Drain() {
  // Guards against re-entry from hooks that library calls make while ReadOne is reading.
  if (draining_) return;
  draining_ = true;
  while (!owed_.empty()) {
    Owed owed = std::move(owed_.front());
    owed_.pop_front();
    if (!ReadOne(owed)) owed_.clear();
  }
  draining_ = false;
}

bool Pipeline::ReadOne(Owed& owed) {
  bool failed = false;
  auto fail = [&](Error err) {
    failed = true;
    if (owed.cleanup) {
      if (!cleanup_error_) cleanup_error_ = std::move(err);
    } else if (!step_error_ && !owed.forgotten) {
      // Keeps only the first step error, prefixed when the step gave a prefix.
      step_error_ = owed.prefix.empty() ? std::move(err)
                                        : Error::WrapWithMessage(err, owed.prefix + err.Message());
    }
  };
  // An error that ends the connection: nothing after it will come.
  auto connection_error = [&]() -> bool {
    const bool gone = MysqlConnectionLoss(mysql_errno(m_));
    Error err = MysqlConnError(m_);
    ClearError();
    if (gone) {
      // A lost connection is also a cleanup error, so the queued resets and cleanups are known to
      // have failed.
      if (!cleanup_error_) cleanup_error_ = err;
    }
    fail(std::move(err));
    return !gone;
  };
  auto read_rows = [&](MYSQL_RES* res) -> bool {
    std::vector<mysql_values::ColumnConv> convs;
    // The result of ColumnsOf is ignored: with no conversions, each row is read as empty.
    if (owed.rows) (void)mysql_values::ColumnsOf(res, &convs);
    ValueList row(convs.size());
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      // Rows are fetched even when nothing reads them, because an unbuffered result must be
      // consumed before the next reply.
      if (!owed.rows || failed) continue;
      unsigned long* lengths = mysql_fetch_lengths(res);
      for (size_t i = 0; i < convs.size(); ++i) {
        if (!r[i]) {
          row[i] = Value();
        } else {
          mysql_values::ReadText(convs[i], std::string_view(r[i], lengths[i]), row[i]);
        }
      }
      if (auto st = owed.rows(row); !st) fail(st.error());
    }
    // A zero errno after the loop means the rows ended normally rather than failing.
    const bool ok = mysql_errno(m_) == 0 || connection_error();
    mysql_free_result(res);
    return ok;
  };

  if (orig_->db_read_query_result(m_)) return connection_error();
  if (mysql_field_count(m_) > 0) {
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res) return connection_error();
    if (!read_rows(res)) return false;
  }
  // CLIENT_MULTI_RESULTS lets one query return several result sets; each one is read, and a
  // negative value means none are left.
  while (m_->server_status & SERVER_MORE_RESULTS_EXIST) {
    const int next = mysql_next_result(m_);
    if (next > 0) return connection_error();
    if (next < 0) break;
    if (MYSQL_RES* res = mysql_use_result(m_); res && !read_rows(res)) return false;
  }
  return true;
}

void Pipeline::ClearError() {
  m_->net.last_errno = 0;
  m_->net.last_error[0] = '\0';
  std::strcpy(m_->net.sqlstate, "00000");
}

}  // namespace tessary::platform::sql::mysql_pipeline
