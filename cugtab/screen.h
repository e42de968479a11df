// The flag editor's screen and keys: the names down the left, one mark per
// cell, a green cursor cell moved by the cursor keys and flipped by Return.
#pragma once

#include <optional>
#include <string>

#include "cugtab/flagtable.h"
#include "cugtab/locations.h"

namespace tier::cugtab {

constexpr int colour_normal = 7;
constexpr int colour_cursor = 4;

// The cursor cell: its column and row, both 0..15; it starts on (0, 0).
struct Cursor {
  int column = 0;
  int row = 0;
  bool operator==(const Cursor&) const = default;
};

// The CP932 mark of a cell value: "－" off, "◎" on, "●" fixed, nothing for a foreign value.
const std::string& mark_of(uint8_t value);

// Where a cursor key takes the cursor, or nothing when the key is no cursor
// key or the cursor already stands at that edge (it never wraps).
std::optional<Cursor> moved(Cursor cursor, int key);

// Draws one item in the given colour and ends the line: with column -1 the
// name of the row in a 12-column field at column 0, otherwise the mark of the
// cell at column 14 + 4 * column; rows start at screen row 2.
void disp_data(const FlagTable& table, int column, int row, int colour);

// The whole table in white: the 16 names, then the cells column by column.
void draw_all(const FlagTable& table);

// Waits for the next key; the break key ends the editor from here.
int inp_loop0();

// The key loop from the cursor on (0, 0) until Escape: draws the cursor cell
// green, waits, and toggles or moves. Returns on Escape, with the table ready to save.
void inp_loop(FlagTable& table);

}  // namespace tier::cugtab
