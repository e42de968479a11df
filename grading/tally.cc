#include "grading/tally.h"

namespace tier {

void GradeTally::add(int kind, int from, int to, bool climbed, bool dropped) {
  const auto k = static_cast<size_t>(kind);
  const auto f = static_cast<size_t>(from), t = static_cast<size_t>(to);
  ++now[k][f];
  ++after[k][t];
  if (dropped) {
    ++dropped_out[k][f];
    ++dropped_in[k][t];
  } else if (climbed || from != to) {
    ++climbed_out[k][f];
    ++climbed_in[k][t];
  }
}

bool tally_member(GradeTally& tally, const Grades& table, const Member& member, int elapsed,
                  ProfileTest has_profile) {
  const Classification held = classify(table, member.mask, member.kind);
  if (held.managed_held <= 0) return false;
  // The profile test gives the same answer at every order, so it is made at most once.
  int profile = -1;
  const Climb result = climb(table, member, elapsed, [&] {
    if (profile < 0) profile = has_profile() ? 1 : 0;
    return profile == 1;
  });
  const Move move = move_between(table, held.current_grade, result.new_grade);
  tally.add(member.kind, held.current_grade, result.new_grade, move == Move::up, move == Move::down);
  return true;
}

}  // namespace tier
