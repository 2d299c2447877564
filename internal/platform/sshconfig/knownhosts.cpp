/*
 * Checks a server key against an OpenSSH known-hosts file one line at a time. Each line's host
 * field is matched either as a salted HMAC-SHA1 hash or as a comma-separated pattern list through
 * MatchPattern, and its Base64 key is decoded and compared byte for byte with the decoded key
 * asked about. A match on an @revoked line refuses at once, other @-marked lines are passed over,
 * and otherwise any matching line vouches. Base64 goes through OpenSSL's block functions, with
 * padding handled here.
 */
#include "internal/platform/sshconfig/knownhosts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/platform/sshconfig/sshconfig.h"

namespace tessary::platform::sshconfig {

namespace {

std::optional<std::string> Base64Decode(std::string_view text) {
  // Only padded Base64 is accepted: four characters for every three bytes.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt.
bool HashedNameMatches(std::string_view entry, std::string_view name) {
  // The caller has checked that the entry starts with "|1|".
  entry.remove_prefix(3);
  auto bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = Base64Decode(entry.substr(0, bar));
  auto hash = Base64Decode(entry.substr(bar + 1));
  if (!salt || !hash) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len)) {
    return false;
  }
  return SameBytes(std::string_view(reinterpret_cast<char*>(mac), len), *hash);
}

// A comma-separated pattern list: some pattern matches and no negated one does.
bool HostListMatches(std::string_view list, std::string_view name) {
  // A hashed field is one whole entry, with no list or negation to split.
  if (list.starts_with("|1|")) return HashedNameMatches(list, name);
  bool matched = false;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view pattern = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    bool negated = pattern.starts_with("!");
    if (negated) pattern.remove_prefix(1);
    if (MatchPattern(name, pattern)) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

}  // namespace

std::string KnownHostName(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool KnownHostsVouch(const std::string& path, std::string_view name, std::string_view key_base64) {
  auto key = Base64Decode(key_base64);
  if (!key) return false;
  std::ifstream in(path);
  if (!in) return false;
  bool listed = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    // Blank and "#" lines are passed over.
    if (!(words >> first) || first.starts_with("#")) continue;
    bool revoked = false;
    if (first.starts_with("@")) {
      if (first != "@revoked") continue;  // certificate authorities are not used
      revoked = true;
      if (!(words >> first)) continue;
    }
    std::string type, blob;
    if (!(words >> type >> blob)) continue;
    if (!HostListMatches(first, name)) continue;
    auto decoded = Base64Decode(blob);
    if (!decoded || !SameBytes(*decoded, *key)) continue;
    // Returns at once, so a plain listing earlier or later in the file cannot vouch for this key.
    if (revoked) return false;  // a revoked key is refused wherever else it is listed
    listed = true;
  }
  return listed;
}

std::string Base64Unpadded(std::string_view data) {
  // Four characters per three bytes rounded up, plus one for the NUL EVP_EncodeBlock writes; one
  // byte needs 5 and encodes as "Zg==", trimmed to "Zg".
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace tessary::platform::sshconfig
