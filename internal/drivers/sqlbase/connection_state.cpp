#include "internal/drivers/sqlbase/connection_state.h"

#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::sqlbase {

namespace sql = platform::sql;

sql::FrameStep DefaultSchemaStep(std::string_view dialect, const std::string& target, bool local) {
  switch (RulesOf(dialect).schema_switch) {
    case SchemaSwitch::kSearchPath:
      return {.sql = local ? "SELECT set_config('search_path', $1, true)"
                           : "SELECT set_config('search_path', $1, false)",
              .args = {Value::Text(target)}};
    case SchemaSwitch::kSetSchema:
      return {.sql = "SET schema = " + Literal(dialect, Value::Text(target))};
    case SchemaSwitch::kUse:
      return {.sql = "USE " + Quote(dialect, target)};
    case SchemaSwitch::kNone:
      break;
  }
  return {};
}

Status SetDefaultSchema(const Context& ctx, sql::Conn& conn, std::string_view dialect,
                        const std::string& target) {
  sql::FrameStep step = DefaultSchemaStep(dialect, target);
  if (!step.sql.empty()) TRY(conn.Exec(ctx, step.sql, step.args));
  return {};
}

namespace {

// The connection's default schema; nullopt when it has none (a null answer).
tessary::Result<std::optional<std::string>> ReadDefaultSchema(const Context& ctx, sql::Conn& conn,
                                                              std::string_view probe) {
  auto rows = TRY(conn.Query(ctx, probe));
  ValueList row;
  std::optional<std::string> out;
  if (TRY(rows.Next(row)) && !row.empty() && !row[0].IsNull()) {
    out = row[0].kind() == Value::Kind::kText ? row[0].AsString() : std::string();
  }
  while (TRY(rows.Next(row))) {
  }
  return out;
}

}  // namespace

ConnectionState::~ConnectionState() {
  if (!discard_ && switched_) {
    if (original_) {
      conn_.AtReturn({DefaultSchemaStep(dialect_, *original_)});
    } else {
      discard_ = true;
    }
  }
  if (discard_) conn_.Discard();
}

Status ConnectionState::SwitchForRead(const Context& ctx, const std::string& schema) {
  if (rules_.schema_probe.empty() || schema.empty()) return {};
  const std::string target =
      rules_.schema_switch == SchemaSwitch::kSearchPath ? Quote(dialect_, schema) : schema;
  // A search path set inside the read's transaction ends with it; a client that keeps its
  // connection's schema switches back itself.
  if ((rules_.schema_switch == SchemaSwitch::kSearchPath && !rules_.read_only_begin.empty()) ||
      rules_.client_switches_back) {
    schema_ = target;
    return {};
  }
  // A client that keeps the schema travels the switch with the read and switches back itself.
  if (auto kept = conn_.KeptSchema()) {
    if (*kept != target) kept_switch_ = target;
    return {};
  }
  auto original = ReadDefaultSchema(ctx, conn_, rules_.schema_probe);
  if (!original) {
    discard_ = true;
    return Fail(original.error());
  }
  if (*original == target) return {};
  original_ = *original;
  switched_ = true;
  auto st = SetDefaultSchema(ctx, conn_, dialect_, target);
  if (!st) discard_ = true;
  return st;
}

tessary::Result<sql::Frame> ConnectionState::ExecuteFrame(const Context& ctx,
                                                          const std::string& schema) {
  const bool switching = !rules_.schema_probe.empty() && !schema.empty();
  const std::string target =
      rules_.schema_switch == SchemaSwitch::kSearchPath ? Quote(dialect_, schema) : schema;
  sql::Frame frame;
  if (rules_.execute_reset_session || rules_.execute_reset.empty()) {
    if (rules_.execute_reset_session) {
      conn_.ResetAtReturn();
      // The reset keeps the default schema: one that the statements switch is switched back.
      TRY(Keep(ctx));
    } else {
      // What executed SQL leaves on the connection is not known: it is not reused.
      discard_ = true;
    }
    // Statements that change data never run behind a switch that may fail: it goes first, and
    // only where the connection is elsewhere.
    if (!switching) return frame;
    if (auto kept = conn_.KeptSchema(); kept && *kept == target) return frame;
    if (auto st = SetDefaultSchema(ctx, conn_, dialect_, target); !st) {
      discard_ = true;
      return Fail(st.error());
    }
    return frame;
  }
  if (switching) {
    frame.before.push_back(DefaultSchemaStep(dialect_, target));
    // Committed on its own: the first statement then starts a transaction of its own, and one
    // that refuses to run beside others in one (CREATE INDEX CONCURRENTLY) runs as if alone.
    frame.before.push_back({.sql = "COMMIT"});
  }
  // Nothing ends a transaction that the statements left open: the reset then fails, which
  // closes the connection, and the caller finds the transaction, rolls it back and says so.
  frame.after.push_back({.sql = std::string(rules_.execute_reset)});
  return frame;
}

Status ConnectionState::Keep(const Context& ctx) {
  if (rules_.schema_probe.empty() || conn_.KeptSchema()) return {};
  switched_ = true;
  auto original = ReadDefaultSchema(ctx, conn_, rules_.schema_probe);
  if (!original) {
    discard_ = true;
    return Fail(original.error());
  }
  original_ = *original;
  return {};
}

sql::Frame ConnectionState::ReadFrame() {
  sql::Frame frame;
  if (!rules_.read_only_begin.empty())
    frame.before.push_back({.sql = std::string(rules_.read_only_begin)});
  if (!schema_.empty()) frame.before.push_back(DefaultSchemaStep(dialect_, schema_, true));
  if (!kept_switch_.empty()) frame.before.push_back(DefaultSchemaStep(dialect_, kept_switch_));
  if (!rules_.read_only_end.empty())
    frame.after.push_back({.sql = std::string(rules_.read_only_end)});
  if (!rules_.read_only_reset.empty()) {
    frame.after.push_back({.sql = std::string(rules_.read_only_reset)});
  }
  frame.reset_session = rules_.read_only_reset_session;
  frame.read_only = rules_.read_only_per_statement;
  if (!rules_.reuse_after_read) discard_ = true;
  return frame;
}

}  // namespace tessary::sqlbase
