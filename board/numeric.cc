#include "board/numeric.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/errors.h"

namespace tier {

namespace {

// Nearest whole number with halves going away from zero; no range check.
double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

}  // namespace

int16_t round_to_i16(double v, unsigned location) {
  if (!(v < 32767.5 && v > -32768.5)) raise_error(err_overflow, location);
  return static_cast<int16_t>(round_half_away(v));
}

int16_t int_mod(double a, double b, unsigned location) {
  const int ia = round_to_i16(a, location);
  const int ib = round_to_i16(b, location);
  if (ib == 0) raise_error(err_division_by_zero, location);
  return static_cast<int16_t>(ia % ib);  // C++ keeps the sign of the dividend
}

Real text_to_number(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  auto skip_blanks = [&] {
    while (i < n && text[i] == ' ') ++i;
  };
  skip_blanks();
  if (i >= n) return 0;

  // &H hexadecimal, &O (or plain &) octal.
  if (text[i] == '&') {
    ++i;
    int base = 8;
    if (i < n && (text[i] == 'H' || text[i] == 'h')) {
      base = 16;
      ++i;
    } else if (i < n && (text[i] == 'O' || text[i] == 'o')) {
      ++i;
    }
    double value = 0;
    for (; i < n; ++i) {
      const char c = text[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else
        break;
      if (d >= base) break;
      value = value * base + d;
      if (value > FLT_MAX) return FLT_MAX;
    }
    return static_cast<Real>(value);
  }

  // Collect sign, digits, point, fraction and exponent into a clean text for strtod;
  // blanks between the characters are skipped.
  std::string clean;
  if (text[i] == '+' || text[i] == '-') {
    if (text[i] == '-') clean.push_back('-');
    ++i;
  }
  bool any_digit = false;
  bool seen_point = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == ' ') continue;
    if (c >= '0' && c <= '9') {
      any_digit = true;
      clean.push_back(c);
    } else if (c == '.' && !seen_point) {
      seen_point = true;
      clean.push_back(c);
    } else {
      break;
    }
  }
  if (!any_digit) return 0;
  if (i < n && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
    size_t j = i + 1;
    std::string exp = "e";
    while (j < n && text[j] == ' ') ++j;
    if (j < n && (text[j] == '+' || text[j] == '-')) exp.push_back(text[j++]);
    bool exp_digit = false;
    for (; j < n; ++j) {
      const char c = text[j];
      if (c == ' ') continue;
      if (c < '0' || c > '9') break;
      exp_digit = true;
      if (exp.size() < 8) exp.push_back(c);  // beyond 6 digits the value has left the real range anyway
    }
    if (exp_digit) clean += exp;
  }
  const double value = std::strtod(clean.c_str(), nullptr);
  if (std::fabs(value) > FLT_MAX) return value < 0 ? -FLT_MAX : FLT_MAX;
  return static_cast<Real>(value);
}

std::string number_to_text(Real v) {
  const double d = v;
  if (d == std::floor(d) && std::fabs(d) < 1e6) return whole_number_text(static_cast<long>(d));
  // Six significant digits, no zero before the point, exponent form when needed.
  // Six significant digits as "%.6G" writes them (the same digits and form),
  // without going through printf.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::general, 6).ptr;
  std::string s(buf, static_cast<size_t>(end - buf));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const auto e = s.find('E');
  if (e != std::string::npos) {
    // "1.23457E+06" -> "1.23457E+6"
    std::string mant = s.substr(0, e);
    const char sign = s[e + 1];
    const int expo = std::atoi(s.c_str() + e + 2);
    s = mant + "E" + sign + std::to_string(expo);
  }
  if (s.size() > 1 && s[0] == '0' && s[1] == '.') s.erase(0, 1);
  return (d < 0 ? "-" : " ") + s;
}

// Exact: the real is m / 2^s with whole numbers m (24 bits) and s, so its
// digits are those of m * 10^k / 2^s rounded to a whole number, half to even,
// as the six significant digits of number_to_text are rounded.
char* write_plain_decimal(char* d, Real v) {
  const auto bits = std::bit_cast<uint32_t>(v);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF);
  if (exponent == 0 || exponent == 0xFF) return nullptr;  // far below the range, or no number
  const int s = 150 - exponent;
  if (s < 1 || s > 40) return nullptr;  // a whole number, or far below 1E-4
  // k places after the point make the value six digits before it: first
  // guessed from the power of two (|v| is at least 2^(exponent - 127), and
  // 1233 / 4096 is log10(2) closely enough for these powers), then set
  // right by the digits themselves. At most ten: m * 10^10 stays below 2^58.
  static constexpr uint64_t powers_of_ten[] = {1,       10,       100,       1000,       10000,      100000,
                                               1000000, 10000000, 100000000, 1000000000, 10000000000};
  const uint64_t m = (bits & 0x7FFFFFu) | 0x800000u;
  int k = 5 - (((exponent - 127) * 1233) >> 12);
  if (k < 0 || k > 10) return nullptr;
  uint64_t scaled = m * powers_of_ten[k];
  uint64_t digits = scaled >> s;
  if (digits >= 1000000) {
    if (--k < 0) return nullptr;  // 1E+6 and more
    scaled = m * powers_of_ten[k];
    digits = scaled >> s;
  } else if (digits < 100000) {
    if (++k > 10) return nullptr;
    scaled = m * powers_of_ten[k];
    digits = scaled >> s;
  }
  // Below 1E-4 (nine places and more) the exponent form begins.
  if (k > 9 || digits < 100000 || digits >= 1000000) return nullptr;
  const uint64_t rest = scaled & ((uint64_t{1} << s) - 1), half = uint64_t{1} << (s - 1);
  if (rest > half || (rest == half && (digits & 1) != 0)) ++digits;
  if (digits == 1000000) {  // rounded up to the next power of ten: one place fewer
    digits = 100000;
    if (--k < 0) return nullptr;  // 1E+6: the exponent form
  }
  char text[16] = {};
  write_small_whole(text, static_cast<uint32_t>(digits));  // six digits: 100000 to 999999
  const int whole = 6 - k;                                 // digits before the point; none when 0 or less
  int last = 5;  // the last digit written: the zeros that end the fraction are not
  while (last >= std::max(whole, 0) && text[last] == '0') --last;
  // Copied eight bytes at once: d has the room, and what follows the
  // digits is overwritten next or never read.
  if ((bits >> 31) != 0) *d++ = '-';
  if (whole <= 0) {
    static constexpr char point_zeros[8] = {'0', '.', '0', '0', '0', '0', '0', '0'};
    std::memcpy(d, point_zeros, 8);
    d += 2 - whole;
    std::memcpy(d, text, 8);
    return d + last + 1;
  }
  std::memcpy(d, text, 8);
  d += whole;
  if (last < whole) return d;
  *d++ = '.';
  std::memcpy(d, text + whole, 8);
  return d + (last + 1 - whole);
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

}  // namespace tier
