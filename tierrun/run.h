// One run of the grade applier: start-up, the member scan with its report
// lines and record updates, and the ways a run ends.
#pragma once

#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/trap.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/locks.h"
#include "console/format.h"
#include "grading/evaluate.h"
#include "grading/grades.h"
#include "grading/profiles.h"
#include "grading/tally.h"
#include "tierrun/history.h"
#include "tierrun/journal.h"
#include "tierrun/locations.h"
#include "tierrun/report.h"

namespace tier {
class Console;
}

namespace tier::run {

extern const TrapConfig trap;
extern const char* const title;  // UTF-8 form of the title line

// The members of one batch of a scan: those of one read-ahead window of the
// member file, whose record writes follow one sync of the journal.
constexpr uint32_t batch_members = 512;

// A real run writes each managed member's new grade; a dry run writes nothing
// at all (no file is created either) and tells after each managed member why
// the climb stopped where it did.
enum class RunMode { update, dry_run };

// What a run prints: a line per member (the report), only the tally of the
// grades (for --summary), or nothing at all (--quiet without --report).
enum class Report { member_lines, grade_summary, none };

// Where a run's report and its last lines go.
struct RunOutput {
  bool report_file = false;  // --report: the report goes to a file, its last lines too
  bool quiet = false;        // --quiet: nothing said when the run did its work and has nothing to warn of
};

// What a run did, for its summary line.
struct RunCounts {
  unsigned read = 0;       // member records read
  unsigned managed = 0;    // members who hold a managed grade
  unsigned climbed = 0;    // of them, moved to a grade of a higher order
  unsigned dropped = 0;    // moved to a grade of a lower order
  unsigned unchanged = 0;  // kept the order they had
  unsigned written = 0;    // records written back (one that already held its mask is not)
};

// "tierrun: 2026-12-21 04:30:02: 3000 members read, 2100 managed: 300 climbed,
// 120 dropped, 1680 unchanged; 2100 records written" (a dry run says so, and
// a run with the board owner's rights ends in " (as bbs)").
std::string summary_line(const RunCounts& counts, const std::tm& when, RunMode mode);

// The slot a run (or its undo) holds on the member file, in the words of a
// refusal to a second one.
extern const SlotHolder run_slot;

// Loads the grade names and the grade table into grades as one save of the
// grade editor left them: the grade table file is opened (errors at 33) and
// the tables' slot is held shared on it while both are read (waiting up to
// 5 s for a save, then error 84 at 18). A missing table is created (unless
// access is read_only) only after the names have been read, so a failure of
// the names creates nothing. The names fail at 18 and 22, the table's
// records at 36. *created (when given) tells, even when a read then fails,
// whether the table file was created.
void load_grade_files(Grades& grades, BoardLock& lock, RecordFile::Access access, bool* created = nullptr);

// CRC-32s of what a run decides by, as loaded into grades: the grade table
// (its 16 records encoded again, the unused bytes zero) and the 16 grade
// names, each ended by a line feed. Equal digests mean a run would decide
// every member as that run did; the journal keeps them for the undo.
struct GradeFilesDigest {
  uint32_t table = 0;
  uint32_t names = 0;
  bool operator==(const GradeFilesDigest&) const = default;
};
GradeFilesDigest grade_files_digest(const Grades& grades);

class Applier {
 public:
  Applier(Console& console, const std::tm& now, RunMode mode = RunMode::update,
          Report report = Report::member_lines);
  // Closes the journal's section when end_run did not (an applier dropped
  // on a way out that never reached it); end_run is where a run ends.
  ~Applier();

  // Loads the names and the grade table (no save of the tables while they
  // are read; a missing table created once the names are read) and builds
  // the promotion sequences. Creates nothing else, no lock file either.
  void load();
  // Opens the member file (a real run: created when missing, the lock file
  // too, and the run's slot held on it: error 84 at 18 while another run or
  // an undo holds it) and evaluates records 1..9999; returns at the end of
  // the file, which is where a scan is expected to end.
  // The host may change the member file during the scan: a record is decided
  // from bytes read after the report's last write (which may have waited for
  // a slow reader), and only its grade bytes are written back.
  // The members go in batches of batch_members: each batch is read and
  // decided with no output, the journal entries of its record writes put
  // onto the disk with one sync, its records written, and then its lines
  // printed. However the scan ends, the records written are on the disk
  // before the journal may mark the run ended (a failure to get them there
  // is the run's, at 149, when the scan reached the end of the members).
  void scan();

  const Grades& grades() const { return grades_; }
  const RunCounts& counts() const { return counts_; }
  // The managed members by kind and grade, before and after, so far.
  const GradeTally& tally() const { return tally_; }
  // Adds the run's changes of grade to the history, at the end of a real run
  // however it ended (the lines are kept until then). Errors at 151.
  void commit_history() { history_.commit(); }
  // The board files this run created because they were missing (a real run
  // creates an empty member file or grade table, as the host's tools did).
  const std::vector<std::string>& created_files() const { return created_; }
  // Ends the run's section of the journal (also done when the applier goes).
  void end_journal() noexcept { journal_.end(); }
  // What the end of the journal found when its name no longer led to the
  // run's file (words of error 55 at 150), empty otherwise.
  const std::string& journal_lost_name() const { return journal_.lost_name(); }
  // Bytes of the journal that were no run's and were dropped as this run began it.
  uint64_t journal_bytes_dropped() const { return journal_.dropped_bytes(); }

 private:
  void check_break() const;
  // The run's slot, held on the member file the scan opened.
  void hold_run_slot(const RecordFile& users);
  RecordFile::Access access() const {
    return mode_ == RunMode::dry_run ? RecordFile::Access::read_only : RecordFile::Access::update;
  }
  // One member of a batch as the scan decided it. member's views point into
  // record, so a decision is never copied.
  struct Decision {
    uint32_t number = 0;
    uint8_t record[member_record_size] = {};
    bool short_record = false;  // the file ended inside it
    Member member;
    Classification held;
    bool managed = false;  // holds a managed grade: climbed (the fields below are set)
    Climb result;
    Move move = Move::same;
    uint16_t mask = 0;   // the mask decided
    bool write = false;  // a real run writes its record (its journal entry is in)
    uint32_t entry = 0;  // the entry's number in the run's journal section
  };
  // Why a batch ended, and how its last member is shown.
  struct BatchEnd {
    size_t whole = 0;                // members dealt with in full
    const Decision* part = nullptr;  // the member the scan stopped at, its line shown part way
    std::exception_ptr failure;      // what stopped the scan, if anything did
    bool break_key = false;          // the break key stopped it
    bool file_ended = false;         // the member file ended before last
  };
  // Reads and decides members first..last; writes a real run's records of them
  // after their journal entries are on the disk; prints their lines; then
  // raises what stopped it. Returns false when the file ended in the batch.
  bool scan_batch(uint32_t first, uint32_t last, RecordFile& users);
  // Decides a member read into d (climb; for a real run the journal entry of
  // a record write).
  void decide(Decision& d);
  // A real run's part: the records of the batch written, each with its
  // history line after (end.whole of them, or up to the one that failed).
  void write_records(BatchEnd& end, RecordFile& users, uint32_t first_entry);
  // The member counted in the summary and the tally.
  void count(const Decision& d);
  // The first `members` of the batch counted, each with its report line.
  void settle_whole(size_t members);
  // The member the scan stopped at counted, and its line shown part way (with
  // the arrow when its climb was decided).
  void settle_part(const Decision& d);
  // The records written so far put onto the disk, so that the journal may
  // mark the run ended; raise says whether a failure is raised (at 149) or
  // only leaves the run unmarked.
  void records_to_disk(RecordFile& users, bool raise);
  // The member's report line through the formats, with the arrow and the new
  // grade when new_grade is one, without the line end.
  void print_member_part(uint32_t number, const Member& m, int current_grade, int new_grade, Colour colour);
  // After output that went out since the last look: the member file's
  // read-ahead dropped and the journal checked (its size, header and name).
  void after_output(RecordFile& users);

  Console& console_;
  RunMode mode_;
  Report report_;
  std::tm now_;
  std::optional<BoardLock> lock_;  // a real run's, from the scan's start
  RunCounts counts_;
  size_t writes_seen_ = 0;       // the console's writes when the last batch began
  std::vector<Decision> batch_;  // room for a batch, taken once
  GradeTally tally_;
  // The history's texts, made once per run: each grade's ("3 常連"), the
  // grades and direction of each change between two grades, and the
  // reason's words around the value for each place a climb stops (by member
  // kind, order and failed test), the last two made as met.
  struct ReasonText {
    bool made = false;
    bool has_value = false;
    History::Piece before, after;
  };
  const ReasonText& reason_text(int member_kind, const Climb& result);
  std::array<std::string, tier::grades + 1> grade_texts_;
  // By grade before and after; an empty piece is one not made yet (a change's never is empty).
  std::array<History::Piece, (tier::grades + 1) * (tier::grades + 1)> changes_;
  std::vector<ReasonText> reasons_;
  std::time_t started_;    // now_, for the journal
  JournalWriter journal_;  // every record written, for an undo (a real run only)
  History history_{history_text_table(), loc::write_history};  // every change of grade, for the sysop
  Today today_;
  Grades grades_;
  std::optional<PromotionSteps> steps_;  // the sequences laid out for climbing, once loaded
  ProfileIndex profiles_;
  Format arrow_format_;
  Format report_format_;
  std::optional<ReportLine> report_line_;  // the lines' fast way, made when the scan begins
  std::vector<std::string> created_;
};

// The end of every run, however it ended (the one place for it): the run's
// section of the journal closed, the notes of files it created, the history
// appended (a failure there is logged as the run's error unless the run
// logged one of its own), the journal bytes it dropped, a member file with
// no member in it, the report's own failure, and the summary line. With a
// report file, every one of those lines but the report's failure is added
// to the report too, the summary last; --quiet says nothing when the run
// ended well with nothing else to say. applier is null when the run never
// began.
void end_run(Ending& end, Applier* applier, const std::tm& started, RunMode mode, const RunOutput& output);

// Opens (creating it when missing, mode 0640 less the umask) the file of
// --report for appending, at path from the board's directory, with the
// rights the run works with and under the tools' link rule; it must be a
// plain file (a FIFO or a device planted there is refused). Errors at 160;
// with no OTHERS/ in the board's directory nothing is created, and the error
// is the one the run's first board file would meet (53 at 18).
int open_report(const std::string& path);

// A report (or listing) that could not be written in full is a failure of its
// own, said on stderr, with still_done (an English text marked N_(),
// translated here) saying what was done all the same; it never hides an
// earlier failure's status (exit 5 only after a good end).
void report_failure(Ending& end, const char* still_done);

// The applier's handler: an error is logged (exit 1, or 3 when the log
// fails). A dry run logs nothing: the line is shown on stderr instead (exit 1).
Ending handle_run_error(const RuntimeError& error, RunMode mode = RunMode::update);

}  // namespace tier::run
