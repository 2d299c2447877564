// The stash: restoring statements for the rows that applied writes replaced or removed, kept in
// memory for the retention minutes; and the settings that switch it on, in "settings.json".
#include "internal/drivers/sqlbase/stash.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/files.h"
#include "internal/base/ids.h"
#include "internal/base/timers.h"
#include "internal/base/timetext.h"
#include "internal/database/export.h"
#include "internal/database/internal.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::database {

namespace {

// 32 << 20 is 33,554,432 bytes (32 MiB). RecordStash checks this limit twice: against one
// capture's text while it is built, and against stash_bytes_ plus that text, a total shared by
// every connection.
constexpr std::size_t kStashLimit = 32u << 20;  // bytes of restoring text over all entries
constexpr int64_t kMinMinutes = 1;
constexpr int64_t kMaxMinutes = 1440;

// Returned both for a statement whose dialect has no stash parser and for a write whose connection
// driver has none.
constexpr char kUnsupported[] =
    "stash is not supported by this adapter; disable stash in Settings before modifying this "
    "database";
constexpr char kFull[] = "stash is full (32 MiB); clear it before committing more changes";

}  // namespace

// What one write's recorder and finish share.
struct Service::StashWrite {
  // One id per write, so every capture of that write is appended to a single entry rather than
  // starting a new one.
  std::string batch_id;
  std::string connection_id;
  // The connection's driver name, passed to the quoting and literal helpers so that names and
  // values use that engine's syntax.
  std::string engine;
  // Copied when the write began, so a later change to the settings does not alter this write's
  // retention.
  int64_t minutes = 0;
  // Per schema and table, the column names left out of every restoring statement; an empty set
  // keeps all columns.
  StashOmitted omitted;
};

// The dialect is checked before parsing, so an engine without stash gets kUnsupported and never a
// parse error. Only schema and table are carried into the change.
Result<driver::Change> StashStatementChange(std::string_view dialect, std::string_view sql,
                                            std::string_view default_schema) {
  if (!sqlbase::StashOffered(dialect)) return Fail(kUnsupported);
  sqlbase::StashStatement st;
  TRY(sqlbase::ParseStashSQL(sql, dialect, default_schema, st));
  driver::Change change;
  change.schema = std::move(st.schema);
  change.table = std::move(st.table);
  return change;
}

Result<Settings> Service::SaveSettings(const Settings& settings) {
  if (settings.stash_minutes < kMinMinutes || settings.stash_minutes > kMaxMinutes) {
    return Fail("stash retention must be between 1 and 1440 minutes");
  }
  const std::string text = WriteJsonIndented(settings.ToJson());
  std::lock_guard lock(mu_);
  // Held across the write, so that two saves cannot interleave.
  TRY(WriteFileAtomic((std::filesystem::path(dir_) / "settings.json").string(), text));
  // Assigned only after the file write succeeds, so a failed write returns its error and memory
  // keeps the old settings.
  settings_ = settings;
  // Switching off drops every entry of every connection, and does so again on each save made while
  // the stash is already off.
  if (!settings_.stash_enabled) {
    stash_.clear();
    stash_bytes_ = 0;
  }
  return settings_;
}

// The caller holds mu_. Expiry uses clock_, so a fake clock controls it; an entry whose expires
// equals now is removed, since only later expiries are kept. Each removal subtracts its bytes,
// which keeps stash_bytes_ equal to the sum over all entries.
void Service::PruneStashLocked() {
  const auto now = clock_.Now();
  std::erase_if(stash_, [&](const detail::StashState& e) {
    if (e.expires > now) return false;
    stash_bytes_ -= e.bytes;
    return true;
  });
}

// Expired entries are pruned first, so they are never listed. Texts are joined newest first: an
// entry whose texts are [A, B] lists B and then A, so a later capture's rows are restored before
// an earlier one's.
std::vector<StashEntry> Service::Stash(std::string_view id) {
  std::lock_guard lock(mu_);
  PruneStashLocked();
  std::vector<StashEntry> out;
  for (const auto& e : stash_) {
    if (e.view.connection_id != id) continue;
    StashEntry& entry = out.emplace_back(e.view);
    // bytes is the sum of the entry's text sizes, so one reservation fits the whole joined text.
    entry.sql.reserve(e.bytes);
    for (auto text = e.texts.rbegin(); text != e.texts.rend(); ++text) entry.sql += *text;
  }
  return out;
}

// Only this connection's entries are removed; other connections keep their bytes against the
// shared limit.
void Service::ClearStash(std::string_view id) {
  std::lock_guard lock(mu_);
  std::erase_if(stash_, [&](const detail::StashState& e) {
    if (e.view.connection_id != id) return false;
    stash_bytes_ -= e.bytes;
    return true;
  });
}

// With the stash off, the context is returned unchanged together with a finish that does nothing.
// Otherwise the connection must exist and its driver must offer stash. Omitted columns are found
// once per distinct schema and table: from known when it holds them, else from the session's
// export plan, whose answer is written back into known.
Result<StashScope> Service::StashContext(const Context& ctx, const std::string& id,
                                         driver::Session* session,
                                         const std::vector<driver::Change>& changes,
                                         StashOmitted* known) {
  const Settings settings = CurrentSettings();
  if (!settings.stash_enabled) return StashScope{ctx, [](const std::optional<Error>&) {}};
  const auto conn = TRY(Config(id));
  if (!sqlbase::StashOffered(conn.driver)) return Fail(kUnsupported);

  auto write = std::make_shared<StashWrite>();
  write->connection_id = id;
  write->engine = conn.driver;
  write->minutes = settings.stash_minutes;
  auto* planner = driver::As<driver::ExportPlanner>(session);
  for (const auto& change : changes) {
    auto key = std::make_pair(change.schema, change.table);
    // The map entry exists before known or the planner is consulted, so a repeated table is
    // skipped even when there is no planner.
    if (write->omitted.contains(key)) continue;
    auto& omit = write->omitted[key];
    if (known) {
      if (auto it = known->find(key); it != known->end()) {
        omit = it->second;
        continue;
      }
    }
    // A session that is not an ExportPlanner leaves the set empty, so every column is written.
    if (!planner) continue;
    driver::Request req;
    req.id = id;
    req.schema = change.schema;
    req.table = change.table;
    auto plan = TRY(planner->PlanExport(ctx, req));
    omit.insert(plan.omit_columns.begin(), plan.omit_columns.end());
    if (known) (*known)[key] = omit;
  }
  write->batch_id = std::to_string(UniqueUnixNanos());

  // Both callbacks hold the shared write, which keeps it alive for as long as either callback
  // lives.
  Context with = driver::WithStash(
      ctx, [this, write](const driver::StashCapture& c) { return RecordStash(*write, c); });
  return StashScope{std::move(with),
                    [this, write](const std::optional<Error>& err) { FinishStash(*write, err); }};
}

// Builds one statement per captured row, in row order, then files the text under write.batch_id.
// It appends to that batch's entry when one already exists.
Status Service::RecordStash(const StashWrite& write, const driver::StashCapture& capture) {
  // The text is built before the lock is taken; a text past the limit can never be filed.
  const std::string_view engine = write.engine;
  const std::string table =
      sqlbase::Quote(engine, capture.schema) + "." + sqlbase::Quote(engine, capture.table);
  static const std::set<std::string> kNone;
  auto found = write.omitted.find({capture.schema, capture.table});
  const auto& omitted = found == write.omitted.end() ? kNone : found->second;

  // Each part is appended in place: a captured value can be large, and is copied no more than
  // the literal it becomes needs.
  auto add = [](std::string& list, std::string_view sep, std::string_view a,
                std::string_view b = {}, std::string_view c = {}) {
    if (!list.empty()) list += sep;
    list.append(a).append(b).append(c);
  };
  // What every row repeats is worked out once: the columns written, their quoted names and the
  // values the write gives them.
  struct Written {
    std::size_t index;
    std::string name;
    const OrderedJson* changed = nullptr;
  };
  std::vector<Written> written;
  for (std::size_t i = 0; i < capture.columns.size(); ++i) {
    const driver::Column& column = capture.columns[i];
    if (omitted.contains(column.name)) continue;
    Written& w = written.emplace_back(Written{i, sqlbase::Quote(engine, column.name)});
    // When changes is not an object, no column counts as changed, so an update has no assignments
    // and is written back as an INSERT.
    if (capture.changes.is_object()) {
      auto it = capture.changes.find(column.name);
      if (it != capture.changes.end()) w.changed = &*it;
    }
  }
  std::string text;
  for (const auto& row : capture.rows) {
    std::string names, values, assignments, keys;
    for (const Written& w : written) {
      const driver::Column& column = capture.columns[w.index];
      static const Value kNull;
      // A null row, or one shorter than the column list, gives NULL for the missing values.
      const Value& old = row && w.index < row->size() ? (*row)[w.index] : kNull;
      // A value with no literal form fails the whole capture, and nothing is stored.
      const std::string literal = TRY(StashSQLLiteral(engine, old, column));
      const std::string& name = w.name;
      add(names, ", ", name);
      add(values, ", ", literal);
      const OrderedJson* changed = w.changed;
      if (changed) add(assignments, ", ", name, " = ", literal);
      if (!column.primary) continue;
      // The row is found by its key as the write leaves it.
      if (!changed) {
        add(keys, " AND ", name, old.kind() == Value::Kind::kNull ? " IS NULL" : " = ",
            old.kind() == Value::Kind::kNull ? std::string_view() : literal);
        continue;
      }
      // A changed key is matched by the value the write set: old id 1 changed to 10 gives SET "id"
      // = 1 ... WHERE "id" = 10.
      const Value key = driver::ValueFromJson(*changed);
      if (key.kind() == Value::Kind::kNull) {
        add(keys, " AND ", name, " IS NULL");
      } else {
        add(keys, " AND ", name, " = ", TRY(StashSQLLiteral(engine, key, column)));
      }
    }
    // An UPDATE needs both a key and a changed column. Deletes, and updates lacking either, are
    // written back as a full-row INSERT; for an update that INSERT is marked for review.
    if (capture.kind == "update" && !keys.empty() && !assignments.empty()) {
      text.append("UPDATE ").append(table).append(" SET ").append(assignments);
      text.append(" WHERE ").append(keys).append(";\n");
    } else {
      if (capture.kind == "update") {
        text += "-- Pre-update row (no primary key). Review existing rows before restoring.\n";
      }
      text.append("INSERT INTO ").append(table).append(" (").append(names).append(")");
      // An engine-specific clause placed before VALUES; the tests expect OVERRIDING SYSTEM VALUE
      // on PostgreSQL and nothing on MySQL.
      text.append(sqlbase::StashInsertOverride(engine));
      text.append(" VALUES (").append(values).append(");\n");
    }
    // Checked after each row so that an oversized capture stops early: two rows of 9 MiB bytes, 18
    // MiB each as hex, reach 36 MiB on the second row and fail.
    if (text.size() > kStashLimit) return Fail(kFull);
  }

  std::lock_guard lock(mu_);
  if (closed_) return Fail(detail::ShuttingDown());
  // Pruning before the limit check frees the bytes of expired entries.
  PruneStashLocked();
  // The settings may have changed since StashContext read them, so a write that began with the
  // stash on fails rather than filing into a stash that is now off.
  if (!settings_.stash_enabled) {
    return Fail("stash was disabled while this write was pending; retry the operation");
  }
  // One connection holding 18 MiB leaves no room for another 18 MiB from any connection.
  if (stash_bytes_ + text.size() > kStashLimit) return Fail(kFull);
  stash_bytes_ += text.size();
  const auto rows = static_cast<int64_t>(capture.rows.size());
  for (auto& e : stash_) {
    if (e.view.id != write.batch_id) continue;
    e.bytes += text.size();
    e.texts.push_back(std::move(text));
    e.view.rows += rows;
    return {};
  }
  const auto retention = std::chrono::minutes(write.minutes);
  // created_at and expires_at are wall-clock times shown in listings; expiry itself is decided by
  // clock_ through expires.
  const UnixNanos now = NowUnixNanos();
  detail::StashState entry;
  entry.view.id = write.batch_id;
  entry.view.connection_id = write.connection_id;
  entry.view.created_at = ZonedTime{now, 0};
  entry.view.expires_at = ZonedTime{now + retention, 0};
  entry.view.status = "pending";
  entry.bytes = text.size();
  entry.texts.push_back(std::move(text));
  entry.view.rows = rows;
  entry.expires = clock_.Now() + retention;
  stash_.push_back(std::move(entry));
  // Prunes once retention has passed, even if nobody lists or records in the meantime.
  timers_->After(retention, [this] {
    std::lock_guard expiry(mu_);
    PruneStashLocked();
  });
  return {};
}

// Marks the batch rolled back on error and committed otherwise. A write that captured nothing has
// no entry, so nothing changes.
void Service::FinishStash(const StashWrite& write, const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  for (auto& e : stash_) {
    if (e.view.id == write.batch_id) e.view.status = err ? "rolled back" : "committed";
  }
}

}  // namespace tessary::database
