// The numeric rules shared by the tools: the real type, the conversion to
// 16-bit integers, the remainder, the text-to-number and number-to-text rules
// and the local time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace tier {

// Every number the tools compute with is a single-precision real.
using Real = float;

// Nearest whole number, a half away from zero; error 6 outside -32768..32767.
int16_t round_to_i16(double v, unsigned location);

// Remainder with the sign of the dividend, operands rounded.
int16_t int_mod(double a, double b, unsigned location);

// The text-to-number rule for typed values: blanks inside the number are
// skipped, D is an exponent letter like E, &H and &O give hex and octal.
// A value beyond the range of the real type gives the largest real of its
// sign, so that a typing slip never ends a tool.
Real text_to_number(std::string_view text);

// The number-to-text rule: digits after "-" or one blank; a whole value
// below a million as whole_number_text (errors.h) writes it, any other with
// six significant digits.
std::string number_to_text(Real v);

// "00" to "99", two bytes each.
inline constexpr std::array<char, 200> digit_pairs = [] {
  std::array<char, 200> pairs{};
  for (size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The decimal digits of v, which is below a million (a record number, a
// whole value in a reason), written at d; returns their end. By pairs from
// the table, the few digits most numbers have first.
inline char* write_small_whole(char* d, uint32_t v) {
  const char* pairs = digit_pairs.data();
  if (v < 10) {
    *d = static_cast<char>('0' + v);
    return d + 1;
  }
  if (v < 100) {
    std::memcpy(d, pairs + 2 * v, 2);
    return d + 2;
  }
  if (v >= 10000) {
    const uint32_t top = v / 10000;
    if (top < 10) {
      *d++ = static_cast<char>('0' + top);
    } else {
      std::memcpy(d, pairs + 2 * top, 2);
      d += 2;
    }
    v %= 10000;
  } else if (v < 1000) {
    *d = static_cast<char>('0' + v / 100);
    std::memcpy(d + 1, pairs + 2 * (v % 100), 2);
    return d + 3;
  }
  std::memcpy(d, pairs + 2 * (v / 100), 2);
  std::memcpy(d + 2, pairs + 2 * (v % 100), 2);
  return d + 4;
}

// number_to_text's text of a value that is no whole number and whose six
// significant digits need no exponent (at least 1E-4, rounded below 1E+6),
// written at d (16 bytes of room) without the blank for a plus sign and with a
// zero before a leading point ("0.5", "-1.66667"); returns its end, or null
// (nothing written) for any other value. Worked out exactly from the real's
// bits, without a conversion through text.
char* write_plain_decimal(char* d, Real v);

// The local time now.
std::tm local_now();

}  // namespace tier
