/*
 * Checks the grade screen's text layout without drawing: column starts, cell texts and header
 * texts. Expected texts are CP932 bytes, where a kanji takes two bytes and two screen columns, so
 * byte counts double as widths.
 */
#include "tiertab/screen.h"

#include <gtest/gtest.h>

#include <string>

#include "board/encoding.h"

namespace tier::tiertab {
namespace {

TEST(GradeScreenLayout, ColumnStarts) {
  // Each start is the previous start plus that column's width and one blank: 0 + 12 + 1 = 13, then
  // 13 + 4 + 1 = 18.
  const int starts[column_count] = {0, 13, 18, 21, 28, 35, 42, 49, 56, 63, 70, 77};
  for (int j = 0; j < column_count; ++j) EXPECT_EQ(column_start(j), starts[j]) << j;
}

TEST(GradeScreenLayout, CellImages) {
  GradeEditor e;
  e.names[1] = "001>ABCDEFGHIJK";  // 15 bytes: cut to 12
  e.names[2] = cp932("002>一般");
  e.cell(0, kind_column) = 0;
  e.cell(1, kind_column) = 1;
  e.cell(2, kind_column) = 2;
  e.cell(3, kind_column) = 7;  // written by other software
  e.cell(4, kind_column) = -327;
  e.cell(1, order_column) = 3;
  // Too wide for the two-digit field: the number is expected whole behind a "%", overrunning the
  // column rather than losing digits.
  e.cell(2, order_column) = 32767;
  e.cell(1, 3) = 12;
  e.cell(1, 6) = 2.75f;
  e.cell(2, 8) = 32767;
  e.cell(1, prof_column) = 1;
  const struct {
    int i, j;
    std::string shown;
  } cases[] = {
      {0, name_column, "--->-------" + std::string(1, ' ')},
      {1, name_column, "001>ABCDEFGH"},
      {2, name_column, cp932("002>一般") + "    "},
      {0, kind_column, cp932("全CH")},
      {1, kind_column, cp932("有線")},
      {2, kind_column, cp932("無線")},
      {3, kind_column, "   7"},
      {4, kind_column, "-327"},
      {0, order_column, " 0"},
      {1, order_column, " 3"},
      {2, order_column, "%32767"},
      {1, 3, "    12"},
      {1, 6, "  2.75"},
      {0, 6, "  0.00"},
      {2, 8, "%32767.00"},
      {0, prof_column, cp932("無")},
      {1, prof_column, cp932("有")},
  };
  // Cursor takes the column first, so grade and item swap places here.
  for (const auto& c : cases) EXPECT_EQ(cell_image(e, {c.j, c.i}), c.shown) << c.i << "," << c.j;
}

TEST(GradeScreenLayout, HeaderImages) {
  EXPECT_EQ(header_image(name_column, 0), cp932("会員") + std::string(8, ' '));
  EXPECT_EQ(header_image(name_column, 1), cp932("レベル") + std::string(6, ' '));
  EXPECT_EQ(header_image(kind_column, 1), "    ");
  EXPECT_EQ(header_image(order_column, 0), cp932("順"));
  // The full-width slash counts two: 2 + 2 + 2 fills the six columns, leaving no padding.
  EXPECT_EQ(header_image(10, 0), cp932("UL／DL"));
  EXPECT_EQ(header_image(9, 1), std::string(6, ' '));
  EXPECT_EQ(header_image(prof_column, 1), "OF");
}

}  // namespace
}  // namespace tier::tiertab
