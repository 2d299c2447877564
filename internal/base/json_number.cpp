#include <charconv>
#include <cmath>

#include "internal/base/json.h"

namespace tessary {

namespace {

// Appends shortest digits (from to_chars scientific form) in the plain or the exponent style,
// without a string of its own: rows of numbers are written through here.
void LayOutShortest(std::string& out, std::string_view s, bool exponent_form, bool pad_exponent) {
  // s looks like "-1.2345e+06" or "5e-07".
  if (!s.empty() && s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  char digits[40];
  std::size_t n = 0;
  for (char c : mant) {
    if (c != '.' && n < sizeof digits) digits[n++] = c;
  }
  if (exponent_form) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10 && pad_exponent) out.push_back('0');
    char text[8];
    auto r = std::to_chars(text, text + sizeof text, a);
    out.append(text, r.ptr);
    return;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

template <typename F>
void AppendJsonFloat(std::string& out, F v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  double a = std::fabs(static_cast<double>(v));
  // JSON style drops the padding zero of a one-digit exponent: 1e-7, not 1e-07.
  LayOutShortest(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)),
                 a < 1e-6 || a >= 1e21, false);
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
std::string FormatJsonNumber(double v) {
  std::string out;
  AppendJsonFloat(out, v);
  return out;
}
std::string FormatJsonNumber(float v) {
  std::string out;
  AppendJsonFloat(out, v);
  return out;
}
std::string FormatShortestG(double v) { return FormatShortestGImpl(v); }
std::string FormatShortestG(float v) { return FormatShortestGImpl(v); }

}  // namespace tessary
