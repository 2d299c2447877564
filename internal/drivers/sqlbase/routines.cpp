// Functions, procedures and macros: listed per dialect and saved after checks that the routine is
// still the one the editor loaded and that the new text keeps its name, schema and kind.
#include <openssl/evp.h>

#include <chrono>
#include <optional>

#include "internal/base/ids.h"
#include "internal/base/quote.h"
#include "internal/drivers/sqlbase/connection_state.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/statements.h"

namespace tessary::sqlbase {

namespace sql = platform::sql;
using driver::Request;
using driver::Routine;

namespace {

constexpr size_t kMaxDefinition = 2 * 1024 * 1024;
constexpr auto kCleanupTimeout = std::chrono::seconds(5);
constexpr auto kRestoreTimeout = std::chrono::seconds(10);
constexpr std::string_view kValidationPrefix = "__tessary_validate_";
constexpr std::string_view kNoDefinitionNote = "This account cannot read the routine definition.";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Every run of white space as one space.
std::string Squeezed(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (IsSpace(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return space ? out + ' ' : out;
}

// EVP_Digest fills digest and sets n to the SHA-256 length; only those n bytes are hex-encoded,
// giving the suffix that ListRoutines appends to digest ids.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

// A fresh deadline that the caller's cancellation and deadline do not reach.
Context Detached(const Context& ctx, SteadyClock::duration timeout) {
  // Used for clean-up and restore steps that must still run after the caller's request has been
  // cancelled or has run out of time.
  return ctx.Detached().WithTimeout(timeout);
}

// Keeps cause as the wrapped error while replacing the message shown to the user.
Error Wrapped(const Error& cause, std::string message) {
  return Error::WrapWithMessage(cause, std::move(message));
}

// The words of a routine's head: runs of letters, digits, "_" and "$"; quoted texts (the text
// inside, a doubled quote standing for one); or single characters.
class HeadReader {
 public:
  // Reads forward from position 0. ParseRoutineHeader peeks ahead with Next and rewinds with Seek.
  explicit HeadReader(std::string_view s) : s_(s) {}

  struct Word {
    std::string text;
    size_t start = 0;
    size_t end = 0;
  };

  // For "CREATE FUNCTION `db`.`f`(x INT)" successive calls give CREATE, FUNCTION, db, ".", f and
  // "(". Past the end, the word is empty with start equal to end. start and end are byte offsets
  // into the source, and callers use them to splice replacement text.
  Word Next() {
    SkipSpace();
    Word w;
    w.start = at_;
    if (at_ >= s_.size()) {
      w.end = at_;
      return w;
    }
    const char c = s_[at_];
    if (c == '"' || c == '\'' || c == '`') {
      std::string text;
      size_t i = at_ + 1;
      for (;;) {
        if (i >= s_.size()) {  // unterminated: an empty word
          text.clear();
          break;
        }
        if (s_[i] == c) {
          // A doubled quote stands for one quote character: `a``b` reads as a`b, and the reading
          // continues.
          if (i + 1 < s_.size() && s_[i + 1] == c) {
            text += c;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += s_[i++];
      }
      w.text = std::move(text);
      at_ = i;
    } else if (IsWordChar(c)) {
      while (at_ < s_.size() && IsWordChar(s_[at_])) ++at_;
      w.text = std::string(s_.substr(w.start, at_ - w.start));
    } else {
      // Any other character, such as "=", "@", "." or "(", is a word of its own.
      w.text = std::string(1, c);
      ++at_;
    }
    w.end = at_;
    return w;
  }

  void SkipSpace() {
    while (at_ < s_.size() && IsSpace(s_[at_])) ++at_;
  }
  size_t At() const { return at_; }
  void Seek(size_t at) { at_ = at; }

 private:
  static bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' ||
           c == '$' || u >= 0x80;  // bytes of non-ASCII letters
  }

  std::string_view s_;
  size_t at_ = 0;
};

// Case-insensitive match, so keyword must be given in lower case. A quoted word compares by its
// inner text, so `create` also matches.
bool Is(const HeadReader::Word& w, std::string_view keyword) { return Lower(w.text) == keyword; }

// One grant on a MySQL routine.
struct RoutineGrant {
  // These three fields are filled in that order from the Host, User and Proc_priv columns of
  // mysql.procs_priv.
  std::string host;
  std::string user;
  std::string privileges;  // as the server stores them: "Execute,Alter Routine,Grant"
};

// Grants the privileges of grants on the routine again.
Status ApplyGrants(const Context& ctx, sql::Conn& conn, const std::vector<RoutineGrant>& grants,
                   std::string_view kind, std::string_view routine) {
  // Each grant becomes one GRANT statement. "Execute,Alter Routine,Grant" turns into GRANT
  // EXECUTE, ALTER ROUTINE ON <kind> <routine> TO 'user'@'host' WITH GRANT OPTION. Parts are
  // trimmed and compared case-insensitively. An unknown part fails the whole call, and grants
  // already sent before it stay applied.
  for (const auto& g : grants) {
    std::vector<std::string> privileges;
    bool grant_option = false;
    std::string_view rest = g.privileges;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view part = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const std::string p = Lower(TrimSpace(part));
      if (p.empty()) continue;
      if (p == "execute") {
        privileges.push_back("EXECUTE");
      } else if (p == "alter routine") {
        privileges.push_back("ALTER ROUTINE");
      } else if (p == "grant") {
        grant_option = true;
      } else {
        return Fail(Errorf("unsupported routine privilege {}", QuoteString(part)));
      }
    }
    // A row holding only "Grant" gives no privilege to grant, so no statement is sent for it.
    if (privileges.empty()) continue;
    std::string statement = "GRANT ";
    for (size_t i = 0; i < privileges.size(); ++i) statement += (i ? ", " : "") + privileges[i];
    statement += " ON " + std::string(kind) + " " + std::string(routine) + " TO " +
                 Literal("mysql", Value::Text(g.user)) + "@" +
                 Literal("mysql", Value::Text(g.host));
    if (grant_option) statement += " WITH GRANT OPTION";
    TRY(conn.Exec(ctx, statement));
  }
  return {};
}

// The session's SQL mode, read before a routine's own is set and put back (under a fresh deadline)
// when the connection goes back; a connection it cannot be put back on is closed instead.
class SessionSQLMode {
 public:
  // ctx is copied and used both for Read/Set and, detached, for the restore in the destructor.
  SessionSQLMode(sql::Conn& conn, const Context& ctx) : conn_(conn), ctx_(ctx) {}
  SessionSQLMode(const SessionSQLMode&) = delete;
  ~SessionSQLMode() {
    // The destructor only restores a mode after Read has succeeded. If Read never ran or failed,
    // nothing is reset.
    if (!previous_) return;
    if (!conn_.Exec(Detached(ctx_, kCleanupTimeout), "SET SESSION sql_mode = ?",
                    {Value::Text(*previous_)})) {
      // If the old mode cannot be set back, the connection is discarded, so a connection still
      // carrying the routine's mode does not return to the pool.
      conn_.Discard();
    }
  }

  Status Read() {
    // Only the first cell of the first row is kept, and the remaining rows are drained. An empty
    // result records "" as the previous mode.
    auto rows = TRY(conn_.Query(ctx_, "SELECT @@SESSION.sql_mode"));
    ValueList row;
    std::string mode;
    if (TRY(rows.Next(row)) && !row.empty()) mode = CellText(row[0]);
    while (TRY(rows.Next(row))) {
    }
    previous_ = std::move(mode);
    return {};
  }

  Status Set(const std::string& mode) {
    TRY(conn_.Exec(ctx_, "SET SESSION sql_mode = ?", {Value::Text(mode)}));
    return {};
  }
  // The mode read before (empty before Read).
  const std::string& Previous() const {
    static const std::string kNone;
    return previous_ ? *previous_ : kNone;
  }

 private:
  sql::Conn& conn_;
  Context ctx_;
  std::optional<std::string> previous_;
};

// Runs the statement it was armed with on the pool when it goes out of scope, under a fresh
// deadline; its failure is ignored. Declared before the connection a caller holds, it runs once
// that connection has gone back, so that it never waits for a second one.
class Finally {
 public:
  Finally(sql::DB& db, const Context& ctx) : db_(db), ctx_(ctx) {}
  Finally(const Finally&) = delete;
  ~Finally() {
    // The clean-up is best effort: whatever it cannot drop stays behind under its odd name.
    if (!statement_.empty()) (void)db_.Exec(Detached(ctx_, kCleanupTimeout), statement_);
  }
  // A later Arm replaces an earlier statement, and only the last one runs.
  void Arm(std::string statement) { statement_ = std::move(statement); }

 private:
  sql::DB& db_;
  Context ctx_;
  std::string statement_;
};

// Reads a MySQL routine's definition and SQL mode by SHOW CREATE; a statement the server refuses
// becomes the routine's note.
Status ShowCreate(const Context& ctx, const Session::Querier& query, const std::string& schema,
                  Routine& r) {
  // On failure the server's message becomes the routine's note and success is returned, so one
  // unreadable routine does not fail the whole listing.
  auto rows =
      query(ctx, "SHOW CREATE " + Upper(r.kind) + " " + Qualified("mysql", schema, r.name), {});
  if (!rows) {
    r.note = rows.error().Message();
    return {};
  }
  // The definition column is matched case-insensitively against "create " followed by the kind as
  // listed. The sql_mode column is also picked up when present.
  const std::string create = "create " + r.kind;
  ValueList row;
  if (TRY(rows->Next(row))) {
    const auto& columns = rows->Columns();
    for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      const std::string name = Lower(columns[i].name);
      if (name == "sql_mode") r.sql_mode = CellText(row[i]);
      if (name == create) r.definition = CellText(row[i]);
    }
    while (TRY(rows->Next(row))) {
    }
  }
  // An empty definition, whether from no row, no matching column or an empty cell, leaves
  // kNoDefinitionNote, which SaveRoutine's empty-definition check then refuses.
  if (r.definition.empty()) r.note = std::string(kNoDefinitionNote);
  return {};
}

// Returns the first routine with that id as a pointer into routines, valid only while that vector
// lives.
const Routine* FindRoutine(const std::vector<Routine>& routines, std::string_view id) {
  for (const auto& r : routines) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

}  // namespace

// For "CREATE OR REPLACE DEFINER=`u`@`%` FUNCTION `s`.`f`(a INT) RETURNS INT …" this gives
// or_replace, kind "function", schema s, name f and params "(a INT)". name_start..name_end then
// spans `s`.`f` as a whole, so callers can swap the full qualified name. create_end is just after
// CREATE.
tessary::Result<RoutineHeader> ParseRoutineHeader(std::string_view definition) {
  HeadReader in(definition);
  RoutineHeader h;
  auto w = in.Next();
  if (!Is(w, "create"))
    return Fail("save requires a CREATE FUNCTION, PROCEDURE or MACRO definition");
  h.create_end = w.end;
  w = in.Next();
  if (Is(w, "or")) {
    if (!Is(in.Next(), "replace")) return Fail("expected OR REPLACE");
    h.or_replace = true;
    w = in.Next();
  }
  // The user and host words are consumed unchecked; only the "=" and "@" between them are
  // required.
  if (Is(w, "definer")) {
    if (in.Next().text != "=") return Fail("invalid DEFINER");
    in.Next();  // the user
    if (in.Next().text != "@") return Fail("invalid DEFINER account");
    in.Next();  // the host
    w = in.Next();
  }
  h.kind = Lower(w.text);
  if (h.kind != "function" && h.kind != "procedure" && h.kind != "macro") {
    return Fail("only routine definitions can be saved here");
  }
  auto name = in.Next();
  // An empty name means input ended or a quote was left open. IF is taken as the start of IF NOT
  // EXISTS.
  if (name.text.empty() || Is(name, "if")) {
    return Fail("use a named definition without IF NOT EXISTS");
  }
  h.name_start = name.start;
  h.name = name.text;
  h.name_end = name.end;
  // After a "." the word that follows is the name and the first word was the schema. Otherwise the
  // reader rewinds so the parameter list is looked for right after the name.
  if (in.Next().text == ".") {
    auto second = in.Next();
    h.schema = std::move(h.name);
    h.name = second.text;
    h.name_end = second.end;
  } else {
    in.Seek(name.end);
  }
  in.SkipSpace();
  // Without "(" directly after the name (white space aside), params stays empty.
  const size_t open = in.At();
  if (open < definition.size() && definition[open] == '(') {
    int depth = 0;
    size_t i = open;
    // Counts parentheses outside quotes. For "(a INT, b VARCHAR(10))" depth goes 1, 2, 1, 0, and
    // the loop stops at the last ")". A ")" inside a quoted default is skipped.
    for (;; ++i) {
      if (i >= definition.size()) return Fail("unclosed parameter list");
      const char c = definition[i];
      if (c == '"' || c == '\'' || c == '`') {
        // Skip the quoted text; a doubled quote stays inside.
        for (++i;; ++i) {
          if (i >= definition.size()) return Fail("unclosed parameter list");
          if (definition[i] != c) continue;
          if (i + 1 < definition.size() && definition[i + 1] == c) {
            ++i;
            continue;
          }
          break;
        }
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        break;
      }
    }
    // params keeps both outer parentheses and the text between them as written.
    h.params = std::string(definition.substr(open, i + 1 - open));
  }
  return h;
}

// The first querier runs the fixed listing statements and the second runs the per-routine SHOW
// CREATE.
tessary::Result<std::vector<Routine>> Session::Routines(const Context& ctx, const Request& req) {
  // The listing's fixed statements stay prepared; each routine's SHOW CREATE runs once.
  return ListRoutines(
      ctx, req,
      [this](const Context& c, std::string_view text, const ValueList& args) {
        return db->QueryPrepared(c, text, args);
      },
      [this](const Context& c, std::string_view text, const ValueList& args) {
        return db->Query(c, text, args);
      });
}

// Each listed row must give id, name, kind, arguments and definition in that order. A dialect with
// no routines_query lists nothing.
tessary::Result<std::vector<Routine>> Session::ListRoutines(const Context& ctx, const Request& req,
                                                            const Querier& query,
                                                            const Querier& show) {
  const DialectRules& rules = RulesOf(Dialect());
  std::vector<Routine> out;
  if (rules.routines_query.empty()) return out;
  auto each_row = [&](std::string_view text, const ValueList& args, auto&& fn) -> Status {
    auto rows = TRY(query(ctx, text, args));
    ValueList row;
    while (TRY(rows.Next(row))) TRY(fn(row));
    return {};
  };
  ValueList args;
  if (rules.routines_by_schema) args.push_back(Value::Text(req.schema));
  auto listed = each_row(rules.routines_query, args, [&](ValueList& row) -> Status {
    Routine r;
    r.id = CellText(row[0]);
    r.name = CellText(row[1]);
    r.kind = CellText(row[2]);
    r.arguments = CellText(row[3]);
    r.definition = CellText(row[4]);  // a null definition is empty
    r.complete = !rules.routine_bodies_only;
    // With digest ids, the id ends in ":" plus the SHA-256 of arguments, a NUL byte and the
    // definition. A changed definition therefore changes the id, and the NUL keeps ("ab","c")
    // apart from ("a","bc").
    if (rules.routine_ids == RoutineIds::kDigest) {
      std::string digested = r.arguments;
      digested += '\0';
      digested += r.definition;
      r.id += ":" + Sha256Hex(digested);
    }
    out.push_back(std::move(r));
    return {};
  });
  if (!listed) {
    if (rules.routines_supported.empty()) return Fail(listed.error());
    // A server that cannot have such routines lists none; any other failure stands.
    std::optional<int64_t> supported;
    auto probed = each_row(rules.routines_supported, {}, [&](ValueList& row) -> Status {
      supported = CellInt(row[0]);
      return {};
    });
    // The listing failure is kept unless the probe succeeds and reads exactly 0. A probe with no
    // rows leaves supported unset, which also keeps the error.
    if (!probed || supported != 0) return Fail(listed.error());
    return std::vector<Routine>{};
  }
  if (rules.routine_show_create) {
    for (auto& r : out) TRY(ShowCreate(ctx, show, req.schema, r));
  }
  return out;
}

Status Session::SaveRoutine(const Context& ctx, const driver::RoutineSave& save) {
  // routine_mu serialises saves made through this session, so the check-then-write steps of two
  // saves do not interleave.
  std::lock_guard lock(routine_mu);
  const DialectRules& rules = RulesOf(Dialect());
  Request req;
  req.id = save.id;
  req.schema = save.schema;
  // The routine is listed afresh to see what the server holds now, not what the editor loaded.
  const auto routines = TRY(Routines(ctx, req));
  const Routine* found = FindRoutine(routines, save.routine_id);
  if (!found) return Fail("routine no longer exists; reload the function list");
  const Routine routine = *found;
  if (routine.definition.empty()) {
    return Fail("the current definition is unavailable; saving would be unsafe");
  }
  // Optimistic check: the text the editor opened must still equal the server's definition exactly.
  if (routine.definition != save.original) {
    return Fail("this routine changed since it was opened; reload its definition before saving");
  }
  if (rules.routine_overloads) {
    // CREATE OR REPLACE replaces every overload at once: saving one would delete the others.
    const std::string listed = routine.id.substr(0, routine.id.find(':'));
    for (const auto& other : routines) {
      if (&other != found && other.id.substr(0, other.id.find(':')) == listed) {
        return Fail("this macro has several overloads; edit it in the SQL editor");
      }
    }
  }

  std::string text(TrimSpace(save.definition));
  // The size counts the trimmed text, and exactly 2 MiB is already refused.
  if (text.empty() || text.size() >= kMaxDefinition) {
    return Fail("provide a routine definition smaller than 2 MiB");
  }
  const RoutineHeader head = TRY(ParseRoutineHeader(text));
  // A routine listed as table_macro is written with a MACRO head.
  const std::string listed_kind = routine.kind == "table_macro" ? "macro" : routine.kind;
  if (head.kind != listed_kind || head.name != routine.name ||
      (!head.schema.empty() && head.schema != save.schema)) {
    return Fail("save must keep the same routine name, schema and kind");
  }
  if (rules.routine_write != RoutineWrite::kValidateAndSwap) {
    if (TRY(SplitStatements(text, Dialect())).size() != 1) {
      return Fail("save accepts one routine definition only");
    }
  }
  if (rules.routine_same_params) {
    const RoutineHeader listed = TRY(ParseRoutineHeader(routine.definition));
    if (Squeezed(listed.params) != Squeezed(head.params)) {
      return Fail(
          "keep the existing parameter signature when saving; create a new overload in the SQL "
          "editor");
    }
  }
  // The name as the user wrote it is replaced with the listed name, bare or schema-qualified by
  // dialect. This runs before the OR REPLACE insert: create_end lies before name_start, so the
  // insert offset is still valid after this replacement.
  text.replace(head.name_start, head.name_end - head.name_start,
               rules.routine_bare_name ? Quote(Dialect(), routine.name)
                                       : Qualified(Dialect(), save.schema, routine.name));

  switch (rules.routine_write) {
    case RoutineWrite::kNone:
      return Fail("routine no longer exists; reload the function list");
    case RoutineWrite::kValidateAndSwap:
      // MySQL-style dialects take a separate path without OR REPLACE; the name-replaced text goes
      // there.
      return ReplaceMySQLRoutine(ctx, save.schema, text, routine);
    case RoutineWrite::kStatement:
    case RoutineWrite::kTransaction:
      break;
  }
  // Decided from the parsed head: OR REPLACE may be written with any spacing.
  if (!head.or_replace) text.insert(head.create_end, " OR REPLACE");

  auto conn = TRY(db->Acquire(ctx));
  ConnectionState state(conn, Dialect());
  // Dialects that write with a single statement run it outside any transaction.
  if (rules.routine_write == RoutineWrite::kStatement) {
    TRY(conn.Exec(ctx, text));
    return {};
  }
  // Keep runs before Begin so the schema switch made inside the transaction can be undone after it
  // ends.
  if (rules.routine_schema == RoutineSchema::kSetSchema) {
    // The switch outlives the transaction: it is undone before the connection goes back.
    TRY(state.Keep(ctx));
  }
  auto tx = TRY(conn.Begin(ctx));
  switch (rules.routine_schema) {
    case RoutineSchema::kLocalSearchPath:
      // SET LOCAL lasts only until this transaction ends, so no reset is needed afterwards.
      TRY(tx.Exec(ctx, "SET LOCAL search_path TO " + Quote(Dialect(), save.schema)));
      break;
    case RoutineSchema::kSetSchema:
      TRY(tx.Exec(ctx, "SET schema = " + Literal(Dialect(), Value::Text(save.schema))));
      break;
    case RoutineSchema::kNone:
      break;
  }
  TRY(tx.Exec(ctx, text));
  TRY(tx.Commit(ctx));
  return {};
}

namespace {

// Puts the original definition back after a failed replacement, on a fresh connection and under
// a deadline of its own that the caller's cancellation does not reach.
Status RestoreMySQLRoutine(const Context& ctx, sql::DB& db, const std::string& schema,
                           const Routine& routine, const std::vector<RoutineGrant>& grants,
                           const Error& save_error) {
  // Every path returns a failure, even a full restore, so the caller always learns that the save
  // itself did not happen.
  const std::string dialect = "mysql";
  const Context restore = Detached(ctx, kRestoreTimeout);
  const std::string& cause = save_error.Message();
  auto conn = db.Acquire(restore);
  if (!conn) {
    return Fail(Wrapped(conn.error(), fmt::format("save failed: {}; could not reconnect to restore "
                                                  "original: {}. Original definition remains in "
                                                  "the editor",
                                                  cause, conn.error().Message())));
  }
  SessionSQLMode mode(*conn, restore);
  ConnectionState state(*conn, dialect);
  // The order matters: the session mode is read before the routine's own is set, and Keep runs
  // before USE, so both can be undone before the connection goes back.
  auto prepared = [&]() -> Status {
    TRY(mode.Read());
    TRY(state.Keep(restore));
    TRY(conn->Exec(restore, "USE " + Quote(dialect, schema)));
    // The routine's stored sql_mode is in force while its original text is run, matching the mode
    // it was created under.
    TRY(mode.Set(routine.sql_mode));
    return {};
  }();
  if (!prepared) {
    return Fail(
        Wrapped(prepared.error(), fmt::format("save failed: {}; could not restore original: {}",
                                              cause, prepared.error().Message())));
  }
  if (auto st = conn->Exec(restore, routine.definition); !st) {
    return Fail(Wrapped(st.error(), fmt::format("save failed: {}; restoring the original also "
                                                "failed: {}. The original definition remains in "
                                                "the editor",
                                                cause, st.error().Message())));
  }
  const std::string kind = Upper(routine.kind);
  // The grants read before the drop are granted again on the recreated original.
  if (auto st = ApplyGrants(restore, *conn, grants, kind, Qualified(dialect, schema, routine.name));
      !st) {
    return Fail(Wrapped(st.error(),
                        "original definition restored, but grants could not be "
                        "restored: " +
                            st.error().Message()));
  }
  return Fail(Wrapped(save_error, "save failed; original restored: " + cause));
}

}  // namespace

// The replacement runs in this order: set the routine's mode, read grants, switch schema, create
// and drop a copy under a random name, check grants on the target, list again, drop the target,
// create it and grant again. A failure before the drop of the target leaves the original
// untouched; a failure in the final create falls through to the restore. drop_validation is
// declared before the connection, so its DROP runs after the connection has gone back.
Status Session::ReplaceMySQLRoutine(const Context& ctx, const std::string& schema,
                                    const std::string& definition, const Routine& routine) {
  const std::string kind = Upper(routine.kind);
  const std::string target = Qualified(Dialect(), schema, routine.name);
  std::vector<RoutineGrant> grants;
  std::optional<Error> failed;
  Finally drop_validation(*db, ctx);
  {
    auto conn = TRY(db->Acquire(ctx));
    SessionSQLMode mode(conn, ctx);
    TRY(mode.Read());
    // The new text is run under the routine's stored mode, as the original was.
    TRY(mode.Set(routine.sql_mode));

    auto read = [&]() -> Status {
      auto rows = TRY(conn.Query(
          ctx,
          "SELECT Host, User, Proc_priv FROM mysql.procs_priv WHERE Db=? AND Routine_name=? AND "
          "Routine_type=?",
          {Value::Text(schema), Value::Text(routine.name), Value::Text(kind)}));
      ValueList row;
      while (TRY(rows.Next(row))) {
        grants.push_back({CellText(row[0]), CellText(row[1]), CellText(row[2])});
      }
      return {};
    }();
    // Without the grants in hand, nothing is dropped, so they can never be lost.
    if (!read) {
      return Fail(Wrapped(read.error(),
                          "cannot preserve routine grants (SELECT on mysql.procs_priv is "
                          "required): " +
                              read.error().Message()));
    }

    // USE outlives the save: the connection's own default database comes back before it returns.
    ConnectionState state(conn, Dialect());
    TRY(state.Keep(ctx));
    TRY(conn.Exec(ctx, "USE " + Quote(Dialect(), schema)));

    // A random suffix keeps concurrent saves and leftovers from clashing.
    const std::string validation_name = std::string(kValidationPrefix) + RandomHex(10);
    const std::string validation = Qualified(Dialect(), schema, validation_name);
    const RoutineHeader head = TRY(ParseRoutineHeader(definition));
    std::string validation_text = definition;
    // definition already carries the target's qualified name from SaveRoutine, and that span is
    // swapped for the validation name.
    validation_text.replace(head.name_start, head.name_end - head.name_start, validation);
    // Armed before the copy is created, so a copy left behind by any later failure is dropped.
    // After the explicit DROP below succeeds, IF EXISTS makes the armed drop do nothing.
    drop_validation.Arm("DROP " + kind + " IF EXISTS " + validation);

    if (auto st = conn.Exec(ctx, validation_text); !st) {
      return Fail(Wrapped(st.error(), "definition did not validate; original is unchanged: " +
                                          st.error().Message()));
    }
    if (auto st = conn.Exec(ctx, "DROP " + kind + " " + validation); !st) {
      return Fail(Wrapped(st.error(), fmt::format("could not remove validation routine {}; "
                                                  "original is unchanged: {}",
                                                  validation_name, st.error().Message())));
    }
    // Granting on the still-existing original first tests that this account can re-grant every
    // privilege before anything is dropped.
    if (auto st = ApplyGrants(ctx, conn, grants, kind, target); !st) {
      return Fail(Wrapped(st.error(), "cannot preserve routine grants; original is unchanged: " +
                                          st.error().Message()));
    }
    // Listed again on this connection, under its own mode as the first listing was: the pool's
    // other connections may all be taken by requests that wait for this one.
    Request req;
    req.schema = schema;
    // Listing runs under the session's earlier mode, as the first listing did, and the routine's
    // mode is set back afterwards for the create.
    TRY(mode.Set(mode.Previous()));
    const Querier on_conn = [&](const Context& c, std::string_view text, const ValueList& args) {
      return conn.Query(c, text, args);
    };
    const auto again = TRY(ListRoutines(ctx, req, on_conn, on_conn));
    TRY(mode.Set(routine.sql_mode));
    const Routine* now = FindRoutine(again, routine.id);
    // A missing routine, or a definition different from the one checked at the start, means
    // another writer got in between.
    if (!now || now->definition != routine.definition) {
      return Fail("routine changed during validation; reload before saving");
    }
    // If this DROP fails, the call returns before anything is created, and the original stays.
    TRY(conn.Exec(ctx, "DROP " + kind + " " + target));

    auto created = conn.Exec(ctx, definition);
    if (created) {
      if (auto st = ApplyGrants(ctx, conn, grants, kind, target); !st) {
        return Fail(Wrapped(st.error(), "definition saved, but grants could not be restored: " +
                                            st.error().Message()));
      }
      return {};
    }
    // The error is kept so the restore can report it after this block has released the connection.
    failed = created.error();
  }
  // The failed connection has gone back (or been closed); the original goes back on a fresh one.
  return RestoreMySQLRoutine(ctx, *db, schema, routine, grants, *failed);
}

}  // namespace tessary::sqlbase
