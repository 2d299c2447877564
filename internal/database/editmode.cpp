// Edit mode, connection status, disconnecting and reconnecting.
#include "internal/database/internal.h"

namespace tessary::database {

// Answers whether editing is allowed. A read-only connection never allows it. Otherwise a setting
// stored by EditMode wins, and without one only a connection whose environment is "production"
// starts locked. Its callers already hold mu_.
bool Service::EditModeLocked(const driver::Connection& conn) const {
  if (conn.read_only) return false;
  if (auto it = edit_modes_.find(conn.id); it != edit_modes_.end()) return it->second;
  return conn.environment != "production";
}

// With no value it only reads the mode. Enabling a read-only connection is refused; disabling one
// is stored, though the answer stays false either way.
Result<bool> Service::EditMode(std::string_view id, std::optional<bool> enabled) {
  std::lock_guard lock(mu_);
  auto conn = TRY(ConfigLocked(id));
  if (enabled) {
    if (*enabled && conn.read_only) return Fail("this connection was opened read-only");
    edit_modes_.insert_or_assign(std::string(id), *enabled);
  }
  return EditModeLocked(conn);
}

// Takes mu_ through EditMode, so it is called without the lock held.
Status Service::RequireEdit(std::string_view id) {
  if (!TRY(EditMode(id, std::nullopt))) {
    return Fail("connection is locked (No-Edit); unlock it before executing changes");
  }
  return {};
}

// The ping is bounded to five seconds; Session opens a session, or reuses a kept one, under the
// same deadline.
Status Service::ConnectionStatus(const Context& ctx, std::string_view id) {
  auto status_ctx = ctx.WithTimeout(std::chrono::seconds(5));
  auto lease = TRY(Session(status_ctx, std::string(id)));
  return lease->Ping(lease.Ctx());
}

// Cancels and sessions are only gathered under the lock; cancelling them and retiring the sessions
// happen after it is released.
Status Service::Disconnect(std::string_view id) {
  std::vector<CancelFunc> cancels;
  std::vector<std::shared_ptr<detail::KeptSession>> dropped;
  {
    std::lock_guard lock(mu_);
    TRY(ConfigLocked(id));
    for (const auto& [request_id, t] : tracked_) {
      if (t->process.connection_id == id) cancels.push_back(t->cancel);
    }
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      dropped.push_back(std::move(it->second));
      sessions_.erase(it);
    }
    // Marked together with the removal, so no opening can keep a session in between.
    disconnected_.emplace(id);
  }
  for (auto& cancel : cancels) cancel();
  detail::Retire(dropped, Error::WrapWithMessage(kCanceled, kConnectionDisconnected.Message()));
  return {};
}

Status Service::Reconnect(const Context& ctx, std::string_view id) {
  TRY(Disconnect(id));
  {
    std::lock_guard lock(mu_);
    // Clearing the mark lets Session open the connection again for the status check that follows.
    if (auto it = disconnected_.find(id); it != disconnected_.end()) disconnected_.erase(it);
  }
  return ConnectionStatus(ctx, id);
}

}  // namespace tessary::database
