#include "cugtab/screen.h"

#include <gtest/gtest.h>

#include "common/console.h"
#include "common/cp932.h"

namespace tier::cugtab {
namespace {

TEST(FlagCursor, MovesOneCellAndStopsAtTheEdges) {
  const struct {
    Cursor from;
    int key;
    std::optional<Cursor> to;
  } cases[] = {
      {{0, 0}, key_right, Cursor{1, 0}},    {{0, 0}, key_down, Cursor{0, 1}},
      {{5, 7}, key_left, Cursor{4, 7}},     {{5, 7}, key_up, Cursor{5, 6}},
      {{15, 3}, key_right, std::nullopt},   {{0, 3}, key_left, std::nullopt},
      {{3, 0}, key_up, std::nullopt},       {{3, 15}, key_down, std::nullopt},
      {{15, 15}, key_left, Cursor{14, 15}}, {{15, 15}, key_up, Cursor{15, 14}},
      {{4, 4}, 'a', std::nullopt},          {{4, 4}, ' ', std::nullopt},
      {{4, 4}, '\t', std::nullopt},         {{4, 4}, key_return, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(moved(c.from, c.key), c.to) << c.from.column << "," << c.from.row << " key " << c.key;
}

TEST(FlagMarks, OneMarkPerMeaningfulValueAndNothingForForeignOnes) {
  EXPECT_EQ(mark_of(flag_off), cp932("－"));
  EXPECT_EQ(mark_of(flag_on), cp932("◎"));
  EXPECT_EQ(mark_of(flag_fixed), cp932("●"));
  for (const int v : {3, 7, 255}) EXPECT_EQ(mark_of(static_cast<uint8_t>(v)), "") << v;
  for (const int v : {0, 1, 2}) EXPECT_EQ(mark_of(static_cast<uint8_t>(v)).size(), 2u) << v;  // two columns
}

}  // namespace
}  // namespace tier::cugtab
