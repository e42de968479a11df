// Fuzz target: the member record decode and the grade evaluation of one member.
//
// Input layout: 4 bytes of run context (today's year since 1900 - 80, month,
// day, and one profile bit per record), 512 bytes of grade table, then member
// records of 98 bytes (a short last record is padded with zero bytes, as the
// file read pads it). Invariants for every record:
// - the counted strings are the first L bytes of their text areas (all of it
//   when L is larger); the kind is 2 exactly for an 8-byte password starting
//   "r_"; the date fields are the bit fields of the word; the counts are the
//   signed words;
// - putting a grade mask into the record changes bytes 93 and 94 only, and
//   decodes back as that mask;
// - the classification counts exactly the managed bits, keeps exactly the
//   unmanaged ones and names the highest of each;
// - for a member with a managed grade: the new grade lies in the kind's
//   promotion sequence, the member meets every threshold of each order it
//   passed, the profile test gives one answer, the new mask keeps every
//   unmanaged bit and holds at most one managed grade, the arrow colour follows
//   the orders; a better member (more accesses, posts or uploads, a more recent
//   access, a profile) never climbs less far.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "board/coding.h"
#include "board/errors.h"
#include "board/gradetable.h"
#include "board/memberfile.h"
#include "fuzz/check.h"
#include "grading/evaluate.h"
#include "grading/grades.h"
#include "tierrun/locations.h"
#include "tierrun/report.h"

namespace {

using tier::Grades;
using tier::Member;

constexpr size_t context_size = 4;
constexpr size_t table_size = 16 * tier::grade_record_size;

void check_decode(const uint8_t* rec, const Member& m) {
  using namespace tier::member_field;
  auto counted = [&](size_t at, size_t width, std::string_view value) {
    const size_t len = rec[at] < width - 1 ? rec[at] : width - 1;
    FUZZ_CHECK(value.size() == len);
    FUZZ_CHECK(std::memcmp(value.data(), rec + at + 1, len) == 0);
  };
  counted(id_d, id_width, m.id);
  counted(handle_d, handle_width, m.handle);
  const size_t plen = rec[pword_d] < pword_width - 1 ? rec[pword_d] : pword_width - 1;
  const bool wireless = plen == 8 && rec[pword_d + 1] == 'r' && rec[pword_d + 2] == '_';
  FUZZ_CHECK(m.kind == (wireless ? 2 : 1));

  const unsigned word = static_cast<unsigned>(rec[lodate_d] | rec[lodate_d + 1] << 8);
  FUZZ_CHECK(m.lodate.year == 80 + static_cast<int>(word >> 9));
  FUZZ_CHECK(m.lodate.month == static_cast<int>((word >> 5) & 15));
  FUZZ_CHECK(m.lodate.day == static_cast<int>(word & 31));
  FUZZ_CHECK(m.acc == static_cast<int16_t>(rec[acc_d] | rec[acc_d + 1] << 8));
  FUZZ_CHECK(m.post == static_cast<int16_t>(rec[post_d] | rec[post_d + 1] << 8));
  FUZZ_CHECK(m.uploads == static_cast<int16_t>(rec[ultime_d] | rec[ultime_d + 1] << 8));
  FUZZ_CHECK(m.downloads == static_cast<int16_t>(rec[dltime_d] | rec[dltime_d + 1] << 8));
  FUZZ_CHECK(m.mask == (rec[rank_d] | rec[rank_d + 1] << 8));
}

void check_put_rank(const uint8_t* rec, const Member& m, uint16_t rank) {
  uint8_t copy[tier::member_record_size];
  std::memcpy(copy, rec, sizeof copy);
  tier::put_mask(copy, rank);
  for (size_t b = 0; b < sizeof copy; ++b)
    if (b != tier::member_field::rank_d && b != tier::member_field::rank_d + 1) FUZZ_CHECK(copy[b] == rec[b]);
  const Member back = tier::decode_member(copy);
  FUZZ_CHECK(back.mask == rank);
  FUZZ_CHECK(back.id == m.id && back.handle == m.handle && back.kind == m.kind && back.acc == m.acc);
}

// The step (order) of the kind's sequence that holds grade g; -1 when none or
// when the sequence holds g more than once (then the step is not known).
int step_of(const Grades& g, int kind, int grade) {
  const auto k = static_cast<size_t>(kind);
  const int top = g.top_order[k] < 1 ? 1 : g.top_order[k];
  int found = -1;
  for (int o = 1; o <= top; ++o) {
    if (g.sequence[k][static_cast<size_t>(o)] != grade) continue;
    if (found >= 0) return -1;
    found = o;
  }
  return found;
}

bool distinct_sequence(const Grades& g, int kind) {
  const auto k = static_cast<size_t>(kind);
  unsigned seen = 0;
  for (int o = 1; o <= g.top_order[k]; ++o) {
    const unsigned bit = 1u << g.sequence[k][static_cast<size_t>(o)];
    if (seen & bit) return false;
    seen |= bit;
  }
  return true;
}

bool meets(const Grades& g, size_t j, const Member& m, int elapsed, bool profile) {
  namespace th = tier::threshold;
  const auto limit = [&](size_t t) { return g.thresholds[t][j]; };
  if (static_cast<float>(elapsed) > limit(th::dayrest)) return false;
  if (m.acc < limit(th::accsum) || m.post < limit(th::postsum) || m.uploads < limit(th::ultime)) return false;
  if (m.downloads > 0 && static_cast<float>(m.uploads) / static_cast<float>(m.downloads) < limit(th::udlrate))
    return false;
  return (profile ? 1.0f : 0.0f) >= limit(th::prof);
}

// Climbs with a fixed profile answer and checks that the test is asked no
// more often than there are steps to test.
int climb_with(const Grades& g, const Member& m, int elapsed, bool profile) {
  int asked = 0;
  const tier::Climb c = tier::climb(g, m, elapsed, [&] {
    ++asked;
    return profile;
  });
  const int new_grade = c.new_grade;
  // The grade reached is the one just below where the climb stopped, or the top.
  const auto& seq = g.sequence[static_cast<size_t>(m.kind)];
  const int last =
      c.stopped_order > 0 ? c.stopped_order - 1 : std::max(g.top_order[static_cast<size_t>(m.kind)], 1);
  FUZZ_CHECK(new_grade == seq[static_cast<size_t>(last)]);
  FUZZ_CHECK((c.stopped_order == 0) == (c.failed == tier::Test::none));
  const int steps = g.top_order[static_cast<size_t>(m.kind)] - 1;
  FUZZ_CHECK(asked <= (steps > 0 ? steps : 0));
  FUZZ_CHECK(new_grade >= 0 && new_grade <= 15);
  return new_grade;
}

int16_t plus(int16_t v, int d) {
  const int r = v + d;
  return static_cast<int16_t>(r > 32767 ? 32767 : r);
}

void check_evaluation(const Grades& g, const Member& m, const tier::Today& today, bool profile) {
  const int kind = m.kind;
  const tier::Classification c = tier::classify(g, m.mask, kind);

  uint16_t managed_bits = 0;
  for (int j = 0; j < 16; ++j)
    if (g.managed(j, kind)) managed_bits = static_cast<uint16_t>(managed_bits | 1u << j);
  const uint16_t held = m.mask & managed_bits, kept = m.mask & static_cast<uint16_t>(~managed_bits);
  FUZZ_CHECK(c.managed_held == __builtin_popcount(held));
  FUZZ_CHECK(c.mask == kept);
  FUZZ_CHECK(c.highest_kept == (kept ? 31 - __builtin_clz(kept) : tier::no_grade));
  if (held) FUZZ_CHECK(c.highest_managed == 31 - __builtin_clz(held));
  FUZZ_CHECK(c.current_grade == (held ? c.highest_managed : c.highest_kept));
  if (c.managed_held == 0) return;

  const int elapsed = tier::elapsed_days(m.lodate, today);
  const int new_grade = climb_with(g, m, elapsed, profile);

  const auto k = static_cast<size_t>(kind);
  const int step = step_of(g, kind, new_grade);
  bool in_sequence = false;
  for (int o = 1; o <= (g.top_order[k] < 1 ? 1 : g.top_order[k]); ++o)
    in_sequence |= g.sequence[k][static_cast<size_t>(o)] == new_grade;
  FUZZ_CHECK(in_sequence);
  if (step >= 2) {
    for (int o = 2; o <= step; ++o)
      FUZZ_CHECK(meets(g, static_cast<size_t>(g.sequence[k][static_cast<size_t>(o)]), m, elapsed, profile));
  }

  const uint16_t mask = tier::new_mask(c.mask, new_grade);
  FUZZ_CHECK((mask & ~managed_bits & 0xFFFF) == (kept | ((1u << new_grade) & ~managed_bits)));
  FUZZ_CHECK(__builtin_popcount(mask & managed_bits) <= 1);
  FUZZ_CHECK(mask & (1u << new_grade));

  const int colour =
      static_cast<int>(tier::run::arrow_colour(tier::move_between(g, c.current_grade, new_grade)));
  const float from = g.order[static_cast<size_t>(c.current_grade)],
              to = g.order[static_cast<size_t>(new_grade)];
  FUZZ_CHECK(colour == (from < to ? 6 : from > to ? 2 : 7));

  // A better member never climbs less far. Only comparable when each grade
  // stands once in the sequence, so that a grade names its step.
  if (!distinct_sequence(g, kind)) return;
  Member better = m;
  better.acc = plus(m.acc, 1 + (m.mask & 7) * 50);
  better.post = plus(m.post, 1 + (m.mask >> 3 & 7) * 20);
  better.uploads = plus(m.uploads, (m.mask >> 6 & 3) * 5);  // same downloads: the ratio grows too
  const int elapsed_better = elapsed - (m.mask >> 8 & 31);
  const int best = climb_with(g, better, elapsed_better, true);
  const int best_step = step_of(g, kind, best);
  FUZZ_CHECK(best_step >= step);
  const int worst = climb_with(g, m, elapsed, false);
  FUZZ_CHECK(step_of(g, kind, worst) <= step);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < context_size + table_size) return 0;
  tier::Today today;
  today.year = 80 + data[0] % 128;
  today.month = 1 + data[1] % 12;
  today.day = 1 + data[2] % 31;
  const uint8_t profile_bits = data[3];

  tier::GradeTable table;
  for (size_t i = 0; i < 16; ++i)
    table[i] = tier::decode_grade(data + context_size + i * tier::grade_record_size);
  Grades grades;
  grades.set_table(table);
  try {
    grades.build_sequences(tier::run::loc::build_order);
  } catch (const tier::RuntimeError& e) {
    // The one table fault that stops a run before the scan.
    FUZZ_CHECK(e.number() == tier::err_subscript && e.location() == tier::run::loc::build_order);
    return 0;
  }

  const uint8_t* records = data + context_size + table_size;
  const size_t bytes = size - context_size - table_size;
  for (size_t at = 0, n = 0; at < bytes; at += tier::member_record_size, ++n) {
    uint8_t rec[tier::member_record_size] = {};
    const size_t len = bytes - at < sizeof rec ? bytes - at : sizeof rec;
    std::memcpy(rec, records + at, len);
    const Member m = tier::decode_member(rec);
    check_decode(rec, m);
    check_put_rank(rec, m, static_cast<uint16_t>(~m.mask));
    check_evaluation(grades, m, today, (profile_bits >> (n % 8)) & 1);
  }
  return 0;
}
