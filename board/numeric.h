// The numeric rules shared by the tools: the real type, the conversion to
// 16-bit integers, the remainder, the text-to-number and number-to-text rules
// and the local time.
#pragma once

#include <cstdint>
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

// The local time now.
std::tm local_now();

}  // namespace tier
