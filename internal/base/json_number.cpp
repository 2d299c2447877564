#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "internal/base/json.h"

namespace tessary {

namespace {

// Appends shortest digits (from to_chars scientific form) in the plain or the exponent style,
// laid out in a buffer of its own and appended at once: rows of numbers are written through here.
// The plain style is asked for only while the point is at most 21 digits away.
void LayOutShortest(std::string& out, std::string_view s, bool exponent_form, bool pad_exponent) {
  // s looks like "-1.2345e+06" or "5e-07".
  const char* p = s.data();
  const char* const end = p + s.size();
  char text[64];
  char* t = text;
  if (*p == '-') {
    *t++ = '-';
    ++p;
  }
  // The exponent ends the text: 'e', its sign and at least two digits.
  const char* e = end;
  while (*--e != 'e') {
  }
  int exp = 0;
  for (const char* d = e + 2; d < end; ++d) exp = exp * 10 + (*d - '0');
  if (e[1] == '-') exp = -exp;
  // The digits: the first one, then those after the point.
  char digits[32];
  std::size_t n = 0;
  digits[n++] = *p;
  for (const char* d = p + 2; d < e && n < sizeof digits; ++d) digits[n++] = *d;
  auto put = [&t](const char* from, std::size_t count) {
    std::memcpy(t, from, count);
    t += count;
  };
  auto zeros = [&t](std::size_t count) {
    std::memset(t, '0', count);
    t += count;
  };
  if (exponent_form) {
    *t++ = digits[0];
    if (n > 1) {
      *t++ = '.';
      put(digits + 1, n - 1);
    }
    *t++ = 'e';
    *t++ = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10 && pad_exponent) *t++ = '0';
    t = std::to_chars(t, text + sizeof text, a).ptr;
  } else {
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      put("0.", 2);
      zeros(static_cast<std::size_t>(-point));
      put(digits, n);
    } else if (static_cast<std::size_t>(point) >= n) {
      put(digits, n);
      zeros(static_cast<std::size_t>(point) - n);
    } else {
      put(digits, static_cast<std::size_t>(point));
      *t++ = '.';
      put(digits + point, n - static_cast<std::size_t>(point));
    }
  }
  out.append(text, t);
}

}  // namespace

// Decimals with few digits, the usual values of a table, written without the shortest-digits
// search: when v * 10^k is an integer N below 2^50 and N / 10^k gives v back, the rounding interval
// of v spans less than a quarter unit of N, so N is the only candidate with k decimals and a
// shorter text would have been found at a smaller k (or N ends in 0, which is left to the search).
char* WriteJsonShortDecimal(char* t, double v) {
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  static constexpr double kLimit = 1125899906842624.0;  // 2^50
  const double a = std::fabs(v);
  if (!(a >= 1e-6 && a < kLimit)) return nullptr;
  for (std::size_t k = 0; k < std::size(kPow10); ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= kLimit) return nullptr;
    const auto n = static_cast<int64_t>(scaled);  // exact below 2^50
    if (static_cast<double>(n) != scaled) continue;
    if (static_cast<double>(n) / kPow10[k] != a || (k > 0 && n % 10 == 0)) return nullptr;
    char digits[24];
    const auto count =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
    // Digits before the point (at least a zero), the point, then k decimals padded with zeros.
    const std::size_t whole = count > k ? count - k : 0;
    if (v < 0) *t++ = '-';
    std::size_t d = 0;
    if (whole == 0) *t++ = '0';
    for (; d < whole; ++d) *t++ = digits[d];
    if (k > 0) {
      *t++ = '.';
      for (std::size_t z = count; z < k; ++z) *t++ = '0';
      for (; d < count; ++d) *t++ = digits[d];
    }
    return t;
  }
  return nullptr;
}

namespace {

bool AppendShortDecimal(std::string& out, double v) {
  char text[kShortDecimalMost];
  char* end = WriteJsonShortDecimal(text, v);
  if (!end) return false;
  out.append(text, static_cast<std::size_t>(end - text));
  return true;
}

template <typename F>
void AppendJsonFloat(std::string& out, F v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  if constexpr (std::is_same_v<F, double>) {
    if (AppendShortDecimal(out, v)) return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  double a = std::fabs(static_cast<double>(v));
  // JSON style drops the padding zero of a one-digit exponent: 1e-7, not 1e-07.
  LayOutShortest(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)),
                 a < 1e-6 || a >= 1e21, false);
}

template <typename F>
std::string FormatJsonFloat(F v) {
  std::string out;
  AppendJsonFloat(out, v);
  return out;
}

template <typename F>
std::string FormatShortestGImpl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  int exp = 0;
  auto e = s.find('e');
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  std::string out;
  LayOutShortest(out, s, exp < -4 || exp >= 6, true);
  return out;
}

}  // namespace

void AppendJsonNumber(std::string& out, double v) { AppendJsonFloat(out, v); }
void AppendJsonNumber(std::string& out, float v) { AppendJsonFloat(out, v); }
std::string FormatJsonNumber(double v) { return FormatJsonFloat(v); }
std::string FormatJsonNumber(float v) { return FormatJsonFloat(v); }
std::string FormatShortestG(double v) { return FormatShortestGImpl(v); }
std::string FormatShortestG(float v) { return FormatShortestGImpl(v); }

}  // namespace tessary
