#include "tierrun/run.h"

#include "common/console.h"
#include "common/cp932.h"
#include "common/files.h"
#include "common/memberfile.h"
#include "common/owner.h"
#include "common/paths.h"

namespace tier::run {

namespace {

std::time_t started_time(std::tm when) { return std::mktime(&when); }

}  // namespace

const TrapConfig trap = {
    .program = "tierrun",
    .log_path = "OTHERS\\TIERRUN.ERR",
    .log = {.create = loc::create_log, .write = loc::write_log, .close = loc::close_log}};
const char* const title = "会員レベル設定    Ver 1.5                               by ナナシノ";
const char* const report_format = "(#####)  &      &  &              &  #####Acc /#####Post  &      &";
const char* const arrow_format = "→&      &";

Applier::Applier(Console& console, const std::tm& now, RunMode mode, Report report)
    : console_(console),
      mode_(mode),
      report_(report),
      now_(now),
      started_(started_time(now)),
      arrow_format_(cp932(arrow_format)),
      report_format_(report_format) {
  today_.year = now.tm_year;
  today_.month = now.tm_mon + 1;
  today_.day = now.tm_mday;
}

Applier::~Applier() { journal_.end(); }

void load_grade_files(Grades& grades, BoardLock& lock, RecordFile::Access access, bool* created) {
  // Names and table from one save, never half of one: the save holds the
  // tables' slot on the table file, so the slot is taken on the file read.
  RecordFile table(map_path(grade_table_path), grade_record_size, loc::open_grades, access);
  if (created) *created = table.created();
  lock.hold(LockSlot::grade_tables, table.descriptor(), table.path(), false, table_lock_wait,
            loc::open_names);
  grades.set_names(load_name_list(loc::open_names, loc::read_name));
  grades.set_table(read_grade_table(table, loc::read_grade));
  table.close(loc::read_grade);
  lock.release(LockSlot::grade_tables);
}

void Applier::check_break() const {
  if (console_.break_pending()) throw BreakRequest(0);
}

void Applier::load() {
  check_break();
  if (mode_ == RunMode::update) {
    lock_.emplace(loc::open_names);
    // The run's slot is held on the member file itself, so that no second run
    // gets in whatever becomes of the names in OTHERS. The lock keeps a
    // descriptor of its own; this one is closed unread and unwritten.
    RecordFile users(map_path(member_file_path), member_record_size, loc::open_members, access());
    if (users.created()) created_.push_back(users.path());
    lock_->hold(LockSlot::tierrun_run, users.descriptor(), users.path(), true, {}, loc::open_names);
  } else {
    lock_.emplace(BoardLock::ReadOnly{}, loc::open_names);  // a dry run creates no lock file
  }
  bool table_created = false;
  try {
    load_grade_files(grades_, *lock_, access(), &table_created);
  } catch (const RuntimeError&) {
    if (table_created) created_.push_back(map_path(grade_table_path));
    throw;
  }
  if (table_created) created_.push_back(map_path(grade_table_path));
  check_break();
  grades_.build_sequences();
  profiles_.load();
}

void Applier::scan() {
  RecordFile users(map_path(member_file_path), member_record_size, loc::open_members, access());
  // The file written must be the one the run's slot is held on.
  if (mode_ == RunMode::update)
    lock_->require_held_file(LockSlot::tierrun_run, users.descriptor(), users.path(), loc::open_members);
  users.set_read_ahead(512 * member_record_size);
  uint8_t record[member_record_size];
  writes_seen_ = console_.stats().writes;
  for (uint32_t i = 1; i <= max_members; ++i) {
    check_break();
    after_output(users);
    users.read(i, record, loc::read_member);
    ++counts_.read;
    evaluate_member(i, record, users);
  }
  users.close(loc::read_member);
}

void Applier::after_output(RecordFile& users) {
  // Output handed to the system may have waited for its reader (a pager,
  // CTRL+S, a slow link) while the host went on: what was read before it is
  // read again, and with it the file's size that the record writes rely on.
  if (console_.stats().writes == writes_seen_) return;
  users.drop_read_ahead();
  journal_.check_size();
  writes_seen_ = console_.stats().writes;
}

void Applier::evaluate_member(uint32_t number, uint8_t* record, RecordFile& file) {
  const Member m = decode_member(record);
  const Classification c = classify(grades_, m.rank, m.kind);
  const bool lines = report_ == Report::member_lines;
  if (lines)
    console_.print_using(report_format_,
                         {static_cast<Real>(number), m.id, m.handle, static_cast<Real>(m.acc),
                          static_cast<Real>(m.post), grades_.names[static_cast<size_t>(c.rank0)]});
  std::string note;
  bool written = false;
  if (c.chck > 0) {
    // The profile test gives the same answer at every order, so it is made at most once.
    int profile = -1;
    const Climb result = climb(grades_, m, elapsed_days(m.lodate, today_), [&] {
      if (profile < 0) profile = profiles_.has_profile(m.id) ? 1 : 0;
      return profile == 1;
    });
    const int rank1 = result.rank1;
    ++counts_.managed;
    const int colour = arrow_colour(grades_, c.rank0, rank1);
    ++(colour == 6 ? counts_.climbed : colour == 2 ? counts_.dropped : counts_.unchanged);
    tally_.add(m.kind, c.rank0, rank1, colour == 6, colour == 2);
    if (lines) {
      console_.set_colour(colour);
      console_.print_using(arrow_format_, {grades_.names[static_cast<size_t>(rank1)]});
      console_.set_colour(7);
    }
    if (mode_ == RunMode::dry_run) {
      if (lines) note = climb_note(grades_, m.kind, result);
    } else {
      const uint16_t mask = new_mask(c.mask, rank1);
      // A record that already holds the mask decided is left alone (writing
      // it would only risk undoing a change the host made meanwhile), unless
      // it is a short last record, which the write makes whole.
      if (mask != m.rank || file.last_read_short()) {
        after_output(file);
        // In the journal before it is in the file.
        journal_.add(started_, number, record + member_field::id_d, m.rank, mask, rank1 != c.rank0);
        put_rank(record, mask);
        // Only the grade mask: the host's own updates to the rest stay. A
        // record the host has cut off the file is not written back.
        written = file.write_part(number, record, member_field::rank_d, member_field::rank_d + 2,
                                  loc::write_member);
      }
      if (written) {
        ++counts_.written;
        if (rank1 != c.rank0) {
          reason_.clear();
          append_climb_reason(reason_, grades_, m.kind, result);
          history_.add(now_, number, m.id, c.rank0, grades_.names[static_cast<size_t>(c.rank0)], rank1,
                       grades_.names[static_cast<size_t>(rank1)],
                       colour == 6   ? "up"
                       : colour == 2 ? "down"
                                     : "same",
                       reason_);
        }
      }
    }
  }
  if (lines) console_.print("", true);
  if (!note.empty()) console_.print(note, true);  // a dry run's line after the member's
}

std::string summary_line(const RunCounts& n, const std::tm& when, RunMode mode) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &when);
  std::string line = std::string("tierrun: ") + stamp + ": " + std::to_string(n.read) + " members read, " +
                     std::to_string(n.managed) + " managed: " + std::to_string(n.climbed) + " climbed, " +
                     std::to_string(n.dropped) + " dropped, " + std::to_string(n.unchanged) + " unchanged; " +
                     std::to_string(n.written) + " records written";
  if (mode == RunMode::dry_run) line += " (dry run)";
  line += working_user_note();
  return line;
}

bool is_end_of_members(const RuntimeError& error) {
  return error.number() == err_no_data && error.location() == loc::read_member;
}

Ending handle_run_error(const RuntimeError& error, RunMode mode) {
  if (is_end_of_members(error)) {
    close_all_files();
    return {exit_ok, {}};
  }
  if (mode == RunMode::dry_run) return report_error(trap.program, error);
  return handle_error(trap, error);
}

}  // namespace tier::run
