/*
 * Turns the name list and the grade records into arrays indexed by grade, then derives from them
 * the promotion sequence of each member kind. set_table must run before build_sequences, which
 * reads kind and order.
 */
#include "grading/grades.h"

#include "board/errors.h"

namespace tier {

void Grades::set_names(const NameList& list) {
  for (size_t i = 0; i < grades; ++i) names[i] = name_after_marker(list.lines[i]);
}

void Grades::set_table(const GradeTable& table) {
  for (size_t i = 0; i < grades; ++i) {
    const GradeRecord& g = table[i];
    kind[i] = static_cast<Real>(kind_of(g.level_d));
    order[i] = static_cast<Real>(order_of(g.level_d));
    for (size_t t = 0; t < threshold::count; ++t) thresholds[t][i] = g.thresholds[t];
  }
}

void Grades::build_sequences(unsigned at) {
  top_order = {0, 0, 0};
  for (auto& row : sequence) row.fill(0);
  for (int k = 0; k < 3; ++k) managed_bits[static_cast<size_t>(k)] = managed_bits_of(k);
  for (int i = 0; i < grade_count; ++i) {
    const int k = static_cast<int>(kind[static_cast<size_t>(i)]);
    const int o = static_cast<int>(order[static_cast<size_t>(i)]);
    if (k != 0 && k != 1 && k != 2) continue;  // a damaged kind enters no sequence
    if (o < 0 || o > 15) raise_error(err_subscript, at);
    // A kind-0 grade enters all three sequences, a grade of kind 1 or 2 only its own.
    const int first = k == 0 ? 0 : k;
    const int last = k == 0 ? 2 : k;
    for (int m = first; m <= last; ++m) {
      if (o > top_order[static_cast<size_t>(m)]) top_order[static_cast<size_t>(m)] = o;
      // When two grades share a kind and an order, the one with the higher index stays.
      sequence[static_cast<size_t>(m)][static_cast<size_t>(o)] = i;
    }
  }
}

}  // namespace tier
