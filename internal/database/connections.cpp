// Saved connections: checks, defaults, saving, deleting and testing, and their secrets.
#include <charconv>

#include "internal/base/ids.h"
#include "internal/database/internal.h"
#include "internal/driver/registry.h"

namespace tessary::database {

namespace {

bool NonNegativeNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '-') return s == "-0";
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= 0;
}

std::string SSHKey(std::string_view id) { return std::string(id) + ":ssh"; }
std::string PassphraseKey(std::string_view id) { return std::string(id) + ":keypass"; }
std::string BackupKey(std::string_view id) { return std::string(id) + ":s3-backup"; }

// Keyring writes of one save, undone when the save does not go through.
class VaultWrites {
 public:
  VaultWrites(Vault& vault, const Context& ctx) : vault_(vault), ctx_(ctx) {}

  Status Set(const std::string& key, std::string_view value) {
    std::optional<std::string> before;
    auto got = vault_.Get(VaultContext(ctx_), key);
    if (got) {
      before = std::move(*got);
    } else if (!Is(got.error(), kCredentialNotFound)) {
      return Fail(got.error());
    }
    if (before != value) changed_ = true;
    // Noted before the write: a Set that timed out may still be carried out later.
    written_.push_back({key, std::move(before)});
    return vault_.Set(VaultContext(ctx_), key, value);
  }

  // Deletes key, remembering what it held.
  Status Remove(const std::string& key) {
    auto got = vault_.Get(VaultContext(ctx_), key);
    if (!got) {
      if (Is(got.error(), kCredentialNotFound)) return {};
      return Fail(got.error());
    }
    written_.push_back({key, std::move(*got)});
    return vault_.Delete(VaultContext(ctx_), key);
  }

  // Whether a Set stored a value other than the one the key held.
  bool Changed() const { return changed_; }

  // Puts back what each written key held, newest first; the caller's context may have ended.
  void Undo() {
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      auto ctx = VaultContext(Context::Background());
      if (it->second) {
        (void)vault_.Set(ctx, it->first, *it->second);
      } else {
        (void)vault_.Delete(ctx, it->first);
      }
    }
    written_.clear();
  }

 private:
  Vault& vault_;
  Context ctx_;
  std::vector<std::pair<std::string, std::optional<std::string>>> written_;
  bool changed_ = false;
};

// Whether a session opened for a reaches the same server the same way as one for b: only the
// name, colour and environment, which the session never reads, may differ.
bool SameTarget(driver::Connection a, driver::Connection b) {
  for (driver::Connection* c : {&a, &b}) {
    c->name.clear();
    c->color.clear();
    c->environment.clear();
  }
  return a == b;
}

}  // namespace

driver::Connection ConnectionDefaults(driver::Connection conn) {
  if (TrimSpace(conn.ssl).empty()) conn.ssl = "disable";
  return conn;
}

std::string DefaultColor(std::string_view environment) {
  if (environment == "staging") return "#a47c40";
  if (environment == "production") return "#860000";
  return "#008438";
}

bool ValidColor(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  for (char c : color.substr(1)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Status ValidateConnection(const driver::Registry& engines, const driver::Connection& c) {
  if (!c.color.empty() && !ValidColor(c.color)) return Fail("invalid connection color");
  auto engine_spec = engines.Get(c.driver);
  if (!engine_spec) return Fail("unsupported database driver");
  if (TrimSpace(c.name).empty()) return Fail("connection name is required");
  if (engine_spec->capabilities.local) {
    if (TrimSpace(c.database).empty()) return Fail("database file path is required");
    if (c.ssh.enabled) {
      return Fail("SSH applies to network databases; SQLite and DuckDB open local files");
    }
    return {};
  }
  if (TrimSpace(c.host).empty()) return Fail("host is required");
  if (c.port < 1 || c.port > 65535) return Fail("port must be between 1 and 65535");
  if (c.driver == "postgres" && (c.database.empty() || c.username.empty())) {
    return Fail("database and username are required");
  }
  if (c.driver == "mysql" && c.username.empty()) return Fail("username is required");
  if (c.ssl != "disable" && c.ssl != "require" && c.ssl != "verify-full") {
    return Fail("invalid TLS mode");
  }
  if (c.driver == "redis" && !NonNegativeNumber(c.database)) {
    return Fail("Redis database must be a nonnegative number");
  }
  if (c.ssh.enabled && (c.ssh.host.empty() || c.ssh.port < 0 || c.ssh.port > 65535)) {
    return Fail("SSH host and valid port are required");
  }
  return {};
}

Status Service::Validate(const driver::Connection& conn) const {
  return ValidateConnection(engines_, conn);
}

Result<driver::Connection> Service::Save(const Context& ctx, driver::Connection conn) {
  conn = ConnectionDefaults(std::move(conn));
  if (conn.color.empty()) conn.color = DefaultColor(conn.environment);
  TRY(Validate(conn));

  // Save and Delete take turns; the keyring is written without holding mu_, so a keyring that
  // waits for an unlock holds up no other operation.
  std::lock_guard writing(write_mu_);
  std::optional<driver::Connection> stored;
  {
    std::lock_guard lock(mu_);
    if (conn.id == kSampleId) return Fail("sample connection cannot be edited");
    if (conn.id.empty()) {
      conn.id = RandomId();
    } else {
      for (const auto& c : connections_) {
        if (c.id == conn.id) stored = c;
      }
      if (!stored) return Fail("connection not found");
    }
  }

  // A secret the page does not send again stays saved, whatever else the edit changed.
  VaultWrites writes(*vault_, ctx);
  if (!conn.password.empty()) {
    if (auto st = writes.Set(conn.id, conn.password); !st) {
      writes.Undo();
      return Fail(Error::Wrap(st.error(), "could not save password in OS keychain"));
    }
    conn.saved_password = true;
  } else if (stored) {
    conn.saved_password = stored->saved_password;
  }

  struct SSHSecret {
    std::string& value;
    bool& saved;
    bool stored_saved;
    std::string key;
  };
  SSHSecret ssh_secrets[] = {
      {conn.ssh.password, conn.ssh.saved_password, stored && stored->ssh.saved_password,
       SSHKey(conn.id)},
      {conn.ssh.passphrase, conn.ssh.saved_passphrase, stored && stored->ssh.saved_passphrase,
       PassphraseKey(conn.id)},
  };
  for (auto& s : ssh_secrets) {
    if (!s.value.empty()) {
      if (auto st = writes.Set(s.key, s.value); !st) {
        writes.Undo();
        return Fail(st.error());
      }
      s.saved = true;
    } else {
      s.saved = s.stored_saved;
    }
    s.value.clear();
  }
  conn.password.clear();

  auto put = [&](std::vector<driver::Connection>& list) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const driver::Connection& c) { return c.id == conn.id; });
    if (it == list.end()) {
      list.push_back(conn);
    } else {
      *it = conn;
    }
  };
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto next = connections_;
    put(next);
    text = ConnectionsText(next);
  }
  // Only Save and Delete change the list, and they take turns: it is as prepared when written.
  if (auto st = WriteConnections(text); !st) {
    writes.Undo();  // the file still describes the old secrets
    return Fail(st.error());
  }
  // The session and the work on it end only when what the session was opened with changed; a
  // new name or colour leaves a running export alone.
  const bool retarget = !stored || !SameTarget(*stored, conn) || writes.Changed();
  std::vector<std::shared_ptr<detail::KeptSession>> dropped;
  {
    std::lock_guard lock(mu_);
    put(connections_);
    edit_modes_.erase(conn.id);
    if (auto s = sessions_.find(conn.id); retarget && s != sessions_.end()) {
      dropped.push_back(std::move(s->second));
      sessions_.erase(s);
    }
  }
  detail::Retire(dropped,
                 Error::WrapWithMessage(kCanceled,
                                        "stopped: the connection was saved with new settings, "
                                        "which closed its session"));
  return conn;
}

Status Service::Delete(const Context& ctx, std::string_view id) {
  if (id == kSampleId) return Fail("sample connection cannot be deleted");
  return Unsave(ctx, {std::string(id)}, UnsaveOrder::kSecretsFirst);
}

Status Service::Unsave(const Context& ctx, const std::vector<std::string>& ids, UnsaveOrder order) {
  std::lock_guard writing(write_mu_);
  auto named = [&](const driver::Connection& c) {
    return std::find(ids.begin(), ids.end(), c.id) != ids.end();
  };
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (order == UnsaveOrder::kSecretsFirst &&
        std::none_of(connections_.begin(), connections_.end(), named)) {
      return Fail("connection not found");
    }
    auto next = connections_;
    std::erase_if(next, named);
    text = ConnectionsText(next);
  }
  auto keys = [](const std::string& id) {
    return std::vector<std::string>{id, SSHKey(id), PassphraseKey(id), BackupKey(id)};
  };
  // The keyring goes first, each entry remembered: a failure of the keyring or of the file puts
  // back what went, so that a connection is never listed without its secrets nor gone with them
  // left behind. The password entry goes whatever the flag says.
  VaultWrites removed(*vault_, ctx);
  if (order == UnsaveOrder::kSecretsFirst) {
    for (const auto& id : ids) {
      for (const auto& key : keys(id)) {
        if (auto st = removed.Remove(key); !st) {
          removed.Undo();
          return Fail(KeychainError(st.error()));
        }
      }
    }
  }
  // Only Save and Delete change the list, and they take turns: it is as prepared when written.
  if (auto st = WriteConnections(text); !st) {
    removed.Undo();
    return Fail(st.error());
  }
  std::vector<std::shared_ptr<detail::KeptSession>> dropped;
  {
    std::lock_guard lock(mu_);
    std::erase_if(connections_, named);
    for (const auto& id : ids) {
      if (auto s = sessions_.find(id); s != sessions_.end()) {
        dropped.push_back(std::move(s->second));
        sessions_.erase(s);
      }
    }
  }
  detail::Retire(dropped, Error::WrapWithMessage(kCanceled, "stopped: the connection was deleted"));
  if (order == UnsaveOrder::kRecordsFirst) {
    // Entries only the undone saves wrote; what the keyring does not take now stays behind
    // under ids that no connection has.
    for (const auto& id : ids) {
      for (const auto& key : keys(id)) (void)vault_->Delete(VaultContext(ctx), key);
    }
  }
  return {};
}

Status Service::Test(const Context& ctx, driver::Connection conn) {
  conn = ConnectionDefaults(std::move(conn));
  TRY(Validate(conn));
  auto tctx = ctx.WithTimeout(std::chrono::seconds(15));
  conn = TRY(ResolveSecrets(tctx, std::move(conn)));
  auto opened = TRY(StartTunnel(tctx, conn));
  std::shared_ptr<driver::Session> session;
  auto run = [&]() -> Status {
    auto engine_spec = TRY(engines_.Get(opened.conn.driver));
    session = TRY(engine_spec.open(tctx, opened.conn));
    return session->Ping(tctx);
  };
  auto st = run();
  CloseOpened(session, opened.tunnel);
  return st;
}

Result<driver::Connection> Service::ResolveSecrets(const Context& ctx,
                                                   driver::Connection conn) const {
  // Only a stored connection has secrets to reuse: its flags, whatever the page sent.
  auto stored = Config(conn.id);
  const bool known = stored && !conn.id.empty();
  conn.saved_password = known && stored->saved_password;
  conn.ssh.saved_password = known && stored->ssh.saved_password;
  conn.ssh.saved_passphrase = known && stored->ssh.saved_passphrase;
  return Secrets(ctx, std::move(conn));
}

Result<driver::Connection> Service::Secrets(const Context& ctx, driver::Connection conn) const {
  struct Field {
    std::string& value;
    bool saved;
    std::string key;
  };
  Field fields[] = {
      {conn.password, conn.saved_password, conn.id},
      {conn.ssh.password, conn.ssh.saved_password, SSHKey(conn.id)},
      {conn.ssh.passphrase, conn.ssh.saved_passphrase, PassphraseKey(conn.id)},
  };
  for (auto& f : fields) {
    if (!f.value.empty() || !f.saved) continue;
    auto got = vault_->Get(VaultContext(ctx), f.key);
    if (!got) return Fail(KeychainError(got.error()));
    f.value = std::move(*got);
  }
  return conn;
}

}  // namespace tessary::database
