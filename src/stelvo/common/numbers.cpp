#include "stelvo/common/numbers.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace stelvo::common::numbers {

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits < 0 || ndigits > 17)
    throw std::invalid_argument(fmt::format("ndigits must be in 0..17, got {}", ndigits));
  // Prices and amounts (a product x * 10^ndigits below 2^50) are rounded in a few float
  // operations: the product's rounding error is recovered exactly with a fused
  // multiply-add, and only a product that falls on a tie needs that error to decide.
  static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (ndigits <= 8) {
    const double scale = kScale[ndigits];
    const double p = x * scale;
    if (std::fabs(p) < 0x1p50) {
      const double err = std::fma(x, scale, -p);  // x * scale == p + err exactly
      double n = std::nearbyint(p);               // ties to even
      const double frac = p - n;                  // exact; |frac| <= 0.5
      // Away from a tie |frac + err| stays below 0.5 (err is under half of p's last
      // place, frac a whole number of them); on a tie the error's sign decides.
      if (frac == 0.5 && err > 0) n += 1.0;
      if (frac == -0.5 && err < 0) n -= 1.0;
      return n / scale;  // both exact: the quotient is the decimal's nearest double
    }
  }
  // fmt prints the exact binary value correctly rounded, ties to even, which is
  // the decimal rounding the system's figures are defined by.
  char buf[400];
  auto r = fmt::format_to_n(buf, sizeof(buf) - 1, "{:.{}f}", x, ndigits);
  *r.out = '\0';
  return std::strtod(buf, nullptr);
}

std::string repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+02": split into sign, digits and exponent.
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  auto epos = body.find('e');
  std::string mant = body.substr(0, epos);
  int exp = std::atoi(body.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (neg) out.push_back('-');
  int n = static_cast<int>(digits.size());
  // Fixed notation for decimal exponents -4..15; 1e-05 and 1e+16 go scientific.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, exp + 1);
      out += '.';
      out += digits.substr(exp + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out;
}

std::string format_fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", x, decimals);
}

std::string format_thousands(double x, int decimals) {
  std::string s = format_fixed(x, decimals);
  if (!std::isfinite(x)) return s;
  size_t start = (s[0] == '-') ? 1 : 0;
  size_t dot = s.find('.');
  size_t int_end = dot == std::string::npos ? s.size() : dot;
  std::string out = s.substr(0, start);
  size_t len = int_end - start;
  for (size_t i = 0; i < len; ++i) {
    out.push_back(s[start + i]);
    size_t left = len - i - 1;
    if (left > 0 && left % 3 == 0) out.push_back(',');
  }
  out += s.substr(int_end);
  return out;
}

std::optional<double> parse_double(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return std::nullopt;
  std::string s(text.substr(b, e - b));
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  bool neg = false;
  std::string_view core = lower;
  if (!core.empty() && (core[0] == '+' || core[0] == '-')) {
    neg = core[0] == '-';
    core.remove_prefix(1);
  }
  // One sign at most: "+-5" is not a number.
  if (!core.empty() && (core[0] == '+' || core[0] == '-')) return std::nullopt;
  if (core == "nan") return std::nan("");
  if (core == "inf" || core == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Only plain decimal/scientific text: no hex floats, no words.
  for (char c : core)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' ||
          c == '-'))
      return std::nullopt;
  double v = 0;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto r = std::from_chars(first, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size())
      return std::strtod(s.c_str(), nullptr);
    return std::nullopt;
  }
  return v;
}

}  // namespace stelvo::common::numbers
