// The CUG flag table: 16 x 16 one-byte flags between grades, the grade names
// that label its rows, and the file OTHERS\CUGRUN.DAT that holds it (16 records
// of 16 bytes; record c + 1 is column c, byte r of it is row r).
#pragma once

#include <array>
#include <cstdint>

#include "board/grade.h"
#include "board/locks.h"
#include "board/namelist.h"
#include "cugtab/locations.h"

namespace tier::cugtab {

extern const char* const flag_table_path;  // "OTHERS\CUGRUN.DAT"

constexpr size_t flag_record_length = 16;

// Cell values with a meaning; anything from 3 up is a foreign value left by another program.
enum FlagValue : uint8_t {
  flag_off = 0,
  flag_on = 1,
  flag_fixed = 2,  // the cell of a grade with itself
};

struct FlagTable {
  // values[c][r]: column c (the record), row r (the byte within the record).
  std::array<std::array<uint8_t, grades>, grades> values{};
  // names[r] labels row r; each item of the name list is taken whole.
  NameLines names;

  uint8_t value(int column, int row) const;
  const std::string& name(int row) const;

  // Flips an off-diagonal cell between off and on; a foreign value goes by its
  // parity (odd to off, even to on). The diagonal never changes.
  void toggle(int column, int row);
};

// Reads the grade names and then the table, forcing the diagonal to 2. The
// table file is created empty when missing, which then fails with error 55 on
// record 1, as does any file too short to hold a byte of all 16 records. With
// a board lock the editor's session slot is taken on the table file before it
// is read: error 84 at 6 while another flag table editor holds it.
FlagTable load_flag_table(BoardLock* board = nullptr);

// Writes all 16 records in place; bytes after the 256th are left as they are.
// With the board lock of load_flag_table, the file must still be the one the
// session holds (error 84 at 83, nothing written).
void save_flag_table(const FlagTable& table, const BoardLock* board = nullptr);

}  // namespace tier::cugtab
