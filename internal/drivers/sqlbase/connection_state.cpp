#include "internal/drivers/sqlbase/connection_state.h"

#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::sqlbase {

namespace sql = platform::sql;

Status SetDefaultSchema(const Context& ctx, sql::Conn& conn, std::string_view dialect,
                        const std::string& target) {
  switch (RulesOf(dialect).schema_switch) {
    case SchemaSwitch::kSearchPath:
      TRY(conn.Exec(ctx, "SELECT set_config('search_path', $1, false)", {Value::Text(target)}));
      break;
    case SchemaSwitch::kSetSchema:
      TRY(conn.Exec(ctx, "SET schema = " + Literal(dialect, Value::Text(target))));
      break;
    case SchemaSwitch::kUse:
      TRY(conn.Exec(ctx, "USE " + Quote(dialect, target)));
      break;
    case SchemaSwitch::kNone:
      break;
  }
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
  if (!discard_ && reading_) {
    discard_ = !rules_.reuse_after_read || !Run(rules_.read_only_end) ||
               !Run(rules_.read_only_reset) ||
               (rules_.read_only_reset_session && !conn_.ResetSession(restore_ctx_)) ||
               (rules_.read_only_per_statement && !conn_.SetReadOnly(false));
  }
  if (!discard_ && switched_) {
    discard_ = !original_ || !SetDefaultSchema(restore_ctx_, conn_, dialect_, *original_);
  }
  if (discard_) conn_.Discard();
}

Status ConnectionState::Switch(const Context& ctx, const std::string& schema) {
  if (rules_.schema_probe.empty() || schema.empty()) return {};
  auto original = ReadDefaultSchema(ctx, conn_, rules_.schema_probe);
  if (!original) {
    discard_ = true;
    return Fail(original.error());
  }
  std::string target =
      rules_.schema_switch == SchemaSwitch::kSearchPath ? Quote(dialect_, schema) : schema;
  if (*original == target) return {};
  original_ = *original;
  restore_ctx_ = ctx;
  switched_ = true;
  auto st = SetDefaultSchema(ctx, conn_, dialect_, target);
  if (!st) discard_ = true;
  return st;
}

Status ConnectionState::Keep(const Context& ctx, const Context& restore) {
  if (rules_.schema_probe.empty()) return {};
  switched_ = true;
  restore_ctx_ = restore;
  auto original = ReadDefaultSchema(ctx, conn_, rules_.schema_probe);
  if (!original) {
    discard_ = true;
    return Fail(original.error());
  }
  original_ = *original;
  return {};
}

Status ConnectionState::BeginRead(const Context& ctx) {
  reading_ = true;
  restore_ctx_ = ctx;
  Status st;
  if (rules_.read_only_per_statement) {
    st = conn_.SetReadOnly(true);
  } else if (!rules_.read_only_begin.empty()) {
    if (auto ran = conn_.Exec(ctx, rules_.read_only_begin); !ran) st = Fail(ran.error());
  }
  if (!st) {
    discard_ = true;
    return Fail(st.error());
  }
  return {};
}

bool ConnectionState::Run(std::string_view statement) {
  return statement.empty() || conn_.Exec(restore_ctx_, statement).has_value();
}

}  // namespace tessary::sqlbase
