/*
 * Works out grades from the values passed in and keeps no state between calls. classify splits a
 * stored mask into managed grades and the rest, climb finds the grade a member reaches, and
 * new_mask adds one grade's bit to a mask.
 */
#include "tierrun/evaluate.h"

namespace tier::run {

// Counts months as 30 days and years as 360, so 31 January to 1 February gives 0.
int elapsed_days(const PackedDate& last, const Today& today) {
  return (today.year - last.year) * 360 + (today.month - last.month) * 30 + (today.day - last.day);
}

Classification classify(const Grades& grades, uint16_t stored_mask, int member_kind) {
  Classification c;
  for (int j = 0; j < 16; ++j) {
    const auto bit = static_cast<uint16_t>(1u << j);
    if (!(stored_mask & bit)) continue;
    if (grades.managed(j, member_kind)) {
      c.rank0_chck = j;
      ++c.chck;
    } else {
      // Bits are scanned upwards, so the highest one set wins.
      c.rank0_mask = j;
      c.mask = static_cast<uint16_t>(c.mask | bit);
    }
  }
  c.rank0 = c.chck > 0 ? c.rank0_chck : c.rank0_mask;
  return c;
}

int climb(const Grades& g, const Member& m, int elapsed, const std::function<bool()>& has_profile) {
  const auto k = static_cast<size_t>(m.kind);
  int rank1 = g.order[k][1];
  // The first failed test ends the climb: later grades in the order are not tried.
  for (int o = 2; o <= g.max_level[k]; ++o) {
    const auto j = static_cast<size_t>(g.order[k][static_cast<size_t>(o)]);
    if (static_cast<Real>(elapsed) > g.dayrest[j]) break;
    if (static_cast<Real>(m.acc) < g.accsum[j]) break;
    if (static_cast<Real>(m.post) < g.postsum[j]) break;
    if (static_cast<Real>(m.ultime) < g.ultime[j]) break;
    // Without downloads the ratio test is skipped, which avoids dividing by zero.
    if (m.dltime > 0) {
      const Real ratio = static_cast<Real>(m.ultime) / static_cast<Real>(m.dltime);
      if (ratio < g.udlrate[j]) break;
    }
    const Real profil = has_profile() ? 1 : 0;
    if (profil < g.profil[j]) break;
    rank1 = static_cast<int>(j);
  }
  return rank1;
}

uint16_t new_mask(uint16_t mask, int rank1) { return static_cast<uint16_t>(mask | (1u << rank1)); }

int arrow_colour(const Grades& g, int rank0, int rank1) {
  const Real from = g.level[static_cast<size_t>(rank0)];
  const Real to = g.level[static_cast<size_t>(rank1)];
  if (from < to) return 6;
  if (from > to) return 2;
  return 7;
}

}  // namespace tier::run
