// Identifiers: random hex ids and process-unique time-based ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessary {

// n secure random bytes (getrandom); aborts only if the kernel cannot give them.
std::string SecureRandomBytes(std::size_t n);
// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);
// The bytes of an even number of hexadecimal digits (either case); nullopt for anything else.
std::optional<std::string> HexDecode(std::string_view hex);
// The same into out, reusing its storage; false (out unspecified) for anything else.
bool HexDecodeTo(std::string_view hex, std::string& out);
// 32 lower-case hexadecimal digits from 16 secure random bytes.
std::string RandomId();
// 2*n hex digits from n secure random bytes.
std::string RandomHex(std::size_t n_bytes);

// The Unix time in nanoseconds, strictly increasing within the process: two calls in the same
// clock tick get different values. Used for "query-%d", "backup-%d" and stash ids.
int64_t UniqueUnixNanos();

}  // namespace tessary
