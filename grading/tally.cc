#include "grading/tally.h"

namespace tier {

void GradeTally::add(int kind, int from, int to, bool climbed, bool dropped) {
  const auto k = static_cast<size_t>(kind);
  ++now[k][static_cast<size_t>(from)];
  ++after[k][static_cast<size_t>(to)];
  if (climbed) ++climbed_in[k][static_cast<size_t>(to)];
  if (dropped) ++dropped_out[k][static_cast<size_t>(from)];
}

}  // namespace tier
