#include "console/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tier {
namespace {

struct Shown {
  std::string bytes;
  int cells;
  bool uncertain;
};

std::vector<Shown> glyphs(TermEncoding e, std::string_view cp932_text) {
  std::vector<Shown> out;
  const auto& t = TerminalText::get(e);
  for (size_t i = 0; i < cp932_text.size();) {
    const Glyph g = t.glyph(cp932_text, i);
    EXPECT_EQ(g.cells, g.consumed);
    out.push_back({std::string(g.bytes), g.cells, g.uncertain});
    i += g.consumed;
  }
  return out;
}

TEST(TerminalText, CellsFollowTheTwoCellRule) {
  // ASCII, a kanji, half-width katakana, an ambiguous arrow and circle, a full-width minus.
  const auto g = glyphs(TermEncoding::utf8, cp932("A漢ｶ→◎－"));
  ASSERT_EQ(g.size(), 6u);
  EXPECT_EQ(g[0].bytes, "A");
  EXPECT_EQ(g[0].cells, 1);
  EXPECT_EQ(g[1].bytes, "漢");
  EXPECT_EQ(g[1].cells, 2);
  EXPECT_FALSE(g[1].uncertain);
  EXPECT_EQ(g[2].bytes, "ｶ");
  EXPECT_EQ(g[2].cells, 1);
  EXPECT_EQ(g[3].bytes, "→");
  EXPECT_EQ(g[3].cells, 2);
  EXPECT_TRUE(g[3].uncertain);
  EXPECT_TRUE(g[4].uncertain);
  EXPECT_EQ(g[5].bytes, "－");
  EXPECT_FALSE(g[5].uncertain);  // U+FF0D is full-width everywhere
}

// A UTF-8 terminal tells a character from its UTF-8 form, another terminal
// asks the C library for it: both give every double-byte character the same
// width, and the UTF-8 form is the character's own.
TEST(TerminalText, WidthsAgreeWhicheverWayTheCharacterIsTold) {
  const auto& utf8 = TerminalText::get(TermEncoding::utf8);
  const auto& sjis = TerminalText::get(TermEncoding::sjis);
  int both = 0, uncertain = 0;
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    if (lead > 0x9F && lead < 0xE0) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      const std::string c{static_cast<char>(lead), static_cast<char>(trail)};
      const Glyph u = utf8.glyph(c, 0), s = sjis.glyph(c, 0);
      if (u.bytes == "??" || s.bytes == "??") continue;  // no character there
      ++both;
      uncertain += u.uncertain ? 1 : 0;
      EXPECT_EQ(u.uncertain, s.uncertain) << std::hex << lead << " " << trail;
      EXPECT_EQ(std::string(u.bytes), cp932_to_utf8(c)) << std::hex << lead << " " << trail;
    }
  }
  EXPECT_GT(both, 7000);
  EXPECT_GT(uncertain, 100);
}

TEST(TerminalText, UnshowableBytesBecomeOnePlaceholderCellEach) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string("A\0B", 3), "A?B"},
      {"\x1b[2J", "?[2J"},  // an escape byte never reaches the terminal
      {"\r\n\t\x7f", "????"},
      {"AB\x8a", "AB?"},     // a double-byte character cut after its lead byte
      {"\x81\x20X", "? X"},  // lead byte followed by a byte that cannot be a second byte
      {"\x80\xa0\xfd\xff", "????"},
      {"\x85\x40", "??"},  // a valid-looking pair with no character: two cells
  };
  const auto& t = TerminalText::get(TermEncoding::utf8);
  for (const auto& c : cases) EXPECT_EQ(t.convert(c.in), c.out) << c.out;
}

TEST(TerminalText, ConvertIsTheGlyphsInTurnWhereverARunOfAsciiStops) {
  // Each kind of byte that stops a run of printable ASCII, at every place of
  // an eight-byte word and near the end of the text, in every encoding.
  const std::string stops[] = {"\x07",      "\x1f",     "\x7f",     "\x80",     "\xff", cp932("ｶ"),
                               cp932("漢"), cp932("→"), "\x81\x20", "\x85\x40", "\x8a"};
  for (const TermEncoding e : {TermEncoding::utf8, TermEncoding::sjis, TermEncoding::eucjp}) {
    const auto& t = TerminalText::get(e);
    for (const std::string& stop : stops) {
      for (size_t before = 0; before <= 17; ++before) {
        for (size_t after = 0; after <= 9; ++after) {
          const std::string text = std::string(before, 'a') + stop + std::string(after, '~') + stop;
          std::string expect;
          for (const Shown& g : glyphs(e, text)) expect += g.bytes;
          ASSERT_EQ(t.convert(text), expect) << before << " " << after;
        }
      }
    }
  }
}

// A text that ends in a lead byte whose row of the table is already known: the
// byte after the text is never looked at, neither a trail byte that happens to
// follow in memory nor the end of the allocation.
TEST(TerminalText, ALoneLeadByteAtTheEndOfTheTextReadsNothingAfterIt) {
  for (const TermEncoding e : {TermEncoding::utf8, TermEncoding::sjis, TermEncoding::eucjp}) {
    const auto& t = TerminalText::get(e);
    const std::string pair = cp932("亜");  // 0x88 0x9F: fills the row of the lead byte 0x88
    const std::string shown = t.convert(pair);
    const std::string in_memory = "AB" + pair;
    EXPECT_EQ(t.convert(std::string_view(in_memory).substr(0, 3)), "AB?");
    EXPECT_EQ(t.glyph(std::string_view(in_memory).substr(0, 3), 2).consumed, 1u);
    EXPECT_EQ(t.convert(std::string_view(in_memory)), "AB" + shown);
    for (const std::string& body :
         {std::string(), std::string(1, 'x'), std::string(8, 'x'), std::string(15, 'x')}) {
      // Exactly the text's bytes on the heap, the last one the lead byte.
      const std::string whole = body + pair[0];
      const auto text = std::make_unique<char[]>(whole.size());
      std::memcpy(text.get(), whole.data(), whole.size());
      const std::string_view view(text.get(), whole.size());
      EXPECT_EQ(t.convert(view), body + "?") << whole.size();
      const Glyph g = t.glyph(view, body.size());
      EXPECT_EQ(g.consumed, 1u);
      EXPECT_EQ(g.bytes, "?");
    }
  }
}

// A report field is convert_to() of the text cut to the field's width, then
// blanks up to the width: wherever a run of ASCII stops and wherever the cut
// falls (inside a double-byte character too), with no byte read past the
// text's end (each text is exactly its bytes on the heap).
TEST(TerminalText, AFieldIsTheCutTextConvertedThenItsBlanks) {
  const std::string stops[] = {"\x07",     "\x7f",     "\xff",     cp932("ｶ"), cp932("漢"),
                               "\x81\x20", "\x85\x40", "\x82\x60", "\x8a"};
  constexpr size_t widths[] = {1, 7, 8, 16, 23};
  for (const TermEncoding e : {TermEncoding::utf8, TermEncoding::sjis, TermEncoding::eucjp}) {
    const auto& t = TerminalText::get(e);
    for (const std::string& stop : stops) {
      for (size_t before = 0; before <= 17; ++before) {
        for (size_t after = 0; after <= 9; after += 3) {
          const std::string text = std::string(before, 'a') + stop + std::string(after, '~') + stop;
          const auto copy = std::make_unique<char[]>(text.size());
          std::memcpy(copy.get(), text.data(), text.size());
          const std::string_view view(copy.get(), text.size());
          for (const size_t width : widths) {
            const std::string_view cut = view.substr(0, width);
            const std::string expect = t.convert(cut) + std::string(width - cut.size(), ' ');
            char out[TerminalText::field_room(23)];
            std::memset(out, 'X', sizeof out);
            const char* end = t.convert_field_to(out, view, width);
            ASSERT_EQ(std::string(out, static_cast<size_t>(end - out)), expect)
                << before << " " << after << " " << width;
          }
        }
      }
    }
  }
}

TEST(TerminalText, OtherTerminalEncodings) {
  const std::string text = cp932("漢ｶA");
  EXPECT_EQ(TerminalText::get(TermEncoding::sjis).convert(text), text);
  EXPECT_EQ(TerminalText::get(TermEncoding::eucjp).convert(text),
            "\xb4\xc1\x8e\xb6"
            "A");
  // Even a CP932 terminal never gets a cut lead byte or a control byte.
  EXPECT_EQ(TerminalText::get(TermEncoding::sjis).convert("A\x8a\x07"), "A??");
}

TEST(TerminalText, TypedCharactersToCp932) {
  const auto& u = TerminalText::get(TermEncoding::utf8);
  EXPECT_EQ(u.to_cp932("漢"), cp932("漢"));
  EXPECT_EQ(u.to_cp932("ｶ"), cp932("ｶ"));
  EXPECT_EQ(u.to_cp932("é"), std::nullopt);  // no CP932 form
  EXPECT_EQ(u.to_cp932("😀"), std::nullopt);
  EXPECT_EQ(TerminalText::get(TermEncoding::eucjp).to_cp932("\xb4\xc1"), cp932("漢"));
  EXPECT_EQ(TerminalText::get(TermEncoding::sjis).to_cp932(cp932("漢")), cp932("漢"));
}

TEST(TerminalText, WholeTextsToCp932) {
  const std::string id = cp932("会員ｶ12");
  EXPECT_EQ(TerminalText::get(TermEncoding::utf8).text_to_cp932("会員ｶ12"), id);
  EXPECT_EQ(TerminalText::get(TermEncoding::sjis).text_to_cp932(id), id);
  EXPECT_EQ(TerminalText::get(TermEncoding::eucjp)
                .text_to_cp932("\xb2\xf1\xb0\xf7\x8e\xb6"
                               "12"),
            id);
  EXPECT_EQ(TerminalText::get(TermEncoding::utf8).text_to_cp932("PCSé"), std::nullopt);
  EXPECT_EQ(TerminalText::get(TermEncoding::utf8).text_to_cp932("\xe4\xbc"), std::nullopt);  // cut short
  EXPECT_EQ(TerminalText::get(TermEncoding::utf8).text_to_cp932(""), "");
}

TEST(SafeForTerminal, ControlsAndStrayBytesBecomePlaceholdersWholeCharactersStay) {
  using E = TermEncoding;
  const struct {
    E encoding;
    std::string text, shown;
  } cases[] = {
      // The forged line, the window title and the CSI of a name inside a reason.
      {E::utf8, "a\x1b[2Jb\r15 records written\x1b]0;root\x07", "a?[2Jb?15 records written?]0;root?"},
      {E::utf8, "\x7f\t\x01\n", "????"},
      {E::utf8,
       "\xc2\x9b"
       "2J \xc2\x85",
       "?2J ?"},  // C1 as UTF-8 characters: one placeholder each
      {E::utf8,
       "\x9b"
       "2J",
       "?2J"},  // C1 as a raw byte
      {E::utf8, "会員 é \xc2\xa0 \xf0\x9f\x98\x80", "会員 é \xc2\xa0 \xf0\x9f\x98\x80"},
      {E::utf8,
       "\xe4\xbc"
       "a",
       "??a"},  // a character cut short
      {E::utf8, "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",
       "?? ??? ???? ?"},                                          // overlong, surrogate, too high
      {E::sjis, cp932("会員") + "\xb1", cp932("会員") + "\xb1"},  // a half-width katakana
      {E::sjis, "\x1b[2J\x9b\x41", "?[2J\x9b\x41"},               // 0x9B leads a double-byte character here
      {E::sjis, "\x81\x0d\x80\xa0\xfd\x9b", "??????"},  // a lead before CR, no character, a lone lead
      {E::eucjp, "\xb2\xf1\xb0\xf7 \x8e\xb1 \x8f\xa1\xa1", "\xb2\xf1\xb0\xf7 \x8e\xb1 \x8f\xa1\xa1"},
      {E::eucjp, "\x9b\x8e\x41\x1b\xa1", "??A??"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_for_terminal(c.text, c.encoding), c.shown) << c.text;
}

// A message in each terminal encoding, from its UTF-8 form.
std::string encoded(TermEncoding e, std::string_view utf8) {
  return e == TermEncoding::utf8 ? std::string(utf8) : TerminalText::get(e).convert(cp932(utf8));
}

TEST(WrapMessage, BreaksOnlyAtAWordAndIndentsWhatGoesOn) {
  // The run's summary: 135 columns, broken at blanks; joined again it is the line.
  const std::string summary =
      "tierrun: 2026-12-21 04:30:02: 3000 members read, 2655 managed: 710 climbed, 1518 dropped, 427 "
      "unchanged; 2655 records written (as bbs)";
  const std::vector<std::string> lines = wrap_message(summary, TermEncoding::utf8, 80);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tierrun: 2026-12-21 04:30:02: 3000 members read, 2655 managed: 710 climbed, 1518");
  EXPECT_EQ(lines[1], "  dropped, 427 unchanged; 2655 records written (as bbs)");
  // Within the width, exactly 80 included, a line stays as it is; so does an empty one.
  const std::string eighty(79, 'x');
  EXPECT_EQ(wrap_message(eighty + "y", TermEncoding::utf8, 80), std::vector<std::string>{eighty + "y"});
  EXPECT_EQ(wrap_message("", TermEncoding::utf8, 80), std::vector<std::string>{""});
  // Blanks at the start of a line are its own; a run of blanks at a break goes with it.
  EXPECT_EQ(wrap_message("  order 4:  --undo --list", TermEncoding::utf8, 14),
            (std::vector<std::string>{"  order 4:", "  --undo", "  --list"}));
  // The error's numbers stay together: a short group in parentheses is not broken; a long one is.
  const std::string refused =
      "tierrun: grades.log: leads to /tmp/atk/victim, which nobody may not write (error 83 at 160) (as bbs)";
  EXPECT_EQ(
      wrap_message(refused, TermEncoding::utf8, 80),
      (std::vector<std::string>{"tierrun: grades.log: leads to /tmp/atk/victim, which nobody may not write",
                                "  (error 83 at 160) (as bbs)"}));
  EXPECT_EQ(wrap_message("a (bb cc dd ee ff gg hh ii jj kk ll)", TermEncoding::utf8, 12),
            (std::vector<std::string>{"a (bb cc dd", "  ee ff gg", "  hh ii jj", "  kk ll)"}));
  // A word wider than a line (a long path) stays whole, on a line of its own.
  const std::string path = "/srv/" + std::string(90, 'p');
  EXPECT_EQ(wrap_message("tierrun: " + path + ": no such file", TermEncoding::utf8, 80),
            (std::vector<std::string>{"tierrun:", "  " + path + ":", "  no such file"}));
}

TEST(WrapMessage, JapaneseBreaksAfterACommaOrFullStopAndCountsTwoCellsAWideCharacter) {
  // 27 cells up to the comma, 28 in the next clause, 24 in the last: on 40 columns the breaks fall
  // after 、 and 。.
  const std::string text = "tierrun: 会員を読みました、管理対象は全部で十二人です。昇格した会員は五人でした";
  for (const TermEncoding e : {TermEncoding::utf8, TermEncoding::sjis, TermEncoding::eucjp}) {
    SCOPED_TRACE(static_cast<int>(e));
    EXPECT_EQ(wrap_message(encoded(e, text), e, 40),
              (std::vector<std::string>{encoded(e, "tierrun: 会員を読みました、"),
                                        encoded(e, "  管理対象は全部で十二人です。"),
                                        encoded(e, "  昇格した会員は五人でした")}));
    // The comma inside the error's group is no place to break.
    EXPECT_EQ(
        wrap_message(encoded(e, "tierrun: 書けません (エラー 83、位置 185)"), e, 36),
        (std::vector<std::string>{encoded(e, "tierrun: 書けません"), encoded(e, "  (エラー 83、位置 185)")}));
    // 40 double-width characters are 80 cells: they fit; on 79 columns the run breaks between two of them.
    const std::string forty =
        encoded(e, "会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員");
    EXPECT_EQ(wrap_message(forty, e, 80).size(), 1u);
    EXPECT_EQ(
        wrap_message(forty, e, 79),
        (std::vector<std::string>{
            encoded(e, "会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会員会"),
            encoded(e, "  員")}));
    // Half-width katakana take one cell each.
    const std::string kana = encoded(e, "ｶｶｶｶｶｶｶｶｶｶ ｶｶｶｶｶｶｶｶｶｶ");
    EXPECT_EQ(wrap_message(kana, e, 21).size(), 1u);
    EXPECT_EQ(wrap_message(kana, e, 20).size(), 2u);
  }
}

// The Japanese line-breaking rule, one row per case, in every terminal
// encoding: the text, the room of each line and the lines expected ("|"
// between them, the indent of wrap_message left out).
TEST(WrapMessage, JapaneseNeverStartsALineWithACharacterThatMayNotStartOne) {
  const struct {
    const char* text;
    int columns;
    const char* lines;
  } cases[] = {
      // No word's end in the line: a break between two characters, moved back from before ん.
      {"設定の説明がありません", 20, "設定の説明がありま|せん"},
      {"会員がいませんでした", 12, "会員がいま|せんでした"},
      // And back from before a small kana or ー.
      {"アップロードの比", 8, "アップ|ロードの|比"},
      {"ロックファイル", 6, "ロック|ファイ|ル"},
      // 、 and 。 stay on the line they end, and a closing bracket after 。 with them.
      {"あいう、えお", 6, "あい|う、|えお"},
      {"「あいう。」えお", 10, "「あい|う。」えお"},
      // An opening bracket goes down with what it opens.
      {"あい「うえ」お", 6, "あい|「う|え」お"},
      // A word's end in the latter half of the line is the better place, a blank before 。 no place at all.
      {"tierrun: 書けません。会員ファイル", 24, "tierrun: 書けません。|会員ファイル"},
      {"abc 。defgh", 6, "abc 。|defgh"},
      // A phrase's end (a hiragana before a kanji or katakana word) is better than any other place in a run.
      {"会員ファイルを押さえている実行や取り消しはありません", 49,
       "会員ファイルを押さえている実行や|取り消しはありません"},
      {"会員ファイルを押さえている実行や取り消しはありません", 40,
       "会員ファイルを押さえている実行や|取り消しはありません"},
      {"会員ファイルを押さえている", 12, "会員ファイル|を押さえてい|る"},
      // An ASCII word beside Japanese stays whole; the break falls beside it.
      {"会員OTHERS/USER.DATです", 20, "会員OTHERS/USER.DAT|です"},
      {"会員OTHERS/USER.DATです", 16, "会員|OTHERS/USER.DAT|です"},
  };
  for (const TermEncoding e : {TermEncoding::utf8, TermEncoding::sjis, TermEncoding::eucjp}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(static_cast<int>(e)));
      std::vector<std::string> got;
      const std::string text = encoded(e, c.text);
      std::string_view rest = text;
      // first_line itself, so that the room is the same on every line.
      for (;;) {
        const LineBreak at = first_line(rest, e, c.columns);
        got.push_back(std::string(rest.substr(0, at.end)));
        if (at.next >= rest.size()) break;
        rest = rest.substr(at.next);
      }
      std::string joined;
      for (const std::string& line : got) {
        if (!joined.empty()) joined += '|';
        joined += line;
      }
      std::string expected;
      for (std::string_view rest_lines = c.lines;;) {
        const size_t bar = rest_lines.find('|');
        if (!expected.empty()) expected += '|';
        expected += encoded(e, rest_lines.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest_lines.remove_prefix(bar + 1);
      }
      EXPECT_EQ(joined, expected);
    }
  }
}

}  // namespace
}  // namespace tier
