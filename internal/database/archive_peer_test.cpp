// The archive container against its outside peer: the published v3 password vectors shipped with
// rncryptor-node, and archives written by one side and read by the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/base/ids.h"
#include "internal/database/archive.h"
#include "internal/database/testing_test.h"
#include "tests/interop/peer.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Reads lowercase hex digits in pairs, high nibble first; any other character, uppercase included,
// is skipped, and a lone trailing digit is dropped, so "0a 1b" gives the bytes 0x0a and 0x1b.
std::string Unhex(std::string_view hex) {
  std::string out;
  int have = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;  // the vectors group their digits with spaces
    if (have < 0) {
      have = v;
    } else {
      out += char(have << 4 | v);
      have = -1;
    }
  }
  return out;
}

// The vectors file: blocks of "key: value" lines, one block per vector, "#" lines as comments.
std::vector<std::map<std::string, std::string>> ReadVectors(const std::string& path) {
  // A missing file reads as no lines, so the result is empty and the test's first assertion
  // reports it.
  std::ifstream in(path);
  std::vector<std::map<std::string, std::string>> vectors;
  std::map<std::string, std::string> current;
  auto flush = [&] {
    if (!current.empty()) vectors.push_back(std::move(current));
    current.clear();
  };
  for (std::string line; std::getline(in, line);) {
    // Comment lines are skipped without ending the block around them.
    if (line.starts_with('#')) continue;
    auto colon = line.find(':');
    // A line without a colon, such as a blank one, ends the current vector.
    if (colon == std::string::npos) {
      flush();
      continue;
    }
    // The key is the text before the first colon as it stands; the value drops its leading spaces,
    // and a value of only spaces becomes empty since find_first_not_of gives npos.
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    current[line.substr(0, colon)] = value;
  }
  flush();
  return vectors;
}

// Each vector checks both directions: with its fixed salts and vector the container must match
// byte for byte, and its sealed text must open to the plain text.
TEST(ArchivePeer, PublishedPasswordVectors) {
  auto path = interop::InteropDir() / "node_modules/rncryptor-node/spec/vectors/v3/password";
  auto vectors = ReadVectors(path.string());
  ASSERT_FALSE(vectors.empty()) << "no vectors in " << path << " (run scripts/setup.sh)";
  for (auto& v : vectors) {
    SCOPED_TRACE(v["title"]);
    ASSERT_EQ(v["version"], "3");
    std::string plain = Unhex(v["plaintext_hex"]);
    std::string sealed = Unhex(v["ciphertext_hex"]);
    ArchiveSalts salts{Unhex(v["enc_salt_hex"]), Unhex(v["hmac_salt_hex"]), Unhex(v["iv_hex"])};
    auto ours = EncryptConnections(plain, v["password"], salts);
    ASSERT_TRUE(ours) << ours.error().Message();
    // Compared as hex so a mismatch prints readable bytes.
    EXPECT_EQ(HexEncode(*ours), HexEncode(sealed));
    // A failed decrypt turns into "?" and fails the comparison instead of stopping the loop.
    EXPECT_EQ(DecryptConnections(sealed, v["password"]).value_or("?"), plain);
  }
}

// The passwords cover accented and CJK UTF-8, an emoji with spaces, and one past 64 bytes.
const char* const kPasswords[] = {"secret", "pässwörd", "中文密码", "🙂 with spaces ",
                                  "a much longer password of more than sixty-four bytes, which "
                                  "HMAC hashes first"};

// Deterministic bytes: 131 is odd, so each run of 256 bytes holds every byte value once; the first
// are 7, 138 and 13.
std::string Sample(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = char((i * 131 + 7) % 256);
  return s;
}

TEST(ArchivePeer, PeerAndServiceReadEachOthersContainers) {
  // Empty text, lengths around one 16-byte block to test the padding edge, and two larger ones.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 4096, 100003};
  OrderedJson requests = OrderedJson::array();
  std::vector<std::pair<std::string, std::string>> cases;  // plain, password
  // Each case adds three requests in fixed order, the peer's encrypt, its decrypt of ours and its
  // decrypt with a wrong password, so answer 3*i+k belongs to case i.
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string plain = Sample(sizes[i]);
    // Passwords cycle through the five, so sizes 0 and 100003 both use "secret".
    std::string password = kPasswords[i % std::size(kPasswords)];
    cases.push_back({plain, password});
    requests.push_back({{"op", "encrypt"}, {"plain", Base64Encode(plain)}, {"password", password}});
    auto ours = EncryptConnections(plain, password);
    ASSERT_TRUE(ours);
    requests.push_back({{"op", "decrypt"}, {"data", Base64Encode(*ours)}, {"password", password}});
    requests.push_back(
        {{"op", "decrypt"}, {"data", Base64Encode(*ours)}, {"password", password + "x"}});
  }
  auto answers = interop::RunRncryptor(requests);
  ASSERT_TRUE(answers) << answers.error().Message();
  ASSERT_EQ(answers->size(), requests.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [plain, password] = cases[i];
    SCOPED_TRACE(std::to_string(plain.size()) + " bytes under " + password);
    const auto& theirs = (*answers)[3 * i];
    // The peer's own container must open here with the same password.
    auto opened = DecryptConnections(*Base64Decode(theirs["data"].get<std::string>()), password);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
    const auto& read_back = (*answers)[3 * i + 1];
    ASSERT_TRUE(read_back.contains("plain")) << WriteJson(read_back);
    EXPECT_EQ(*Base64Decode(read_back["plain"].get<std::string>()), plain);
    // A wrong password, the real one with "x" appended, must make the peer report failure and
    // nothing else.
    EXPECT_EQ((*answers)[3 * i + 2], OrderedJson({{"failed", true}}));
  }
}

// Whole archives: the service's export opened by the peer, and records the peer sealed imported.
TEST_F(ServiceTest, ArchivesTravelBetweenTheServiceAndThePeer) {
  // Round trip through the service operations: a saved connection is exported with its password
  // for the peer to open, and a bare record the peer seals is imported with commit.
  auto service = Make();
  auto conn = Postgres("Ünïcode name <main>");
  conn.password = "db pässword";
  auto saved = service->Save(Context::Background(), conn);
  ASSERT_TRUE(saved);
  const std::string password = "中文密码 archive";
  auto exported =
      service->Call(Context::Background(), "exportConnections",
                    WriteJson(OrderedJson{
                        {"password", password}, {"ids", {saved->id}}, {"includePasswords", true}}));
  ASSERT_EQ(ErrorText(exported), "");
  std::string records =
      R"([{"Driver":"PostgreSQL","ConnectionName":"from TablePlus","DatabaseHost":"db.example",)"
      R"("DatabasePort":"5433","DatabaseUser":"bob","DatabasePassword":"pw","tLSMode":0}])";
  auto answers = interop::RunRncryptor(OrderedJson::array(
      {{{"op", "decrypt"}, {"data", exported.result->get<std::string>()}, {"password", password}},
       {{"op", "encrypt"}, {"plain", Base64Encode(records)}, {"password", password}}}));
  ASSERT_TRUE(answers) << answers.error().Message();

  auto plain = Base64Decode((*answers)[0]["plain"].get<std::string>());
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, HasSubstr(R"("ConnectionName":"Ünïcode name \u003cmain\u003e")"));
  EXPECT_THAT(*plain, HasSubstr(R"("DatabasePassword":"db pässword")"));

  auto imported = service->Call(
      Context::Background(), "importConnections",
      WriteJson(
          OrderedJson{{"data", (*answers)[1]["data"]}, {"password", password}, {"commit", true}}));
  ASSERT_EQ(ErrorText(imported), "");
  // The imported record has no nested "Tessary" record, so TablePlus defaults apply: port text
  // "5433" reads as 5433, tLSMode 0 gives "require", and the missing database becomes "postgres".
  auto got = *driver::Connection::FromJson((*imported.result)["connections"][0]);
  EXPECT_EQ(got.host, "db.example");
  EXPECT_EQ(got.port, 5433);
  EXPECT_EQ(got.ssl, "require");
  EXPECT_EQ(got.database, "postgres");
  EXPECT_TRUE(got.saved_password);
  // With commit the record's password goes to the vault under the new id, and the connection only
  // carries the saved flag.
  EXPECT_EQ(vault->Get(Context::Background(), got.id).value_or("?"), "pw");
}

}  // namespace
}  // namespace tessary::database
