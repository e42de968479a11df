// The grade editor's data: the 16 grade name lines and the grid of values
// (kind, order, nine thresholds per grade), the operations the keys call on
// one cell, the duplicate check made before leaving, and the load and save of
// the grade name list and the grade table.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "board/gradetable.h"
#include "board/locks.h"
#include "board/namelist.h"
#include "board/numeric.h"
#include "tiertab/locations.h"

namespace tier::tiertab {

// Where each save keeps the grade table and the name list it replaces, so
// that one copy over the live files puts the last table back.
extern const char* const kept_table_path;  // "OTHERS\TIERRUN.BAK"
extern const char* const kept_names_path;  // "OTHERS\FLAGS.BAK"

// The most of the name list's bytes kept: far more than the 16 items a reader takes.
constexpr size_t kept_names_bytes = 65536;

constexpr int column_count = 12;  // columns 0..11, column index J

constexpr int name_column = 0;
constexpr int kind_column = 1;
constexpr int order_column = 2;
constexpr int first_value_column = 3;   // DAYSUM.D
constexpr int last_number_column = 10;  // UDLRATE.D
constexpr int prof_column = 11;

// Only grades below this one have a name the operator may change.
constexpr int named_grades = 13;

// The largest value a number entry stores; larger entries are cut to it.
constexpr Real number_cap = 32767;

// What an entry did to its cell.
enum class Entry {
  stored,     // the cell took the new value
  unchanged,  // empty entry (or a name of grades 13..15): nothing changes
  refused,    // the value could not be written back as it is: the caller rings the bell
};

struct GradeEditor {
  // The whole line of the grade name list for each grade.
  NameLines names;
  // values[J][I]: the value of column J for grade I; column 0 is never used.
  std::array<std::array<Real, grade_count>, column_count> values{};
  // The file the names were read from; the save writes over it under the same name.
  std::string name_list_path;
  // Its bytes as the editor read them (at most kept_names_bytes), kept by the save.
  std::string name_list_bytes;

  Real kind(int grade) const { return values[kind_column][static_cast<size_t>(grade)]; }
  Real order(int grade) const { return values[order_column][static_cast<size_t>(grade)]; }
  Real& cell(int grade, int column) {
    return values[static_cast<size_t>(column)][static_cast<size_t>(grade)];
  }
  Real cell(int grade, int column) const {
    return values[static_cast<size_t>(column)][static_cast<size_t>(grade)];
  }

  // Column 0: a non-empty text replaces the whole line of grades 0..12.
  Entry set_name(int grade, std::string_view text);
  // Columns 2..10: the typed text by the text-to-number rule, capped at 32767.
  Entry set_number(int grade, int column, std::string_view text);
  // Column 1: 0 -> 1 -> 2 -> 0.
  void cycle_kind(int grade);
  // Column 11: 0 -> 1 -> 0.
  void toggle_profile(int grade);

  // True when two grades of the same kind share an order above 0.
  bool has_duplicate() const;

  // The records the save writes: every value rounded to a 16-bit integer.
  GradeTable to_records() const;
};

// Reads the grade name list (53 or 83 at 7, 55 at 11; its bytes kept for the
// save, read again at the same places), then the grade table
// (opened at 16, created empty when missing; 55 at 19). With a board lock the
// editor's session slot is taken on the grade table file before it is read:
// error 84 at 7 while another grade editor holds it.
GradeEditor load_editor(BoardLock* board = nullptr);

// Keeps the grade table as the save finds it (its first 512 bytes, read at
// 147: the part the save rewrites) in OTHERS\TIERRUN.BAK and the name list as
// the editor read it in OTHERS\FLAGS.BAK, each replaced through a temporary
// file renamed over it (148 to 150), then writes the grade name list over the
// file it was read from, then the grade table in place (opened at 131). A
// copy that cannot be kept stops the save before either live file is
// touched. With the board lock of load_editor: the table file must still be
// the one the session holds (error 84 at 131, nothing written), and the
// tables' slot is held on it (waiting up to 5 s for a run's load, then error
// 84 at 125) through the copies and both writes, so that no run of the
// applier reads one file of the old save and one of the new.
void save_editor(const GradeEditor& editor, BoardLock* board = nullptr);

}  // namespace tier::tiertab
