// The secret store behind saved connections: passwords and passphrases live here, never in a file
// of the data folder.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessary::database {

// Get of a key that holds no entry; recognise it with Is(), not by its text.
extern const Error kCredentialNotFound;  // "credential not found"

// A keyring failure as the service reports it: "OS keychain: <cause>", the cause reachable.
Error KeychainError(const Error& cause);

// Three operations on text keys. Every call ends by the context's deadline or cancellation at the
// latest; a store that can block may bound its calls more tightly.
class Vault {
 public:
  virtual ~Vault() = default;
  // The stored value; kCredentialNotFound when the key holds nothing.
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  // Creates or replaces the entry.
  virtual Status Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Removes the entry; a missing entry is success.
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
};

// The Vault on the desktop keyring (the Secret Service on the session bus). Every entry lives under
// the service name "Tessary" with the key as its account name. Calls run on a thread of the
// Keychain's own; a caller waits at most `timeout` (or less, by its context) and then abandons the
// call, which is cancelled, so a keyring stuck on an unlock prompt never holds its caller. A
// request the keyring already received may still be carried out after its caller gave up.
class Keychain final : public Vault {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  explicit Keychain(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Cancels calls still running and joins the keyring thread.
  ~Keychain() override;
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Status Delete(const Context& ctx, std::string_view key) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::database
