/*
 * Defines the credential-not-found sentinel and wraps keyring failures under an "OS keychain"
 * prefix.
 */
#include "internal/database/vault.h"

namespace tessary::database {

const Error kCredentialNotFound = Error::Sentinel("credential not found");

Error KeychainError(const Error& cause) { return Error::Wrap(cause, "OS keychain"); }

}  // namespace tessary::database
