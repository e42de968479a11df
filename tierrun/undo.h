// The undo of a run: every record the run wrote gets back the grade bits the
// run changed (grades it managed, never another), when its member ID and
// current mask are still what the run left; a record the host or a later run
// has changed since is left alone and listed. The journal keeps the last
// runs: each undo takes the newest one not undone yet, or the one asked for
// by its number (1 the newest). An undo marks the run
// in the journal before its first record write, so that the next one, after
// a kill or a power cut, finishes it: a record that already holds what the
// undo gives back counts as put back.
#pragma once

#include <ctime>
#include <string>

#include "tierrun/run.h"

namespace tier::run {

// What an undo did, for its summary line.
struct UndoResult {
  bool found = false;       // a run to undo was found and its board checked; the rest is of that run
  bool checked = false;     // the journal was read and held no run to undo
  std::string run_started;  // "2026-12-21 04:30:02"
  unsigned put_back = 0;    // records given their mask from before the run
  unsigned left_alone = 0;  // changed since the run (or cut off the file): listed, not written
  unsigned kept = 0;        // the run wrote the mask they already had
  unsigned runs_kept = 0;   // runs in the journal
  std::string finishes;     // the start of the undo of that run stopped part way that this one finished
  unsigned asked = 0;       // the number of the run asked for; 0 for the newest not undone
  bool not_kept = false;    // the journal keeps fewer runs than the number asked for
  std::string undone_at;    // when the run asked for, undone already, was undone
};

// The most a run number given to --undo may be: the journal never keeps more runs.
constexpr unsigned most_runs_listed = 999;

// Undoes the run numbered `number` in the journal (1 the newest, as
// list_runs numbers them), or with 0 the newest not undone yet (a dry run
// only says what it would do), listing each record on the console and
// appending the changes to the history. A number beyond the runs kept, or a
// run undone already, is said in the result and nothing is done. A run
// older than a newer one not undone is refused (error 55 at 152, naming that
// run) while the newer one's changes still stand on a record it changed; a
// newer run whose records no longer hold what it left (a member file put
// back from a copy made before it) stands in no one's way. After the records
// it says whether the grade table the run decided by is still in place.
// Each record is read just before it is written, after any output that may
// have waited for its reader. With no journal it refuses
// (error 53 at 150); a journal that no longer holds the run's entries, or a
// member file in which no record the run changed holds what it left, is
// refused (error 55 at 150) before anything is written, and so is an entry
// whose masks no run could have written.
// The result is filled in as the undo goes, so that an undo that fails half
// way still says what it did.
void undo_run(Console& console, const std::tm& now, RunMode mode, unsigned number, UndoResult& result);

// Lists the runs the journal keeps, newest first, each with the number
// --undo takes (1 the newest): start, records written, grades changed,
// undone or not. Reads the journal only (error 53 at 150
// when there is none); takes no lock and writes nothing.
void list_runs(Console& console);

// "tierrun: undo of the run of <when>: n put back, m left alone (changed
// since), k unchanged by the run", or that there was nothing left to undo;
// empty when the undo never got that far.
std::string undo_summary(const UndoResult& result, RunMode mode);

}  // namespace tier::run
