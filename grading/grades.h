// The grade decision's tables: the grade names, the per-grade kind, order and
// thresholds, and for each member kind the promotion sequence (the grade at
// each order, and the top order) built from them at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "board/gradetable.h"
#include "board/namelist.h"
#include "board/numeric.h"

namespace tier {

constexpr int no_grade = grade_count;  // the name index of a member who holds no grade

struct Grades {
  std::array<std::string, grades + 1> names;  // index 16 (no_grade) stays empty
  std::array<Real, grades> kind{};
  std::array<Real, grades> order{};  // the order within the kind
  // thresholds[t][g]: threshold t (threshold::daysum .. threshold::prof) of grade g.
  std::array<std::array<Real, grades>, threshold::count> thresholds{};
  std::array<int, 3> top_order{};
  std::array<std::array<int, grades>, 3> sequence{};  // sequence[kind][o] = grade at step o
  std::array<uint16_t, 3> managed_bits{};             // managed_bits[kind]: bit j set when grade j is managed

  // Takes the names after the first ">" of the name list items.
  void set_names(const NameList& list);
  // Decodes the 16 grade records.
  void set_table(const GradeTable& table);
  // Builds top_order, sequence and managed_bits; error 9 at `at` for a
  // kind-0 grade of negative order (the location is the calling tool's: each
  // tool numbers the places where it fails in its own error log).
  void build_sequences(unsigned at);

  // Whether grade j is managed for a member of kind k.
  bool managed(int j, int k) const {
    const auto i = static_cast<size_t>(j);
    return order[i] > 0 && (kind[i] == 0 || kind[i] == static_cast<Real>(k));
  }
  // The grades managed for a member of kind k, one bit each (kept for the
  // three kinds by build_sequences).
  uint16_t managed_mask(int k) const {
    return k >= 0 && k <= 2 ? managed_bits[static_cast<size_t>(k)] : managed_bits_of(k);
  }
  uint16_t managed_bits_of(int k) const {
    uint16_t bits = 0;
    for (int j = 0; j < grade_count; ++j)
      if (managed(j, k)) bits = static_cast<uint16_t>(bits | 1u << j);
    return bits;
  }
};

}  // namespace tier
