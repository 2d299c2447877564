#include <charconv>
#include <cmath>

#include "internal/base/json.h"

namespace tessary {

namespace {

// Lays out shortest digits (from to_chars scientific form) in the JSON number style.
std::string LayOutShortest(const char* sci, std::size_t n, bool exponent_form) {
  // sci looks like "-1.2345e+06" or "5e-07".
  std::string_view s(sci, n);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  if (exponent_form) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

template <typename F>
std::string FormatJsonFloat(F v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  double a = std::fabs(static_cast<double>(v));
  bool exponent_form = a < 1e-6 || a >= 1e21;
  std::string out = LayOutShortest(buf, static_cast<std::size_t>(r.ptr - buf), exponent_form);
  if (exponent_form) {
    // JSON style drops the padding zero of a one-digit exponent: 1e-07, written 1e-7.
    auto e = out.find('e');
    if (out.size() - e == 4 && out[e + 2] == '0') out.erase(e + 2, 1);
  }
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
  return LayOutShortest(buf, s.size(), exp < -4 || exp >= 6);
}

}  // namespace

std::string FormatJsonNumber(double v) { return FormatJsonFloat(v); }
std::string FormatJsonNumber(float v) { return FormatJsonFloat(v); }
std::string FormatShortestG(double v) { return FormatShortestGImpl(v); }
std::string FormatShortestG(float v) { return FormatShortestGImpl(v); }

}  // namespace tessary
