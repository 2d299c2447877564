/*
 * Tests the known-hosts reader against a temporary file mixing comments, blank and broken lines,
 * hashed entries, a pattern list with negation, a certificate-authority line, a key both listed
 * and revoked and a key that is not Base64, then checks the name form for ports and unpadded
 * Base64.
 */
#include "internal/platform/sshconfig/knownhosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tessary::platform::sshconfig {
namespace {

constexpr const char* kKey1 =
    "AAAAC3NzaC1lZDI1NTE5AAAAIAfEuusB0m66TJAj3fYS8DNDy24riWpMj7lL7DXXG5B0";
constexpr const char* kKey2 =
    "AAAAC3NzaC1lZDI1NTE5AAAAIHFaDc4WbEzTe138TEX609xtwY6p13isde5pLGBaK2xL";

TEST(KnownHostsTest, NamesAndEntries) {
  // The process id in the name keeps test runs in parallel from sharing one file.
  auto path = std::filesystem::temp_directory_path() / ("known_hosts-" + std::to_string(getpid()));
  // Hashed entries made by ssh-keygen -H: key 1 for [127.0.0.1]:2222, key 2 for bastion.example.
  std::ofstream(path) << "# comment\n\n"
                      << "|1|vBJVLNDvOohqlx8dhU29wElihZM=|LpRKz3pLL5sd/Lz4Kqi1VjmVDAs= ssh-ed25519 "
                      << kKey1 << "\n"
                      << "|1|0NWTeFBTZn6ZdTkNebgkpJ3QYeI=|uPQ4fcb7Ic+zfCFu5i6cOimUgI8= ssh-ed25519 "
                      << kKey2 << "\n"
                      << "db.example,*.internal,!bad.internal ssh-ed25519 " << kKey1 << " c\n"
                      << "broken-line-without-key\n"
                      << "@cert-authority *.ca.example ssh-ed25519 " << kKey1 << "\n"
                      << "revoked.example ssh-ed25519 " << kKey2 << "\n"
                      << "@revoked revoked.example ssh-ed25519 " << kKey2 << "\n"
                      << "plain.example ssh-ed25519 not-base64!\n";
  struct Case {
    std::string name;
    const char* key;
    bool vouch;
  } cases[] = {
      {KnownHostName("127.0.0.1", 2222), kKey1, true},
      {KnownHostName("127.0.0.1", 2222), kKey2, false},  // listed with another key
      {KnownHostName("127.0.0.1", 22), kKey1, false},    // another port is another name
      {"bastion.example", kKey2, true},
      {"db.example", kKey1, true},
      {"app.internal", kKey1, true},
      {"bad.internal", kKey1, false},
      {"x.ca.example", kKey1, false},
      {"revoked.example", kKey2, false},
      {"plain.example", kKey1, false},
      {"unknown.example", kKey1, false},
  };
  // bad.internal matches *.internal but is negated; x.ca.example appears only on the passed-over
  // @cert-authority line; revoked.example is listed plainly before its @revoked line and still
  // refused; the blob for plain.example does not decode, so it never matches.
  for (const auto& c : cases) {
    EXPECT_EQ(KnownHostsVouch(path.string(), c.name, c.key), c.vouch) << c.name;
  }
  // A file that does not exist vouches for nothing.
  EXPECT_FALSE(KnownHostsVouch((path.string() + ".missing"), "db.example", kKey1));
  std::filesystem::remove(path);
}

TEST(KnownHostsTest, NameAndBase64Forms) {
  EXPECT_EQ(KnownHostName("::1", 2200), "[::1]:2200");
  EXPECT_EQ(KnownHostName("host", 22), "host");
  EXPECT_EQ(Base64Unpadded(""), "");
  // One byte encodes as "Zg==", and the two "=" are dropped.
  EXPECT_EQ(Base64Unpadded("f"), "Zg");
  EXPECT_EQ(Base64Unpadded("fo"), "Zm8");
  EXPECT_EQ(Base64Unpadded("foo"), "Zm9v");
}

}  // namespace
}  // namespace tessary::platform::sshconfig
