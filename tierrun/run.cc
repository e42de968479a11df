#include "tierrun/run.h"

#include "board/cp932.h"
#include "board/files.h"
#include "board/i18n.h"
#include "board/memberfile.h"
#include "board/owner.h"
#include "board/paths.h"
#include "console/console.h"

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
      today_(today_of(now)),
      arrow_format_(cp932(arrow_format)),
      report_format_(report_format) {}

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
  // The lines in the terminal's encoding, from the names as loaded.
  if (report_ == Report::member_lines) report_line_.emplace(TerminalText::get(console_.encoding()), grades_);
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
  const Classification c = classify(grades_, m.mask, m.kind);
  const bool lines = report_ == Report::member_lines;
  if (c.managed_held <= 0) {
    if (lines) print_member_line(number, m, c.current_grade, -1, Colour::white);
    return;
  }
  // The member's line goes out after the record is written: nothing printed
  // can make the write wait. A failure on the way leaves the line as far as
  // it had been printed before the failure when it was printed as it went.
  Climb result;
  try {
    // The profile test gives the same answer at every order, so it is made at most once.
    int profile = -1;
    result = climb(grades_, m, elapsed_days(m.lodate, today_), [&] {
      if (profile < 0) profile = profiles_.has_profile(m.id) ? 1 : 0;
      return profile == 1;
    });
  } catch (...) {
    if (lines) print_member_part(number, m, c.current_grade, -1, Colour::white);
    throw;
  }
  const int new_grade = result.new_grade;
  ++counts_.managed;
  const Move move = move_between(grades_, c.current_grade, new_grade);
  const Colour colour = arrow_colour(move);
  ++(move == Move::up ? counts_.climbed : move == Move::down ? counts_.dropped : counts_.unchanged);
  tally_.add(m.kind, c.current_grade, new_grade, move == Move::up, move == Move::down);
  if (mode_ == RunMode::dry_run) {
    if (!lines) return;
    print_member_line(number, m, c.current_grade, new_grade, colour);
    console_.print(climb_note(grades_, m.kind, result), true);  // a dry run's line after the member's
    return;
  }
  try {
    update_member(number, record, m, c, result, move, file);
  } catch (...) {
    if (lines) print_member_part(number, m, c.current_grade, new_grade, colour);
    throw;
  }
  if (lines) print_member_line(number, m, c.current_grade, new_grade, colour);
}

void Applier::update_member(uint32_t number, uint8_t* record, const Member& m, const Classification& c,
                            const Climb& result, Move move, RecordFile& file) {
  const int new_grade = result.new_grade;
  const uint16_t mask = new_mask(c.mask, new_grade);
  // A record that already holds the mask decided is left alone (writing it
  // would only risk undoing a change the host made meanwhile), unless it is
  // a short last record, which the write makes whole.
  if (mask == m.mask && !file.last_read_short()) return;
  after_output(file);
  // In the journal before it is in the file.
  journal_.add(started_, number, record + member_field::id_d, m.mask, mask, new_grade != c.current_grade);
  put_mask(record, mask);
  // Only the grade mask: the host's own updates to the rest stay. A record
  // the host has cut off the file is not written back.
  if (!file.write_part(number, record, member_field::rank_d, member_field::rank_d + 2, loc::write_member))
    return;
  ++counts_.written;
  if (new_grade == c.current_grade) return;
  const ReasonText& reason = reason_text(m.kind, result);
  char value[reason_value_room];
  const std::string_view value_text(
      value, reason.has_value ? static_cast<size_t>(write_reason_value(value, result.value) - value) : 0);
  history_.add_converted(now_, number, m.id, grade_texts_[static_cast<size_t>(c.current_grade)],
                         grade_texts_[static_cast<size_t>(new_grade)], move_word(move),
                         {reason.before, value_text, reason.after});
}

const Applier::ReasonText& Applier::reason_text(int member_kind, const Climb& result) {
  constexpr size_t orders = tier::grades + 1, tests = static_cast<size_t>(Test::profile) + 1;
  if (reasons_.empty()) {
    reasons_.resize(grades_.top_order.size() * orders * tests);
    for (size_t g = 0; g < grade_texts_.size(); ++g)
      grade_texts_[g] = History::grade_text(static_cast<int>(g), grades_.names[g]);
  }
  // The same words for every member whose climb stops at the same test of
  // the same order: only the value differs.
  const auto k = static_cast<size_t>(member_kind);
  const auto o = static_cast<size_t>(result.stopped_order);
  const auto t = static_cast<size_t>(result.failed);
  ReasonText& r = reasons_[(k * orders + o) * tests + t];
  if (!r.made) {
    const ReasonWords words = climb_reason_words(grades_, member_kind, result);
    r.before = History::text(words.before);
    r.after = History::text(words.after);
    r.has_value = words.has_value;
    r.made = true;
  }
  return r;
}

void Applier::print_member_line(uint32_t number, const Member& m, int current_grade, int new_grade,
                                Colour colour) {
  if (report_line_) {
    if (char* d = console_.converted_line_room(ReportLine::room)) {
      if (char* end = report_line_->write(d, number, m, current_grade, new_grade)) {
        console_.print_converted_line(end);
        return;
      }
    }
  }
  print_member_part(number, m, current_grade, new_grade, colour);
  console_.print("", true);
}

void Applier::print_member_part(uint32_t number, const Member& m, int current_grade, int new_grade,
                                Colour colour) {
  console_.print_using(report_format_,
                       {static_cast<Real>(number), m.id, m.handle, static_cast<Real>(m.acc),
                        static_cast<Real>(m.post), grades_.names[static_cast<size_t>(current_grade)]});
  if (new_grade < 0) return;
  console_.set_colour(colour);
  console_.print_using(arrow_format_, {grades_.names[static_cast<size_t>(new_grade)]});
  console_.set_colour(Colour::white);
}

std::string summary_line(const RunCounts& n, const std::tm& when, RunMode mode) {
  const std::string stamp = time_text(when);
  std::string line =
      fill(tr("tierrun: %1$s: %2$u members read, %3$u managed: %4$u climbed, %5$u dropped, %6$u unchanged; "
              "%7$u records written"),
           {stamp, n.read, n.managed, n.climbed, n.dropped, n.unchanged, n.written});
  if (mode == RunMode::dry_run) line += tr(" (dry run)");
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

void report_failure(Ending& end, const char* still_done) {
  const Console& console = Console::get();
  if (!console.output_failed()) return;
  end.lines.push_back(fill(tr("tierrun: the report could not be written in full (%1$s); %2$s"),
                           {errno_words(console.output_errno()), tr(still_done)}) +
                      working_user_note());
  if (end.status == exit_ok) end.status = exit_report;
}

void end_run(Ending& end, Applier* applier, const std::tm& started, RunMode mode) {
  if (applier) {
    applier->end_journal();
    for (const std::string& path : applier->created_files())
      end.lines.push_back(fill(tr("tierrun: %s was missing: created empty"), {path}) + working_user_note());
  }
  if (applier && mode == RunMode::update) {
    try {
      applier->commit_history();
    } catch (const RuntimeError& e) {
      // Logged as the run's error, unless the run has logged one of its own already.
      if (end.status == exit_ok) {
        Ending failed = handle_run_error(e, mode);
        end.status = failed.status;
        end.lines.insert(end.lines.end(), failed.lines.begin(), failed.lines.end());
      } else {
        end.lines.push_back(failure_line("tierrun", e));
      }
    }
    if (applier->journal_bytes_dropped() > 0)
      end.lines.push_back(fill(tr("tierrun: OTHERS/TIERRUN.JNL: %d bytes after its last whole run were no "
                                  "run's journal and were dropped"),
                               {applier->journal_bytes_dropped()}) +
                          working_user_note());
  }
  report_failure(end, end.status == exit_ok ? N_("every member was still evaluated to the end of the run")
                                            : N_("the run ended at the failure said here"));
  end.lines.push_back(summary_line(applier ? applier->counts() : RunCounts{}, started, mode));
}

}  // namespace tier::run
