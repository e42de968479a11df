/*
 * Runs the cursor step over a table of start cells and keys, comparing each result with the
 * expected cell or with an empty one for a refused step.
 */
#include "console/editor.h"

#include <gtest/gtest.h>

#include "console/keys.h"

namespace tier {
namespace {

TEST(EditorCursor, MovesOneCellAndStopsAtTheEdges) {
  const struct {
    // Varies so that mixing up the two limits shows: in 12 columns, column 11 refuses a step right
    // while row 14 still goes down to 15.
    int columns;
    Cursor from;
    int key;
    std::optional<Cursor> to;
  } cases[] = {
      {16, {0, 0}, key_right, Cursor{1, 0}},
      {16, {0, 0}, key_down, Cursor{0, 1}},
      {16, {5, 7}, key_left, Cursor{4, 7}},
      {16, {5, 7}, key_up, Cursor{5, 6}},
      {16, {15, 3}, key_right, std::nullopt},
      {16, {0, 3}, key_left, std::nullopt},
      {16, {3, 0}, key_up, std::nullopt},
      {16, {3, 15}, key_down, std::nullopt},
      {16, {15, 15}, key_left, Cursor{14, 15}},
      {16, {15, 15}, key_up, Cursor{15, 14}},
      {16, {4, 4}, 'a', std::nullopt},
      {16, {4, 4}, ' ', std::nullopt},
      {16, {4, 4}, '\t', std::nullopt},
      {16, {4, 4}, key_return, std::nullopt},
      // The grade editor's grid: 12 columns of 16 rows.
      {12, {10, 15}, key_right, Cursor{11, 15}},
      {12, {11, 15}, key_right, std::nullopt},
      {12, {11, 14}, key_down, Cursor{11, 15}},
      {12, {11, 15}, key_down, std::nullopt},
  };
  // Rows stay at 16, so row 15 is the last; a failed case doesn't stop the later ones.
  for (const auto& c : cases)
    EXPECT_EQ(moved(c.from, c.key, c.columns, 16), c.to)
        << c.columns << " columns: " << c.from.column << "," << c.from.row << " key " << c.key;
}

}  // namespace
}  // namespace tier
