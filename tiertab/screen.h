// The grade editor's screen: the title, the two header rows, one row per grade,
// the cursor cell in green, the key loop and the value entry on row 23.
#pragma once

#include <string>

#include "console/display.h"
#include "console/editor.h"
#include "tiertab/locations.h"
#include "tiertab/model.h"

namespace tier {
class Console;
}

namespace tier::tiertab {

constexpr int header_row = 2;       // first header line; the second is the row below
constexpr int first_grade_row = 5;  // grade I is on row I + 5
constexpr int entry_row = 23;
constexpr int entry_column = 6;  // where the "? " of the value entry goes
// The typed text runs from column 8 to the row's end and never wraps onto
// row 24: Return there would scroll the whole screen up one row.
constexpr int entry_width = screen_columns - entry_column - 2;

// The screen column where the table's column (0..11) starts.
int column_start(int column);

// What a cell shows (cell.row the grade, cell.column the item): the CP932
// text laid out in the item's format.
std::string cell_image(const GradeEditor& editor, Cursor cell);

// What a column's header shows on its first (line 0) or second (line 1) row.
std::string header_image(int column, int line);

// The entry box: an outline between two pixel corners of the graphics plane
// that encloses the cells of the value entry, in a colour; black draws it
// black again, which erases it. A terminal has no graphics plane, so the
// cells it encloses are marked instead, their text staying readable.
void box(Console& con, Colour colour);

// The title line, for print_title on row 0.
extern const char* const title;

// Draws a column's two header rows in white.
void draw_header(int column);

// Draws one cell in a colour.
void draw_cell(const GradeEditor& editor, Cursor cell, Colour colour);

// Draws every header and every cell in white.
void draw_table(const GradeEditor& editor);

// The edit loop: from grade 0, column 0 until ESC finds no two grades of one
// kind with the same order; the caller then saves. F2 shows the preview of
// the table as edited (the board lock, when given, is the editor's own, on
// which the preview holds the tables' slot while it reads).
void edit_loop(GradeEditor& editor, BoardLock* board = nullptr);

}  // namespace tier::tiertab
