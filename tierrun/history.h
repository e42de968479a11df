// The history read back for the sysop (tierrun --history): the changes of
// grade in OTHERS\TIERRUN.HIS and the files logrotate moved aside beside it
// (by number, TIERRUN.HIS.1, TIERRUN.HIS.2.gz, ..., or by date,
// TIERRUN.HIS-20270101, TIERRUN.HIS-20270108.gz, ...), oldest first, as a
// table on the console. Only reads: no lock is taken and no file is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "board/historyline.h"

namespace tier {
class Console;
}

namespace tier::run {

// The character table of the console's UTF-8 text, as the history's writer
// is handed it: what a history line holds of a CP932 text.
const HistoryTextTable& history_text_table();

// Why value cannot be the day of --since, as a text marked N_() for the
// command line's refusal; null when it is a day of the calendar.
const char* since_refusal(std::string_view value);

// The history's files in the order their lines were written, OTHERS\TIERRUN.HIS
// itself last. The files rotated by number come by falling number, those
// rotated by date by rising date; of one number or date rotated both plain
// and compressed (a compression under way), the plain one. A board rotated
// first one way and then the other has both runs of files: the run whose
// oldest file's first line is the older comes first (the numbered run when
// either tells no time). Error 53 at 151 when there is no file at all; others
// at 151.
std::vector<std::string> history_files();

// Calls line for every whole line of the file at path, read with zlib (a .gz
// file is uncompressed, any other read as it stands), without its line end.
// Returns false when the file's last line has no line end (a cut line, not
// passed on). A line of more than 64 KiB, which no history line is, is
// passed on empty. Error 83 at 151 for anything but a plain file; a compressed
// file cut short is error 55 at 151, one that does not uncompress error 64.
bool read_history_file(const std::string& path, const std::function<void(std::string_view line)>& line);

// What --history found, for its line on stderr.
struct HistoryListing {
  unsigned shown = 0;                // changes listed
  unsigned skipped = 0;              // lines that were no whole history line
  std::string first_skipped;         // "OTHERS/TIERRUN.HIS line 17"
  std::vector<std::string> files;    // read, oldest first
  std::vector<std::string> unknown;  // IDs asked for that no line holds (as given)
  bool done = false;                 // every file was read
};

// Lists the changes of the members with the given IDs (as the command line
// gives them, in the terminal's encoding), or of every member when none is
// given, oldest first, and only those made on the day since (YYYY-MM-DD) or
// later when since is not empty: a header, then per change a row of date and time,
// record, ID and the grades before and after (the arrow coloured as in the
// report), and the reason on the line below, indented as a dry run indents it.
// The listing is filled in as it goes. Errors at 151.
// requires: since empty or a day of the calendar.
void list_history(Console& console, const std::vector<std::string>& ids, std::string_view since,
                  HistoryListing& listing);

// "tierrun: history: 3 changes shown from 2 files", with the IDs not found and
// the lines skipped; empty when the listing never read every file.
std::string history_summary(const HistoryListing& listing);

}  // namespace tier::run
