#include "tierrun/run.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>

#include "board/accounts.h"
#include "board/encoding.h"
#include "board/files.h"
#include "board/i18n.h"
#include "board/memberfile.h"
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

const SlotHolder run_slot{LockSlot::run, N_("tierrun is already running on this board")};

void load_grade_files(Grades& grades, BoardLock& lock, RecordFile::Access access, bool* created) {
  std::optional<RecordFile> table =
      open_record_file_if_present(map_path(grade_table_path), grade_record_size, loc::open_grades, access);
  if (!table) {
    // The names are read first: a run whose names fail creates no table.
    // They are read again below, with the table's, as one save left them.
    load_name_list(loc::open_names, loc::read_name);
    table.emplace(map_path(grade_table_path), grade_record_size, loc::open_grades, access);
  }
  if (created) *created = table->created();
  // Names and table from one save, never half of one: the save holds the
  // tables' slot on the table file, so the slot is taken on the file read.
  lock.hold(grade_tables_slot, table->descriptor(), table->path(), false, table_lock_wait, loc::open_names);
  grades.set_names(load_name_list(loc::open_names, loc::read_name));
  table->set_read_ahead(grade_record_size * grade_count);  // the 16 records in one read
  grades.set_table(read_grade_table(*table, loc::read_grade));
  table->close(loc::read_grade);
  lock.release(LockSlot::grade_tables);
}

GradeFilesDigest grade_files_digest(const Grades& grades) {
  uint8_t table[grade_record_size * grade_count] = {};
  for (size_t g = 0; g < grades.names.size() - 1; ++g) {
    GradeRecord r;
    r.level_d = static_cast<int16_t>(grades.kind[g] * 10 + grades.order[g]);
    for (size_t t = 0; t < threshold::count; ++t)
      r.thresholds[t] = static_cast<int16_t>(grades.thresholds[t][g]);
    encode_grade(r, table + grade_record_size * g);
  }
  std::string names;
  for (size_t g = 0; g < grades.names.size() - 1; ++g) names += grades.names[g] + '\n';
  GradeFilesDigest digest;
  digest.table = static_cast<uint32_t>(::crc32(0, table, sizeof table));
  digest.names = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(names.data()), static_cast<uInt>(names.size())));
  return digest;
}

void Applier::check_break() const {
  if (console_.break_pending()) throw BreakRequest(0);
}

void Applier::load() {
  check_break();
  // The names and the table are only read (a missing table created once the
  // names are read): no lock file is created for them, and the run's own
  // slot is taken where the scan opens the member file.
  BoardLock tables(BoardLock::ReadOnly{}, loc::open_names);
  bool table_created = false;
  try {
    load_grade_files(grades_, tables, access(), &table_created);
  } catch (const RuntimeError&) {
    if (table_created) created_.push_back(map_path(grade_table_path));
    throw;
  }
  if (table_created) created_.push_back(map_path(grade_table_path));
  check_break();
  grades_.build_sequences(loc::build_order);
  steps_.emplace(grades_);
  journal_.set_managed(grades_.managed_mask(1), grades_.managed_mask(2));
  const GradeFilesDigest digest = grade_files_digest(grades_);
  journal_.set_digests(digest.table, digest.names);
  profiles_.load(loc::open_profile);
}

void Applier::hold_run_slot(const RecordFile& users) {
  if (users.created()) created_.push_back(users.path());
  // Held on the member file itself, so that no second run (nor an undo) gets
  // in whatever becomes of the names in OTHERS; the lock keeps a descriptor
  // of its own on the very file the scan reads and writes.
  lock_.emplace(loc::open_names);
  lock_->hold(run_slot, users.descriptor(), users.path(), true, {}, loc::open_names);
}

void Applier::scan() {
  RecordFile users(map_path(member_file_path), member_record_size, loc::open_members, access());
  if (mode_ == RunMode::update) hold_run_slot(users);
  users.set_read_ahead(batch_members * member_record_size);
  // The grade masks are stored into the file's pages: no system call per record.
  if (mode_ == RunMode::update) users.write_through_mapping();
  // The lines in the terminal's encoding, from the names as loaded.
  if (report_ == Report::member_lines) report_line_.emplace(TerminalText::get(console_.encoding()), grades_);
  if (batch_.empty()) batch_.resize(batch_members);
  writes_seen_ = console_.stats().writes;
  bool file_ended = false;
  try {
    for (uint32_t first = 1; first <= max_members && !file_ended; first += batch_members)
      file_ended = !scan_batch(first, std::min<uint32_t>(max_members, first + batch_members - 1), users);
  } catch (...) {
    records_to_disk(users, false);
    throw;
  }
  records_to_disk(users, true);
  // A file read to its end is closed as the scan leaves it, and a failure of
  // that close is not the run's: what the run wrote is on the disk already.
  // A file with records past the last member number is closed here, and a
  // failure of it is the run's (at 71).
  if (!file_ended) users.close(loc::read_member);
}

void Applier::records_to_disk(RecordFile& users, bool raise) {
  if (journal_.entries() == 0) return;
  try {
    users.sync(loc::write_member);
  } catch (const RuntimeError&) {
    if (raise) throw;
    return;
  }
  journal_.records_on_disk();
}

bool Applier::scan_batch(uint32_t first, uint32_t last, RecordFile& users) {
  after_output(users);
  const uint32_t first_entry = journal_.entries();
  BatchEnd end;
  bool journal_failed = false;
  // Read and decided with no output: nothing can make a write below wait.
  for (uint32_t n = first; n <= last; ++n) {
    if (console_.break_pending()) {
      end.break_key = true;
      break;
    }
    Decision& d = batch_[end.whole];
    d.number = n;
    try {
      if (!users.read_in_scan(n, d.record, loc::read_member)) {
        end.file_ended = true;
        break;
      }
    } catch (...) {
      end.failure = std::current_exception();
      break;
    }
    d.short_record = users.last_read_short();
    try {
      decide(d);
    } catch (...) {
      end.failure = std::current_exception();
      end.part = &d;
      journal_failed = d.write;  // the journal refused its entry
      break;
    }
    ++end.whole;
  }
  if (journal_failed) {
    // No record of the batch is written: the journal may not hold their entries.
    journal_.forget(first_entry);
    const auto due = std::find_if(batch_.begin(), batch_.begin() + static_cast<long>(end.whole),
                                  [](const Decision& d) { return d.write; });
    if (due != batch_.begin() + static_cast<long>(end.whole)) {
      end.part = &*due;
      end.whole = static_cast<size_t>(due - batch_.begin());
    }
  } else if (mode_ == RunMode::update) {
    write_records(end, users, first_entry);
  }
  settle_whole(end.whole);
  if (end.part) settle_part(*end.part);
  if (end.failure) std::rethrow_exception(end.failure);
  if (end.break_key) throw BreakRequest(0);
  return !end.file_ended;
}

void Applier::decide(Decision& d) {
  d.member = decode_member(d.record);
  const Member& m = d.member;
  d.held = classify(grades_, m.mask, m.kind);
  d.managed = false;
  d.write = false;
  if (d.held.managed_held <= 0) return;
  d.result = climb(*steps_, m, elapsed_days(m.lodate, today_), [&] { return profiles_.has_profile(m.id); });
  d.managed = true;
  d.move = move_between(grades_, d.held.current_grade, d.result.new_grade);
  if (mode_ == RunMode::dry_run) return;
  d.mask = new_mask(d.held.mask, d.result.new_grade);
  // A record that already holds the mask decided is left alone (writing it
  // would only risk undoing a change the host made meanwhile), unless it is
  // a short last record, which the write makes whole.
  if (d.mask == m.mask && !d.short_record) return;
  d.write = true;
  d.entry = journal_.entries();
  // In the journal before it is in the file.
  journal_.add(started_, d.number, d.record + member_field::id_d, m.mask, d.mask,
               d.result.new_grade != d.held.current_grade, m.kind);
}

void Applier::write_records(BatchEnd& end, RecordFile& users, uint32_t first_entry) {
  const auto due = [&](size_t k) { return batch_[k].write; };
  size_t k = 0;
  while (k < end.whole && !due(k)) ++k;
  if (k == end.whole) return;
  try {
    // The entries on the disk before any of their records is.
    journal_.sync();
  } catch (...) {
    journal_.forget(first_entry);
    end.failure = std::current_exception();
    end.part = &batch_[k];
    end.whole = k;
    return;
  }
  for (; k < end.whole; ++k) {
    Decision& d = batch_[k];
    if (!d.write) continue;
    put_mask(d.record, d.mask);
    bool written;
    try {
      // Only the grade mask: the host's own updates to the rest stay. A
      // record the host has cut off the file is not written back.
      written = users.write_part(d.number, d.record, member_field::rank_d, member_field::rank_d + 2,
                                 loc::write_member);
    } catch (...) {
      journal_.forget(d.entry);
      end.failure = std::current_exception();
      end.part = &d;
      end.whole = k;
      return;
    }
    if (!written) continue;
    ++counts_.written;
    const Member& m = d.member;
    const int from = d.held.current_grade, to = d.result.new_grade;
    if (to == from) continue;
    const ReasonText& reason = reason_text(m.kind, d.result);
    History::Piece& change =
        changes_[static_cast<size_t>(from) * (tier::grades + 1) + static_cast<size_t>(to)];
    if (change.size == 0)
      change = history_.grades_piece(grade_texts_[static_cast<size_t>(from)],
                                     grade_texts_[static_cast<size_t>(to)], move_word(d.move));
    History::ValueText value;
    static_assert(sizeof value.text >= reason_value_room);
    if (reason.has_value)
      value.size = static_cast<size_t>(write_reason_value(value.text, d.result.value) - value.text);
    history_.add_line(d.number, m.id, change, reason.before, value, reason.after);
  }
}

void Applier::count(const Decision& d) {
  ++counts_.read;
  if (!d.managed) return;  // not managed, or its climb failed
  ++counts_.managed;
  ++(d.move == Move::up ? counts_.climbed : d.move == Move::down ? counts_.dropped : counts_.unchanged);
  tally_.add(d.member.kind, d.held.current_grade, d.result.new_grade, d.move == Move::up,
             d.move == Move::down);
}

void Applier::settle_whole(size_t members) {
  const bool lines = report_ == Report::member_lines;
  // One loop for the batch's lines: each made at once in the output's room
  // when it can be (nearly always), else through the formats.
  for (size_t k = 0; k < members; ++k) {
    const Decision& d = batch_[k];
    count(d);
    if (!lines) continue;
    const Member& m = d.member;
    const int current = d.held.current_grade;
    // A member not managed (or whose climb failed) has the line without an arrow.
    const int new_grade = d.managed ? d.result.new_grade : -1;
    char* room = report_line_ ? console_.converted_line_room(ReportLine::room) : nullptr;
    if (char* end = room ? report_line_->write(room, d.number, m, current, new_grade) : nullptr) {
      console_.print_converted_line(end);
    } else {
      print_member_part(d.number, m, current, new_grade, d.managed ? arrow_colour(d.move) : Colour::white);
      console_.print("", true);
    }
    // A dry run's line after a managed member's.
    if (d.managed && mode_ == RunMode::dry_run) console_.print(climb_note(grades_, m.kind, d.result), true);
  }
}

void Applier::settle_part(const Decision& d) {
  count(d);
  if (report_ != Report::member_lines) return;
  print_member_part(d.number, d.member, d.held.current_grade, d.managed ? d.result.new_grade : -1,
                    d.managed ? arrow_colour(d.move) : Colour::white);
}

void Applier::after_output(RecordFile& users) {
  // Output handed to the system may have waited for its reader (a pager,
  // CTRL+S, a slow link) while the host went on: what was read before it is
  // read again, and with it the file's size that the record writes rely on;
  // the journal is looked at again too (its size, its header and its name).
  if (console_.stats().writes == writes_seen_) return;
  users.drop_read_ahead();
  journal_.check();
  writes_seen_ = console_.stats().writes;
}

const Applier::ReasonText& Applier::reason_text(int member_kind, const Climb& result) {
  constexpr size_t orders = tier::grades + 1, tests = static_cast<size_t>(Test::profile) + 1;
  if (reasons_.empty()) {
    reasons_.resize(grades_.top_order.size() * orders * tests);
    for (size_t g = 0; g < grade_texts_.size(); ++g)
      grade_texts_[g] = history_.grade_text(static_cast<int>(g), grades_.names[g]);
    history_.set_time(now_);
  }
  // The same words for every member whose climb stops at the same test of
  // the same order: only the value differs.
  const auto k = static_cast<size_t>(member_kind);
  const auto o = static_cast<size_t>(result.stopped_order);
  const auto t = static_cast<size_t>(result.failed);
  ReasonText& r = reasons_[(k * orders + o) * tests + t];
  if (!r.made) {
    const ReasonWords words = climb_reason_words(grades_, member_kind, result);
    r.before = history_.reason_piece(words.before);
    r.after = history_.reason_piece(words.after);
    r.has_value = words.has_value;
    r.made = true;
  }
  return r;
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

Ending handle_run_error(const RuntimeError& error, RunMode mode) {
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

namespace {

// A failure found at the run's end: logged as the run's error, unless the run
// has logged one of its own already.
void end_failure(Ending& end, const RuntimeError& e, RunMode mode) {
  if (end.status == exit_ok) {
    Ending failed = handle_run_error(e, mode);
    end.status = failed.status;
    end.lines.insert(end.lines.end(), failed.lines.begin(), failed.lines.end());
  } else {
    end.lines.push_back(failure_line("tierrun", e));
  }
}

// The lines a run says at its end, added to its report file below the member
// lines, cleaned and broken as on stderr; a member line a failure cut short is
// ended first.
void add_to_report(const std::vector<std::string>& lines) {
  Console& console = Console::get();
  if (console.column() != 0) console.print("", true);
  for (const std::string& line : lines) {
    const std::string shown = safe_for_terminal(line, console.encoding());
    for (const std::string& part : wrap_message(shown, console.encoding(), screen_columns)) {
      if (char* d = console.converted_line_room(part.size())) {
        console.print_converted_line(std::copy(part.begin(), part.end(), d));
      } else {
        console.print(message_to_cp932(part), true);
      }
    }
  }
  console.flush();  // a failure to write them is the report's failure
}

}  // namespace

int open_report(const std::string& path) {
  // Outside a board (no OTHERS/: a mount that failed, the wrong directory)
  // nothing is created: the run stops as its first board file would stop it.
  ::close(open_board_file(map_path("OTHERS") + "/.", O_PATH | O_DIRECTORY, loc::open_names));
  return open_board_plain_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0640, loc::open_report);
}

void end_run(Ending& end, Applier* applier, const std::tm& started, RunMode mode, const RunOutput& output) {
  if (applier) {
    applier->end_journal();
    for (const std::string& path : applier->created_files())
      end.lines.push_back(fill(tr("tierrun: %s was missing: created empty"), {path}) + working_user_note());
  }
  if (applier && mode == RunMode::update) {
    if (!applier->journal_lost_name().empty())
      end_failure(
          end,
          RuntimeError(err_no_data, loc::open_journal, map_path(journal_path), applier->journal_lost_name()),
          mode);
    try {
      applier->commit_history();
    } catch (const RuntimeError& e) {
      end_failure(end, e, mode);
    }
    if (applier->journal_bytes_dropped() > 0)
      end.lines.push_back(fill(tr("tierrun: OTHERS/TIERRUN.JNL: %d bytes after its last whole run were no "
                                  "run's journal and were dropped"),
                               {applier->journal_bytes_dropped()}) +
                          working_user_note());
  }
  // A board with no member gets no grade: as worth a word as a failure the next morning.
  if (applier && end.status == exit_ok && applier->counts().read == 0)
    end.lines.push_back(fill(tr("tierrun: %s holds no member record: 0 members read, no grade decided"),
                             {map_path(member_file_path)}) +
                        working_user_note());
  const std::string summary = summary_line(applier ? applier->counts() : RunCounts{}, started, mode);
  if (output.report_file) {
    std::vector<std::string> last = end.lines;
    last.push_back(summary);
    add_to_report(last);
  }
  report_failure(end, end.status == exit_ok ? N_("every member was still evaluated to the end of the run")
                                            : N_("the run ended at the failure said here"));
  // Quiet: a good run with nothing to warn of says nothing; anything else is said whole, with the summary.
  if (output.quiet && end.status == exit_ok && end.lines.empty()) return;
  end.lines.push_back(summary);
}

}  // namespace tier::run
