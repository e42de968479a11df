#include "board/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tier {
namespace {

// The characters of a text as the rule walks it.
std::vector<std::string> characters(std::string_view text, LeadRule rule) {
  std::vector<std::string> out;
  for (const std::string_view ch : Cp932Chars(text, rule)) out.emplace_back(ch);
  return out;
}

TEST(Cp932Chars, TheTwoRulesAgreeOnWholeTextAndDifferOnlyOnALeadByteBeforeAStrayByte) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> shown;   // needs_trail
    std::vector<std::string> walked;  // takes_next
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, {}},
      {"ASCII and half-width katakana, one byte each", "a\xb1!", {"a", "\xb1", "!"}, {"a", "\xb1", "!"}},
      {"a pair with a second byte below ASCII's end",
       "\x82\xa0\x81\x40",
       {"\x82\xa0", "\x81\x40"},
       {"\x82\xa0", "\x81\x40"}},
      {"a second byte that looks like a lead byte",
       "\x83\x81\x83",
       {"\x83\x81", "\x83"},
       {"\x83\x81", "\x83"}},
      {"a lone lead byte at the end is one byte under both",
       "ab\x82",
       {"a", "b", "\x82"},
       {"a", "b", "\x82"}},
      {"a lead byte before a control",
       std::string("\x82\x0a", 2),
       {"\x82", "\n"},
       {std::string("\x82\x0a", 2)}},
      {"a lead byte before DEL",
       "\x82\x7f"
       "A",
       {"\x82", "\x7f", "A"},
       {"\x82\x7f", "A"}},
      {"a lead byte before a blank", "\x82 &", {"\x82", " ", "&"}, {"\x82 ", "&"}},
      {"a lead byte before a byte above the second bytes", "\x82\xfd", {"\x82", "\xfd"}, {"\x82\xfd"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(characters(c.text, LeadRule::needs_trail), c.shown) << c.what;
    EXPECT_EQ(characters(c.text, LeadRule::takes_next), c.walked) << c.what;
  }
}

TEST(Cp932Chars, ALoneLeadByteEndsTheTextOnlyWhenNoPairTakesIt) {
  struct Case {
    std::string text;
    bool lone;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"a", false},
      {"\x82", true},
      {"a\x82", true},
      {"\x82\xa0", false},
      {"\x82\xa0\x82", true},
      {"\x83\x81", false},  // 0x81 is the second byte here
      {"\x83\x81\x81", true},
      {"\x82 \x82", true},
      {"\x82\x0a\x82", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ends_in_lone_lead(c.text), c.lone) << c.text;
}

TEST(Conversion, WhatDoesNotConvertBecomesOnePlaceholderPerByte) {
  struct Case {
    const char* what;
    std::string utf8;
    std::string sjis;
  };
  const std::vector<Case> cases = {
      {"ASCII", "ERR 5", "ERR 5"},
      {"kanji and kana", "会員ｱ", "\x89\xef\x88\xf5\xb1"},
      {"the wave dash and the minus sign as the screens show them", "〜−", "\x81\x60\x81\x7c"},
      {"no CP932 form: each of its four bytes", "a😀b", "a????b"},
      {"a cut UTF-8 character", "a\xe4\xbc", "a??"},
  };
  for (const Case& c : cases) EXPECT_EQ(cp932(c.utf8), c.sjis) << c.what;
  // One descriptor serves every call: the text cut after the first two bytes
  // of 会 above leaves nothing behind that the next text's byte would complete.
  EXPECT_EQ(cp932("\x9a"
                  "b"),
            "?b");
  // And back: a lone lead byte and a stray byte are one placeholder each, and
  // the lead byte that ended one text is not the first half of the next one's
  // character (\x82\xa0 is あ).
  EXPECT_EQ(cp932_to_utf8("\x89\xef\x88\xf5"), "会員");
  EXPECT_EQ(cp932_to_utf8("a\x82"), "a?");
  EXPECT_EQ(cp932_to_utf8("\xa0"
                          "b"),
            "?b");
}

TEST(Conversion, WholeConvertsAllOrNothing) {
  Iconv to_euc("EUC-JP-MS", "UTF-8");
  EXPECT_EQ(to_euc.whole("会員"), "\xb2\xf1\xb0\xf7");
  EXPECT_EQ(to_euc.whole(""), "");
  EXPECT_EQ(to_euc.whole("a😀"), std::nullopt);
  EXPECT_EQ(to_euc.whole("a\xe4\xbc"), std::nullopt);  // ends inside a character
  EXPECT_EQ(to_euc.whole("員"), "\xb0\xf7");           // a failure before leaves no state behind
  EXPECT_FALSE(Iconv::try_open("NO-SUCH-CODESET", "UTF-8"));
  EXPECT_THROW(Iconv("NO-SUCH-CODESET", "UTF-8"), ConverterMissing);
}

TEST(Encodings, CodesetNames) {
  struct Case {
    const char* codeset;
    TermEncoding encoding;
  };
  const std::vector<Case> cases = {
      {"UTF-8", TermEncoding::utf8},          {"SHIFT_JIS", TermEncoding::sjis},
      {"CP932", TermEncoding::sjis},          {"sjis", TermEncoding::sjis},
      {"EUC-JP", TermEncoding::eucjp},        {"eucJP", TermEncoding::eucjp},
      {"ANSI_X3.4-1968", TermEncoding::utf8}, {"ISO-8859-1", TermEncoding::utf8},
  };
  for (const Case& c : cases) EXPECT_EQ(encoding_from_codeset(c.codeset), c.encoding) << c.codeset;
  // Each encoding's iconv name reads back as that encoding.
  for (const TermEncoding e : {TermEncoding::utf8, TermEncoding::sjis, TermEncoding::eucjp})
    EXPECT_EQ(encoding_from_codeset(terminal_codeset(e)), e) << terminal_codeset(e);
}

}  // namespace
}  // namespace tier
