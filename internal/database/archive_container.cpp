// The archive container on OpenSSL: PBKDF2-HMAC-SHA1, AES-256-CBC, HMAC-SHA256.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "internal/database/archive.h"

namespace tessary::database {

namespace {

// The first two bytes of every container; DecryptConnections rejects any other pair before
// deriving a key.
constexpr unsigned char kVersion = 3;
constexpr unsigned char kPasswordOptions = 1;
constexpr std::size_t kSaltBytes = 8;
constexpr std::size_t kIvBytes = 16;
// Version and options bytes, two salts and the vector: 2 + 8 + 8 + 16 = 34; with one 16-byte block
// and the 32-byte HMAC this gives kMinArchiveBytes, 82.
constexpr std::size_t kHeaderBytes = 2 + 2 * kSaltBytes + kIvBytes;  // 34
constexpr std::size_t kHmacBytes = 32;
constexpr std::size_t kBlock = 16;
// Both the writer and the reader of an archive must use this count, or the derived keys differ and
// every HMAC check fails.
constexpr int kIterations = 10000;

using Key = std::array<unsigned char, 32>;

// Views the string's bytes as unsigned for the OpenSSL calls, without copying them.
const auto* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Produces a 32-byte key, the size both AES-256 and the HMAC use; sizes are narrowed to int
// because OpenSSL takes them so.
Result<Key> DeriveKey(std::string_view password, std::string_view salt) {
  Key key;
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), Bytes(salt), int(salt.size()),
                        kIterations, EVP_sha1(), int(key.size()), key.data()) != 1) {
    return Fail("could not derive the archive key");
  }
  return key;
}

// Fails when OpenSSL returns null or a length other than 32, so a returned tag always fills the
// array.
Result<std::array<unsigned char, kHmacBytes>> Mac(const Key& key, std::string_view data) {
  std::array<unsigned char, kHmacBytes> out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), Bytes(data), data.size(), out.data(),
            &len) ||
      len != out.size()) {
    return Fail("could not compute the archive HMAC");
  }
  return out;
}

// Lets unique_ptr free the cipher context on every return path, failures included.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CBC over whole blocks; padding is the caller's.
Result<std::string> Cbc(bool encrypt, const Key& key, std::string_view iv, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key.data(), Bytes(iv),
                              encrypt ? 1 : 0) != 1) {
    return Fail("could not start the archive cipher");
  }
  // Padding off: the callers add and strip PKCS #7 themselves, so Final emits no extra block and
  // input that is not whole blocks makes it fail.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  // Without padding each 16-byte block maps to one block, so the output is exactly the size of the
  // input.
  std::string out(in.size(), '\0');
  int len = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(c.get(), o, &len, Bytes(in), int(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.get(), o + len, &tail) != 1 || std::size_t(len + tail) != in.size()) {
    return Fail("archive cipher failed");
  }
  return out;
}

}  // namespace

Result<std::string> EncryptConnections(std::string_view plain, std::string_view password) {
  if (password.empty()) return Fail("an archive password is required");
  // One draw of 32 bytes, split below into 8 for the encryption salt, 8 for the HMAC salt and 16
  // for the vector.
  std::array<unsigned char, 2 * kSaltBytes + kIvBytes> random;
  if (RAND_bytes(random.data(), int(random.size())) != 1) {
    return Fail("could not draw random bytes for the archive");
  }
  std::string_view r(reinterpret_cast<const char*>(random.data()), random.size());
  ArchiveSalts salts{std::string(r.substr(0, kSaltBytes)),
                     std::string(r.substr(kSaltBytes, kSaltBytes)),
                     std::string(r.substr(2 * kSaltBytes))};
  auto out = EncryptConnections(plain, password, salts);
  OPENSSL_cleanse(random.data(), random.size());
  return out;
}

Result<std::string> EncryptConnections(std::string_view plain, std::string_view password,
                                       const ArchiveSalts& salts) {
  // Checked again because this overload is public and takes caller salts.
  if (password.empty()) return Fail("an archive password is required");
  // Wrong sizes would make a header of another length that the reader's fixed offsets could not
  // parse.
  if (salts.encryption.size() != kSaltBytes || salts.hmac.size() != kSaltBytes ||
      salts.iv.size() != kIvBytes) {
    return Fail("invalid archive salts");
  }
  Key enc_key = TRY(DeriveKey(password, salts.encryption));
  Key hmac_key = TRY(DeriveKey(password, salts.hmac));

  // PKCS #7: 1 to 16 bytes, a whole block when the text already fills its blocks.
  std::string padded(plain);
  // For 20 bytes, 20 % 16 = 4 gives 12 bytes of value 12 and 32 in all; 32 bytes get a full extra
  // block of 16s; empty text becomes one block of sixteen 16s.
  std::size_t pad = kBlock - plain.size() % kBlock;
  padded.append(pad, char(pad));

  std::string out;
  out.reserve(kHeaderBytes + padded.size() + kHmacBytes);
  // Header in reading order: version, options, encryption salt, HMAC salt, vector;
  // DecryptConnections takes them at offsets 0, 1, 2, 10 and 18.
  out += char(kVersion);
  out += char(kPasswordOptions);
  out += salts.encryption;
  out += salts.hmac;
  out += salts.iv;
  auto cipher = Cbc(true, enc_key, salts.iv, padded);
  // The padded plain text is wiped before the cipher result is checked, so it is cleared on
  // failure too.
  OPENSSL_cleanse(padded.data(), padded.size());
  out += TRY(std::move(cipher));
  // The tag covers the header and the cipher text, everything written so far, so a changed salt or
  // vector also fails the check.
  auto mac = TRY(Mac(hmac_key, out));
  out.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  OPENSSL_cleanse(enc_key.data(), enc_key.size());
  OPENSSL_cleanse(hmac_key.data(), hmac_key.size());
  return out;
}

Result<std::string> DecryptConnections(std::string_view data, std::string_view password) {
  // Size bounds first, so the subtraction below cannot wrap: at 82 bytes, 82 - 34 - 32 = 16 is one
  // whole block; at 83 the remainder 17 is rejected.
  if (data.size() < kMinArchiveBytes || data.size() > kMaxArchiveBytes ||
      static_cast<unsigned char>(data[0]) != kVersion ||
      static_cast<unsigned char>(data[1]) != kPasswordOptions ||
      (data.size() - kHeaderBytes - kHmacBytes) % kBlock != 0) {
    return Fail("unsupported or damaged connection archive");
  }
  std::string_view enc_salt = data.substr(2, kSaltBytes);
  std::string_view hmac_salt = data.substr(2 + kSaltBytes, kSaltBytes);
  std::string_view iv = data.substr(2 + 2 * kSaltBytes, kIvBytes);
  // The signed part is everything but the last 32 bytes, the same span EncryptConnections fed to
  // Mac.
  std::string_view signed_part = data.substr(0, data.size() - kHmacBytes);
  std::string_view mac = data.substr(data.size() - kHmacBytes);

  // Only the HMAC key is derived before the check, so a wrong password or a changed byte fails
  // here and never reaches the cipher or the padding check.
  Key hmac_key = TRY(DeriveKey(password, hmac_salt));
  auto want = TRY(Mac(hmac_key, signed_part));
  OPENSSL_cleanse(hmac_key.data(), hmac_key.size());
  // Constant-time comparison, so the time taken does not depend on how many leading tag bytes
  // match.
  if (CRYPTO_memcmp(want.data(), mac.data(), kHmacBytes) != 0) {
    return Fail("incorrect password or damaged connection archive");
  }

  Key enc_key = TRY(DeriveKey(password, enc_salt));
  // The cipher text starts after the 34-byte header; the size check above guarantees at least one
  // whole block, so plain is never empty here.
  auto plain = Cbc(false, enc_key, iv, signed_part.substr(kHeaderBytes));
  OPENSSL_cleanse(enc_key.data(), enc_key.size());
  if (!plain) return Fail(plain.error());
  // The last byte names the pad length; all of the final pad bytes must hold it, so a text ending
  // in 04 04 04 04 loses four bytes, while a last byte of 0 or above 16 is damage.
  std::size_t pad = static_cast<unsigned char>(plain->back());
  bool padded = pad >= 1 && pad <= kBlock;
  for (std::size_t i = 0; padded && i < pad; ++i) {
    padded = static_cast<unsigned char>((*plain)[plain->size() - 1 - i]) == pad;
  }
  if (!padded) return Fail("damaged connection archive");
  plain->resize(plain->size() - pad);
  return std::move(*plain);
}

}  // namespace tessary::database
