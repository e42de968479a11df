#include "tierrun/undo.h"

#include <cstring>

#include "common/console.h"
#include "common/cp932.h"
#include "common/format.h"
#include "common/locks.h"
#include "common/memberfile.h"
#include "common/paths.h"
#include "tierrun/journal.h"

namespace tier::run {

namespace {

// The grade a mask holds that the other does not: the highest bit set in a but not in b.
int grade_only_in(uint16_t a, uint16_t b) {
  const uint16_t only = static_cast<uint16_t>(a & ~b);
  for (int g = 15; g >= 0; --g)
    if (only & (1u << g)) return g;
  return no_grade;
}

std::string grade_text(const Grades& grades, int g) {
  return g == no_grade ? std::string("-") : std::to_string(g) + " " + grades.names[static_cast<size_t>(g)];
}

}  // namespace

UndoCounts undo_last_run(Console& console, const std::tm& now, RunMode mode, std::string& about) {
  const bool dry = mode == RunMode::dry_run;
  std::optional<BoardLock> lock;
  if (dry) {
    lock.emplace(BoardLock::ReadOnly{}, loc::open_names);
  } else {
    lock.emplace(loc::open_names);
    lock->take_now(LockSlot::tierrun_run, true, loc::open_names);  // no run while the last one is undone
  }
  // The grade names and orders, for the listing and the history.
  Grades grades;
  lock->take_within(LockSlot::grade_tables, false, table_lock_wait, loc::open_names);
  grades.set_names(load_name_list(loc::open_names, loc::read_name));
  grades.set_table(load_grade_table(loc::open_grades, loc::read_grade, RecordFile::Access::read_only));
  lock->release(LockSlot::grade_tables);

  RecordFile users(map_path(member_file_path), member_record_size, loc::open_members,
                   dry ? RecordFile::Access::read_only : RecordFile::Access::existing);
  Journal journal;
  UndoCounts counts;
  if (!journal.open(!dry)) {
    about = "a run killed as it began";
    console.print(cp932("The last run was killed before it wrote any record: nothing to undo."), true);
    return counts;
  }
  dev_t dev;
  ino_t ino;
  users.identity(dev, ino, loc::open_members);
  if (journal.has_member_file() && !journal.belongs_to(dev, ino))
    raise_error(err_no_data, loc::open_journal, map_path(journal_path), "was made for another member file");
  std::time_t when = journal.when();
  std::tm run_time{};
  localtime_r(&when, &run_time);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &run_time);
  about = stamp;

  if (!journal.has_member_file()) {
    console.print("The run of " + about + " wrote no record: nothing to undo.", true);
    return counts;
  }
  if (journal.state() == Journal::undone) {
    console.print("The run of " + about + " has been undone already: nothing to do.", true);
    return counts;
  }
  History history;
  uint8_t record[member_record_size];
  for (uint32_t i = journal.size(); i-- > 0;) {
    const JournalEntry e = journal.entry(i);
    const std::string id(e.id, strnlen(e.id, sizeof e.id));
    if (e.old_mask == e.new_mask) {
      ++counts.kept;
      continue;
    }
    const int from = grade_only_in(e.new_mask, e.old_mask), to = grade_only_in(e.old_mask, e.new_mask);
    std::string line = format_using("(#####)  &      &  ", {static_cast<Real>(e.record), id});
    bool same = false;
    try {
      users.read(e.record, record, loc::read_member);
      const Member m = decode_member(record);
      same = m.id == id && m.rank == e.new_mask;
    } catch (const RuntimeError& error) {
      if (error.number() != err_no_data) throw;  // a record the host cut off: left alone
    }
    if (!same) {
      ++counts.left_alone;
      console.print(line + cp932("changed since the run: left alone"), true);
      continue;
    }
    ++counts.put_back;
    console.print(line + grade_text(grades, from) + cp932(" → ") + grade_text(grades, to) +
                      (dry ? cp932(": would be put back") : cp932(": put back")),
                  true);
    if (dry) continue;
    put_rank(record, e.old_mask);
    if (users.write_part(e.record, record, member_field::rank_d, member_field::rank_d + 2,
                         loc::write_member)) {
      const int order_from = from == no_grade ? 0 : static_cast<int>(grades.level[static_cast<size_t>(from)]);
      const int order_to = to == no_grade ? 0 : static_cast<int>(grades.level[static_cast<size_t>(to)]);
      history.add(now, e.record, id, from, from == no_grade ? "" : grades.names[static_cast<size_t>(from)],
                  to, to == no_grade ? "" : grades.names[static_cast<size_t>(to)],
                  order_to > order_from   ? "up (undo)"
                  : order_to < order_from ? "down (undo)"
                                          : "same (undo)");
    }
  }
  if (!dry) {
    journal.set_state(Journal::undone);
    history.commit();
  }
  return counts;
}

std::string undo_summary(const UndoCounts& n, const std::string& about, RunMode mode) {
  std::string line = "tierrun: undo of the run of " + (about.empty() ? std::string("?") : about) + ": " +
                     std::to_string(n.put_back) + " put back, " + std::to_string(n.left_alone) +
                     " left alone (changed since), " + std::to_string(n.kept) + " unchanged by the run";
  if (mode == RunMode::dry_run) line += " (dry run: nothing written)";
  return line;
}

}  // namespace tier::run
