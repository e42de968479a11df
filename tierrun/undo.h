// The undo of the last run: every record the run wrote gets back the grade
// mask it had before, when its member ID and current mask are still what the
// run left; a record the host or a later run has changed since is left alone
// and listed.
#pragma once

#include <ctime>
#include <string>

#include "tierrun/run.h"

namespace tier::run {

struct UndoCounts {
  unsigned put_back = 0;    // records given their mask from before the run
  unsigned left_alone = 0;  // changed since the run (or gone): listed, not written
  unsigned kept = 0;        // the run wrote the mask they already had
};

// Undoes the last run as its journal tells (a dry run only says what it would
// do), listing each record on the console and appending the changes to the
// history. With no journal, or one made for another member file, it refuses
// (error 53 or 55 at 150). A second undo finds the journal undone and changes nothing.
UndoCounts undo_last_run(Console& console, const std::tm& now, RunMode mode, std::string& about);

// "tierrun: undo of the run of <when>: n put back, m left alone, k unchanged by the run".
std::string undo_summary(const UndoCounts& counts, const std::string& about, RunMode mode);

}  // namespace tier::run
