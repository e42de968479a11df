// The numeric and text rules shared by the tools: the real type, conversions to
// 16-bit integers and bytes, integer division, the text-to-number and
// number-to-text rules, byte-wise text operations and the date and time texts.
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

// Same rounding; error 5 outside 0..255.
uint8_t round_to_byte(double v, unsigned location);

// Integer division: both operands rounded, quotient truncated toward zero.
int16_t int_div(double a, double b, unsigned location);

// Remainder with the sign of the dividend, operands rounded.
int16_t int_mod(double a, double b, unsigned location);

// The text-to-number rule for typed values: blanks inside the number are
// skipped, D is an exponent letter like E, &H and &O give hex and octal.
// A value beyond the range of the real type gives the largest real of its
// sign, so that a typing slip never ends a tool.
Real text_to_number(std::string_view text);

// The number-to-text rule: digits after "-" or one blank.
std::string number_to_text(int32_t v);
std::string number_to_text(Real v);

// Byte-wise text operations (texts are Shift-JIS byte strings of at most 255 bytes).
std::string left_part(std::string_view s, size_t n);
// Position (from 1) of needle in hay at or after position from; 0 when absent.
size_t search(std::string_view hay, std::string_view needle, size_t from = 1);

// Today's date "YY/MM/DD" and time of day "HH:MM:SS" of a broken-down local time.
std::string date_text(const std::tm& t);
std::string time_text(const std::tm& t);

// The local time now.
std::tm local_now();

}  // namespace tier
