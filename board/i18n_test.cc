#include "board/i18n.h"

#include <gtest/gtest.h>

namespace tier {
namespace {

TEST(Messages, FillTakesArgumentsInTurnOrByTheirPlace) {
  const struct {
    const char* text;
    std::initializer_list<MessageArg> args;
    const char* filled;
  } cases[] = {
      {"%s: %s (error %d at %u)",
       {"tierrun", "no such file", 53, 18u},
       "tierrun: no such file (error 53 at 18)"},
      {"%2$s は %1$s です (%3$d)", {"a", "b", -5}, "b は a です (-5)"},
      {"%1$s --help, %1$s", {"x"}, "x --help, x"},
      {"100%% %s", {"done"}, "100% done"},
      // Directives without their argument, or of another kind, stay as they are.
      {"%s %s", {"one"}, "one %s"},
      {"%3$s %x %", {"a"}, "%3$s %x %"},
      {"%0$s", {"a"}, "%0$s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.text, c.args), c.filled) << c.text;
}

TEST(Messages, BeforeTheDomainIsBoundEveryTextIsEnglish) {
  EXPECT_EQ(tr("no such file"), "no such file");
  EXPECT_EQ(tr_cp932("done"), "done");
  EXPECT_EQ(tr_plural("%d run", "%d runs", 1), "%d run");
  EXPECT_EQ(tr_plural("%d run", "%d runs", 2), "%d runs");
}

TEST(Messages, WaveDashAndMinusComeOutAsTheScreensShowThem) {
  // Both Unicode forms of each (full-width tilde and wave dash, minus sign
  // and full-width hyphen-minus) give the one code the screens use.
  for (const char* text : {"−32768～32767", "－32768〜32767"}) {
    EXPECT_EQ(message_in(text, TermEncoding::sjis),
              "\x81\x7c"
              "32768\x81\x60"
              "32767")
        << text;
    EXPECT_EQ(message_in(text, TermEncoding::eucjp),
              "\xa1\xdd"
              "32768\xa1\xc1"
              "32767")
        << text;
  }
  EXPECT_EQ(message_in("エラー", TermEncoding::utf8), "エラー");
  EXPECT_EQ(message_in("😀", TermEncoding::sjis),
            std::nullopt);  // no form there: the caller keeps the English text
}

}  // namespace
}  // namespace tier
