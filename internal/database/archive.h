// Connection archives: saved connections as a password-protected list of TablePlus connection
// records. The container is the RNCryptor data format version 3 in password mode: version 3,
// options 1, an 8-byte encryption salt, an 8-byte HMAC salt, a 16-byte vector, the AES-256-CBC
// cipher text of the PKCS #7 padded plain text, and the HMAC-SHA256 of everything before it. Both
// keys come from the password's UTF-8 bytes by PBKDF2-HMAC-SHA1 with 10000 iterations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/driver/records.h"

namespace tessary::driver {
class Registry;
}  // namespace tessary::driver

namespace tessary::database {

// Header and one block and the HMAC at least; 32 MiB at most.
inline constexpr std::size_t kMinArchiveBytes = 82;
inline constexpr std::size_t kMaxArchiveBytes = 33554432;
// Records one archive may hold.
inline constexpr std::size_t kMaxArchiveRecords = 1000;

// The two salts and the vector of one container.
struct ArchiveSalts {
  std::string encryption;  // 8 bytes
  std::string hmac;        // 8 bytes
  std::string iv;          // 16 bytes
};

// The container of plain under password, with fresh random salts and vector.
Result<std::string> EncryptConnections(std::string_view plain, std::string_view password);
// The same with the given salts and vector (for known-answer checks).
Result<std::string> EncryptConnections(std::string_view plain, std::string_view password,
                                       const ArchiveSalts& salts);
// The plain text of a container. Fails with "unsupported or damaged connection archive" (size or
// header), "incorrect password or damaged connection archive" (HMAC), "damaged connection
// archive" (padding), checked in that order.
Result<std::string> DecryptConnections(std::string_view container, std::string_view password);

// The TablePlus record of a connection, with this system's own settings in its nested "Tessary"
// record; conn.password and conn.ssh.password are written as given (empty when not included).
Json TablePlusRecord(const driver::Registry& engines, const driver::Connection& conn);

struct ParsedConnections {
  std::vector<driver::Connection> connections;  // with the passwords the archive carried
  std::vector<std::string> warnings;
};

// Reads the plain text of an archive into checked connections, in archive order.
Result<ParsedConnections> ParseConnections(const driver::Registry& engines, std::string_view plain);

}  // namespace tessary::database
