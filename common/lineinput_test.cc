#include "common/lineinput.h"

#include <gtest/gtest.h>

#include "common/cp932.h"

namespace tier {
namespace {

TEST(ParseInputValue, OneValueOrAskAgain) {
  const struct {
    const char* typed;
    std::optional<std::string> value;
  } cases[] = {
      {"", ""},
      {"12", "12"},
      {"   12", "12"},
      {"A B  ", "A B  "},       // blanks inside and at the end are kept
      {"\"A,B\"", "A,B"},       // a quoted value may hold a comma
      {"  \"x y\"", "x y"},
      {"\"\"", ""},
      {"\"open", "open"},       // a quote left open runs to the end
      {"A,B", std::nullopt},
      {",", std::nullopt},
      {"\"A\"B", std::nullopt}, // characters after the closing quote
      {"\"A\",", std::nullopt},
      {"\"A\" ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_input_value(c.typed), c.value) << c.typed;
  // A comma-like byte inside a double-byte character is not a comma: CP932 second bytes start at 0x40.
  EXPECT_EQ(parse_input_value(cp932("表示")), cp932("表示"));
}

TEST(LineBuffer, EditingRemovesWholeCharacters) {
  LineBuffer b;
  const std::string kan = cp932("漢"), ka = cp932("ｶ");
  ASSERT_TRUE(b.insert("A"));
  ASSERT_TRUE(b.insert(kan));
  ASSERT_TRUE(b.insert(ka));
  EXPECT_EQ(b.text(), "A" + kan + ka);
  EXPECT_TRUE(b.left());  // over the katakana
  EXPECT_TRUE(b.left());  // over the kanji: two bytes
  EXPECT_EQ(b.cursor(), 1u);
  EXPECT_TRUE(b.erase());  // Delete: the kanji under the cursor
  EXPECT_EQ(b.text(), "A" + ka);
  EXPECT_TRUE(b.insert("B"));  // inserts at the cursor
  EXPECT_EQ(b.text(), "AB" + ka);
  b.end();
  EXPECT_TRUE(b.backspace());
  EXPECT_EQ(b.text(), "AB");
  b.home();
  EXPECT_FALSE(b.backspace());
  EXPECT_FALSE(b.left());
  b.end();
  EXPECT_FALSE(b.erase());
  EXPECT_FALSE(b.right());
}

TEST(LineBuffer, SecondByteThatLooksLikeALeadByte) {
  // "鬼" is 0x8B 0x53 and "＝" 0x81 0x81: its second byte is itself a lead byte.
  LineBuffer b;
  const std::string eq = cp932("＝");
  ASSERT_EQ(eq, "\x81\x81");
  b.insert(eq);
  b.insert(eq);
  EXPECT_TRUE(b.backspace());
  EXPECT_EQ(b.text(), eq);
  EXPECT_TRUE(b.left());
  EXPECT_EQ(b.cursor(), 0u);
}

TEST(LineBuffer, AtMost255Bytes) {
  LineBuffer b;
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(b.insert("x"));
  EXPECT_FALSE(b.insert(cp932("漢")));  // would make 256
  EXPECT_TRUE(b.insert("y"));
  EXPECT_FALSE(b.insert("z"));
  EXPECT_EQ(b.text().size(), 255u);
}

TEST(AdvanceCells, WrapRule) {
  EXPECT_EQ(advance_cells({0, 0}, "abc"), (CellPos{3, 0}));
  EXPECT_EQ(advance_cells({78, 3}, cp932("漢")), (CellPos{80, 3}));  // fills the row exactly
  EXPECT_EQ(advance_cells({79, 3}, cp932("漢")), (CellPos{2, 4}));   // moves down whole
  EXPECT_EQ(advance_cells({79, 3}, "ab"), (CellPos{1, 4}));
  EXPECT_EQ(advance_cells({0, 0}, "A\x8a"), (CellPos{2, 0}));         // a cut lead byte is one cell
}

}  // namespace
}  // namespace tier
