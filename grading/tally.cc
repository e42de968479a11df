/*
 * Counts members by kind and grade before and after the grade decision, with the moves between
 * grades. tally_member works out one member's outcome and hands it to add; the other functions
 * only read the counts or the grade table.
 */
#include "grading/tally.h"

#include <algorithm>

namespace tier {

void GradeTally::add(int kind, int from, int to, bool climbed, bool dropped) {
  const auto k = static_cast<size_t>(kind);
  const auto f = static_cast<size_t>(from), t = static_cast<size_t>(to);
  ++now[k][f];
  ++after[k][t];
  // A drop is tested first; a change of grade with neither flag set counts as a climb, so from 3
  // to 5 raises climbed_out[3] and climbed_in[5].
  if (dropped) {
    ++dropped_out[k][f];
    ++dropped_in[k][t];
  } else if (climbed || from != to) {
    ++climbed_out[k][f];
    ++climbed_in[k][t];
  }
}

bool tally_member(GradeTally& tally, const Grades& table, const PromotionSteps& steps, const Member& member,
                  int elapsed, ProfileTest has_profile) {
  const Classification held = classify(table, member.mask, member.kind);
  // A member holding no managed grade is left out of every count.
  if (held.managed_held <= 0) return false;
  const Climb result = climb(steps, member, elapsed, has_profile);
  const Move move = move_between(table, held.current_grade, result.new_grade);
  tally.add(member.kind, held.current_grade, result.new_grade, move == Move::up, move == Move::down);
  return true;
}

std::array<unsigned, 6> GradeTally::columns(int kind, int grade) const {
  const auto k = static_cast<size_t>(kind);
  const auto j = static_cast<size_t>(grade);
  return {now[k][j], after[k][j], climbed_in[k][j], dropped_in[k][j], climbed_out[k][j], dropped_out[k][j]};
}

// Looks at kinds 1 and 2 only; 0 when nothing was counted there.
unsigned GradeTally::largest_count() const {
  unsigned most = 0;
  for (const Counts* counts : {&now, &after, &climbed_in, &dropped_in, &climbed_out, &dropped_out})
    for (size_t k = 1; k < 3; ++k)
      for (size_t j = 0; j < grade_count; ++j) most = std::max(most, (*counts)[k][j]);
  return most;
}

std::vector<int> tally_rows(const Grades& g, const GradeTally& t, int kind) {
  const auto k = static_cast<size_t>(kind);
  std::vector<int> rows;
  for (int o = 1; o <= g.top_order[k]; ++o) {
    const int grade = g.sequence[k][static_cast<size_t>(o)];
    if (std::find(rows.begin(), rows.end(), grade) == rows.end()) rows.push_back(grade);
  }
  // Grades outside the sequence still get a row while members hold them now, after the sequence
  // and by index.
  for (int grade = 0; grade < grade_count; ++grade)
    if (t.now[k][static_cast<size_t>(grade)] > 0 && std::find(rows.begin(), rows.end(), grade) == rows.end())
      rows.push_back(grade);
  return rows;
}

int order_in_sequence(const Grades& g, int kind, int grade) {
  const auto k = static_cast<size_t>(kind);
  const int order = static_cast<int>(g.order[static_cast<size_t>(grade)]);
  // The last test fails for a grade whose step was taken by another of the same order; it gets 0,
  // like an order below 1.
  const bool in_sequence =
      order >= 1 && order <= g.top_order[k] && g.sequence[k][static_cast<size_t>(order)] == grade;
  return in_sequence ? order : 0;
}

}  // namespace tier
