#include "console/shadow.h"

#include <gtest/gtest.h>

#include <string>

#include "board/encoding.h"

namespace tier {
namespace {

// The bytes of one row as the shadow holds them, '.' for a cell never written.
std::string row_image(const ShadowScreen& s, int row, int columns) {
  std::string out;
  for (int c = 0; c < columns; ++c) out.push_back(s.cell(c, row).written ? s.cell(c, row).byte : '.');
  return out;
}

TEST(ShadowScreen, WritingOverHalfADoubleByteCharacterBlanksTheOtherHalf) {
  const std::string kan = cp932("漢");
  const struct {
    int column;         // where "x" goes over "漢" written at column 2
    const char* image;  // columns 0..5 afterwards
  } cases[] = {
      {2, "..x..."},  // over the first half: the second becomes an unwritten blank
      {3, "...x.."},  // over the second half: the first becomes an unwritten blank
  };
  for (const auto& c : cases) {
    ShadowScreen s;
    s.put(kan, 2, 0, 5);
    EXPECT_EQ(s.cell(2, 0).kind, ShadowScreen::first_half);
    EXPECT_EQ(s.cell(3, 0).kind, ShadowScreen::second_half);
    s.put("x", c.column, 0, 7);
    EXPECT_EQ(row_image(s, 0, 6), c.image) << c.column;
    const int other = c.column == 2 ? 3 : 2;
    EXPECT_EQ(s.cell(other, 0).kind, ShadowScreen::single);
    EXPECT_EQ(s.cell(other, 0).byte, ' ');
    EXPECT_EQ(s.cell(other, 0).colour, 5);  // the blank keeps the colour the half had
  }
  // A double-byte character over the second half of another one.
  ShadowScreen s;
  s.put(kan, 0, 1, 7);
  s.put(kan, 1, 1, 7);
  EXPECT_FALSE(s.cell(0, 1).written);
  EXPECT_EQ(s.cell(1, 1).kind, ShadowScreen::first_half);
  EXPECT_EQ(s.cell(2, 1).kind, ShadowScreen::second_half);
}

TEST(ShadowScreen, ScrollMovesRowsUpAndTheLastTextRowFollows) {
  ShadowScreen s;
  EXPECT_EQ(s.last_text_row(), -1);
  s.put("a", 0, 0, 7);
  s.put("b", 4, 24, 6);
  s.put(" ", 0, 10, 7);  // a blank shows nothing
  EXPECT_EQ(s.last_text_row(), 24);
  s.set_marking({23, 24, 4});
  s.scroll();
  EXPECT_EQ(s.cell(4, 23).byte, 'b');
  EXPECT_EQ(s.cell(4, 23).colour, 6);
  EXPECT_FALSE(s.cell(4, 24).written);
  EXPECT_FALSE(s.cell(0, 0).written);  // row 0 is gone
  EXPECT_EQ(s.last_text_row(), 23);
  EXPECT_TRUE(s.is_marked(23, 23));  // the marking stays on its row
  EXPECT_FALSE(s.is_marked(24, 23));
  EXPECT_FALSE(s.is_marked(0, 22));
  s.clear();
  EXPECT_EQ(s.last_text_row(), -1);
  EXPECT_FALSE(s.marked());
}

}  // namespace
}  // namespace tier
