// F2 of the grade editor: what the table on the screen, unsaved edits
// included, would do to the board's members now, in the rows of a dry run's
// grade summary, on a screen of its own until any key.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "board/locks.h"
#include "grading/grades.h"
#include "grading/tally.h"
#include "tiertab/model.h"

namespace tier::tiertab {

// The grades as a run would load them from the editor's names and values
// (the records the save would write), with their promotion sequences; error
// 9 at loc::preview_order for a kind-0 grade of negative order.
Grades grades_of(const GradeEditor& editor);

// What one F2 read: the tally of the managed members, or that the board has
// no member file.
struct PreviewCounts {
  bool no_member_file = false;
  unsigned members_read = 0;
  GradeTally tally;
};

// Reads the member file (only read: never created, written or locked) and
// lists PROFILE/ once, and tallies every member as a run on `now` would
// decide it under grades. With a board lock, the tables' slot is held shared
// on the grade table file meanwhile, as a dry run holds it while it reads the
// tables (waiting up to 5 s for a save, then error 84 at loc::preview_lock).
// Errors at loc::preview_members, preview_read_member and preview_profiles.
PreviewCounts count_members(const Grades& grades, const std::tm& now, BoardLock* board);

// The preview's lines below its title (CP932 text, each within 76 cells):
// the two heading lines, then for each kind with a promotion sequence a
// heading and the rows of the summary (order, grade, name; members now,
// after, climbed in, dropped in, climbed out, dropped out, each with its bar,
// every bar on one scale). At most `rows` lines: when there are more, the rows
// whose counts are all zero go first, then the last rows, and the last line
// says how many were left out. wide_blocks: bars of "■" (two cells) rather
// than '#'.
std::vector<std::string> preview_lines(const Grades& grades, const PreviewCounts& counts, bool wide_blocks,
                                       size_t rows);

// F2: reads and draws the preview over the whole screen, waits for any key
// (the break key ends the editor as it does from the table) and draws the
// title and the table again as they were. A failure to read the board is said
// on the preview screen, with its error number and location, and the editing
// goes on: nothing was written, and the unsaved edits stay.
void show_preview(const GradeEditor& editor, BoardLock* board);

}  // namespace tier::tiertab
