// A Vault in memory for tests (never linked into the program).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/database/vault.h"

namespace tessary::database {

// A failure set with FailWith is returned by every call until cleared, so callers' handling of
// keyring errors can be exercised.
class MemoryVault final : public Vault {
 public:
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Status Delete(const Context& ctx, std::string_view key) override;

  void FailWith(std::optional<Error> failure);
  // Every entry, for checks that nothing was left behind or lost.
  std::map<std::string, std::string> Entries() const;

 private:
  std::optional<Error> Check(const Context& ctx) const;

  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<Error> failure_;
};

}  // namespace tessary::database
