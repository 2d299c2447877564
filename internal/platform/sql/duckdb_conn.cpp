/*
 * Runs statements on one DuckDB connection and streams their results a chunk at a time. Query and
 * Exec prepare each text afresh, refusing several statements unless it is an unbound IMPORT, whose
 * leading scripts run during preparation. QueryPrepared instead reuses up to 32 statements kept
 * per text. DuckdbRows fetches chunks, caches each column's vector pointers per chunk and hands
 * every value to its Reader. The connection tracks whether a transaction may be open, so rollbacks
 * run only when needed, and keeps an atomic interrupt flag checked before each statement and each
 * chunk.
 */
#include "internal/platform/sql/duckdb_conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/timetext.h"
#include "internal/platform/sql/duckdb_library.h"
#include "internal/platform/sql/duckdb_reader.h"
#include "internal/platform/sql/duckdb_types.h"

namespace tessary::platform::sql::duckdb_impl {

namespace {

class DuckdbConn;

// Owns the streaming result and the current chunk; conn_ is used only to check the interrupt flag
// between chunks, so the connection must outlive its rows.
class DuckdbRows final : public DriverRows {
 public:
  DuckdbRows(DuckdbConn* conn, duckdb_result result);
  DuckdbRows() : done_(true) {}  // text without a statement
  ~DuckdbRows() override {
    if (chunk_) Duckdb().duckdb_destroy_data_chunk(&chunk_);
    if (has_result_) Duckdb().duckdb_destroy_result(&result_);
  }
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override;

 private:
  DuckdbConn* conn_ = nullptr;
  duckdb_result result_{};
  bool has_result_ = false;
  std::vector<Column> columns_;
  // One Reader per column, built from the column's logical type; Slot::reader points into this
  // vector, which gains no element after the constructor.
  std::vector<Reader> readers_;
  duckdb_data_chunk chunk_ = nullptr;
  // Each column's vector of the current chunk, looked up once per chunk.
  struct Slot {
    duckdb_type type;
    const Reader* reader;
    duckdb_vector vec;
    void* data;
    uint64_t* validity;  // nullptr: no nulls
  };
  std::vector<Slot> slots_;
  // at_ is the next row in the current chunk and size_ that chunk's row count; at_ >= size_ means
  // a new chunk is needed, which is also the starting state with both 0.
  idx_t at_ = 0, size_ = 0;
  // Set once the rows ended, failed or were interrupted; Next then returns false without fetching
  // again.
  bool done_ = false;
};

class DuckdbConn final : public DriverConn {
 public:
  explicit DuckdbConn(duckdb_connection conn) : conn_(conn) {}
  ~DuckdbConn() override {
    // Kept statements are destroyed before the connection they were prepared on is disconnected.
    for (auto& [text, kept] : kept_) Duckdb().duckdb_destroy_prepare(&kept.prep);
    Duckdb().duckdb_disconnect(&conn_);
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                            std::span<const Value> args) override {
    auto prep = TRY(Prepare(sql, args));
    // nullptr from Prepare means text with only blanks or comments: rows with no columns and no
    // rows.
    if (!prep) return std::make_unique<DuckdbRows>();
    // Noted before running, so a BEGIN or COMMIT that fails still leaves the flag set and a later
    // rollback is tried.
    NoteTransaction(prep);
    duckdb_result result;
    // The statement is destroyed at once and only the result is kept; rows are fetched later,
    // chunk by chunk, in DuckdbRows::Next.
    duckdb_state st = Duckdb().duckdb_execute_prepared_streaming(prep, &result);
    Duckdb().duckdb_destroy_prepare(&prep);
    // ResultFailure destroys the result and marks the connection broken on fatal or internal
    // errors.
    if (st != DuckDBSuccess) return Fail(ResultFailure(result));
    return std::make_unique<DuckdbRows>(this, result);
  }

  // DuckDB binds a kept statement again by itself when the catalog changed since it was
  // prepared.
  Result<std::unique_ptr<DriverRows>> QueryPrepared(std::string_view sql,
                                                    std::span<const Value> args) override {
    // Checked here because the kept-statement path does not pass through Prepare, which does its
    // own check.
    if (Interrupted()) return Fail(MakeError("Interrupted!"));
    duckdb_prepared_statement prep = TRY(KeptFor(sql));
    // Text without a statement and IMPORT text are not kept and go through Query, prepared afresh
    // each time.
    if (!prep) return Query(sql, args);
    // A wrong number of args fails here and leaves the kept statement in kept_.
    TRY(BindAll(prep, args));
    NoteTransaction(prep);
    duckdb_result result;
    // Unlike Query, prep is not destroyed after executing: kept_ still owns it.
    if (Duckdb().duckdb_execute_prepared_streaming(prep, &result) != DuckDBSuccess) {
      return Fail(ResultFailure(result));
    }
    return std::make_unique<DuckdbRows>(this, result);
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
    auto prep = TRY(Prepare(sql, args));
    // Text without a statement changes 0 rows.
    if (!prep) return 0;
    NoteTransaction(prep);
    duckdb_result result;
    duckdb_state st = Duckdb().duckdb_execute_prepared(prep, &result);
    Duckdb().duckdb_destroy_prepare(&prep);
    if (st != DuckDBSuccess) return Fail(ResultFailure(result));
    int64_t changed = static_cast<int64_t>(Duckdb().duckdb_rows_changed(&result));
    Duckdb().duckdb_destroy_result(&result);
    return changed;
  }

  // Set even when BEGIN fails; RollbackLeftOpen then runs a ROLLBACK that may answer that no
  // transaction is active, which counts as nothing to roll back.
  Status Begin(const TxOptions& options) override {
    may_be_in_transaction_ = true;
    return Run(options.read_only ? "BEGIN TRANSACTION READ ONLY" : "BEGIN TRANSACTION");
  }
  Status Commit() override {
    TRY(Run("COMMIT"));
    // Cleared only on success: after a failed COMMIT a transaction may still be open, and the next
    // Rollback or Reset runs ROLLBACK.
    may_be_in_transaction_ = false;
    return {};
  }
  Status Rollback() override {
    TRY(RollbackLeftOpen());
    return {};
  }
  // Without a transaction statement since the last commit or rollback there is nothing to roll
  // back, and no statement is run: a ROLLBACK costs DuckDB a statement on every release. Else
  // ROLLBACK itself tells whether a transaction was open.
  Result<bool> RollbackLeftOpen() override {
    if (!may_be_in_transaction_) return false;
    auto st = Run("ROLLBACK");
    // Cleared whether ROLLBACK worked or not, so a failing ROLLBACK is not tried again on the next
    // release.
    may_be_in_transaction_ = false;
    if (st) return true;
    // E.g. BEGIN and COMMIT run through Exec both set the flag; ROLLBACK then fails with this
    // message and the result is false, not an error.
    if (st.error().Message().find("no transaction is active") != std::string::npos) return false;
    return Fail(st.error());
  }
  // Reset is only this rollback; kept statements and session settings stay on the connection.
  Status Reset() override { return Rollback(); }
  bool Broken() const override { return broken_; }

  // The flag is set first, so a call made between statements fails too, then DuckDB is asked to
  // stop what runs on conn_.
  void Interrupt() override {
    interrupted_.store(true, std::memory_order_relaxed);
    Duckdb().duckdb_interrupt(conn_);
  }
  void ClearInterrupt() override { interrupted_.store(false, std::memory_order_relaxed); }

  bool Interrupted() const { return interrupted_.load(std::memory_order_relaxed); }

  // The error of a failed result (which is destroyed); fatal errors make the connection broken.
  Error ResultFailure(duckdb_result& result) {
    duckdb_error_type type = Duckdb().duckdb_result_error_type(&result);
    // Fatal and internal errors make Broken true, so the pool closes the connection instead of
    // reusing it.
    if (type == DUCKDB_ERROR_FATAL || type == DUCKDB_ERROR_INTERNAL) broken_ = true;
    Error err = MakeError(
        Duckdb().duckdb_result_error(&result) ? Duckdb().duckdb_result_error(&result) : "");
    Duckdb().duckdb_destroy_result(&result);
    return err;
  }

 private:
  // The kept statement of sql, prepared now when it is new; nullptr when it is not kept (text
  // without a statement, or an import). The statement least recently used makes room for a new
  // one: no rows of a kept statement are open when the next statement starts.
  Result<duckdb_prepared_statement> KeptFor(std::string_view sql) {
    std::string text(sql);
    // A hit moves the statement to most recent: e.g. with uses_ at 40 its last_use becomes 41.
    if (auto it = kept_.find(text); it != kept_.end()) {
      it->second.last_use = ++uses_;
      return it->second.prep;
    }
    // An IMPORT is never kept: preparing it runs its head scripts, which must run again each time
    // it is used.
    if (IsImport(text)) return nullptr;
    // Passed as unbound, so several statements are refused unless the text is an IMPORT, which is
    // ruled out above.
    duckdb_prepared_statement prep = TRY(PrepareText(text, false));
    if (!prep) return nullptr;
    // At 32 entries the one with the smallest last_use is destroyed before the new one goes in, so
    // kept_ never holds more than 32.
    if (kept_.size() >= kMaxKept) {
      auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      Duckdb().duckdb_destroy_prepare(&oldest->second.prep);
      kept_.erase(oldest);
    }
    kept_.emplace(std::move(text), Kept{.prep = prep, .last_use = ++uses_});
    return prep;
  }

  // One prepared statement with its values bound, or nullptr for text without a statement.
  Result<duckdb_prepared_statement> Prepare(std::string_view sql, std::span<const Value> args) {
    // A pending interrupt fails the call before anything is prepared; Run skips this check.
    if (Interrupted()) return Fail(MakeError("Interrupted!"));
    // Whether args were given tells PrepareText that the text is bound, which rules out the IMPORT
    // exception.
    duckdb_prepared_statement prep = TRY(PrepareText(sql, !args.empty()));
    if (!prep) return nullptr;
    // A failed bind destroys the statement, since the caller gets no handle to it.
    if (auto st = BindAll(prep, args); !st) {
      Duckdb().duckdb_destroy_prepare(&prep);
      return Fail(st.error());
    }
    return prep;
  }

  // The text's statement prepared, unbound, or nullptr for text without a statement. The heads
  // of an import run here.
  Result<duckdb_prepared_statement> PrepareText(std::string_view sql, bool bound) {
    // Checked before the text is handed to DuckDB as a C string.
    TRY(RefuseNul(sql, "duckdb.Error"));
    std::string text(sql);
    duckdb_extracted_statements extracted = nullptr;
    idx_t count = Duckdb().duckdb_extract_statements(conn_, text.c_str(), &extracted);
    // Nothing extracted: an error when DuckDB reports one, else text with only blanks or comments,
    // returned as nullptr.
    if (count == 0) {
      const char* err = Duckdb().duckdb_extract_statements_error(extracted);
      Error e = MakeError(err ? err : "");
      bool failed = err != nullptr;
      Duckdb().duckdb_destroy_extracted(&extracted);
      if (failed) return Fail(std::move(e));
      return nullptr;
    }
    // IMPORT DATABASE is one statement that DuckDB's parser expands into the export's
    // scripts; those run in order and the last one gives the result. Other text holding several
    // statements is refused.
    if (count > 1 && (bound || !IsImport(text))) {
      Duckdb().duckdb_destroy_extracted(&extracted);
      return Fail(MakeError("only one statement can be run at a time"));
    }
    // Each head is prepared, noted and executed at once; the first failure ends preparation with
    // its error and the rest do not run.
    for (idx_t i = 0; i + 1 < count; ++i) {
      duckdb_prepared_statement head = nullptr;
      duckdb_state st = Duckdb().duckdb_prepare_extracted_statement(conn_, extracted, i, &head);
      duckdb_result result{};
      if (st == DuckDBSuccess) {
        NoteTransaction(head);
        st = Duckdb().duckdb_execute_prepared(head, &result);
      }
      if (st != DuckDBSuccess) {
        // A prepare failure leaves its message on head; otherwise execution failed and the message
        // is read from result.
        Error e = head && Duckdb().duckdb_prepare_error(head)
                      ? MakeError(Duckdb().duckdb_prepare_error(head))
                      : ResultFailure(result);
        Duckdb().duckdb_destroy_prepare(&head);
        Duckdb().duckdb_destroy_extracted(&extracted);
        return Fail(std::move(e));
      }
      Duckdb().duckdb_destroy_result(&result);
      Duckdb().duckdb_destroy_prepare(&head);
    }
    duckdb_prepared_statement prep = nullptr;
    duckdb_state st =
        Duckdb().duckdb_prepare_extracted_statement(conn_, extracted, count - 1, &prep);
    Duckdb().duckdb_destroy_extracted(&extracted);
    if (st != DuckDBSuccess) {
      // A failed prepare can still give a handle holding the message, which is read and then
      // destroyed.
      Error e =
          MakeError(Duckdb().duckdb_prepare_error(prep) ? Duckdb().duckdb_prepare_error(prep) : "");
      Duckdb().duckdb_destroy_prepare(&prep);
      return Fail(std::move(e));
    }
    return prep;
  }

  // DuckDB numbers markers from 1, so args[i] goes to marker i + 1. The count must match exactly:
  // a statement with 2 markers given 3 args fails before anything is bound.
  static Status BindAll(duckdb_prepared_statement prep, std::span<const Value> args) {
    idx_t want = Duckdb().duckdb_nparams(prep);
    if (want != args.size()) {
      return Fail(Errorf("the statement takes {} bound values, {} were given", want, args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) TRY(Bind(prep, i + 1, args[i]));
    return {};
  }

  // Whether the text's first word is IMPORT (after blanks and comments).
  static bool IsImport(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      if (std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
      } else if (text.substr(i, 2) == "--") {
        size_t nl = text.find('\n', i);
        // A comment without its end runs to the end of the text, which then has no word and is not
        // an import.
        i = nl == std::string_view::npos ? text.size() : nl + 1;
      } else if (text.substr(i, 2) == "/*") {
        size_t end = text.find("*/", i + 2);
        i = end == std::string_view::npos ? text.size() : end + 2;
      } else {
        break;
      }
    }
    std::string_view word = text.substr(i, 6);
    if (word.size() < 6) return false;
    for (size_t k = 0; k < 6; ++k) {
      if (std::toupper(static_cast<unsigned char>(word[k])) != "IMPORT"[k]) return false;
    }
    // "IMPORTED" fails here because its seventh character is alphanumeric; text ending right after
    // IMPORT passes.
    return i + 6 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 6]));
  }

  static Status Bind(duckdb_prepared_statement prep, idx_t at, const Value& v) {
    duckdb_state st = DuckDBSuccess;
    switch (v.kind()) {
      case Value::Kind::kNull:
        st = Duckdb().duckdb_bind_null(prep, at);
        break;
      case Value::Kind::kBool:
        st = Duckdb().duckdb_bind_boolean(prep, at, v.AsBool());
        break;
      case Value::Kind::kInt:
        st = Duckdb().duckdb_bind_int64(prep, at, v.AsInt());
        break;
      case Value::Kind::kUint:
        st = Duckdb().duckdb_bind_uint64(prep, at, v.AsUint());
        break;
      case Value::Kind::kFloat32:
        st = Duckdb().duckdb_bind_float(prep, at, v.AsFloat32());
        break;
      case Value::Kind::kFloat64:
        st = Duckdb().duckdb_bind_double(prep, at, v.AsFloat64());
        break;
      // Text-like kinds are bound as VARCHAR with an explicit length, which DuckDB casts to the
      // type it infers for the marker.
      case Value::Kind::kText:
      case Value::Kind::kNumberText:
      case Value::Kind::kRendered:
        st =
            Duckdb().duckdb_bind_varchar_length(prep, at, v.AsString().data(), v.AsString().size());
        break;
      case Value::Kind::kBytes:
        st = Duckdb().duckdb_bind_blob(prep, at, v.AsString().data(), v.AsString().size());
        break;
      case Value::Kind::kTime: {
        // Times are bound as RFC 3339 text and cast by DuckDB like other text.
        std::string text = FormatRFC3339(v.AsTime());
        st = Duckdb().duckdb_bind_varchar_length(prep, at, text.data(), text.size());
        break;
      }
      case Value::Kind::kList:
      case Value::Kind::kMap:
        // Lists and maps fail before any DuckDB call, naming the 1-based marker.
        return Fail(Errorf("bound value {}: a list or map cannot be bound", at));
    }
    if (st != DuckDBSuccess) {
      const char* err = Duckdb().duckdb_prepare_error(prep);
      return Fail(MakeError(fmt::format("bound value {}: {}", at, err ? err : "cannot be bound")));
    }
    return {};
  }

  // A statement of our own; it ignores a pending interrupt, so that a rollback always runs.
  Status Run(const char* sql) {
    // Uses duckdb_query directly, so it neither checks interrupted_ nor notes transactions; its
    // callers set may_be_in_transaction_ themselves.
    duckdb_result result;
    if (Duckdb().duckdb_query(conn_, sql, &result) != DuckDBSuccess)
      return Fail(ResultFailure(result));
    Duckdb().duckdb_destroy_result(&result);
    return {};
  }

  // A statement that begins, commits or rolls back a transaction may leave one open.
  void NoteTransaction(duckdb_prepared_statement prep) {
    if (Duckdb().duckdb_prepared_statement_type(prep) == DUCKDB_STATEMENT_TYPE_TRANSACTION) {
      may_be_in_transaction_ = true;
    }
  }

  duckdb_connection conn_;
  std::atomic<bool> interrupted_{false};
  bool broken_ = false;
  // True from Begin or any transaction statement until a successful Commit or any
  // RollbackLeftOpen; when true with no transaction open it costs only a ROLLBACK that reports
  // none active.
  bool may_be_in_transaction_ = false;
  // Kept statements by their text; a connection keeps at most kMaxKept.
  static constexpr size_t kMaxKept = 32;
  struct Kept {
    duckdb_prepared_statement prep;
    uint64_t last_use;
  };
  std::unordered_map<std::string, Kept> kept_;
  // Grows by one on each kept-statement use; its values order kept_ by recency.
  uint64_t uses_ = 0;
};

DuckdbRows::DuckdbRows(DuckdbConn* conn, duckdb_result result)
    : conn_(conn), result_(result), has_result_(true) {
  idx_t n = Duckdb().duckdb_column_count(&result_);
  columns_.resize(n);
  readers_.reserve(n);
  for (idx_t i = 0; i < n; ++i) {
    // A column without a name keeps an empty one.
    if (const char* name = Duckdb().duckdb_column_name(&result_, i)) columns_[i].name = name;
    TypeHandle t(Duckdb().duckdb_column_logical_type(&result_, i));
    columns_[i].type = TypeName(t.t);
    readers_.emplace_back(t.t);
  }
  slots_.resize(n);
  // Slots take Reader addresses only once readers_ is complete, so those addresses stay valid;
  // vec, data and validity are filled per chunk in Next.
  for (idx_t i = 0; i < n; ++i) slots_[i] = {.type = readers_[i].type, .reader = &readers_[i]};
}

Result<bool> DuckdbRows::Next(std::span<Value> row) {
  if (done_) return false;
  // A loop, because a chunk with 0 rows leaves at_ >= size_ and sends it to fetch again.
  while (at_ >= size_) {
    // The spent chunk is freed before the next fetch; the last one is freed by the destructor.
    if (chunk_) Duckdb().duckdb_destroy_data_chunk(&chunk_);
    // Checked between chunks, so a long read stops at the next chunk boundary.
    if (conn_->Interrupted()) {
      done_ = true;
      return Fail(MakeError("Interrupted!"));
    }
    chunk_ = Duckdb().duckdb_fetch_chunk(result_);
    // A null chunk ends the rows; the result's error tells a failure met while streaming apart
    // from a normal end.
    if (!chunk_) {
      done_ = true;
      if (const char* err = Duckdb().duckdb_result_error(&result_)) return Fail(MakeError(err));
      return false;
    }
    size_ = Duckdb().duckdb_data_chunk_get_size(chunk_);
    at_ = 0;
    for (size_t c = 0; c < slots_.size(); ++c) {
      Slot& s = slots_[c];
      s.vec = Duckdb().duckdb_data_chunk_get_vector(chunk_, c);
      s.data = Duckdb().duckdb_vector_get_data(s.vec);
      s.validity = Duckdb().duckdb_vector_get_validity(s.vec);
    }
  }
  const idx_t at = at_++;
  // row needs one element per column, as DriverRows requires; values are written in column order.
  Value* out = row.data();
  for (const Slot& s : slots_) {
    Reader::Read(s.type, *s.reader, s.vec, s.data, s.validity, at, *out++);
  }
  return true;
}

}  // namespace

std::unique_ptr<DriverConn> MakeConn(duckdb_connection conn) {
  return std::make_unique<DuckdbConn>(conn);
}

}  // namespace tessary::platform::sql::duckdb_impl
