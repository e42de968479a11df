#include "tierrun/run.h"

#include "common/console.h"
#include "common/cp932.h"
#include "common/files.h"
#include "common/memberfile.h"
#include "common/paths.h"

namespace tier::run {

namespace {

std::time_t started_time(std::tm when) { return std::mktime(&when); }

}  // namespace

const TrapConfig trap = {.program = "tierrun",
                         .log_path = "OTHERS\\TIERRUN.ERR",
                         .log = {.create = 185, .write = 186, .close = 187}};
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

void Applier::check_break() const {
  if (console_.break_pending()) throw BreakRequest(0);
}

void Applier::load() {
  check_break();
  if (mode_ == RunMode::update) {
    lock_.emplace(loc::open_names);
    lock_->take_now(LockSlot::tierrun_run, true, loc::open_names);
  } else {
    lock_.emplace(BoardLock::ReadOnly{}, loc::open_names);  // a dry run creates no lock file
  }
  // Names and table from one save, never half of one.
  lock_->take_within(LockSlot::grade_tables, false, table_lock_wait, loc::open_names);
  grades_.set_names(load_name_list(loc::open_names, loc::read_name));
  check_break();
  grades_.set_table(load_grade_table(loc::open_grades, loc::read_grade, access()));
  lock_->release(LockSlot::grade_tables);
  check_break();
  grades_.build_sequences();
  profiles_.load();
}

void Applier::scan() {
  RecordFile users(map_path(member_file_path), member_record_size, loc::open_members, access());
  users.set_read_ahead(512 * member_record_size);
  uint8_t record[member_record_size];
  size_t writes_seen = console_.stats().writes;
  for (uint32_t i = 1; i <= max_members; ++i) {
    check_break();
    // Output handed to the system may have waited for its reader (a pager,
    // CTRL+S, a slow link) while the host went on: what was read before it is
    // read again.
    if (console_.stats().writes != writes_seen) {
      users.drop_read_ahead();
      journal_.check_size();
      writes_seen = console_.stats().writes;
    }
    users.read(i, record, loc::read_member);
    ++counts_.read;
    evaluate_member(i, record, users);
  }
  users.close(loc::read_member);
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
      // In the journal before it is in the file.
      journal_.add(started_, number, record + member_field::id_d, m.rank, mask, rank1 != c.rank0);
      put_rank(record, mask);
      // Only the grade mask: the host's own updates to the rest stay. A record
      // the host has cut off the file is not written back.
      if (file.write_part(number, record, member_field::rank_d, member_field::rank_d + 2,
                          loc::write_member)) {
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
