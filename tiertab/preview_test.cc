#include "tiertab/preview.h"

#include <gtest/gtest.h>

#include "board/encoding.h"

namespace tier::tiertab {
namespace {

// Every grade of kind 0 (both kinds), at orders 1..9 and again 1..7: the
// higher-numbered grade of an order is the sequence's, the other shows
// below the sequence once members hold it, so a kind can have 16 rows.
GradeEditor full_editor() {
  GradeEditor editor;
  for (int g = 0; g < grade_count; ++g) {
    editor.names[static_cast<size_t>(g)] = "X>" + cp932("名前名前");
    editor.cell(g, order_column) = static_cast<Real>(g % 9 + 1);
  }
  return editor;
}

TEST(Preview, RowsFitTheScreenAndSayWhatWasLeftOut) {
  const Grades g = grades_of(full_editor());
  ASSERT_EQ(g.top_order[1], 9);
  ASSERT_EQ(g.top_order[2], 9);
  PreviewCounts counts;
  counts.members_read = 9999;
  for (int i = 0; i < 9999; ++i) counts.tally.add(1 + i % 2, i / 2 % 16, i / 2 % 16, false, false);
  for (const bool wide : {false, true}) {
    const std::vector<std::string> lines = preview_lines(g, counts, wide, 22);
    EXPECT_EQ(lines.size(), 22u);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 76u) << line;  // CP932: a byte a cell
    // Two headings, then two kind headings and 32 rows in 20 lines: 19 of them
    // shown, and a line for the 15 left out.
    EXPECT_EQ(lines.back(), "(15 more rows not shown)");
  }
  // Room for all: nothing left out, the kind headings and every row there.
  EXPECT_EQ(preview_lines(g, counts, false, 36).size(), 36u);
}

TEST(Preview, EmptyRowsGoFirstWhenTheScreenIsShort) {
  const Grades g = grades_of(full_editor());
  PreviewCounts counts;
  counts.members_read = 1;
  counts.tally.add(1, 9, 10, true, false);
  const std::vector<std::string> lines = preview_lines(g, counts, false, 8);
  ASSERT_EQ(lines.size(), 6u);  // two headings, two kind headings, the two wired rows that hold counts
  EXPECT_EQ(lines[3].substr(0, 8), "  1   9 ");
  EXPECT_EQ(lines[4].substr(0, 8), "  2  10 ");
}

TEST(Preview, ABoardWithoutMembersSaysSo) {
  const Grades g = grades_of(full_editor());
  PreviewCounts counts;
  counts.no_member_file = true;
  const std::vector<std::string> lines = preview_lines(g, counts, false, 22);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("USER.DAT is missing"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tier::tiertab
