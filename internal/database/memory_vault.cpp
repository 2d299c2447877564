/*
 * The in-memory Vault. Each public method takes mu_ before it touches the map or failure_, and
 * Check runs only under that lock. Get, Set and Delete return the context's error first, then any
 * failure set with FailWith. Otherwise Get reports kCredentialNotFound for an absent key, Set
 * overwrites an existing key, and Delete of an absent key still succeeds.
 */
#include "internal/database/memory_vault.h"

namespace tessary::database {

std::optional<Error> MemoryVault::Check(const Context& ctx) const {
  if (auto err = ctx.Err()) return err;
  return failure_;
}

Result<std::string> MemoryVault::Get(const Context& ctx, std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto err = Check(ctx)) return Fail(*err);
  auto it = entries_.find(key);
  if (it == entries_.end()) return Fail(kCredentialNotFound);
  return it->second;
}

Status MemoryVault::Set(const Context& ctx, std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (auto err = Check(ctx)) return Fail(*err);
  entries_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

Status MemoryVault::Delete(const Context& ctx, std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto err = Check(ctx)) return Fail(*err);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  return {};
}

void MemoryVault::FailWith(std::optional<Error> failure) {
  std::lock_guard lock(mu_);
  failure_ = std::move(failure);
}

std::map<std::string, std::string> MemoryVault::Entries() const {
  std::lock_guard lock(mu_);
  // The copy goes into a plain std::map, so later Set or Delete calls leave the returned snapshot
  // as it was.
  return {entries_.begin(), entries_.end()};
}

}  // namespace tessary::database
