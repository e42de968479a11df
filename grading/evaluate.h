// The decision for one member: the member's current grade from the stored
// grade mask, and the grade earned by climbing the promotion sequence of the
// member's kind.
#pragma once

#include <bit>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "board/memberfile.h"
#include "grading/grades.h"

namespace tier {

// Today's date as the applier keeps it: years since 1900, month, day.
struct Today {
  int year = 0, month = 0, day = 0;
};

// The date of a local time, as a run takes it at its start.
Today today_of(const std::tm& now);

// Days since the member's last access on a calendar of 360-day years and
// 30-day months; negative for a date after today.
int elapsed_days(const PackedDate& last, const Today& today);

// The stored grades of a member split into managed and kept ones.
struct Classification {
  int managed_held = 0;          // how many managed grades the member holds
  int highest_managed = 0;       // the highest-numbered of them
  uint16_t mask = 0;             // the stored mask without the managed bits
  int highest_kept = no_grade;   // the highest-numbered kept grade, or 16
  int current_grade = no_grade;  // the current grade
};

// In line, as climb() below: both are made for every member of a run.
inline Classification classify(const Grades& g, uint16_t stored_mask, int member_kind) {
  Classification c;
  const uint16_t managed = stored_mask & g.managed_mask(member_kind);
  c.mask = static_cast<uint16_t>(stored_mask & ~managed);
  // The bits counted in place: without a popcount instruction in the target
  // the library call costs more than these few operations.
  uint32_t bits = managed - ((managed >> 1) & 0x5555u);
  bits = (bits & 0x3333u) + ((bits >> 2) & 0x3333u);
  bits = (bits + (bits >> 4)) & 0x0F0Fu;
  c.managed_held = static_cast<int>((bits + (bits >> 8)) & 0x1Fu);
  if (managed != 0)
    c.highest_managed = static_cast<int>(std::bit_width(managed)) - 1;  // the highest-numbered bit
  if (c.mask != 0) c.highest_kept = static_cast<int>(std::bit_width(c.mask)) - 1;
  c.current_grade = c.managed_held > 0 ? c.highest_managed : c.highest_kept;
  return c;
}

// The tests of one order, in the order they are made.
enum class Test { none, absence, accesses, posts, uploads, ratio, profile };

// Where a climb ended: the new grade and, when an order was not reached, that
// order, its first failed test and the member's value against the threshold.
struct Climb {
  int new_grade = 0;
  int stopped_order = 0;  // 0: the top of the sequence was reached
  Test failed = Test::none;
  Real value = 0;
  Real threshold = 0;
};

// How climb() asks whether the member has a profile: a reference to the
// caller's callable, which it neither copies nor allocates; the callable
// outlives the call.
class ProfileTest {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ProfileTest>)
      ProfileTest(F&& f)  // NOLINT(runtime/explicit): a lambda is passed as it is
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        ask_([](void* o) { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(o))()); }) {}
  bool operator()() const { return ask_(object_); }

 private:
  void* object_;
  bool (*ask_)(void*);
};

// The promotion sequences laid out for climbing: for each kind and each order
// from 2, the grade of that order and its thresholds in the order the tests
// are made, side by side. Made from the tables once (a run's tables never
// change), so that a climb reads one row per order.
class PromotionSteps {
 public:
  explicit PromotionSteps(const Grades& grades);

  struct Step {
    int grade = 0;
    Real dayrest = 0, accsum = 0, postsum = 0, ultime = 0, udlrate = 0, prof = 0;
  };
  int first_grade(size_t kind) const { return first_[kind]; }
  int top_order(size_t kind) const { return top_[kind]; }
  const Step& at(size_t kind, int order) const { return steps_[kind][static_cast<size_t>(order)]; }

 private:
  std::array<int, 3> first_{};
  std::array<int, 3> top_{};
  std::array<std::array<Step, grades>, 3> steps_{};
};

// The new grade: the order-1 grade of the kind, then each next order as long
// as the member passes all its tests. has_profile is asked only when a test
// gets that far, and at most once.
inline Climb climb(const PromotionSteps& steps, const Member& m, int elapsed, ProfileTest has_profile) {
  const auto k = static_cast<size_t>(m.kind);
  Climb c;
  c.new_grade = steps.first_grade(k);
  const int top = steps.top_order(k);
  // The member's values once for every order, as the tests take them.
  const auto days = static_cast<Real>(elapsed), acc = static_cast<Real>(m.acc),
             post = static_cast<Real>(m.post), uploads = static_cast<Real>(m.uploads);
  const bool ratio_counts = m.downloads > 0;  // the ratio counts once the member has downloaded
  const Real ratio = ratio_counts ? uploads / static_cast<Real>(m.downloads) : 0;
  int profile = -1;
  const auto stop = [&c](int o, Test test, Real value, Real limit) {
    c.stopped_order = o;
    c.failed = test;
    c.value = value;
    c.threshold = limit;
    return c;
  };
  // The first failed test of order o ends the climb: more days away than the
  // threshold, or less of anything else (the tests in order_tests' order).
  for (int o = 2; o <= top; ++o) {
    const PromotionSteps::Step& s = steps.at(k, o);
    if (days > s.dayrest) return stop(o, Test::absence, days, s.dayrest);
    if (acc < s.accsum) return stop(o, Test::accesses, acc, s.accsum);
    if (post < s.postsum) return stop(o, Test::posts, post, s.postsum);
    if (uploads < s.ultime) return stop(o, Test::uploads, uploads, s.ultime);
    if (ratio_counts && ratio < s.udlrate) return stop(o, Test::ratio, ratio, s.udlrate);
    if (profile < 0) profile = has_profile() ? 1 : 0;
    const Real has = static_cast<Real>(profile);
    if (has < s.prof) return stop(o, Test::profile, has, s.prof);
    c.new_grade = s.grade;
  }
  return c;
}
// The same from the tables themselves (their steps laid out for the one climb).
Climb climb(const Grades& grades, const Member& member, int elapsed, ProfileTest has_profile);

// One test of an order for a member: the member's value and the order's
// threshold, whether the test counts (the ratio only for a member who has
// downloaded: value is then 0) and whether the value meets the threshold, as
// climb() decides it.
struct TestOutcome {
  Test test = Test::none;
  Real value = 0;
  Real threshold = 0;
  bool counted = true;
  bool met = true;
};

// Every test of the given order of the member's sequence, in the order climb()
// makes them, all made (not only up to the first failed one): what a member
// has and lacks for that order (tierrun --member).
// requires: 2 <= order <= grades.top_order[member.kind].
std::vector<TestOutcome> order_tests(const Grades& grades, const Member& member, int elapsed,
                                     ProfileTest has_profile, int order);

// Why the climb stopped, as a line of CP932 text for a dry run:
// "  order 3 → name: 通算AC 12 < 30", or that the top was reached.
std::string climb_note(const Grades& grades, int member_kind, const Climb& climb);

// The same words without the leading blanks, appended to out (the history's
// reason; out is the caller's, so that its room is used again line after line).
void append_climb_reason(std::string& out, const Grades& grades, int member_kind, const Climb& climb);

// The reason's words in two parts around the member's value, which alone
// differs between members whose climbs stopped at the same test of the same
// order: "order 3 → name: 通算AC " and " < 30" (CP932). For a climb that
// reached the top, the whole reason is before, and there is no value.
struct ReasonWords {
  std::string before;
  std::string after;
  bool has_value = false;
};
ReasonWords climb_reason_words(const Grades& grades, int member_kind, const Climb& climb);

// A value as the reason writes it: number_to_text without the blank that
// stands for a plus sign, and with a zero before a leading point (".5"
// reads as "0.5"), appended.
void append_reason_value(std::string& out, Real value);
// The same written at d, which has reason_value_room bytes; returns its end.
constexpr size_t reason_value_room = 32;
char* write_reason_value(char* d, Real value);

// The mask with the new grade's bit set.
uint16_t new_mask(uint16_t mask, int new_grade);

// How a member's grade moved: to a grade of a higher order, a lower one, or
// another grade of the same order. Decided once for a member and used by the
// counts, the history and the undo; the report gives each move its colour.
enum class Move { up, down, same };

// The move from grade from to grade to (a member holding no grade counts as order 0).
Move move_between(const Grades& grades, int from, int to);

// The history's word for a move (history_word: "up", "down" or "same").
std::string_view move_word(Move move);

// The move whose word this is, or nothing for any other text (a history line
// read back names its move by the word).
std::optional<Move> move_named(std::string_view word);

}  // namespace tier
