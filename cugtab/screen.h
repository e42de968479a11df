// The flag editor's screen and keys: the names down the left, one mark per
// cell, a green cursor cell moved by the cursor keys and flipped by Return.
#pragma once

#include <string>

#include "console/editor.h"
#include "cugtab/flagtable.h"
#include "cugtab/locations.h"

namespace tier::cugtab {

// The title line, for print_title on row 0.
extern const char* const title;

// The CP932 mark of a cell value: "－" off, "◎" on, "●" fixed, nothing for a foreign value.
const std::string& mark_of(uint8_t value);

// Draws the name of a row in a 12-column field at column 0 in a colour and
// ends the line; rows start at screen row 2.
void draw_name(const FlagTable& table, int row, Colour colour);

// Draws the mark of a cell at column 14 + 4 * cell.column in a colour and ends
// the line; rows start at screen row 2.
void draw_cell(const FlagTable& table, Cursor cell, Colour colour);

// The whole table in white: the 16 names, then the cells column by column.
void draw_table(const FlagTable& table);

// The edit loop: from the cursor on (0, 0) until Escape, drawing the cursor
// cell green, waiting for a key (the break key ends the editor from there) and
// flipping or moving. Returns on Escape, with the table ready to save.
void edit_loop(FlagTable& table);

}  // namespace tier::cugtab
