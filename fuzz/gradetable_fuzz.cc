// Fuzz target: the grade table records and the promotion sequences built from them.
//
// The input is the content of a grade table file (shorter inputs are padded
// with zero bytes, as a short file reads). Invariants:
// - decoding a record and encoding it again gives back bytes 0..19 exactly and
//   zero bytes 20..31; decoding that gives the same record;
// - kind x 10 + order is the stored value, the order lies in -9..9 and has the
//   sign of the value;
// - building the sequences fails (error 9 at 56) exactly when some grade has a
//   first field of -1..-9; otherwise, for kinds 1 and 2, the top order is the
//   highest order of a grade of that kind or of kind 0, every slot of a
//   claimed order holds the highest-numbered grade claiming it, and every
//   unclaimed slot holds grade 0.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "board/errors.h"
#include "board/gradetable.h"
#include "fuzz/check.h"
#include "grading/grades.h"
#include "tierrun/locations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t file[16 * tier::grade_record_size] = {};
  std::memcpy(file, data, size < sizeof file ? size : sizeof file);

  tier::GradeTable table;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t* rec = file + i * tier::grade_record_size;
    const tier::GradeRecord g = tier::decode_grade(rec);
    uint8_t again[tier::grade_record_size];
    std::memset(again, 0xA5, sizeof again);
    tier::encode_grade(g, again);
    FUZZ_CHECK(std::memcmp(again, rec, 20) == 0);
    for (size_t b = 20; b < tier::grade_record_size; ++b) FUZZ_CHECK(again[b] == 0);
    FUZZ_CHECK(tier::decode_grade(again) == g);
    FUZZ_CHECK(g.level_d == static_cast<int16_t>(rec[0] | rec[1] << 8));

    const int v = g.level_d, k = tier::kind_of(v), o = tier::order_of(v);
    FUZZ_CHECK(k * 10 + o == v);
    FUZZ_CHECK(o >= -9 && o <= 9);
    FUZZ_CHECK(o == 0 || (o < 0) == (v < 0));
    table[i] = g;
  }

  tier::Grades grades;
  grades.set_table(table);
  bool negative_kind0 = false;
  for (const auto& g : table) negative_kind0 |= g.level_d >= -9 && g.level_d <= -1;
  try {
    grades.build_sequences(tier::run::loc::build_order);
    FUZZ_CHECK(!negative_kind0);
  } catch (const tier::RuntimeError& e) {
    FUZZ_CHECK(e.number() == tier::err_subscript);
    FUZZ_CHECK(e.location() == tier::run::loc::build_order);
    FUZZ_CHECK(negative_kind0);
    return 0;
  }

  for (int m = 1; m <= 2; ++m) {
    int highest = 0;
    int holder[16];
    for (int& h : holder) h = -1;
    for (int i = 0; i < 16; ++i) {
      const int k = tier::kind_of(table[static_cast<size_t>(i)].level_d);
      const int o = tier::order_of(table[static_cast<size_t>(i)].level_d);
      if (k != 0 && k != m) continue;
      if (o > highest) highest = o;
      holder[o] = i;  // later grades take the slot
    }
    const auto mi = static_cast<size_t>(m);
    FUZZ_CHECK(grades.top_order[mi] == highest);
    for (int o = 1; o < 16; ++o) {
      const int expected = holder[o] < 0 ? 0 : holder[o];
      FUZZ_CHECK(grades.sequence[mi][static_cast<size_t>(o)] == expected);
    }
  }
  return 0;
}
