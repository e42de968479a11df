#include "tierrun/undo.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "board/encoding.h"
#include "board/historyline.h"
#include "board/i18n.h"
#include "board/locks.h"
#include "board/memberfile.h"
#include "board/owner.h"
#include "board/paths.h"
#include "console/console.h"
#include "console/format.h"
#include "tierrun/history.h"
#include "tierrun/journal.h"

namespace tier::run {

namespace {

// The grade a mask holds that the other does not: the highest bit set in a but not in b.
int grade_only_in(uint16_t a, uint16_t b) {
  const auto only = static_cast<uint16_t>(a & ~b);
  return only == 0 ? no_grade : static_cast<int>(std::bit_width(only)) - 1;
}

std::string grade_text(const Grades& grades, int g) {
  return g == no_grade ? std::string("-") : std::to_string(g) + " " + grades.names[static_cast<size_t>(g)];
}

std::string_view grade_name(const Grades& grades, int g) {
  return g == no_grade ? std::string_view() : std::string_view(grades.names[static_cast<size_t>(g)]);
}

// The board as an undo needs it: the grade names and orders, the member file.
struct UndoBoard {
  std::optional<BoardLock> lock;
  Grades grades;
  std::optional<RecordFile> users;
};

void open_board(UndoBoard& board, bool dry) {
  if (dry) {
    board.lock.emplace(BoardLock::ReadOnly{}, loc::open_names);
  } else {
    board.lock.emplace(loc::open_names);
  }
  board.users.emplace(map_path(member_file_path), member_record_size, loc::open_members,
                      dry ? RecordFile::Access::read_only : RecordFile::Access::existing);
  // No run while one is undone, whatever becomes of the names in OTHERS.
  if (!dry)
    board.lock->hold(LockSlot::tierrun_run, board.users->descriptor(), board.users->path(), true, {},
                     loc::open_names);
  load_grade_files(board.grades, *board.lock, RecordFile::Access::read_only);
}

// What a record holds now, as far as the undo of one entry cares.
struct RecordNow {
  bool present = false;  // the record is still in the file
  bool same_id = false;  // its ID field is the one the run wrote to, byte for byte
  uint16_t mask = 0;
  int kind = 1;
};

RecordNow read_record(RecordFile& users, const JournalEntry& e, uint8_t* record) {
  RecordNow now;
  if (!users.read_if_present(e.record, record, loc::read_member))
    return now;  // the host cut it off: left alone
  const Member m = decode_member(record);
  now.present = true;
  now.same_id = std::memcmp(record + member_field::id_d, e.id.data(), e.id.size()) == 0;
  now.mask = m.mask;
  now.kind = m.kind;
  return now;
}

bool holds_what_the_run_left(const RecordNow& now, const JournalEntry& e) {
  return now.present && now.same_id && now.mask == e.new_mask;
}

// A record the undo of an earlier try, stopped part way, put back already.
bool holds_what_the_undo_gives(const RecordNow& now, const JournalEntry& e, uint16_t bits) {
  return now.present && now.same_id && now.mask == (e.new_mask ^ bits);
}

std::string mask_text(uint16_t mask) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", mask);
  return text;
}

// The bits the undo of each entry gives back: those the run changed, every
// one a grade the run managed for the member's kind (as its header keeps
// them; for a section that does not keep them, one the grade table manages
// now for either kind). A run writes the mask it found with the managed bits
// replaced by the one grade it decided, and only for a member who held a
// managed grade: an entry whose masks no run could have written is damage,
// and nothing is undone.
std::vector<uint16_t> undo_bits(const Grades& grades, const JournalRun& run,
                                const std::vector<JournalEntry>& entries, const std::string& started) {
  const auto either = static_cast<uint16_t>(grades.managed_bits_of(1) | grades.managed_bits_of(2));
  const bool kept = run.keeps_managed();
  std::vector<uint16_t> bits(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    const uint16_t managed = kept ? run.managed[static_cast<size_t>(e.kind - 1)] : either;
    const auto changed = static_cast<uint16_t>(e.old_mask ^ e.new_mask);
    const bool possible = (changed & ~managed) == 0 &&
                          (!kept || (std::popcount(static_cast<unsigned>(e.new_mask & managed)) == 1 &&
                                     (e.old_mask & managed) != 0));
    if (!possible)
      raise_error(err_no_data, loc::open_journal, map_path(journal_path),
                  fill(tr("is damaged: entry %1$d of the run of %2$s holds masks no run could have written "
                          "(%3$s before it, %4$s after); nothing undone"),
                       {i + 1, started, mask_text(e.old_mask), mask_text(e.new_mask)}));
    bits[i] = changed;
  }
  return bits;
}

// Before anything is written: a member file in which no record the run
// changed holds what it left (or, when an undo of it was stopped part way,
// what that undo gave back) is not the one the run wrote. A run that never
// reached its end never synced its member file: after a kill or a power cut
// none of its records need hold what it left, so its records prove nothing
// either way.
// `older` (empty, or words naming an older run to undo instead) ends the refusal.
void require_board_the_run_wrote(UndoBoard& board, const JournalRun& run,
                                 const std::vector<JournalEntry>& entries, const std::vector<uint16_t>& bits,
                                 const std::string& started, const std::string& older) {
  if (run.state == RunState::running) return;
  const bool resuming = run.undo_interrupted();
  unsigned changed = 0;
  uint8_t record[member_record_size];
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    if (e.old_mask == e.new_mask) continue;
    ++changed;
    const RecordNow now = read_record(*board.users, e, record);
    if (holds_what_the_run_left(now, e) || (resuming && holds_what_the_undo_gives(now, e, bits[i]))) return;
  }
  if (changed == 0) return;
  raise_error(
      err_no_data, loc::open_journal, board.users->path(),
      fill(tr("none of the %1$u records the run of %2$s changed holds what that run left: is this the "
              "board it ran on?"),
           {changed, started}) +
          older);
}

// The number list_runs gives the run at index i of the journal's runs (1 the newest).
unsigned run_number(const JournalReader& journal, size_t i) {
  return static_cast<unsigned>(journal.runs().size() - i);
}

// The run numbered `number` (1 the newest; requires: no more than the runs
// kept), or for 0 the newest not undone yet (nullptr when none).
const JournalRun* chosen_run(const JournalReader& journal, unsigned number) {
  return number == 0 ? journal.last_not_undone() : &journal.runs()[journal.runs().size() - number];
}

size_t index_of(const JournalReader& journal, const JournalRun& run) {
  return static_cast<size_t>(&run - journal.runs().data());
}

// For --undo alone: how to name the run before the newest not undone, for a
// board put back from a copy made before the newest (empty when there is none).
std::string older_run_words(const JournalReader& journal, const JournalRun& run) {
  for (size_t i = index_of(journal, run); i-- > 0;) {
    const JournalRun& r = journal.runs()[i];
    if (r.entries > 0 && r.state != RunState::undone)
      return fill(tr(" (if the member file was put back from a copy made before that run, undo the run "
                     "before it by its number: tierrun --undo %u)"),
                  {run_number(journal, i)});
  }
  return {};
}

// Before anything is written, for a run with newer runs not undone: one of
// them whose changes still stand on a record this run changed would lose
// them to this undo, and must be undone first (error 55 at 152, naming the
// newest such run). A newer run whose records no longer hold what it left
// (the member file put back from a copy made before it) is no hindrance.
void require_no_newer_change_stands(UndoBoard& board, const JournalReader& journal, const JournalRun& run,
                                    const std::vector<JournalEntry>& entries, const std::string& started) {
  std::vector<bool> changed(max_members + 1, false);
  for (const JournalEntry& e : entries)
    if (e.old_mask != e.new_mask) changed[e.record] = true;
  uint8_t record[member_record_size];
  for (size_t i = journal.runs().size(); i-- > index_of(journal, run) + 1;) {
    const JournalRun& newer = journal.runs()[i];
    if (newer.entries == 0 || newer.state == RunState::undone) continue;
    unsigned standing = 0;
    for (const JournalEntry& e : journal.entries(newer))
      if (e.old_mask != e.new_mask && changed[e.record] &&
          holds_what_the_run_left(read_record(*board.users, e, record), e))
        ++standing;
    if (standing == 0) continue;
    const unsigned number = run_number(journal, i);
    raise_error(err_no_data, loc::choose_run, board.users->path(),
                fill(tr("%1$u records the run of %2$s changed still hold what the newer run %3$u (of %4$s) "
                        "left: undo run %3$u first (tierrun --undo %3$u)"),
                     {standing, started, number, time_text(newer.started)}));
  }
}

// After the records: whether the next run would decide as the run undone did.
void say_whether_the_table_stands(Console& console, const JournalRun& run, const Grades& grades) {
  if (!run.keeps_digests) return;  // a section from a tierrun that kept no digest
  const GradeFilesDigest now = grade_files_digest(grades);
  if (now.table == run.table_digest)
    console.print_wrapped(
        tr_cp932("The grade table that run decided by is still in place: tonight's run will make the same "
                 "changes again, unless the table is changed first (tiertab keeps the table each save "
                 "replaces in OTHERS/TIERRUN.BAK)."));
  else
    console.print_wrapped(
        tr_cp932("The grade table has been changed since that run: tonight's run decides by "
                 "the table now in place."));
}

// Why a record is left alone, with its grade now beside the one the run left (CP932 text).
std::string left_alone_text(const Grades& grades, const RecordNow& now, const JournalEntry& e) {
  if (!now.present) return tr_cp932("cut off the member file since the run: left alone");
  if (!now.same_id) return tr_cp932("given to another member since the run: left alone");
  const int current = classify(grades, now.mask, now.kind).current_grade;
  return fill(tr_cp932("changed since the run: left alone (now %1$s, the run left %2$s)"),
              {grade_text(grades, current), grade_text(grades, grade_only_in(e.new_mask, e.old_mask))});
}

}  // namespace

void undo_run(Console& console, const std::tm& now, RunMode mode, unsigned number, UndoResult& result) {
  const bool dry = mode == RunMode::dry_run;
  UndoBoard board;
  open_board(board, dry);
  JournalReader journal;
  journal.open(!dry);
  result = UndoResult{};
  result.asked = number;
  result.runs_kept = static_cast<unsigned>(journal.runs().size());
  if (number > result.runs_kept) {
    result.not_kept = true;
    return;
  }
  if (journal.damaged())
    raise_error(err_no_data, loc::open_journal, map_path(journal_path),
                fill(tr("is damaged after its last whole run (%d bytes are no run's journal): the newest run "
                        "cannot be told; nothing undone"),
                     {journal.damaged_bytes()}));
  const JournalRun* run = chosen_run(journal, number);
  if (run == nullptr) {
    console.print(tr_cp932("No run in the journal is left to undo."), true);
    result.checked = true;
    return;
  }
  const std::string started = time_text(run->started);
  if (run->state == RunState::undone) {
    result.run_started = started;
    result.undone_at = time_text(run->undone_at);
    return;
  }
  const std::vector<JournalEntry> entries = journal.entries(*run);
  const std::vector<uint16_t> bits = undo_bits(board.grades, *run, entries, started);
  require_board_the_run_wrote(board, *run, entries, bits, started,
                              number == 0 ? older_run_words(journal, *run) : std::string());
  require_no_newer_change_stands(board, journal, *run, entries, started);
  result.found = true;
  result.run_started = started;

  // An undo stopped part way is finished in its name: its time, and so its
  // history lines to the byte, are the ones it would have written.
  const bool resuming = run->undo_interrupted();
  std::tm stamp = now;
  std::time_t undo_time = run->undone_at;
  if (resuming) {
    localtime_r(&undo_time, &stamp);
    if (!dry) result.finishes = time_text(undo_time);
  } else {
    std::tm when = now;
    undo_time = std::mktime(&when);
    // In the journal and on the disk before the first record is written.
    if (!dry) journal.mark_under_way(*run, undo_time);
  }

  const Grades& grades = board.grades;
  const std::string undo_of = undo_reason(result.run_started);
  const bool stopped_run = run->state == RunState::running;
  History history(history_text_table(), loc::write_history);
  uint8_t record[member_record_size];
  for (size_t i = entries.size(); i-- > 0;) {
    const JournalEntry* e = &entries[i];
    if (e->old_mask == e->new_mask) {
      ++result.kept;
      continue;
    }
    const int from = grade_only_in(e->new_mask, e->old_mask), to = grade_only_in(e->old_mask, e->new_mask);
    // Read and written with no output between them: the line comes after.
    const RecordNow current = read_record(*board.users, *e, record);
    const bool already = resuming && holds_what_the_undo_gives(current, *e, bits[i]);
    bool put_back = holds_what_the_run_left(current, *e);
    if (put_back && !dry) {
      // Only the bits the run changed go back.
      put_mask(record, static_cast<uint16_t>(current.mask ^ bits[i]));
      put_back = board.users->write_part(e->record, record, member_field::rank_d, member_field::rank_d + 2,
                                         loc::write_member);
    }
    const std::string id(decode_counted(e->id.data(), e->id.size()));
    const std::string line = format_using("(#####)  &      &  ", {static_cast<Real>(e->record), id});
    if (!put_back && !already) {
      if (stopped_run && current.present && current.same_id && current.mask == e->old_mask) {
        // A run stopped before this write, or whose write a power cut lost.
        ++result.kept;
        console.print(line + tr_cp932("still holds its mask from before the run: nothing to put back"), true);
        continue;
      }
      ++result.left_alone;
      console.print_wrapped(line + left_alone_text(grades, current, *e));  // ASCII and CP932 names
      continue;
    }
    ++result.put_back;
    console.print(line + grade_text(grades, from) + cp932(" → ") + grade_text(grades, to) +
                      (already ? tr_cp932(": put back already")
                       : dry   ? tr_cp932(": would be put back")
                               : tr_cp932(": put back")),
                  true);
    if (!dry)
      history.add(stamp, e->record, id, from, grade_name(grades, from), to, grade_name(grades, to),
                  move_word(move_between(grades, from, to)), undo_of);
  }
  say_whether_the_table_stands(console, *run, grades);
  if (!dry) {
    // The records on the disk before the run is marked undone; the history
    // next (the records are put back whether or not the run can still be
    // marked), once: an undo stopped after its append appends nothing again.
    board.users->sync(loc::write_member);
    if (run->undo != UndoStage::history_appended) {
      if (resuming) {
        history.commit_unless_there();
      } else {
        history.commit();
      }
      journal.mark_history_appended(*run);
    }
    journal.mark_undone(*run);
  }
}

void list_runs(Console& console) {
  JournalReader journal;
  journal.open(false);
  const JournalRun* next = journal.last_not_undone();
  // The columns line up with the rows below; a translation keeps them in the same cells.
  // The number comes first, against the margin, so that a row wrapped goes on indented under it.
  console.print(tr_cp932("no.  run of               records  changed  state"), true);
  for (size_t i = journal.runs().size(); i-- > 0;) {
    const JournalRun& r = journal.runs()[i];
    std::string state = r.state == RunState::undone    ? fill(tr_cp932("undone %s"), {time_text(r.undone_at)})
                        : r.undo_interrupted()         ? tr_cp932("undo stopped part way")
                        : r.state == RunState::running ? tr_cp932("ended before its end (killed?)")
                                                       : tr_cp932("done");
    if (&r == next)
      state +=
          r.undo_interrupted() ? tr_cp932("; --undo finishes it") : tr_cp932("; the next --undo undoes it");
    char number[16], counts[32];
    std::snprintf(number, sizeof number, "%-4u ", run_number(journal, i));
    std::snprintf(counts, sizeof counts, "%8u %8u  ", r.entries, r.changed);
    console.print_wrapped(number + time_text(r.started) + counts + state);
  }
  if (journal.runs().empty()) console.print(tr_cp932("The journal keeps no run."), true);
  if (journal.damaged())
    console.print_wrapped(
        fill(tr_cp932("%d bytes after the last whole run are not a run's journal (the next run drops "
                      "them)."),
             {journal.damaged_bytes()}));
}

std::string undo_summary(const UndoResult& r, RunMode mode) {
  std::string line;
  if (r.not_kept)
    return "tierrun: " +
           fill(tr_plural("--undo %1$u: the journal keeps %2$u run (tierrun --undo --list lists it)",
                          "--undo %1$u: the journal keeps %2$u runs (tierrun --undo --list lists "
                          "them)",
                          r.runs_kept),
                {r.asked, r.runs_kept});
  if (!r.undone_at.empty())
    return "tierrun: " +
           fill(tr("undo: run %1$u, the run of %2$s, was undone %3$s already; nothing undone"),
                {r.asked, r.run_started, r.undone_at}) +
           working_user_note();
  if (!r.found && !r.checked) return {};
  if (!r.found) {
    line = "tierrun: " +
           fill(tr_plural("undo: nothing left to undo (the journal keeps %d run, none of them to undo)",
                          "undo: nothing left to undo (the journal keeps %d runs, none of them to undo)",
                          r.runs_kept),
                {r.runs_kept});
  } else {
    line =
        "tierrun: " + fill(tr("undo of the run of %1$s: %2$u put back, %3$u left alone (changed since), %4$u "
                              "unchanged by the run"),
                           {r.run_started, r.put_back, r.left_alone, r.kept});
    if (!r.finishes.empty())
      line += fill(tr("; it finished the undo begun %s, stopped part way"), {r.finishes});
  }
  if (mode == RunMode::dry_run) line += tr(" (dry run: nothing written)");
  return line + working_user_note();
}

}  // namespace tier::run
