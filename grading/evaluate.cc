#include "grading/evaluate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "board/encoding.h"
#include "board/historyline.h"

namespace tier {

Today today_of(const std::tm& now) { return Today{now.tm_year, now.tm_mon + 1, now.tm_mday}; }

int elapsed_days(const PackedDate& last, const Today& today) {
  return (today.year - last.year) * 360 + (today.month - last.month) * 30 + (today.day - last.day);
}

namespace {

// The tests of an order in the order they are made, each with the threshold it compares with.
constexpr struct {
  Test test;
  size_t threshold;
} order_test_list[] = {{Test::absence, threshold::dayrest}, {Test::accesses, threshold::accsum},
                       {Test::posts, threshold::postsum},   {Test::uploads, threshold::ultime},
                       {Test::ratio, threshold::udlrate},   {Test::profile, threshold::prof}};
// climb() makes the same tests in this order, from its steps' rows.
constexpr bool climb_order_listed() {
  constexpr Test tests[] = {Test::absence, Test::accesses, Test::posts,
                            Test::uploads, Test::ratio,    Test::profile};
  constexpr size_t limits[] = {threshold::dayrest, threshold::accsum,  threshold::postsum,
                               threshold::ultime,  threshold::udlrate, threshold::prof};
  if (std::size(order_test_list) != std::size(tests)) return false;
  for (size_t i = 0; i < std::size(tests); ++i)
    if (order_test_list[i].test != tests[i] || order_test_list[i].threshold != limits[i]) return false;
  return true;
}
static_assert(climb_order_listed());

// Whether the test counts for the member: the ratio only once the member has downloaded.
bool test_counts(Test test, const Member& m) { return test != Test::ratio || m.downloads > 0; }

// The member's value in a test that counts; has_profile is asked by the profile test only.
Real test_value(Test test, const Member& m, int elapsed, ProfileTest& has_profile) {
  switch (test) {
    case Test::absence:
      return static_cast<Real>(elapsed);
    case Test::accesses:
      return static_cast<Real>(m.acc);
    case Test::posts:
      return static_cast<Real>(m.post);
    case Test::uploads:
      return static_cast<Real>(m.uploads);
    case Test::ratio:
      return static_cast<Real>(m.uploads) / static_cast<Real>(m.downloads);
    case Test::profile:
      return has_profile() ? 1 : 0;
    case Test::none:
      break;
  }
  return 0;
}

// Whether the value fails the test: more days away than the threshold, less of anything else.
bool misses(Test test, Real value, Real threshold) {
  return test == Test::absence ? value > threshold : value < threshold;
}

}  // namespace

PromotionSteps::PromotionSteps(const Grades& g) {
  for (size_t k = 0; k < 3; ++k) {
    first_[k] = g.sequence[k][1];
    top_[k] = g.top_order[k];
    for (size_t o = 2; o < grades && static_cast<int>(o) <= top_[k]; ++o) {
      const auto j = static_cast<size_t>(g.sequence[k][o]);
      const auto limit = [&](size_t which) { return g.thresholds[which][j]; };
      steps_[k][o] = {static_cast<int>(j),       limit(threshold::dayrest), limit(threshold::accsum),
                      limit(threshold::postsum), limit(threshold::ultime),  limit(threshold::udlrate),
                      limit(threshold::prof)};
    }
  }
}

Climb climb(const Grades& g, const Member& m, int elapsed, ProfileTest has_profile) {
  return climb(PromotionSteps(g), m, elapsed, has_profile);
}

std::vector<TestOutcome> order_tests(const Grades& g, const Member& m, int elapsed, ProfileTest has_profile,
                                     int order) {
  const auto k = static_cast<size_t>(m.kind);
  const auto j = static_cast<size_t>(g.sequence[k][static_cast<size_t>(order)]);
  std::vector<TestOutcome> outcomes;
  for (const auto& t : order_test_list) {
    TestOutcome out{t.test, 0, g.thresholds[t.threshold][j], test_counts(t.test, m), true};
    if (out.counted) {
      out.value = test_value(t.test, m, elapsed, has_profile);
      out.met = !misses(t.test, out.value, out.threshold);
    }
    outcomes.push_back(out);
  }
  return outcomes;
}

namespace {

// Any other value, through number_to_text: rare (1E+6 and more, below
// 1E-4), and kept apart so that the common ones need none of its room.
[[gnu::cold]] char* write_value_as_text(char* d, Real v) {
  const std::string s = number_to_text(v);
  size_t from = (!s.empty() && s[0] == ' ') ? 1 : 0;
  if (from < s.size() && s[from] == '-') {
    *d++ = '-';
    ++from;
  }
  if (from < s.size() && s[from] == '.') *d++ = '0';
  const size_t n = std::min(s.size() - from, reason_value_room - 2);  // no real needs as many
  std::memcpy(d, s.data() + from, n);
  return d + n;
}

}  // namespace

char* write_reason_value(char* d, Real v) {
  // A whole number of at most six digits is its digits (and its minus sign),
  // as number_to_text writes it without the blank before.
  if (std::fabs(v) < 1e6f && static_cast<Real>(static_cast<int32_t>(v)) == v) {
    const auto whole = static_cast<int32_t>(v);
    if (whole < 0) *d++ = '-';
    return write_small_whole(d, static_cast<uint32_t>(whole < 0 ? -whole : whole));
  }
  // A ratio, say: its digits worked out from the real itself.
  if (char* end = write_plain_decimal(d, v)) return end;
  return write_value_as_text(d, v);
}

void append_reason_value(std::string& out, Real v) {
  char value[reason_value_room];
  out.append(value, static_cast<size_t>(write_reason_value(value, v) - value));
}

ReasonWords climb_reason_words(const Grades& g, int member_kind, const Climb& c) {
  const auto k = static_cast<size_t>(member_kind);
  ReasonWords words;
  if (c.failed == Test::none) {
    words.before = "top of the sequence reached (order " + std::to_string(std::max(g.top_order[k], 1)) + ')';
    return words;
  }
  // The labels are the grade editor's column headings of the thresholds; the
  // CP932 texts are made once.
  static const std::string labels[] = {
      "", cp932("最終AC"), cp932("通算AC"), cp932("通算書込"), cp932("UL回数"), cp932("UL／DL"), "PROF"};
  static const std::string arrow = cp932(" → ");
  const int grade = g.sequence[k][static_cast<size_t>(c.stopped_order)];
  words.before = "order " + std::to_string(c.stopped_order) + arrow + g.names[static_cast<size_t>(grade)] +
                 ": " + labels[static_cast<size_t>(c.failed)] + ' ';
  words.has_value = true;
  words.after = c.failed == Test::absence ? " > " : " < ";
  append_reason_value(words.after, c.threshold);
  return words;
}

void append_climb_reason(std::string& out, const Grades& g, int member_kind, const Climb& c) {
  const ReasonWords words = climb_reason_words(g, member_kind, c);
  out += words.before;
  if (!words.has_value) return;
  append_reason_value(out, c.value);
  out += words.after;
}

std::string climb_note(const Grades& g, int member_kind, const Climb& c) {
  std::string note = "  ";
  append_climb_reason(note, g, member_kind, c);
  return note;
}

uint16_t new_mask(uint16_t mask, int new_grade) { return static_cast<uint16_t>(mask | (1u << new_grade)); }

Move move_between(const Grades& g, int from, int to) {
  const auto order = [&](int grade) {
    return grade == no_grade ? Real{0} : g.order[static_cast<size_t>(grade)];
  };
  const Real a = order(from), b = order(to);
  return a < b ? Move::up : a > b ? Move::down : Move::same;
}

std::string_view move_word(Move move) {
  return move == Move::up ? history_word::up : move == Move::down ? history_word::down : history_word::same;
}

std::optional<Move> move_named(std::string_view word) {
  for (const Move move : {Move::up, Move::down, Move::same})
    if (word == move_word(move)) return move;
  return std::nullopt;
}

}  // namespace tier
