/*
 * Tests the password-sealed connection archive, the mapping between driver::Connection and flat
 * JSON connection records, and the service's exportConnections and importConnections calls. The
 * container checked here is a 2-byte header, 32 bytes of salts and IV, AES-256-CBC blocks, then an
 * HMAC-SHA256 over everything before it. Export writes records with TablePlusRecord, encrypts them
 * with EncryptConnections and sends Base64. Import runs Base64Decode, DecryptConnections and
 * ParseConnections, and saves only when commit is true. A registry of seven engines that never
 * open gives display names, default ports and the local-file flag, and a vault holds the secrets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/base/base64.h"
#include "internal/database/archive.h"
#include "internal/database/testing_test.h"
#include "internal/driver/registry.h"

namespace tessary::database {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The seven engines with their registry default ports; none of them is ever opened here.
std::unique_ptr<driver::Registry> ArchiveEngines() {
  auto r = std::make_unique<driver::Registry>();
  struct Engine {
    const char* id;
    const char* name;
    int64_t port;
    bool local;
  };
  // Network engines carry their default port, which ParseConnections uses for a blank or unusable
  // port. The two local engines have port 0, and their local flag keeps network defaults and SSH
  // off them.
  const Engine engines[] = {
      {"postgres", "PostgreSQL", 5432, false},
      {"mysql", "MySQL", 3306, false},
      {"clickhouse", "ClickHouse", 9000, false},
      {"mongodb", "MongoDB", 27017, false},
      {"redis", "Redis", 6379, false},
      {"sqlite", "SQLite", 0, true},
      {"duckdb", "DuckDB", 0, true},
  };
  for (const auto& e : engines) {
    driver::Spec s;
    s.id = e.id;
    s.name = e.name;
    s.default_port = e.port;
    // The local capability is what later makes a record of this engine take its database from the
    // path, leave host and user empty, and refuse SSH.
    s.capabilities.local = e.local;
    // Each engine's open returns a failure, so these tests check archives and saved records
    // without ever opening a session.
    s.open = [](const Context&,
                const driver::Connection&) -> Result<std::shared_ptr<driver::Session>> {
      return Fail("not opened in these tests");
    };
    r->Register(std::move(s));
  }
  return r;
}

// Reads the message straight from an error held in a temporary Result.
std::string Message(const Error& e) { return e.Message(); }

TEST(ArchiveContainer, RoundTripsEverySizeAndRefusesAnEmptyPassword) {
  // The sizes sit on both sides of the 16-byte AES block boundary, plus the empty text and one
  // larger text.
  for (std::size_t size : {0, 1, 15, 16, 17, 31, 32, 1000}) {
    std::string plain(size, '\0');
    // The i*7 pattern, truncated to char, makes each plaintext nonzero and position-dependent, so
    // a block swapped or dropped would not decrypt to the same text.
    for (std::size_t i = 0; i < size; ++i) plain[i] = char(i * 7);
    auto sealed = EncryptConnections(plain, "pässword");
    // Worked sizes: 0 bytes gives 34+16+32=82, and 16 bytes gives 34+32+32=98, because a text that
    // fills its blocks still gets a whole block of padding.
    ASSERT_TRUE(sealed) << size;
    // Header, whole padded blocks (a full one when the text fills its blocks), HMAC.
    EXPECT_EQ(sealed->size(), 34 + (size / 16 + 1) * 16 + 32) << size;
    // Byte 0 is the container version and byte 1 the options. The damage test shows that any other
    // version, or options 0, is refused.
    EXPECT_EQ((*sealed)[0], 3);
    EXPECT_EQ((*sealed)[1], 1);
    // value_or("?") turns a failed decryption into a visible mismatch rather than a crash on an
    // empty Result.
    EXPECT_EQ(DecryptConnections(*sealed, "pässword").value_or("?"), plain) << size;
  }
  // Fresh salts and vector every time.
  EXPECT_NE(EncryptConnections("x", "p")->substr(2, 32),
            EncryptConnections("x", "p")->substr(2, 32));
  // An empty password is refused before anything is sealed, so no archive can be made without a
  // key.
  auto empty = EncryptConnections("x", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "an archive password is required");
}

// A container whose cipher text decrypts to the given last block, with a valid HMAC, so the
// padding check is what fails.
std::string SealedWithLastBlock(std::string_view password, const std::string& last_block) {
  // All 32 salt bytes are fixed. Bytes 0 to 7 salt the encryption key, 8 to 15 salt the HMAC key,
  // and 16 to 31 are the CBC initial vector, the same split the real container must use for the
  // HMAC check to pass.
  std::string salts(32, '\x11');
  unsigned char enc_key[32], hmac_key[32];
  // Both keys come from PBKDF2 with SHA-1, 10000 iterations and 32 bytes of output, from the same
  // password with different salts.
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                    reinterpret_cast<const unsigned char*>(salts.data()), 8, 10000, EVP_sha1(), 32,
                    enc_key);
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                    reinterpret_cast<const unsigned char*>(salts.data() + 8), 8, 10000, EVP_sha1(),
                    32, hmac_key);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, enc_key,
                     reinterpret_cast<const unsigned char*>(salts.data() + 16));
  // Padding is off so the given 16 bytes are encrypted as they are. The test then controls exactly
  // which bytes decryption will read as padding.
  EVP_CIPHER_CTX_set_padding(c, 0);
  unsigned char cipher[16];
  int len = 0;
  EVP_EncryptUpdate(c, cipher, &len, reinterpret_cast<const unsigned char*>(last_block.data()), 16);
  EVP_CIPHER_CTX_free(c);
  // The header, 32 salt bytes and one cipher block make 50 bytes, under the 82-byte minimum with
  // the MAC only once the 32 MAC bytes are added.
  std::string out = "\x03\x01" + salts + std::string(reinterpret_cast<char*>(cipher), 16);
  unsigned char mac[32];
  unsigned int mac_len = 0;
  // The MAC covers the header, salts and cipher text, so a correct password passes the HMAC check
  // and only the padding check can fail.
  HMAC(EVP_sha256(), hmac_key, 32, reinterpret_cast<const unsigned char*>(out.data()), out.size(),
       mac, &mac_len);
  return out + std::string(reinterpret_cast<char*>(mac), 32);
}

TEST(ArchiveContainer, DamageIsToldInTheOrderOfTheChecks) {
  // "[]" is 2 bytes and pads to one block, so this container is 82 bytes, the smallest that passes
  // the size check.
  const std::string good = *EncryptConnections("[]", "secret");
  // with copies the good container and applies one change, so each case damages exactly one thing.
  auto with = [&](auto change) {
    std::string s = good;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
    std::string password;
    std::string want;
  };
  const std::string kUnsupported = "unsupported or damaged connection archive";
  const std::string kHmac = "incorrect password or damaged connection archive";
  // The expected messages follow the check order: shape and size first, then the HMAC, then
  // padding. For example, 81 bytes is one under the 82-byte minimum. The over-32-MiB case is 32
  // MiB plus 18 bytes, which is header, MAC and whole blocks but too large. A wrong password fails
  // at the HMAC because both keys are derived from it. Padding of 0 or 0x11 falls outside 1 to 16,
  // and 02 03 03 ends in 3 but has mismatched bytes.
  const Case cases[] = {
      {"empty", "", "secret", kUnsupported},
      {"81 bytes", good.substr(0, 81), "secret", kUnsupported},
      {"version 2", with([](auto& s) { s[0] = 2; }), "secret", kUnsupported},
      {"key-based options", with([](auto& s) { s[1] = 0; }), "secret", kUnsupported},
      {"stray byte appended", good + "x", "secret", kUnsupported},
      {"over 32 MiB", "\x03\x01" + std::string(33554432 + 18 - 2, '\0'), "secret", kUnsupported},
      {"wrong password", good, "Secret", kHmac},
      {"one cipher byte changed", with([](auto& s) { s[40] ^= 1; }), "secret", kHmac},
      {"one salt byte changed", with([](auto& s) { s[12] ^= 0x80; }), "secret", kHmac},
      {"HMAC byte changed", with([](auto& s) { s.back() ^= 1; }), "secret", kHmac},
      {"padding of zero", SealedWithLastBlock("pw", std::string(16, '\0')), "pw",
       "damaged connection archive"},
      {"padding of seventeen", SealedWithLastBlock("pw", std::string(16, '\x11')), "pw",
       "damaged connection archive"},
      {"padding bytes differ", SealedWithLastBlock("pw", std::string(13, 'a') + "\x02\x03\x03"),
       "pw", "damaged connection archive"},
  };
  // Every case must fail, and the message, not just the failure, is compared, so a check moved
  // earlier or later shows up here.
  for (const auto& c : cases) {
    auto r = DecryptConnections(c.data, c.password);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The largest container of whole blocks within 32 MiB gets past the size check to the HMAC.
  std::string largest = "\x03\x01" + std::string(33554432 - 14 - 2, '\0');
  // Worked size: 2+33554416 = 33554418 bytes, and less 66 for the header and MAC that leaves
  // 33554352, or 2097147 whole blocks. One more block would pass 32 MiB, so this is the largest
  // size accepted. The zero salts and MAC then fail at the HMAC.
  EXPECT_EQ(Message(DecryptConnections(largest, "x").error()), kHmac);
  // A whole block of padding is valid and leaves the empty text.
  EXPECT_EQ(
      DecryptConnections(SealedWithLastBlock("pw", std::string(16, '\x10')), "pw").value_or("?"),
      "");
}

TEST(TablePlusRecord, WritesTheOutsideKeysSortedWithTheNestedRecord) {
  // The registry supplies the display name written as Driver, for example "PostgreSQL" for the id
  // postgres.
  auto engines = ArchiveEngines();
  driver::Connection c;
  c.id = "abc";
  c.name = "Main <db> & co";
  c.driver = "postgres";
  c.host = "db.local";
  c.port = 6543;
  c.database = "app";
  c.username = "alice";
  c.password = "pw";
  c.ssl = "verify-full";
  c.environment = "production";
  c.color = "#860000";
  c.auth_database = "admin";
  c.server_name = "db.internal";
  c.read_only = true;
  c.ssh.enabled = true;
  c.ssh.host = "bastion";
  c.ssh.port = 2222;
  c.ssh.username = "ops";
  c.ssh.auth = "key";
  c.ssh.key_path = "/home/ops/.ssh/id";
  // The passphrase and key path are set only to show that neither appears in the record below.
  c.ssh.passphrase = "never written";
  c.ssh.fingerprint = "SHA256:abc";
  EXPECT_EQ(
      WriteJson(TablePlusRecord(*engines, c)),
      R"({"ConnectionName":"Main \u003cdb\u003e \u0026 co","DatabaseHost":"db.local",)"
      R"("DatabaseName":"app","DatabasePassword":"pw","DatabasePasswordMode":0,)"
      R"("DatabasePath":"app","DatabasePort":"6543","DatabaseType":"","DatabaseUser":"alice",)"
      R"("Driver":"PostgreSQL","Enviroment":"production","ServerAddress":"bastion",)"
      R"("ServerPassword":"","ServerPasswordMode":0,"ServerPort":"2222","ServerUser":"ops",)"
      R"("Tessary":{"authDatabase":"admin","driver":"postgres","readOnly":true,)"
      R"("serverName":"db.internal","sshAuth":"key","sshFingerprint":"SHA256:abc",)"
      R"("ssl":"verify-full","version":1},"TlsKeyPaths":["","",""],)"
      R"("isOverSSH":true,"isUsePrivateKey":true,"statusColor":"#860000","tLSMode":0})");

  // Only TLS, SSH auth and engine change, to show the three derived fields alone.
  c.ssl = "disable";
  c.ssh.auth = "password";
  c.driver = "mysql";
  auto rec = TablePlusRecord(*engines, c);
  // ssl "disable" writes tLSMode 1, and verify-full above wrote 0.
  EXPECT_EQ(rec["tLSMode"], 1);
  EXPECT_EQ(rec["isUsePrivateKey"], false);
  EXPECT_EQ(rec["Driver"], "MySQL");
  // Agent authentication also counts as using a private key. Only "password" gave false above.
  c.ssh.auth = "agent";
  EXPECT_EQ(TablePlusRecord(*engines, c)["isUsePrivateKey"], true);
}

// Reads a list of records; each case checks the connections and warnings it gives.
TEST(ParseConnections, MapsTablePlusRecordsAndWarns) {
  auto engines = ArchiveEngines();
  struct Case {
    const char* name;
    const char* records;  // the JSON list
    std::function<void(const ParsedConnections&)> check;
  };
  // In these cases a record without a nested Tessary object gets the TLS warning, and one that has
  // the object, even an empty one, does not.
  const Case cases[] = {
      {"TablePlus PostgreSQL with blanks takes the defaults",
       R"([{"Driver":"PostgreSQL","ConnectionName":"pg","DatabaseHost":" ","DatabaseName":"",
            "DatabaseUser":"\t","DatabasePort":""}])",
       [](const ParsedConnections& p) {
         // Host " " and user "\t" count as blank, so defaults fill them: localhost, the engine's
         // default database and user, and the registry port 5432.
         ASSERT_EQ(p.connections.size(), 1u);
         const auto& c = p.connections[0];
         EXPECT_EQ(c.host, "localhost");
         EXPECT_EQ(c.database, "postgres");
         EXPECT_EQ(c.username, "postgres");
         EXPECT_EQ(c.port, 5432);
         EXPECT_EQ(c.ssl, "disable");
         EXPECT_EQ(c.ssh.auth, "password");
         EXPECT_EQ(c.ssh.port, 22);
         // With no status colour and no environment, the colour defaults to #008438.
         EXPECT_EQ(c.color, "#008438");
         EXPECT_THAT(p.warnings,
                     ElementsAre("pg: verify TLS mode and authentication settings after "
                                 "importing from TablePlus"));
       }},
      {"MariaDB is mysql, an unknown label is skipped by position, the rest imports",
       R"([{"Driver":"Oracle","ConnectionName":"o"},
           {"Driver":"MariaDB","ConnectionName":"m","DatabasePort":3307},
           {"Driver":"Ora\"cle\n\u0001é\u00a0\u200b","ConnectionName":"q"},
           {"Driver":7},
           {"ConnectionName":"none"},
           {"Driver":"postgresql"},
           {"Driver":"Redis","ConnectionName":"r","DatabasePort":"6380"}])",
       [](const ParsedConnections& p) {
         // Only MariaDB and Redis import. Positions in skip warnings count every record from 1,
         // skipped ones included, and a missing or non-string Driver reads as the empty label.
         // Labels match exactly, so "postgresql" is skipped. The Redis default database is "0",
         // and the port string "6380" parses.
         ASSERT_EQ(p.connections.size(), 2u);
         EXPECT_EQ(p.connections[0].driver, "mysql");
         EXPECT_EQ(p.connections[0].username, "root");
         EXPECT_EQ(p.connections[0].port, 3307);
         EXPECT_EQ(p.connections[1].driver, "redis");
         EXPECT_EQ(p.connections[1].database, "0");
         EXPECT_EQ(p.connections[1].port, 6380);
         EXPECT_THAT(
             p.warnings,
             ElementsAre(
                 "Connection 1 uses unsupported driver \"Oracle\" and was skipped",
                 "m: verify TLS mode and authentication settings after importing from "
                 "TablePlus",
                 "Connection 3 uses unsupported driver \"Ora\\\"cle\\n\\x01é\\u00a0\\u200b\" "
                 "and was skipped",
                 "Connection 4 uses unsupported driver \"\" and was skipped",
                 "Connection 5 uses unsupported driver \"\" and was skipped",
                 "Connection 6 uses unsupported driver \"postgresql\" and was skipped",
                 "r: verify TLS mode and authentication settings after importing from "
                 "TablePlus"));
       }},
      {"tLSMode: 0 requires, 1 or missing or not a number disables",
       R"([{"Driver":"MySQL","ConnectionName":"a","tLSMode":0},
           {"Driver":"MySQL","ConnectionName":"b","tLSMode":1},
           {"Driver":"MySQL","ConnectionName":"c"},
           {"Driver":"MySQL","ConnectionName":"d","tLSMode":" 2 "},
           {"Driver":"MySQL","ConnectionName":"e","tLSMode":"yes"},
           {"Driver":"MySQL","ConnectionName":"f","tLSMode":true}])",
       [](const ParsedConnections& p) {
         // tLSMode 0, or text that trims to a number other than 1 such as " 2 ", gives require. 1,
         // a missing value, "yes" and true give disable.
         std::vector<std::string> ssl;
         for (const auto& c : p.connections) ssl.push_back(c.ssl);
         EXPECT_THAT(ssl,
                     ElementsAre("require", "disable", "disable", "require", "disable", "disable"));
       }},
      {"the nested record keeps this system's settings",
       R"([{"Driver":"PostgreSQL","ConnectionName":"own","DatabaseHost":"h","DatabasePort":"5433",
            "DatabaseName":"app","DatabaseUser":"u","tLSMode":0,"isOverSSH":true,
            "ServerAddress":"jump","ServerPort":-1,"ServerUser":"ops","isUsePrivateKey":true,
            "statusColor":"#AbCdEf","Enviroment":"staging",
            "Tessary":{"version":1,"driver":"postgres","ssl":"verify-full","authDatabase":"ad",
                       "readOnly":true,"sshAuth":"key","sshFingerprint":"SHA256:x",
                       "serverName":"db.internal"}}])",
       [](const ParsedConnections& p) {
         // The nested record decides ssl, auth database, read-only, server name, SSH auth and
         // fingerprint, overriding tLSMode 0. ServerPort -1 falls back to 22, and the colour keeps
         // its case. The only warning is the private-key one, because sshAuth is key and keys are
         // never carried.
         ASSERT_EQ(p.connections.size(), 1u);
         const auto& c = p.connections[0];
         EXPECT_EQ(c.ssl, "verify-full");
         EXPECT_EQ(c.auth_database, "ad");
         EXPECT_TRUE(c.read_only);
         EXPECT_EQ(c.server_name, "db.internal");
         EXPECT_TRUE(c.ssh.enabled);
         EXPECT_EQ(c.ssh.host, "jump");
         EXPECT_EQ(c.ssh.port, 22);
         EXPECT_EQ(c.ssh.auth, "key");
         EXPECT_EQ(c.ssh.fingerprint, "SHA256:x");
         EXPECT_EQ(c.color, "#AbCdEf");
         EXPECT_EQ(c.port, 5433);
         EXPECT_THAT(p.warnings,
                     ElementsAre("own: private keys are not included; choose a local SSH key "
                                 "or agent"));
       }},
      {"a registered engine in the nested record wins over the label; an unknown one does not",
       R"([{"Driver":"MySQL","ConnectionName":"d","DatabasePath":"/tmp/x.duckdb",
            "Tessary":{"driver":"duckdb"}},
           {"Driver":"MySQL","ConnectionName":"m","DatabaseHost":"h","DatabasePort":1,
            "DatabaseUser":"u","Tessary":{"driver":"oracle","ssl":"  "}}])",
       [](const ParsedConnections& p) {
         // A registered nested driver replaces the label, so the first record is a local duckdb
         // file with port 0. The unknown "oracle" leaves the label's mysql. Blank nested ssl falls
         // back to tLSMode, which is missing here, so the result is disable.
         ASSERT_EQ(p.connections.size(), 2u);
         EXPECT_EQ(p.connections[0].driver, "duckdb");
         EXPECT_EQ(p.connections[0].database, "/tmp/x.duckdb");
         EXPECT_EQ(p.connections[0].port, 0);
         EXPECT_EQ(p.connections[1].driver, "mysql");
         EXPECT_EQ(p.connections[1].ssl, "disable");
         EXPECT_THAT(p.warnings, IsEmpty());
       }},
      {"file engines take the path first and get no network defaults",
       R"([{"Driver":"SQLite","ConnectionName":"s","DatabasePath":"/data/a.db",
            "DatabaseName":"other.db"},
           {"Driver":"SQLite","ConnectionName":"t","DatabasePath":"","DatabaseName":"b.db"}])",
       [](const ParsedConnections& p) {
         // For file engines DatabasePath wins over DatabaseName, and an empty path falls back to
         // the name. Host and user get no network defaults.
         ASSERT_EQ(p.connections.size(), 2u);
         EXPECT_EQ(p.connections[0].database, "/data/a.db");
         EXPECT_EQ(p.connections[0].host, "");
         EXPECT_EQ(p.connections[0].username, "");
         EXPECT_EQ(p.connections[1].database, "b.db");
       }},
      {"ports: fractions dropped, text trimmed, out-of-range numbers clamped",
       R"([{"Driver":"MongoDB","ConnectionName":"a","DatabasePort":27018.9,"ServerPort":"  2200 "},
           {"Driver":"ClickHouse","ConnectionName":"b","DatabasePort":-1,"ServerPort":"x"},
           {"Driver":"Redis","ConnectionName":"c","DatabaseHost":"h","DatabasePort":"12ab"}])",
       [](const ParsedConnections& p) {
         // 27018.9 drops its fraction and "  2200 " is trimmed. -1, "x" and "12ab" each fall back
         // to a default port: 9000, 22 and 6379. The default databases differ by engine: "admin"
         // and "default".
         ASSERT_EQ(p.connections.size(), 3u);
         EXPECT_EQ(p.connections[0].port, 27018);
         EXPECT_EQ(p.connections[0].database, "admin");
         EXPECT_EQ(p.connections[0].ssh.port, 2200);
         EXPECT_EQ(p.connections[1].port, 9000);
         EXPECT_EQ(p.connections[1].database, "default");
         EXPECT_EQ(p.connections[1].username, "default");
         EXPECT_EQ(p.connections[1].ssh.port, 22);
         EXPECT_EQ(p.connections[2].port, 6379);
       }},
      {"colours by environment, sockets and startup commands warned",
       R"([{"Driver":"Redis","ConnectionName":"a","DatabaseHost":"h","statusColor":"red","Enviroment":"production",
            "isUseSocket":true,"Tessary":{}},
           {"Driver":"Redis","ConnectionName":"b","DatabaseHost":"h","statusColor":"#12345","Enviroment":"staging",
            "StartupCommands":"SELECT 1","Tessary":{}},
           {"Driver":"Redis","ConnectionName":"c","DatabaseHost":"h","StartupBashScript":"echo","Tessary":{},
            "isUseSocket":false,"StartupCommands":""},
           {"Driver":"Redis","ConnectionName":"d","DatabaseHost":"h","isUseSocket":"yes","Tessary":{}}])",
       [](const ParsedConnections& p) {
         // The invalid colours "red" and "#12345" (five digits) give way to the environment
         // colour: production #860000 and staging #a47c40. No environment gives #008438. The
         // warning comes from isUseSocket true, non-empty StartupCommands or a non-empty
         // StartupBashScript. "yes" is not a boolean and an empty command list is ignored, so
         // record d gets none.
         ASSERT_EQ(p.connections.size(), 4u);
         EXPECT_EQ(p.connections[0].color, "#860000");
         EXPECT_EQ(p.connections[1].color, "#a47c40");
         EXPECT_EQ(p.connections[2].color, "#008438");
         EXPECT_EQ(p.connections[0].database, "0");
         EXPECT_THAT(p.warnings,
                     ElementsAre("a: socket paths and startup commands are not imported",
                                 "b: socket paths and startup commands are not imported",
                                 "c: socket paths and startup commands are not imported"));
       }},
      {"an empty list", "[]",
       [](const ParsedConnections& p) {
         // An empty list is a valid archive: no connections and no warnings.
         EXPECT_THAT(p.connections, IsEmpty());
         EXPECT_THAT(p.warnings, IsEmpty());
       }},
  };
  // SCOPED_TRACE labels any failing expectation with the case name, since each check runs inside a
  // shared loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConnections(*engines, c.records);
    // Every case here must parse. The error message is printed if one does not.
    ASSERT_TRUE(r) << r.error().Message();
    c.check(*r);
  }
}

TEST(ParseConnections, RefusesWhatIsNoListOfRecordsAndRecordsThatFailTheChecks) {
  auto engines = ArchiveEngines();
  // 1001 empty records, one over the limit. The 1000 built next is exactly at it.
  std::string many = "[";
  for (int i = 0; i < 1001; ++i) many += i ? ",{}" : "{}";
  many += "]";
  std::string thousand = "[";
  for (int i = 0; i < 1000; ++i) thousand += i ? ",{}" : "{}";
  thousand += "]";
  const std::string kNotRecords = "archive does not contain TablePlus connection records";
  // Anything but a JSON array of objects, trailing text included, is refused as not records, and
  // so is text nested 200000 levels deep. Ports of ±1e300 and 2^64−1 are refused as out of range,
  // not clamped or defaulted. A blank name, an unknown nested TLS mode and SSH on a file engine
  // each fail the whole parse, naming the 1-based position.
  const std::pair<std::string, std::string> cases[] = {
      {"", kNotRecords},
      {"{}", kNotRecords},
      {"null", kNotRecords},
      {"[{}, 1]", kNotRecords},
      {"[{}] x", kNotRecords},
      {std::string(200000, '['), kNotRecords},
      {many, "archive contains too many connections"},
      // Positions count the skipped record too.
      {R"([{"Driver":"Oracle"},{"Driver":"MySQL","ConnectionName":"m","DatabaseUser":"u",
           "Tessary":{}}])",
       "connection 2: host is required"},
      {R"([{"Driver":"MySQL","ConnectionName":"m","DatabasePort":1e300}])",
       "connection 1: port must be between 1 and 65535"},
      {R"([{"Driver":"MySQL","ConnectionName":"m","DatabasePort":-1e300}])",
       "connection 1: port must be between 1 and 65535"},
      {R"([{"Driver":"MySQL","ConnectionName":"m","DatabasePort":18446744073709551615}])",
       "connection 1: port must be between 1 and 65535"},
      {R"([{"Driver":"MySQL","ConnectionName":" "}])", "connection 1: connection name is required"},
      {R"([{"Driver":"MySQL","ConnectionName":"m","Tessary":{"ssl":"tls"},"DatabaseHost":"h",
           "DatabasePort":1,"DatabaseUser":"u"}])",
       "connection 1: invalid TLS mode"},
      {R"([{"Driver":"SQLite","ConnectionName":"s","isOverSSH":true,"DatabasePath":"/a"}])",
       "connection 1: SSH applies to network databases; SQLite and DuckDB open local files"},
  };
  // Only the first 80 characters of the input are printed, so the 200000-bracket case does not
  // flood the output.
  for (const auto& [text, want] : cases) {
    auto r = ParseConnections(*engines, text);
    ASSERT_FALSE(r) << text.substr(0, 80);
    EXPECT_EQ(r.error().Message(), want) << text.substr(0, 80);
  }
  // 1000 records are read (each is skipped here, having no engine).
  auto r = ParseConnections(*engines, thousand);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings.size(), 1000u);
  EXPECT_EQ(r->warnings.back(), "Connection 1000 uses unsupported driver \"\" and was skipped");
}

// A vault that refuses to store one value, so a chosen save of an import fails.
class RefusingVault final : public Vault {
 public:
  // Reads and deletes go straight to the in-memory vault.
  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    return inner.Get(ctx, key);
  }
  // Only a value exactly equal to refused fails. Every other secret is stored, so the test picks
  // which save of an import breaks.
  Status Set(const Context& ctx, std::string_view key, std::string_view value) override {
    if (value == refused) return Fail("keyring is locked");
    return inner.Set(ctx, key, value);
  }
  Status Delete(const Context& ctx, std::string_view key) override {
    return inner.Delete(ctx, key);
  }
  // The test reads inner's entries directly to check that a failed commit removed what it had
  // stored.
  MemoryVault inner;
  std::string refused = "refused";
};

class ArchiveServiceTest : public ServiceTest {
 protected:
  // The registry is built before Make because ServiceOptions takes a raw pointer to it.
  void SetUp() override {
    ServiceTest::SetUp();
    engines = ArchiveEngines();
    service = Make(vault);
  }
  // Builds a service over the fixture's directory with the given vault, so a test can swap in
  // another vault and keep the same engines.
  std::unique_ptr<Service> Make(std::shared_ptr<Vault> v) {
    auto s = Service::New(dir.path(), std::move(v), ServiceOptions{engines.get()});
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }
  // Goes through the JSON method dispatch, as a client would, not through the typed methods.
  telemetry::Outcome Call(std::string_view method, const OrderedJson& payload) {
    return service->Call(Context::Background(), method, WriteJson(payload));
  }
  // The archive of the given ids, as Base64 text.
  std::string Export(std::vector<std::string> ids, bool passwords = true) {
    // Both password switches follow one flag, so an archive has either all secrets or none.
    OrderedJson req = {{"password", "archive pw"},
                       {"ids", ids},
                       {"includePasswords", passwords},
                       {"includeSSHPasswords", passwords}};
    auto out = Call("exportConnections", req);
    EXPECT_EQ(ErrorText(out), "");
    // An error shows through the expectation above, and the empty string then lets the test go on.
    return out.result ? out.result->get<std::string>() : "";
  }
  telemetry::Outcome Import(const std::string& data, bool commit,
                            std::string password = "archive pw") {
    return Call("importConnections",
                OrderedJson{{"data", data}, {"password", password}, {"commit", commit}});
  }
  // Opens an archive made by Export, to look at the plain JSON records inside.
  std::string Plain(const std::string& data) {
    return DecryptConnections(*Base64Decode(data), "archive pw").value_or("?");
  }
  // Sets every field the record carries, plus the SSH password, passphrase and key path, so a
  // round trip shows what is kept and what is lost.
  driver::Connection Network() {
    driver::Connection c = Postgres("main");
    c.password = "db secret";
    c.ssl = "verify-full";
    c.server_name = "db.internal";
    c.auth_database = "auth";
    c.read_only = true;
    c.environment = "staging";
    c.ssh.enabled = true;
    c.ssh.host = "jump";
    c.ssh.port = 2222;
    c.ssh.username = "ops";
    c.ssh.auth = "key";
    c.ssh.key_path = "/home/ops/.ssh/id";
    c.ssh.password = "ssh secret";
    c.ssh.passphrase = "key passphrase";
    c.ssh.fingerprint = "SHA256:abc";
    return c;
  }
  // A local file with an upper-case colour and a space in the path, and no host, user or SSH.
  driver::Connection File() {
    driver::Connection c;
    c.name = "local file";
    c.driver = "sqlite";
    c.database = "/tmp/a b.db";
    c.color = "#ABCDEF";
    return c;
  }

  std::unique_ptr<Service> service;
};

TEST_F(ArchiveServiceTest, RoundTripLosesOnlyThePassphraseAndKeyPath) {
  auto net = *service->Save(Context::Background(), Network());
  auto file = *service->Save(Context::Background(), File());
  // "sample" is an id the export accepts and writes nothing for. The failure test shows that an
  // archive of only "sample" is "[]".
  std::string data = Export({file.id, net.id, "sample"});
  // The same connection without secrets, for comparing flags and contents.
  std::string bare = Export({net.id}, false);
  std::string plain = Plain(data);
  EXPECT_THAT(plain, Not(HasSubstr("key passphrase")));
  EXPECT_THAT(plain, Not(HasSubstr("/home/ops")));
  EXPECT_THAT(plain, HasSubstr(R"("DatabasePassword":"db secret")"));
  EXPECT_THAT(plain, HasSubstr(R"("ServerPassword":"ssh secret")"));
  EXPECT_EQ(plain.find("local file") < plain.find("\"main\""), true);  // in the order asked

  // Into another installation. Preview: flags say what the archive carried, no secret leaves.
  TempDir elsewhere;
  auto other_vault = std::make_shared<MemoryVault>();
  auto other = Service::New(elsewhere.path(), other_vault, ServiceOptions{engines.get()});
  ASSERT_TRUE(other) << other.error().Message();
  // Swapping puts the other installation behind the fixture's helpers. The swaps at the end
  // restore the originals.
  std::swap(service, *other);
  std::swap(vault, other_vault);
  auto preview = Import(data, false);
  ASSERT_EQ(ErrorText(preview), "");
  const auto& got = (*preview.result)["connections"];
  ASSERT_EQ(got.size(), 2u);
  // Only the private-key warning shows. The nested record silences the TLS one, and the file
  // record warns of nothing.
  EXPECT_EQ(WriteJson((*preview.result)["warnings"]),
            R"(["main: private keys are not included; choose a local SSH key or agent"])");
  // A preview returns flags in place of secrets, so no password text appears in its result.
  EXPECT_THAT(WriteJson(*preview.result), Not(HasSubstr("secret")));
  // Index 1 is main because records keep the export order, and the file came first.
  auto back = *driver::Connection::FromJson(got[1]);
  EXPECT_TRUE(back.saved_password);
  EXPECT_TRUE(back.ssh.saved_password);
  EXPECT_THAT(service->Connections(), IsEmpty());  // nothing saved by a preview

  // Without passwords, nothing secret is written and nothing is flagged saved.
  EXPECT_THAT(Plain(bare), Not(HasSubstr("secret")));
  auto bare_preview =
      *driver::Connection::FromJson((*Import(bare, false).result)["connections"][0]);
  EXPECT_FALSE(bare_preview.saved_password);
  EXPECT_FALSE(bare_preview.ssh.saved_password);

  // Commit: new ids, everything else as it was but the passphrase and key path.
  auto committed = Import(data, true);
  ASSERT_EQ(ErrorText(committed), "");
  const auto& saved = (*committed.result)["connections"];
  ASSERT_EQ(saved.size(), 2u);
  auto net2 = *driver::Connection::FromJson(saved[1]);
  auto file2 = *driver::Connection::FromJson(saved[0]);
  EXPECT_NE(net2.id, net.id);
  // Database and SSH secrets go to the vault under the new id and the id with ":ssh" appended.
  EXPECT_EQ(vault->Get(Context::Background(), net2.id).value_or("?"), "db secret");
  EXPECT_EQ(vault->Get(Context::Background(), net2.id + ":ssh").value_or("?"), "ssh secret");
  auto expect_net = net;
  expect_net.id = net2.id;
  expect_net.ssh.key_path.clear();
  // The passphrase is never exported, so its saved flag is cleared along with the key path.
  expect_net.ssh.saved_passphrase = false;
  EXPECT_EQ(net2, expect_net);
  auto expect_file = file;
  expect_file.id = file2.id;
  expect_file.ssh.port = 22;  // an unset SSH port reads as the default
  EXPECT_EQ(WriteJson(file2.ToJson()), WriteJson(expect_file.ToJson()));
  EXPECT_EQ(service->Connections().size(), 2u);
  std::swap(service, *other);
  std::swap(vault, other_vault);
}

// Importing an archive again, or into the installation it came from, adds nothing and names
// each record that is already saved; a record that differs in any carried setting imports.
TEST_F(ArchiveServiceTest, RecordsAlreadySavedAreNamedAndNotImportedAgain) {
  auto net = *service->Save(Context::Background(), Network());
  auto file = *service->Save(Context::Background(), File());
  const std::string data = Export({file.id, net.id});
  const std::string already =
      R"(["main: private keys are not included; choose a local SSH key or agent",)"
      R"("local file: already saved; it was not imported again",)"
      R"("main: already saved; it was not imported again"])";
  // Preview and commit must agree: both skip the two saved records and both leave two connections.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "preview");
    auto out = Import(data, commit);
    ASSERT_EQ(ErrorText(out), "");
    EXPECT_EQ(WriteJson((*out.result)["connections"]), "[]");
    EXPECT_EQ(WriteJson((*out.result)["warnings"]), already);
    EXPECT_EQ(service->Connections().size(), 2u);
  }

  // Moved to another port, the record is another connection; importing that archive twice
  // saves it once.
  auto moved = net;
  moved.port = 6543;
  // Saving under the same id replaces the record, so the export below carries port 6543.
  ASSERT_TRUE(service->Save(Context::Background(), moved));
  const std::string changed = Export({net.id});
  // The saved record goes back to port 5432, so the archive's 6543 differs from everything saved.
  ASSERT_TRUE(service->Save(Context::Background(), [&] {
    auto back = net;
    back.port = 5432;
    return back;
  }()));
  // The differing record imports with a new id, and the third import finds it already saved.
  auto first = Import(changed, true);
  ASSERT_EQ(ErrorText(first), "");
  ASSERT_EQ((*first.result)["connections"].size(), 1u);
  EXPECT_EQ((*first.result)["connections"][0]["port"], 6543);
  EXPECT_EQ(service->Connections().size(), 3u);
  auto again = Import(changed, true);
  ASSERT_EQ(ErrorText(again), "");
  EXPECT_EQ(WriteJson((*again.result)["connections"]), "[]");
  EXPECT_EQ(service->Connections().size(), 3u);
}

TEST_F(ArchiveServiceTest, ExportAndImportFailures) {
  auto net = *service->Save(Context::Background(), Network());
  // Only the sample: an archive of an empty list, which imports nothing.
  std::string only_sample = Export({"sample"});
  EXPECT_EQ(Plain(only_sample), "[]");
  auto empty = Import(only_sample, true);
  EXPECT_EQ(WriteJson(*empty.result), R"({"connections":[],"warnings":[]})");

  struct Case {
    const char* method;
    OrderedJson payload;
    std::string want;
  };
  std::string good = Export({net.id});
  // Byte 50 lies past the 34-byte header, in the cipher text, so the change is caught by the HMAC
  // check.
  std::string damaged = *Base64Decode(good);
  damaged[50] ^= 4;
  // Export refuses an empty id list, an unknown id, an empty password and non-string ids. Import
  // reports bad Base64, a damaged container, a wrong password and a decrypted text that is not a
  // list.
  const Case cases[] = {
      {"exportConnections",
       {{"password", "pw"}, {"ids", OrderedJson::array()}},
       "select at least one connection"},
      {"exportConnections", {{"password", "pw"}, {"ids", {"nope"}}}, "connection not found"},
      {"exportConnections",
       {{"password", ""}, {"ids", {net.id}}},
       "an archive password is required"},
      {"exportConnections",
       {{"password", "pw"}, {"ids", {1}}},
       "invalid JSON: cannot read array into ArchiveRequest.ids of kind array of strings"},
      {"importConnections",
       {{"data", "not base64!"}, {"password", "pw"}},
       "invalid archive encoding"},
      {"importConnections",
       {{"data", ""}, {"password", "pw"}},
       "unsupported or damaged connection archive"},
      {"importConnections",
       {{"data", good}, {"password", "wrong"}},
       "incorrect password or damaged connection archive"},
      {"importConnections",
       {{"data", Base64Encode(damaged)}, {"password", "archive pw"}},
       "incorrect password or damaged connection archive"},
      {"importConnections",
       {{"data", Base64Encode(*EncryptConnections("{\"a\":1}", "pw"))}, {"password", "pw"}},
       "archive does not contain TablePlus connection records"},
  };
  for (const auto& c : cases) {
    auto out = Call(c.method, c.payload);
    EXPECT_EQ(ErrorText(out), c.want) << c.method << " " << WriteJson(c.payload);
  }
  // An empty payload fails in JSON decoding, before any archive check.
  EXPECT_EQ(ErrorText(service->Call(Context::Background(), "importConnections", "")),
            "invalid JSON: unexpected end of input at offset 0");

  // A saved password whose keyring entry has gone fails the export with the keyring's message.
  ASSERT_TRUE(vault->Delete(Context::Background(), net.id));
  auto gone = Call("exportConnections",
                   {{"password", "pw"}, {"ids", {net.id}}, {"includePasswords", true}});
  EXPECT_EQ(ErrorText(gone), "credential not found");
  auto gone_ssh = Call("exportConnections",
                       {{"password", "pw"}, {"ids", {net.id}}, {"includeSSHPasswords", true}});
  // Asking only for SSH passwords reads id:ssh, which still exists, so the export succeeds.
  EXPECT_EQ(ErrorText(gone_ssh), "");
}

// The third of five records fails to save: the first two are deleted again, keyring entries
// included, and the third's error is the answer.
TEST_F(ArchiveServiceTest, FailedCommitLeavesNothingBehind) {
  // The service is rebuilt over the refusing vault, and secrets stored before a failure land in
  // its inner vault.
  auto refusing = std::make_shared<RefusingVault>();
  service = Make(refusing);
  std::string records = "[";
  for (int i = 1; i <= 5; ++i) {
    auto c = Network();
    c.name = "c" + std::to_string(i);
    // The third record's password is the value the vault refuses, so its save fails after two have
    // succeeded.
    c.password = i == 3 ? "refused" : "pw" + std::to_string(i);
    if (i > 1) records += ",";
    // Records are written the way export writes them, so the import reads them back through the
    // same mapping.
    records += WriteJson(TablePlusRecord(*engines, c));
  }
  records += "]";
  auto data = Base64Encode(*EncryptConnections(records, "archive pw"));
  auto out = Import(data, true);
  // The vault's own message is wrapped with the keychain context.
  EXPECT_EQ(ErrorText(out), "could not save password in OS keychain: keyring is locked");
  EXPECT_THAT(service->Connections(), IsEmpty());
  // Rolling back also deletes the vault entries of the first two saves, database and SSH alike.
  EXPECT_THAT(refusing->inner.Entries(), IsEmpty());
  EXPECT_EQ(dir.Read("connections.json"), "[]");
  // The same archive previews fine.
  EXPECT_EQ((*Import(data, false).result)["connections"].size(), 5u);
}

// The commit gives each save its own time: an import called with no time left still saves.
TEST_F(ArchiveServiceTest, CommitDoesNotRunOnTheCallsDeadline) {
  std::string records = "[";
  for (int i = 0; i < 50; ++i) {
    auto c = Network();
    c.name = "c" + std::to_string(i);
    records += (i ? "," : "") + WriteJson(TablePlusRecord(*engines, c));
  }
  records += "]";
  ArchiveRequest req;
  req.data = Base64Encode(*EncryptConnections(records, "pw"));
  req.password = "pw";
  req.commit = true;
  // A one-nanosecond timeout, and the loop waits until it has expired before the import starts.
  auto spent = Context::Background().WithTimeout(std::chrono::nanoseconds(1));
  while (!spent.Done()) std::this_thread::yield();
  auto r = service->ImportConnections(spent, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->connections.size(), 50u);
  // 50 database passwords plus 50 SSH passwords make 100 entries.
  EXPECT_EQ(vault->Entries().size(), 100u);
}

}  // namespace
}  // namespace tessary::database
