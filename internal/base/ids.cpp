/*
 * Produces kernel random bytes, converts bytes to and from hexadecimal, and hands out strictly
 * increasing nanosecond timestamps. RandomId and RandomHex feed SecureRandomBytes into HexEncode.
 * HexDecode wraps HexDecodeTo, which looks each digit up in a table built at compile time.
 * UniqueUnixNanos shares one process-wide atomic across all callers, so concurrent calls get
 * distinct values.
 */
#include "internal/base/ids.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace tessary {

std::string SecureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop writes at offset got and asks only
    // for what is still missing.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing safe can go on
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Each byte becomes two digits, high half first: 0xa7 gives kHex[10] 'a' and then kHex[7] '7'.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

namespace {

// The value of each hexadecimal digit by its byte; -1 for every other byte.
constexpr std::array<int8_t, 256> kHexDigit = [] {
  // Filling with -1 before setting the 22 digit entries (0-9, a-f, A-F) makes every other byte,
  // including bytes above 0x7f, invalid.
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<int8_t>(10 + c);
    t['A' + c] = static_cast<int8_t>(10 + c);
  }
  return t;
}();

}  // namespace

bool HexDecodeTo(std::string_view hex, std::string& out) {
  // An odd count cannot pair into bytes, so this returns before resizing out.
  if (hex.size() % 2) return false;
  out.resize(hex.size() / 2);
  const auto* in = reinterpret_cast<const unsigned char*>(hex.data());
  char* dst = out.data();
  // Valid digits are 0 to 15 and never set the sign bit, while -1 sets every bit. OR-ing hi and lo
  // into bad therefore makes it negative for good after one bad digit: "0g" gives 0 | -1 = -1. The
  // loop never stops early and still writes a byte for every pair.
  int bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = kHexDigit[in[2 * i]], lo = kHexDigit[in[2 * i + 1]];
    bad |= hi | lo;  // negative once any digit was not one
    dst[i] = static_cast<char>(hi << 4 | lo);
  }
  return bad >= 0;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  std::string out;
  if (!HexDecodeTo(hex, out)) return std::nullopt;
  return out;
}

std::string RandomHex(std::size_t n_bytes) { return HexEncode(SecureRandomBytes(n_bytes)); }

std::string RandomId() { return RandomHex(16); }

int64_t UniqueUnixNanos() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    // When the clock has not moved past the last value handed out, whether in the same tick or
    // after stepping back, the result is prev + 1. For example, prev 1000 and now 1000 give 1001.
    int64_t next = now > prev ? now : prev + 1;
    // On failure compare_exchange_weak loads the current value into prev and the loop recomputes
    // next. The weak form may also fail spuriously, which is another reason for the loop.
    if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace tessary
