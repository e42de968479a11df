#include "grading/evaluate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "board/encoding.h"
#include "board/errors.h"
#include "board/numeric.h"
#include "grading/grades.h"

namespace tier {
namespace {

// The location a caller gives the sequences' failure (tierrun gives its own 56).
constexpr unsigned order_at = 56;

// A table given as (kind, order) per grade plus thresholds set by each test.
Grades make_grades(std::initializer_list<std::pair<int, int>> kinds_orders) {
  Grades g;
  size_t i = 0;
  for (const auto& [k, o] : kinds_orders) {
    g.kind[i] = static_cast<Real>(k);
    g.order[i] = static_cast<Real>(o);
    g.thresholds[threshold::dayrest][i] = 32767;
    ++i;
  }
  g.build_sequences(order_at);
  return g;
}

TEST(Sequences, KindZeroStandsInEveryKindAndLaterGradesWin) {
  Grades g = make_grades({{1, 1}, {2, 1}, {0, 3}, {1, 2}, {0, 0}, {0, 0}, {0, 0}, {1, 3}});
  EXPECT_EQ(g.sequence[1][3], 7);
  EXPECT_EQ(g.sequence[0][3], 2);
  EXPECT_EQ(g.sequence[2][3], 2);
  EXPECT_EQ(g.top_order[1], 3);
  EXPECT_EQ(g.top_order[2], 3);
  EXPECT_EQ(g.top_order[0], 3);
}

TEST(Sequences, GapsAndMissingKinds) {
  Grades g = make_grades({{0, 0}, {1, 1}, {1, 2}, {1, 4}, {3, 7}});
  EXPECT_EQ(g.top_order[1], 4);
  EXPECT_EQ(g.sequence[1][3], 0);  // unclaimed: grade 0
  EXPECT_EQ(g.top_order[2], 0);
  for (int o = 1; o < 16; ++o) EXPECT_EQ(g.sequence[2][static_cast<size_t>(o)], 0);
}

TEST(Sequences, KindZeroNegativeOrderIsSubscriptErrorAtTheCallersLocation) {
  Grades g;
  g.kind[5] = 0;
  g.order[5] = -3;
  for (const unsigned at : {order_at, 7u}) {
    try {
      g.build_sequences(at);
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), 9);
      EXPECT_EQ(e.location(), at);
    }
  }
}

TEST(Classification, ManagedAndKeptBits) {
  // 0: kind 1 order 1, 1: kind 2 order 1, 2: kind 0 order 2, 3: kind 1 order 0, 15: kind 1 order 3
  Grades g = make_grades({{1, 1},
                          {2, 1},
                          {0, 2},
                          {1, 0},
                          {0, 0},
                          {1, 4},
                          {0, 0},
                          {0, 0},
                          {0, 0},
                          {0, 0},
                          {0, 0},
                          {0, 0},
                          {0, 0},
                          {0, 0},
                          {0, 0},
                          {1, 3}});
  const struct {
    uint16_t mask;
    int kind, managed_held, current_grade;
    uint16_t kept;
  } cases[] = {
      {0x0000, 1, 0, 16, 0x0000},  // no grade at all
      {0x0008, 1, 0, 3, 0x0008},   // only an order-0 grade
      {0x0002, 1, 0, 1, 0x0002},   // only a grade of the other kind
      {0x0025, 1, 3, 5, 0x0000},   // managed 0, 2, 5: the highest counts
      {0x800A, 1, 1, 15, 0x000A},  // bit 15 managed, kept 1 and 3
      {0x800A, 2, 1, 1, 0x8008},   // for a wireless member bit 15 is kept
  };
  for (const auto& c : cases) {
    const Classification r = classify(g, c.mask, c.kind);
    EXPECT_EQ(r.managed_held, c.managed_held) << std::hex << c.mask;
    EXPECT_EQ(r.current_grade, c.current_grade) << std::hex << c.mask;
    EXPECT_EQ(r.mask, c.kept) << std::hex << c.mask;
  }
  EXPECT_EQ(new_mask(0x000A, 15), 0x800A);
  EXPECT_EQ(new_mask(0x8008, 1), 0x800A);
}

TEST(ElapsedDays, ThirtyDayMonths) {
  EXPECT_EQ(elapsed_days({95, 1, 31}, {95, 2, 1}), 0);
  EXPECT_EQ(elapsed_days({95, 3, 1}, {96, 2, 1}), 330);
  EXPECT_EQ(elapsed_days({126, 12, 21}, {126, 12, 20}), -1);
  EXPECT_EQ(elapsed_days({80, 0, 0}, {126, 12, 20}), 46 * 360 + 12 * 30 + 20);
}

struct ClimbCase {
  const char* what;
  int elapsed;
  int16_t acc, post, ul, dl;
  bool profile;
  int expect;
  const char* note;  // what a dry run says of the climb
};

TEST(Climb, ThresholdsInOrder) {
  // Kind 1 sequence: order 1 grade 1, order 2 grade 2, order 3 grade 3, order 4 grade 4.
  Grades g = make_grades({{0, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}});
  g.thresholds[threshold::dayrest][2] = 30;
  g.thresholds[threshold::accsum][2] = 10;
  g.thresholds[threshold::dayrest][3] = 30;
  g.thresholds[threshold::accsum][3] = 50;
  g.thresholds[threshold::postsum][3] = 5;
  g.thresholds[threshold::dayrest][4] = 0;
  g.thresholds[threshold::accsum][4] = 50;
  g.thresholds[threshold::ultime][4] = 5;
  g.thresholds[threshold::udlrate][4] = 2;
  g.thresholds[threshold::prof][4] = 1;
  g.names[2] = cp932("一般");
  g.names[3] = cp932("常連");
  g.names[4] = cp932("古参");
  const ClimbCase cases[] = {
      {"entry step without any test", 999, -5, 0, 0, 0, false, 1, "  order 2 → 一般: 最終AC 999 > 30"},
      {"equality passes", 30, 10, 0, 0, 0, false, 2, "  order 3 → 常連: 通算AC 10 < 50"},
      {"absence fails order 2", 31, 100, 100, 100, 0, true, 1, "  order 2 → 一般: 最終AC 31 > 30"},
      {"posts stop at order 3", 0, 100, 4, 100, 0, true, 2, "  order 3 → 常連: 通算書込 4 < 5"},
      {"uploads stop at order 4", 0, 100, 100, 4, 0, true, 3, "  order 4 → 古参: UL回数 4 < 5"},
      {"ratio 2.5 passes 2: all orders", 0, 100, 100, 5, 2, true, 4,
       "  top of the sequence reached (order 4)"},
      {"ratio below", 0, 100, 100, 5, 3, true, 3, "  order 4 → 古参: UL／DL 1.66667 < 2"},
      {"ratio below one", 0, 100, 100, 5, 20, true, 3, "  order 4 → 古参: UL／DL 0.25 < 2"},
      {"no downloads passes the ratio", 0, 100, 100, 5, 0, true, 4,
       "  top of the sequence reached (order 4)"},
      {"profile required", 0, 100, 100, 5, 0, false, 3, "  order 4 → 古参: PROF 0 < 1"},
      {"yesterday fails dayrest 0", 1, 100, 100, 5, 0, true, 3, "  order 4 → 古参: 最終AC 1 > 0"},
      {"negative counts fail", 0, -100, 100, 5, 0, true, 1, "  order 2 → 一般: 通算AC -100 < 10"},
      {"a negative download count makes no ratio test", 0, 100, 100, 5, -3, true, 4,
       "  top of the sequence reached (order 4)"},
  };
  for (const auto& c : cases) {
    Member m;
    m.kind = 1;
    m.acc = c.acc;
    m.post = c.post;
    m.uploads = c.ul;
    m.downloads = c.dl;
    const Climb result = climb(g, m, c.elapsed, [&] { return c.profile; });
    EXPECT_EQ(result.new_grade, c.expect) << c.what;
    EXPECT_EQ(climb_note(g, m.kind, result), cp932(c.note)) << c.what;
  }
}

TEST(Climb, GapTestsGradeZeroAndMaxLevelOne) {
  // Orders 1, 2 and 4 only: order 3 is grade 0 and its thresholds count.
  Grades g = make_grades({{0, 0}, {1, 1}, {1, 2}, {1, 4}});
  g.thresholds[threshold::accsum][0] = 500;
  Member m;
  m.kind = 1;
  m.acc = 100;
  Climb stopped = climb(g, m, 0, [] { return true; });
  EXPECT_EQ(stopped.new_grade, 2);
  EXPECT_EQ(stopped.stopped_order, 3);  // an unclaimed order is named as grade 0's
  EXPECT_EQ(climb_note(g, 1, stopped), cp932("  order 3 → : 通算AC 100 < 500"));
  m.acc = 600;
  EXPECT_EQ(climb(g, m, 0, [] { return true; }).new_grade, 3);

  Grades one = make_grades({{0, 0}, {2, 1}});
  m.kind = 2;
  m.acc = -30000;
  const Climb entry = climb(one, m, 30000, [] { return false; });
  EXPECT_EQ(entry.new_grade, 1);
  EXPECT_EQ(climb_note(one, 2, entry), "  top of the sequence reached (order 1)");
}

TEST(Climb, AMoveComparesOrdersOnlyAndHasTheHistorysWord) {
  Grades g = make_grades({{0, 0}, {1, 1}, {1, 2}, {2, 2}, {1, 4}});
  EXPECT_EQ(move_between(g, 2, 4), Move::up);
  EXPECT_EQ(move_between(g, 4, 1), Move::down);
  EXPECT_EQ(move_between(g, 2, 3), Move::same);  // another grade of the same order
  EXPECT_EQ(move_between(g, 2, 2), Move::same);
  EXPECT_EQ(move_between(g, 4, no_grade), Move::down);  // no grade counts as order 0
  EXPECT_EQ(move_word(Move::up), "up");
  EXPECT_EQ(move_word(Move::down), "down");
  EXPECT_EQ(move_word(Move::same), "same");
  // A line read back names its move by the word, and nothing else is one.
  for (const Move move : {Move::up, Move::down, Move::same}) EXPECT_EQ(move_named(move_word(move)), move);
  for (const char* other : {"", "Up", "up ", "upward", "dow"})
    EXPECT_EQ(move_named(other), std::nullopt) << other;
}

// A value as number_to_text writes it, without the blank for a plus sign and
// with a zero before a leading point: the rule the reason's own ways must keep.
std::string reason_value_by_rule(Real v) {
  std::string s = number_to_text(v);
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
  const size_t point = s.starts_with('-') ? 1 : 0;
  if (point < s.size() && s[point] == '.') s.insert(point, "0");
  return s;
}

std::string reason_value(Real v) {
  std::string out = "x";
  append_reason_value(out, v);
  return out.substr(1);
}

// The values in a reason, whole or not, as the system writes numbers without
// the blank for a plus sign: the whole ones and those with few places take
// ways of their own, worked out from the real's bits.
TEST(Climb, ReasonValuesReadAsTheSystemWritesThem) {
  const struct {
    Real value;
    const char* text;
  } cases[] = {
      {0.0f, "0"},
      {-0.0f, "0"},
      {5, "5"},
      {-5, "-5"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {9999, "9999"},
      {10000, "10000"},
      {999999, "999999"},
      {-999999, "-999999"},
      {1e6f, "1E+6"},
      {0.5f, "0.5"},
      {-0.5f, "-0.5"},
      {2.5f, "2.5"},
      {-0.25f, "-0.25"},
      {5.0f / 3, "1.66667"},
      {2.0f / 3, "0.666667"},
      {-1.0f / 3, "-0.333333"},
      {0.1f, "0.1"},  // 0.100000001490116...: no real holds a tenth
      {0.3f, "0.3"},
      {1.1f, "1.1"},
      {100.5f, "100.5"},
      {123456.5f, "123456"},  // a half to the even digit
      {123457.5f, "123458"},
      {999999.5f, "1E+6"},  // rounded up past six digits
      {9.9999995f, "10"},   // rounded up to the next power of ten, no point left
      {0.99999994f, "1"},
      {1e-4f, "0.0001"},  // the smallest value without an exponent
      {1.5e-4f, "0.00015"},
      {9.9e-5f, "9.9E-5"},
      {1e-5f, "1E-5"},
      {1234567, "1.23457E+6"},
      {-2.5e6f, "-2.5E+6"},
      {16777217.0f, "1.67772E+7"},  // held as 16777216
      {3.4e38f, "3.4E+38"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_value(c.value), c.text) << c.value;
    EXPECT_EQ(reason_value(c.value), reason_value_by_rule(c.value)) << c.value;
  }
}

// The reason's own ways agree with the rule on reals of every size around
// them, both signs: a walk through the bits of each power of two from 2^-20
// to 2^24, and every value near the places where the digits or the form change.
TEST(Climb, ReasonValuesAgreeWithTheRuleAcrossTheReals) {
  std::vector<Real> values;
  for (uint32_t exponent = 127 - 20; exponent <= 127 + 24; ++exponent)
    for (uint32_t m = 0; m < (1u << 23); m += 4099) values.push_back(std::bit_cast<Real>(exponent << 23 | m));
  for (const double edge : {1e-4, 1e-3, 0.01, 0.1, 1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6}) {
    Real v = static_cast<Real>(edge);
    for (int i = 0; i < 8; ++i) v = std::nextafter(v, 0.0f);
    for (int i = 0; i < 16; ++i, v = std::nextafter(v, 2e6f)) values.push_back(v);
  }
  int mismatches = 0;
  for (const Real v : values)
    for (const Real signed_value : {v, -v})
      if (reason_value(signed_value) != reason_value_by_rule(signed_value) && ++mismatches <= 10)
        ADD_FAILURE() << signed_value << ": " << reason_value(signed_value) << " against "
                      << reason_value_by_rule(signed_value);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tier

namespace tier {
namespace {

// Every test of every order, all made, agrees with the climb that stops at the
// first failed one: each order below the stop meets all its tests, the
// stopped order misses the test climb names first, with its value and
// threshold; the ratio of a member with no download does not count.
TEST(OrderTests, AgreeWithTheClimbOnGeneratedMembers) {
  uint32_t seed = 7;
  const auto next = [&](int below) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(below));
  };
  // A rising table of one kind, and one where grades shared by both kinds
  // (kind 0) and each kind's own ones interleave, with thresholds drawn at
  // random: negative ones, halves in the ratio, a profile asked for or not.
  Grades rising = make_grades({{1, 1}, {1, 2}, {1, 3}, {1, 4}});
  for (int j = 1; j <= 3; ++j) {
    const auto i = static_cast<size_t>(j);
    rising.thresholds[threshold::dayrest][i] = static_cast<Real>(90 - 25 * j);
    rising.thresholds[threshold::accsum][i] = static_cast<Real>(40 * j);
    rising.thresholds[threshold::postsum][i] = static_cast<Real>(10 * j);
    rising.thresholds[threshold::ultime][i] = static_cast<Real>(2 * j);
    rising.thresholds[threshold::udlrate][i] = static_cast<Real>(j - 1);
    rising.thresholds[threshold::prof][i] = j == 3 ? 1 : 0;
  }
  Grades mixed = make_grades({{0, 1}, {2, 2}, {1, 2}, {0, 3}, {2, 4}, {1, 4}, {0, 5}, {2, 6}});
  for (size_t i = 0; i < 8; ++i) {
    mixed.thresholds[threshold::dayrest][i] = static_cast<Real>(next(120) - 10);
    mixed.thresholds[threshold::accsum][i] = static_cast<Real>(next(100) - 5);
    mixed.thresholds[threshold::postsum][i] = static_cast<Real>(next(30) - 3);
    mixed.thresholds[threshold::ultime][i] = static_cast<Real>(next(6) - 1);
    mixed.thresholds[threshold::udlrate][i] = static_cast<Real>(next(8)) / 2;
    mixed.thresholds[threshold::prof][i] = static_cast<Real>(next(3) - 1);
  }
  for (const Grades* g : {&rising, &mixed}) {
    for (int n = 0; n < 2000; ++n) {
      Member m;
      m.kind = g == &rising ? 1 : 1 + next(2);
      m.acc = static_cast<int16_t>(next(160));
      m.post = static_cast<int16_t>(next(40));
      m.uploads = static_cast<int16_t>(next(8));
      m.downloads = static_cast<int16_t>(next(4));
      const int elapsed = next(100);
      const bool profile = next(2) == 1;
      int asked = 0;
      const Climb c = climb(*g, m, elapsed, [&] {
        ++asked;
        return profile;
      });
      EXPECT_LE(asked, 1);
      const auto k = static_cast<size_t>(m.kind);
      const int reached = c.stopped_order == 0 ? std::max(g->top_order[k], 1) : c.stopped_order - 1;
      EXPECT_EQ(c.new_grade, g->sequence[k][static_cast<size_t>(reached)]);
      for (int o = 2; o <= g->top_order[k]; ++o) {
        const std::vector<TestOutcome> tests = order_tests(
            *g, m, elapsed, [&] { return profile; }, o);
        ASSERT_EQ(tests.size(), 6u);
        EXPECT_EQ(tests[4].counted, m.downloads > 0);
        const auto missed =
            std::find_if(tests.begin(), tests.end(), [](const TestOutcome& t) { return !t.met; });
        if (c.stopped_order == 0 || o < c.stopped_order) {
          EXPECT_EQ(missed, tests.end()) << "order " << o;
        } else if (o == c.stopped_order) {
          ASSERT_NE(missed, tests.end());
          EXPECT_EQ(missed->test, c.failed);
          EXPECT_EQ(missed->value, c.value);
          EXPECT_EQ(missed->threshold, c.threshold);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tier
