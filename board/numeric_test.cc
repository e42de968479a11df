/*
 * Checks the number rules mostly through tables of input and expected result, each failure
 * printing the input that caused it. Cases that must fail go through one helper, which turns the
 * raised error into its number so that it can be compared like a value. Every call that takes a
 * location passes 42, which that helper expects back.
 */
#include "board/numeric.h"

#include <gtest/gtest.h>

#include <cfloat>

#include "board/errors.h"

namespace tier {
namespace {

// Gives 0 when f raises nothing, so a missing error shows up as a mismatch with the expected
// number.
int error_of(auto&& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.location(), 42u);
    return e.number();
  }
  return 0;
}

TEST(Rounding, HalfAwayFromZeroWithinRange) {
  const struct {
    double in;
    int out;
  } cases[] = {{0.4, 0},   {0.5, 1},       {1.5, 2},         {2.5, 3},           {-0.5, -1},
               {-1.5, -2}, {-2.5, -3},     {32767.4, 32767}, {-32768.4, -32768}, {2.75, 3},
               {-0.4, 0},  {32767, 32767}, {-32768, -32768}};
  for (const auto& c : cases) EXPECT_EQ(round_to_i16(c.in, 42), c.out) << c.in;
}

TEST(Rounding, OutOfRangeIsOverflow) {
  for (double v : {32767.5, -32768.5, 40000.0, 1e30, -1e30})
    EXPECT_EQ(error_of([&] { round_to_i16(v, 42); }), err_overflow) << v;
  // NaN makes both range comparisons false, and round_to_i16 raises on the negated pair; testing
  // for v outside the limits instead would let NaN through.
  EXPECT_EQ(error_of([] { round_to_i16(std::numeric_limits<double>::quiet_NaN(), 42); }), err_overflow);
}

TEST(Remainder, KeepsTheDividendsSignAfterRounding) {
  EXPECT_EQ(int_mod(17, 10, 42), 7);
  EXPECT_EQ(int_mod(-17, 10, 42), -7);
  EXPECT_EQ(int_mod(-7, 3, 42), -1);
  EXPECT_EQ(int_mod(2.5, 2, 42), 1);  // operands are rounded first: 3 mod 2
  EXPECT_EQ(error_of([] { int_mod(40000, 10, 42); }), err_overflow);
}

// Parsing stops at the first character that doesn't fit and keeps what came before: "&O19" gives 1
// because 9 is no octal digit, and "1E" drops its exponent for lack of digits.
TEST(TextToNumber, Rule) {
  const struct {
    const char* in;
    double out;
  } cases[] = {{"", 0},
               {"   ", 0},
               {"ABC", 0},
               {" -5", -5},
               {"12 34", 1234},
               {"1.5", 1.5},
               {"40000", 40000},
               {"12ABC", 12},
               {"1,000", 1},
               {"1.2.3", 1.2f},
               {"1E3", 1000},
               {"1D2", 100},
               {"1e-2", 0.01f},
               {"&H10", 16},
               {"&h1f", 31},
               {"&O17", 15},
               {"&O8", 0},
               {"&O19", 1},
               {"+7", 7},
               {"- 5", -5},
               {".5", 0.5},
               {"2.75", 2.75},
               {"1E", 1},
               {"\x82\x50\x82\x51", 0},  // full-width digits
               {"00000000000000000000000000000000000000000001", 1}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(text_to_number(c.in), static_cast<float>(c.out)) << c.in;
}

// The range is judged after the exponent is applied, so 1 with 50 zeros and E-20 is 1e30, not the
// limit.
TEST(TextToNumber, BeyondRealRangeGivesTheLargestReal) {
  const struct {
    std::string in;
    float out;
  } cases[] = {{std::string(39, '9'), FLT_MAX},
               {"1E40", FLT_MAX},
               {"-1E40", -FLT_MAX},
               {"1D999999999", FLT_MAX},
               {"&HFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", FLT_MAX},
               {std::string(38, '9'), 1e38f},
               {"2" + std::string(38, '0'), 2e38f},           // 39 digits, still a real
               {"1" + std::string(50, '0') + "E-20", 1e30f},  // the exponent brings it back
               {"1E-99999", 0}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(text_to_number(c.in), c.out) << c.in;
}

TEST(NumberToText, IntegersAndReals) {
  EXPECT_EQ(whole_number_text(53), " 53");
  EXPECT_EQ(whole_number_text(-5), "-5");
  EXPECT_EQ(whole_number_text(0), " 0");
  EXPECT_EQ(whole_number_text(65535), " 65535");
  EXPECT_EQ(number_to_text(Real{212}), " 212");
  EXPECT_EQ(number_to_text(Real{0.5f}), " .5");
  // Whole, but not below a million, so it takes the six-digit route: "1.23457E+06" loses the
  // exponent's leading zero.
  EXPECT_EQ(number_to_text(Real{1234567}), " 1.23457E+6");
}

}  // namespace
}  // namespace tier
