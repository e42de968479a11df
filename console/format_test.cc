#include "console/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "board/encoding.h"
#include "board/errors.h"

namespace tier {
namespace {

// The texts as they are written down, with a dot for each blank.
std::string dots(std::string_view s) {
  std::string out;
  const std::string_view dot = "·";
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, dot.size()) == dot) {
      out.push_back(' ');
      i += dot.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

TEST(FormatUsing, NumberFieldsOfTheTools) {
  const struct {
    const char* format;
    Real value;
    const char* shown;
  } cases[] = {
      {"##", 5, " 5"},
      {"##", 12, "12"},
      {"##", 0, " 0"},
      {"##", -5, "-5"},
      {"##", 123, "%123"},
      {"##", -12, "%-12"},
      {"##", 99.5f, "%100"},
      {"##", -0.4f, "-0"},
      {"######", 32767, " 32767"},
      {"######", -32768, "-32768"},
      {"######", 0, "     0"},
      {"###.##", 5, "  5.00"},
      {"###.##", 2.75f, "  2.75"},
      {"###.##", -1.5f, " -1.50"},
      {"###.##", 327.67f, "327.67"},
      {"###.##", 32767, "%32767.00"},
      {"###.##", -999, "%-999.00"},
      {"###.##", 999.995f, "%1000.00"},
      {"###.##", -0.001f, " -0.00"},
      {"###.##", -99.999f, "%-100.00"},
      {"###.##", 2.675f, "  2.68"},  // the float is 2.67499995; its six digits are 2.67500
      {"###.##", 0.005f, "  0.01"},
      {"#####", 9999, " 9999"},
      {"#####", 32767, "32767"},
      {"#####", -32768, "%-32768"},
      {"#########", 1234567, "  1234570"},  // only six significant digits
      {"#.#", 0.04f, "0.0"},
      {"##.", 7, " 7."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_using(c.format, {c.value}), c.shown) << c.format << " " << c.value;
}

TEST(FormatUsing, WholeNumbersBeyondTheIntegerRangeInFieldsWithoutDecimals) {
  // Found by the format fuzz target: such values must not be converted to int
  // on the way to the whole-number form (undefined; caught by the sanitizer build).
  EXPECT_EQ(format_using("##", {1e10f}), "%10000000000");
  EXPECT_EQ(format_using("#####", {-3e9f}), "%-3000000000");
  EXPECT_EQ(format_using("############", {2147483648.0f}), "  2147480000");
}

TEST(FormatUsing, TextFieldsCutAndPadByBytes) {
  EXPECT_EQ(format_using("&  &", {"AB"}), "AB  ");
  EXPECT_EQ(format_using("&  &", {"ABCDEF"}), "ABCD");
  EXPECT_EQ(format_using("&&", {cp932("有")}), cp932("有"));
  EXPECT_EQ(format_using("&          &", {""}), std::string(12, ' '));
  // A 12-byte field cutting a double-byte character keeps its lone lead byte.
  const std::string name = "ABCDEFGHIJK" + cp932("漢");
  EXPECT_EQ(format_using("&          &", {name}), "ABCDEFGHIJK\x8a");
}

TEST(FormatUsing, ReportLineOfTheApplier) {
  const std::string f = "(#####)  &      &  &              &  #####Acc /#####Post  &      &";
  EXPECT_EQ(format_using(f, {1, "ID", "HANDLE", 12, 345, cp932("一般")}),
            dots("(····1)··ID········HANDLE···············12Acc·/··345Post··") + cp932("一般") + "    ");
}

// A line of one value per field is put into the format's blank line; a value
// that does not fit it goes the long way. Both give the text the long way gives
// a second round of the same values (which always goes the long way).
TEST(FormatUsing, OneRoundGivesTheTextOfTheFullForm) {
  const Format f("(#####)  &      &  &              &  #####Acc /#####Post  &      &");
  const std::string name = cp932("一般");
  const auto one = [&](Real a, Real b, std::string_view id) {
    std::string out;
    f.append(out, {1, id, "HANDLE", a, b, name});
    return out;
  };
  const auto two = [&](Real a, Real b, std::string_view id) {
    std::string out;
    f.append(out, {1, id, "HANDLE", a, b, name, 1, id, "HANDLE", a, b, name});
    return out;
  };
  const std::string long_id = "ABCDEFGHIJKL";  // cut to its 8 bytes
  for (const auto& [a, b, id] : {std::tuple<Real, Real, std::string_view>{12, 345, "ID"},
                                 {-1234, 99999, long_id},  // a sign in the field, a full field
                                 {-12345, 7, "X"},         // the sign makes six places: "%"
                                 {123456, 0.5f, ""},       // overflow, and a fraction in a whole field
                                 {0, -0.0f, "ID"}}) {
    const std::string single = one(a, b, id);
    EXPECT_EQ(single + single, two(a, b, id)) << a << " " << b;
  }
  EXPECT_EQ(one(-1234, 99999, long_id),
            dots("(····1)··ABCDEFGH··HANDLE············-1234Acc·/99999Post··") + name + "    ");
  // The blank line is never written into: a line that fits after one that did not.
  EXPECT_EQ(one(5, 6, "ID"),
            dots("(····1)··ID········HANDLE················5Acc·/····6Post··") + name + "    ");
}

TEST(FormatUsing, LiteralDoubleByteCharactersAreCopiedWhole) {
  EXPECT_EQ(format_using(cp932("値＃") + "###" + cp932("円"), {42}), cp932("値＃") + " 42" + cp932("円"));
  // The byte after a lead byte belongs to the character even when it looks like a field character.
  EXPECT_EQ(format_using("\x81###", {7}), "\x81# 7");
  EXPECT_EQ(format_using("\x81&&&", {"AB"}), "\x81&AB");
}

TEST(FormatUsing, ValuesFillFieldsInOrderAndTheFormatRestarts) {
  EXPECT_EQ(format_using("<##>", {1, 2, 3}), "< 1>< 2>< 3>");
  EXPECT_EQ(format_using("a## b## c", {1}), "a 1 b");
  EXPECT_EQ(format_using("a## b## c", {1, 2, 3}), "a 1 b 2 ca 3 b");
  EXPECT_EQ(format_using("x&&", {"AB", "CD"}), "xABxCD");
}

TEST(FormatUsing, WideFieldsLongLiteralsAndManyRoundsAppendedToAKeptBuffer) {
  const std::string literal(37, '-');  // longer than any piece copied at once
  const std::string wide = "&" + std::string(38, ' ') + "&";
  std::string out = "kept:";
  format_using(out, literal + wide + "#####", {"AB", 7});
  EXPECT_EQ(out, "kept:" + literal + "AB" + std::string(38, ' ') + "    7");
  // Forty rounds of a format whose numbers overflow their fields, and a decimal
  // overflow that is longer than the field's room.
  out.clear();
  std::string expect;
  for (int i = 0; i < 40; ++i) expect += "<%" + std::to_string(1000 + i) + ">";
  format_using(out, "<##>",
               {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
                1014, 1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022, 1023, 1024, 1025, 1026, 1027,
                1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1037, 1038, 1039});
  EXPECT_EQ(out, expect);
  EXPECT_EQ(format_using("#.#", {std::numeric_limits<Real>::max()}),
            "%" + std::string("340282") + std::string(33, '0') + ".0");
}

TEST(FormatUsing, ValueOfTheWrongTypeOrNoFieldIsAnError) {
  auto number_of = [](auto&& f) {
    try {
      f();
    } catch (const RuntimeError& e) {
      return e.number();
    }
    return 0;
  };
  EXPECT_EQ(number_of([] { format_using("##", {"A"}); }), 13);
  EXPECT_EQ(number_of([] { format_using("&&", {1}); }), 13);
  EXPECT_EQ(number_of([] { format_using("no fields", {1}); }), err_illegal_call);
  // A number without digits to show (no file or tool makes one) is an overflow, not garbage.
  EXPECT_EQ(number_of([] { format_using("##.#", {std::numeric_limits<Real>::infinity()}); }), err_overflow);
  EXPECT_EQ(number_of([] { format_using("##", {std::numeric_limits<Real>::quiet_NaN()}); }), err_overflow);
}

}  // namespace
}  // namespace tier
