// Staged key edits: each key is rewritten whole under a staging key, then one watched
// transaction checks that nothing changed since the grid loaded it, deletes the key and renames
// the staging key onto it.
#include <charconv>
#include <set>

#include "internal/base/ids.h"
#include "internal/drivers/redis/redis.h"
#include "internal/drivers/redis/session.h"
#include "internal/telemetry/telemetry.h"

namespace tessary::drivers::redis {

namespace {

// ApplyChanges names each staging key with this prefix followed by a random hex suffix.
constexpr char kStagingPrefix[] = "__tessary_staged_";
// Each staging key gets this expiry as soon as it is written. A staged copy that the clean-up does
// not delete therefore disappears on its own after 86400 seconds.
constexpr int64_t kStagingSeconds = 86400;
// The clean-up runs under a fresh background context with this deadline, so it still runs after
// the request's own context has ended.
constexpr auto kCleanupDeadline = std::chrono::seconds(3);
// The server refuses an expiry whose milliseconds, added to its clock, leave 64 bits; with any
// clock before the year 10000 this many seconds still fit.
constexpr int64_t kLatestClockMs = 253402300800000;
// Plan refuses any TTL above this. Commit multiplies the TTL by 1000 for PEXPIRE, and with this
// bound that product stays within int64.
constexpr int64_t kMaxTtlSeconds = (INT64_MAX - kLatestClockMs) / 1000;

// Fields of values replace those of original, and a side that is not an object counts as empty.
// For example, original {key: a, type: string, value: x} with values {value: y} gives key a, type
// string, value y.
OrderedJson Merged(const driver::Change& c) {
  OrderedJson m = c.original.is_object() ? c.original : OrderedJson::object();
  if (c.values.is_object()) {
    for (const auto& [k, v] : c.values.items()) m[k] = v;
  }
  return m;
}

// The Redis key a change is about.
std::string KeyOf(const driver::Change& c) {
  // An insert has no loaded row, so its key comes from values. Other kinds use the key as loaded,
  // which is the key the duplicate check and WATCH then cover.
  const OrderedJson& from = c.kind == "insert" ? c.values : c.original;
  if (!from.is_object() || !from.contains("key")) return "";
  return KeyName(from["key"]).value_or(PlainText(from["key"]));
}

// Succeeds only when the whole text is a decimal int64. For example, 30 and -1 parse, while "", "
// 5", "+5", "30s" and values beyond int64 give nullopt.
std::optional<int64_t> Integer(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// An update that changes only the time to live of a string: the stored bytes stay as they are.
bool TtlOnly(const driver::Change& c) {
  // A value in the edit, or a different type, means the content is rewritten.
  if (c.kind != "update" || !c.values.is_object() || c.values.contains("value")) return false;
  if (c.values.contains("type") && PlainText(c.values["type"]) != PlainText(c.original["type"])) {
    return false;
  }
  // Only strings qualify. A TTL edit to any other type still goes through the full rewrite.
  return c.original.is_object() && c.original.contains("type") &&
         PlainText(c.original["type"]) == "string";
}

struct StreamId {
  // The defaulted comparison orders by ms and then by seq, so 5-0 is greater than 4-99.
  uint64_t ms = 0, seq = 0;
  auto operator<=>(const StreamId&) const = default;
};

// Both sides of the first dash must be non-empty and wholly decimal. For example, 5, 5-, -1, 5-x
// and 1-2-3 are all rejected.
std::optional<StreamId> ParseStreamId(std::string_view s) {
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  StreamId id;
  auto a = s.substr(0, dash), b = s.substr(dash + 1);
  auto r1 = std::from_chars(a.data(), a.data() + a.size(), id.ms);
  auto r2 = std::from_chars(b.data(), b.data() + b.size(), id.seq);
  if (a.empty() || b.empty() || r1.ec != std::errc() || r1.ptr != a.data() + a.size() ||
      r2.ec != std::errc() || r2.ptr != b.data() + b.size())
    return std::nullopt;
  return id;
}

using Plan_t = std::vector<std::vector<OrderedJson>>;

// A value as a command argument: its bytes object where it is one (sent as those bytes), else
// its plain text.
OrderedJson ArgOf(const OrderedJson& v) {
  return driver::BytesFromJson(v) ? v : OrderedJson(PlainText(v));
}

// The fields of a hash or a stream entry appended to cmd as name, value, ...: an object of field
// to value, or a list of [field, value] pairs (fields that object keys cannot carry, as their
// bytes). False when fields is neither.
bool AppendFields(const OrderedJson& fields, std::vector<OrderedJson>& cmd) {
  // Object form: field names are always text. Array form: a field may also be a bytes object.
  if (fields.is_object()) {
    for (const auto& [f, v] : fields.items()) {
      cmd.emplace_back(f);
      cmd.push_back(ArgOf(v));
    }
    return true;
  }
  if (!fields.is_array()) return false;
  for (const auto& pair : fields) {
    // A pair must have exactly two elements and a text or bytes field. Any other shape fails the
    // whole value.
    if (!pair.is_array() || pair.size() != 2 ||
        !(pair[0].is_string() || driver::BytesFromJson(pair[0]))) {
      return false;
    }
    cmd.push_back(ArgOf(pair[0]));
    cmd.push_back(ArgOf(pair[1]));
  }
  return true;
}

Status PlanStream(const OrderedJson& key, const OrderedJson& value, Plan_t& plan) {
  if (!value.is_array()) return Fail("stream value must be an array of {ID, Values} entries");
  // Starting from 0-0 means the first explicit ID must be above 0-0. An entry whose ID is * lets
  // the server assign it and does not move last. For example, IDs 1-0 and then 1-1 pass, while 1-1
  // and then 1-0 fail.
  StreamId last{0, 0};
  for (const auto& entry : value) {
    if (!entry.is_object()) return Fail("invalid stream entry");
    auto values = entry.find("Values");
    std::vector<OrderedJson> fields;
    if (values == entry.end() || !AppendFields(*values, fields)) {
      return Fail("invalid stream fields");
    }
    // XADD needs at least one field, so an entry with no fields is refused here rather than by the
    // server.
    if (fields.empty()) return Fail("stream entries require fields");
    std::string id = entry.contains("ID") ? PlainText(entry["ID"]) : "*";
    if (id != "*") {
      auto parsed = ParseStreamId(id);
      if (!parsed) return Fail("stream IDs must be milliseconds-sequence");
      if (!(*parsed > last)) {
        return Fail("stream IDs must be strictly increasing and greater than 0-0");
      }
      last = *parsed;
    }
    std::vector<OrderedJson> cmd = {"XADD", key, id};
    cmd.insert(cmd.end(), fields.begin(), fields.end());
    plan.push_back(std::move(cmd));
  }
  return {};
}

// raw: the value as the page sent it.
Status PlanValue(const std::string& type, const OrderedJson& key, const OrderedJson& raw,
                 Plan_t& plan) {
  // The parsed value drives the planning. raw is kept only so that a bytes object the page sent
  // can be told apart from text that merely parses as one.
  const OrderedJson value = ParsedValue(raw);
  if (type == "string") {
    // Bytes are the page's own bytes value; text that reads as the bytes marker is text.
    plan.push_back(
        {"SET", key,
         driver::BytesFromJson(raw) || value.is_string() ? value : OrderedJson(StoredJson(value))});
    return {};
  }
  if (type == "list" || type == "set") {
    if (!value.is_array()) return Fail("list/set value must be a JSON array");
    // An empty list or set plans no write, so after the DEL the key simply does not exist. The
    // same holds for an empty hash (cmd holds only HSET and the key) and an empty sorted set.
    if (value.empty()) return {};
    std::vector<OrderedJson> cmd = {type == "list" ? "RPUSH" : "SADD", key};
    for (const auto& e : value) cmd.push_back(ArgOf(e));
    plan.push_back(std::move(cmd));
    return {};
  }
  if (type == "hash") {
    std::vector<OrderedJson> cmd = {"HSET", key};
    if (!AppendFields(value, cmd)) return Fail("hash value must be a JSON object");
    if (cmd.size() > 2) plan.push_back(std::move(cmd));
    return {};
  }
  if (type == "zset") {
    if (!value.is_array()) return Fail("sorted set must be an array of {Score, Member} objects");
    if (value.empty()) return {};
    std::vector<OrderedJson> cmd = {"ZADD", key};
    for (const auto& e : value) {
      if (!e.is_object()) return Fail("invalid sorted-set member");
      // The capitalised Score and Member take precedence over the lower-case spellings. A missing
      // one becomes null and fails the score check below.
      OrderedJson score = e.contains("Score") ? e["Score"] : e.value("score", OrderedJson());
      OrderedJson member = e.contains("Member") ? e["Member"] : e.value("member", OrderedJson());
      std::string text = PlainText(score);
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      // The whole text must parse as a double that is not NaN. For example, 1.5 passes, while
      // 1.5x, "" and nan fail. The score is then sent as given, not as the parsed double.
      if (text.empty() || end != text.c_str() + text.size() || std::isnan(d)) {
        return Fail("invalid sorted-set score");
      }
      cmd.push_back(score);
      cmd.push_back(ArgOf(member));
    }
    plan.push_back(std::move(cmd));
    return {};
  }
  if (type == "stream") return PlanStream(key, value, plan);
  return Fail(Errorf("edit {} values with native Redis commands", type));
}

// The arguments as sent: a key that is not UTF-8 stands in the plan as its bytes object.
std::vector<std::string> Args(const std::vector<OrderedJson>& cmd) {
  std::vector<std::string> out;
  out.reserve(cmd.size());
  for (const auto& a : cmd) out.push_back(driver::BytesFromJson(a).value_or(PlainText(a)));
  return out;
}

// Written as JSON, read back and written again: keys sorted, numbers uniform.
std::string Normalised(const OrderedJson& v) {
  // Commit compares the current and loaded values through this, so key order and number formatting
  // do not count as a change. Text that does not parse back is compared as first written.
  auto parsed = ParseJson(WriteJson(v));
  return parsed ? WriteJson(Json(*parsed)) : WriteJson(v);
}

}  // namespace

// Turns one change into the commands that rewrite its key whole: DEL, then the writes for its
// type, then EXPIRE or PERSIST. A delete is a lone DEL, and a change that renames the key is
// refused. These commands are what PrepareChanges shows. ApplyChanges keeps only the writes,
// redirected to a staging key, and Commit decides the TTL itself.
Result<std::vector<std::vector<OrderedJson>>> Plan(const driver::Change& change) {
  OrderedJson merged = Merged(change);
  std::string key = merged.contains("key") ? KeyName(merged["key"]).value_or("") : "";
  if (key.empty()) return Fail("a Redis key is required");
  if (change.original.is_object() && change.original.contains("key")) {
    auto original = KeyName(change.original["key"]);
    if (original && *original != key) {
      return Fail("use RENAME in the command editor to rename keys");
    }
  }
  // In the plan the key is a JSON value: its text, or its bytes where it is not UTF-8.
  const OrderedJson arg = KeyJson(key);
  Plan_t plan;
  if (change.kind == "delete") return Plan_t{{"DEL", arg}};
  if (!TtlOnly(change)) {
    std::string type = merged.contains("type") && merged["type"].is_string() &&
                               !merged["type"].get<std::string>().empty()
                           ? merged["type"].get<std::string>()
                           : "string";
    plan.push_back({"DEL", arg});
    TRY(PlanValue(type, arg, merged.value("value", OrderedJson()), plan));
  }
  // A negative TTL persists the key only on a TTL-only edit. A full rewrite already starts from
  // DEL, which leaves no expiry to remove.
  if (merged.contains("ttl")) {
    auto ttl = Integer(PlainText(merged["ttl"]));
    if (!ttl) return Fail("TTL must be an integer number of seconds");
    if (*ttl > kMaxTtlSeconds) {
      return Fail(Errorf("TTL must be at most {} seconds", kMaxTtlSeconds));
    }
    if (*ttl >= 0) {
      plan.push_back({"EXPIRE", arg, *ttl});
    } else if (TtlOnly(change)) {
      plan.push_back({"PERSIST", arg});
    }
  }
  return plan;
}

Result<std::vector<driver::Statement>> Session::PrepareChanges(const Context&,
                                                               const driver::ChangeRequest& req) {
  if (conn_.read_only) return Fail("connection is read-only");
  // Both an empty batch and one of more than 1000 changes get the same refusal.
  if (req.changes.empty() || req.changes.size() > 1000) return Fail("no changes");
  std::vector<driver::Statement> out;
  std::set<std::string> keys;
  for (const auto& change : req.changes) {
    if (change.kind != "insert" && change.kind != "update" && change.kind != "delete") {
      return Fail("invalid change kind");
    }
    // Keys are compared as KeyOf gives them: the inserted key, or the loaded one for updates and
    // deletes.
    if (!keys.insert(KeyOf(change)).second) {
      return Fail("a batch cannot change the same Redis key twice");
    }
    // Every change must name the first change's database, because one client carries the whole
    // batch.
    if (change.schema != req.changes.front().schema) {
      return Fail("commit one Redis database at a time");
    }
    auto plan = TRY(Plan(change));
    OrderedJson cmds = OrderedJson::array();
    for (const auto& cmd : plan) cmds.push_back(cmd);
    driver::Statement st;
    st.key = change.key;
    // There is no SQL here. Both the statement text and its preview are the planned commands
    // written as an indented JSON array.
    st.sql = WriteJsonIndented(cmds);
    st.preview = st.sql;
    out.push_back(std::move(st));
  }
  return out;
}

Result<int64_t> Session::ApplyChanges(const Context& ctx, const driver::ChangeRequest& req) {
  auto [step_ctx, span] = telemetry::StartStep(ctx, "redis.apply-changes");
  std::vector<std::string> named;  // every staging key made, for the clean-up
  std::shared_ptr<Client> client;
  auto run = [&]() -> Result<int64_t> {
    // Re-runs the same validation the preview used, so a batch refused there is refused here
    // before any staging key is written.
    TRY(PrepareChanges(step_ctx, req));
    client = TRY(ClientOf(req.changes.front().schema));
    // A slot stays empty for deletes and for changes whose plan writes nothing, such as TTL-only
    // edits or empty collections. Commit reads an empty slot as nothing to rename.
    std::vector<std::string> staging(req.changes.size());
    for (size_t i = 0; i < req.changes.size(); ++i) {
      const auto& change = req.changes[i];
      if (change.kind == "delete") continue;
      std::string name = kStagingPrefix + RandomHex(16);
      named.push_back(name);
      auto plan = TRY(Plan(change));
      for (auto cmd : plan) {
        std::string verb = cmd.front().get<std::string>();
        // The staging key is new, so it needs no DEL. The live key's TTL is set inside the
        // transaction by Commit.
        if (verb == "DEL" || verb == "EXPIRE" || verb == "PERSIST") continue;
        // Writes go to the staging key, so the live key is untouched until EXEC.
        cmd[1] = name;
        TRY(client->Do(step_ctx, Args(cmd)));
        // The expiry is set after each write, so even a partly written staging key expires if a
        // later write fails.
        TRY(client->Do(step_ctx, {"EXPIRE", name, std::to_string(kStagingSeconds)}));
        staging[i] = name;
      }
    }
    return Commit(step_ctx, *client, req, staging);
  };
  Result<int64_t> out;
  try {
    out = run();
  } catch (...) {
    telemetry::Finish(span, std::current_exception());
    throw;
  }
  // Runs after success and failure alike. After a commit the renamed staging keys no longer exist,
  // so the DEL removes only leftovers, and its result is ignored.
  if (client && !named.empty()) {
    auto cleanup = Context::Background().WithTimeout(kCleanupDeadline);
    std::vector<std::string> del = {"DEL"};
    del.insert(del.end(), named.begin(), named.end());
    (void)client->Do(cleanup, del);  // what is left expires after a day on its own
  }
  telemetry::Finish(span, out);
  if (!out) return Fail(out.error());
  return out;
}

Result<int64_t> Session::Commit(const Context& ctx, Client& client,
                                const driver::ChangeRequest& req,
                                const std::vector<std::string>& staging) {
  // WATCH and MULTI state belongs to one connection, so the checks and the transaction need a
  // connection of their own.
  auto lease = TRY(client.Dedicated(ctx));
  // Any failure leaves the connection watching: it is closed instead of going back to the pool.
  lease.Discard();
  std::vector<std::string> watch = {"WATCH"};
  // Both the live keys and the staging keys are watched. A change to any of them after this point
  // makes EXEC return nil.
  for (const auto& c : req.changes) watch.push_back(KeyOf(c));
  for (const auto& s : staging) {
    if (!s.empty()) watch.push_back(s);
  }
  TRY(lease.Do(ctx, watch));
  const Doer run = [&](const std::vector<std::string>& args) { return lease.Do(ctx, args); };
  std::vector<std::vector<std::string>> queued;
  for (size_t i = 0; i < req.changes.size(); ++i) {
    const auto& change = req.changes[i];
    const std::string key = KeyOf(change);
    // TYPE answers none for a missing key, which is how both the insert check and the existence
    // check read it.
    auto type = TRY(lease.Do(ctx, {"TYPE", key})).str;
    if (change.kind == "insert") {
      if (type != "none") return Fail("key already exists");
    } else {
      if (type == "none") return Fail("key no longer exists");
      auto current = TRY(ReadValue(run, type, key));
      if (!current) return Fail("key no longer exists");
      OrderedJson loaded = change.original.value("value", OrderedJson());
      // String values are compared as sent, while other types are parsed first to match the
      // structured value ReadValue returns.
      if (type != "string") loaded = ParsedValue(loaded);
      if (Normalised(driver::ValueToJson(*current)) != Normalised(loaded) ||
          PlainText(change.original.value("type", OrderedJson())) != type) {
        return Fail("key changed; refresh before committing");
      }
      if (change.kind == "update" && type == "stream") {
        auto info = TRY(lease.Do(ctx, {"XINFO", "STREAM", key}));
        // XINFO STREAM replies with a flat name/value list, so the fields are read in pairs.
        for (size_t f = 0; f + 1 < info.elements.size(); f += 2) {
          if (info.elements[f].str == "groups" && info.elements[f + 1].integer > 0) {
            return Fail(
                "this stream has consumer groups, which a rewrite would drop; edit it with XADD "
                "and XDEL in the command editor");
          }
        }
      }
    }
    const bool ttl_only = TtlOnly(change);
    // Everything is only queued here. The commands run together inside MULTI/EXEC below.
    if (!ttl_only) queued.push_back({"DEL", key});
    if (!staging[i].empty() || ttl_only) {
      if (!ttl_only) {
        queued.push_back({"RENAME", staging[i], key});
        // RENAME carries the staging key's one-day expiry over to the live key, so PERSIST clears
        // it before any TTL is set.
        queued.push_back({"PERSIST", key});
      }
      // An explicit TTL from the edit wins. Otherwise an update keeps the live key's remaining
      // milliseconds, and an insert gets none. PTTL answers -1 or -2 when there is no expiry, and
      // both become -1. For example, ttl 30 gives PEXPIRE 30000, and a PTTL of 4500 gives PEXPIRE
      // 4500.
      int64_t ms = -1;
      if (change.values.is_object() && change.values.contains("ttl")) {
        // Planning refused a TTL whose milliseconds do not fit.
        auto ttl = Integer(PlainText(change.values["ttl"])).value_or(-1);
        ms = ttl < 0 ? -1 : ttl * 1000;
      } else if (change.kind == "update") {
        auto pttl = TRY(lease.Do(ctx, {"PTTL", key}));
        ms = pttl.integer >= 1 ? pttl.integer : -1;
      }
      if (ttl_only && ms < 0) queued.push_back({"PERSIST", key});
      if (ms >= 0) queued.push_back({"PEXPIRE", key, std::to_string(ms)});
      if (!ttl_only) {
        // Queuing RENAME from a staged copy that has already expired would only fail inside EXEC,
        // after the DEL had been queued. The copy's existence is therefore checked first.
        auto exists = TRY(lease.Do(ctx, {"EXISTS", staging[i]}));
        if (exists.integer != 1) return Fail("staged replacement expired; retry the commit");
      }
    }
  }
  // Runs between the last check and EXEC, the window that WATCH protects.
  if (before_exec_for_test) before_exec_for_test();
  std::vector<std::vector<std::string>> block;
  block.push_back({"MULTI"});
  block.insert(block.end(), queued.begin(), queued.end());
  block.push_back({"EXEC"});
  // The replies arrive in order: MULTI's reply, one per queued command, and EXEC's reply last.
  auto replies = TRY(lease.Pipeline(ctx, block));
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    if (replies[i].kind == Reply::Kind::kError) {
      return Fail(Error::WrapWithMessage(kServerError, replies[i].str));
    }
  }
  const Reply& exec = replies.back();
  if (exec.kind == Reply::Kind::kError) return Fail(Error::WrapWithMessage(kServerError, exec.str));
  // A nil EXEC means a watched key changed, and no queued command ran.
  if (exec.IsNil()) return Fail("redis: transaction failed");
  for (const auto& r : exec.elements) {
    if (r.kind == Reply::Kind::kError) return Fail(Error::WrapWithMessage(kServerError, r.str));
  }
  // Counts changes, not the commands they produced.
  return static_cast<int64_t>(req.changes.size());
}

}  // namespace tessary::drivers::redis
