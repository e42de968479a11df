#include "grading/tally.h"

#include <gtest/gtest.h>

#include <random>

namespace tier {
namespace {

// now + ins - outs = after for every kind and grade.
void expect_rows_add_up(const GradeTally& t) {
  for (size_t k = 1; k < 3; ++k)
    for (size_t j = 0; j < grade_count; ++j)
      EXPECT_EQ(
          t.now[k][j] + t.climbed_in[k][j] + t.dropped_in[k][j] - t.climbed_out[k][j] - t.dropped_out[k][j],
          t.after[k][j])
          << "kind " << k << " grade " << j;
}

TEST(GradeTally, CountsEachWayInAndOut) {
  GradeTally t;
  t.add(1, 2, 3, true, false);  // climbed from 2 into 3
  t.add(1, 2, 2, false, false);
  t.add(1, 3, 2, false, true);  // dropped from 3 into 2
  t.add(2, 3, 1, false, true);
  t.add(1, 4, 5, false, false);  // another grade of the same order: counted as a climb
  EXPECT_EQ(t.now[1][2], 2u);
  EXPECT_EQ(t.after[1][2], 2u);
  EXPECT_EQ(t.climbed_out[1][2], 1u);
  EXPECT_EQ(t.dropped_in[1][2], 1u);
  EXPECT_EQ(t.climbed_in[1][3], 1u);
  EXPECT_EQ(t.dropped_out[1][3], 1u);
  EXPECT_EQ(t.dropped_out[2][3], 1u);
  EXPECT_EQ(t.dropped_in[2][1], 1u);
  EXPECT_EQ(t.dropped_out[1][2], 0u);
  EXPECT_EQ(t.climbed_out[1][4], 1u);
  EXPECT_EQ(t.climbed_in[1][5], 1u);
  expect_rows_add_up(t);
}

TEST(GradeTally, EveryRowAddsUpForAnyMoves) {
  std::mt19937 random(29);
  for (int round = 0; round < 50; ++round) {
    GradeTally t;
    std::uniform_int_distribution<int> grade(0, grade_count - 1), kind(1, 2), way(0, 2);
    for (int i = 0; i < 300; ++i) {
      const int from = grade(random), to = grade(random), w = from == to ? 2 : way(random);
      t.add(kind(random), from, to, w == 0, w == 1);
    }
    expect_rows_add_up(t);
  }
}

// A table of three wired grades at orders 1..3, climbed by the number of
// accesses alone; grade 5 is kept (not managed).
Grades access_ladder() {
  Grades g;
  g.kind = {};
  g.order = {};
  for (int j = 0; j < 3; ++j) {
    g.kind[static_cast<size_t>(j)] = 1;
    g.order[static_cast<size_t>(j)] = static_cast<Real>(j + 1);
    g.thresholds[threshold::accsum][static_cast<size_t>(j)] = static_cast<Real>(10 * j);
  }
  g.build_sequences(1);
  return g;
}

TEST(GradeTally, TallyMemberDecidesAsARunDoes) {
  const Grades g = access_ladder();
  GradeTally t;
  const auto member = [](uint16_t mask, int accesses) {
    Member m;
    m.kind = 1;
    m.mask = mask;
    m.acc = static_cast<int16_t>(accesses);
    return m;
  };
  const PromotionSteps steps(g);
  int asked = 0;
  const auto profile = [&] {
    ++asked;
    return true;
  };
  EXPECT_TRUE(tally_member(t, g, steps, member(1u << 0, 25), 0, profile));   // 0 -> 2
  EXPECT_TRUE(tally_member(t, g, steps, member(1u << 2, 5), 0, profile));    // 2 -> 0
  EXPECT_TRUE(tally_member(t, g, steps, member(1u << 1, 15), 0, profile));   // stays at 1
  EXPECT_FALSE(tally_member(t, g, steps, member(1u << 5, 99), 0, profile));  // holds no managed grade
  EXPECT_LE(asked, 3);                                                       // at most once a member
  EXPECT_EQ(t.now[1][0] + t.now[1][1] + t.now[1][2], 3u);
  EXPECT_EQ(t.climbed_out[1][0], 1u);
  EXPECT_EQ(t.climbed_in[1][2], 1u);
  EXPECT_EQ(t.dropped_out[1][2], 1u);
  EXPECT_EQ(t.dropped_in[1][0], 1u);
  EXPECT_EQ(t.after[1][1], 1u);
  expect_rows_add_up(t);
}

}  // namespace
}  // namespace tier
