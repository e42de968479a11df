#include "tierrun/card.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>

#include "board/encoding.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/historyline.h"
#include "board/i18n.h"
#include "board/locks.h"
#include "board/memberfile.h"
#include "board/paths.h"
#include "console/console.h"
#include "console/text.h"
#include "grading/evaluate.h"
#include "grading/grades.h"
#include "grading/profiles.h"
#include "tierrun/history.h"
#include "tierrun/locations.h"
#include "tierrun/run.h"

namespace tier::run {

namespace {

constexpr size_t changes_shown = 5;  // the last changes of grade a card lists

// The card's texts are CP932, where a character takes as many cells as it has
// bytes (a double-byte one two, a half-width kana one): padded by bytes.
std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}
std::string right_aligned(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

std::string value_text(Real value) {
  std::string text;
  append_reason_value(text, value);
  return text;
}

// "3 常連, order 2" (CP932), or that no grade is held.
std::string grade_text(const Grades& grades, int grade) {
  if (grade == no_grade) return tr_cp932("no grade");
  const auto g = static_cast<size_t>(grade);
  return fill(tr_cp932("%1$d %2$s, order %3$s"), {grade, grades.names[g], value_text(grades.order[g])});
}

const char* test_label(Test test) {
  switch (test) {
    case Test::absence:
      return N_("days since last access");
    case Test::accesses:
      return N_("accesses");
    case Test::posts:
      return N_("posts");
    case Test::uploads:
      return N_("uploads");
    case Test::ratio:
      return N_("upload/download ratio");
    case Test::profile:
      return N_("profile");
    case Test::none:
      break;
  }
  return "";
}

// One test's row, over the columns label 2, value 26, threshold 37, result 50:
// "  accesses                 120  >= 200       missed, 80 short".
std::string test_row(const TestOutcome& t) {
  std::string row = "  " + padded(tr_cp932(test_label(t.test)), 24);
  if (!t.counted) return row + tr_cp932("not counted: no downloads yet");
  const std::string value =
      t.test == Test::profile ? (t.value > 0 ? tr_cp932("yes") : tr_cp932("no")) : value_text(t.value);
  row += right_aligned(value, 9) + "  ";
  row += padded((t.test == Test::absence ? "<= " : ">= ") + value_text(t.threshold), 12) + ' ';
  // The distance to the threshold, counted the way the test goes.
  const Real by = t.test == Test::absence ? t.threshold - t.value : t.value - t.threshold;
  if (t.test == Test::profile) return row + (t.met ? tr_cp932("met") : tr_cp932("missed: no profile"));
  if (t.met) return row + fill(tr_cp932("met, %s to spare"), {value_text(by)});
  // Days away are too many, anything else too few.
  return row + fill(t.test == Test::absence ? tr_cp932("missed, %s over") : tr_cp932("missed, %s short"),
                    {value_text(-by)});
}

// Everything a card needs that is the same for every member.
struct Board {
  Grades grades;
  ProfileIndex profiles;
  Today today;
  std::string day;  // "2027-01-02": the day the cards are decided on
};

// The grade files as a dry run loads them (the shared lock on the tables
// while they are read, nothing created), and the PROFILE listing.
void load_board(Board& board, const std::tm& now) {
  BoardLock tables(BoardLock::ReadOnly{}, loc::open_names);
  load_grade_files(board.grades, tables, RecordFile::Access::read_only);
  board.grades.build_sequences(loc::build_order);
  board.profiles.load(loc::open_profile);
  board.today = today_of(now);
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", (now.tm_year + 1900) % 10000, (now.tm_mon + 1) % 100,
                now.tm_mday % 100);
  board.day = day;
}

// The orders above the grade held, each with every test: from the order
// above the grade held, or from where the climb stops when that is lower (a
// drop), so that the failed test is among them.
void print_orders(Console& console, const Board& board, const Member& m, int elapsed,
                  const Classification& held, const Climb& result, ProfileTest has_profile) {
  const Grades& g = board.grades;
  const auto k = static_cast<size_t>(m.kind);
  const int order_held =
      held.current_grade == no_grade ? 1 : static_cast<int>(g.order[static_cast<size_t>(held.current_grade)]);
  int first = std::max(order_held + 1, 2);
  if (result.stopped_order > 0) first = std::min(first, result.stopped_order);
  if (first > g.top_order[k]) return console.print(tr_cp932("no higher order in the sequence"), true);
  for (int o = first; o <= g.top_order[k]; ++o) {
    const int grade = g.sequence[k][static_cast<size_t>(o)];
    console.print(fill(tr_cp932("order %1$d: %2$d %3$s"), {o, grade, g.names[static_cast<size_t>(grade)]}),
                  true);
    for (const TestOutcome& t : order_tests(g, m, elapsed, has_profile, o)) console.print(test_row(t), true);
  }
}

// The grade a run would give now and why: the dry run's decision and its
// line for the member, made by the same library calls the run makes.
void print_decision(Console& console, const Board& board, const Member& m) {
  const Grades& g = board.grades;
  const Classification held = classify(g, m.mask, m.kind);
  console.print(fill(tr_cp932("grade now: %s"), {grade_text(g, held.current_grade)}), true);
  if (held.managed_held <= 0) {
    console.print(tr_cp932("holds no managed grade: a run leaves the grade as it is"), true);
    return;
  }
  const int elapsed = elapsed_days(m.lodate, board.today);
  int profile = -1;  // asked once, as a run asks it
  const auto has_profile = [&] {
    if (profile < 0) profile = board.profiles.has_profile(m.id) ? 1 : 0;
    return profile == 1;
  };
  const Climb result = climb(g, m, elapsed, has_profile);
  print_orders(console, board, m, elapsed, held, result, has_profile);
  const Move move = move_between(g, held.current_grade, result.new_grade);
  const char* how = move == Move::up     ? N_("%s (a climb)")
                    : move == Move::down ? N_("%s (a drop)")
                                         : N_("%s (no change of order)");
  console.print(fill(tr_cp932("a run on %1$s would give: %2$s"),
                     {board.day, fill(tr_cp932(how), {grade_text(g, result.new_grade)})}),
                true);
  console.print(climb_note(g, m.kind, result), true);
}

// The card's history part: the last changes kept for the member, oldest first.
void print_changes(Console& console, const std::deque<std::string>& lines) {
  console.print(tr_cp932("last changes of grade:"), true);
  if (lines.empty()) console.print(tr_cp932("  none in the history"), true);
  for (const std::string& line : lines) {
    HistoryEntry e;
    parse_history_line(line, e);
    std::string row = "  ";
    row.append(e.when);
    row.append(e.when.size() < 21 ? 21 - e.when.size() : 1, ' ');
    console.print(row + cp932(e.from) + cp932(" → ") + cp932(e.to), true);
    if (!e.reason.empty()) console.print("    " + cp932(e.reason), true);
  }
}

// The last changes of every member asked for, by UTF-8 ID as the history holds
// them. A board whose history was never begun has none (it is no failure: a
// card only reads).
std::vector<std::deque<std::string>> last_changes(const std::vector<std::string>& ids) {
  std::vector<std::deque<std::string>> changes(ids.size());
  std::vector<std::string> files;
  try {
    files = history_files();
  } catch (const RuntimeError& e) {
    if (e.number() != err_not_found) throw;
  }
  for (const std::string& path : files)
    read_history_file(path, [&](std::string_view line) {
      HistoryEntry e;
      if (!parse_history_line(line, e)) return;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i].empty() || ids[i] != e.id) continue;
        changes[i].emplace_back(line);
        if (changes[i].size() > changes_shown) changes[i].pop_front();
      }
    });
  return changes;
}

void print_card(Console& console, const Board& board, uint32_t number, const Member& m,
                const std::deque<std::string>& changes) {
  console.print(
      fill(tr_cp932("record %1$u  ID %2$s  handle %3$s  %4$s"),
           {number, m.id, m.handle,
            m.kind == 2 ? tr_cp932("wireless member (kind 2)") : tr_cp932("wired member (kind 1)")}),
      true);
  print_decision(console, board, m);
  print_changes(console, changes);
}

}  // namespace

void print_member_cards(Console& console, const std::vector<std::string>& ids, const std::tm& now,
                        CardListing& listing) {
  Board board;
  load_board(board, now);
  // The IDs as the member file holds them (CP932); one with no CP932 form is no member's.
  const TerminalText& text = TerminalText::get(console.encoding());
  std::vector<std::string> wanted, wanted_utf8;
  for (const std::string& id : ids) {
    const std::optional<std::string> bytes = text.text_to_cp932(id);
    wanted.push_back(bytes.value_or(std::string()));
    wanted_utf8.push_back(bytes ? cp932_to_utf8(*bytes) : std::string());
  }
  // Where each ID's records are, in the order of the member file.
  std::vector<std::vector<std::pair<uint32_t, std::vector<uint8_t>>>> found(ids.size());
  RecordFile users(map_path(member_file_path), member_record_size, loc::open_members,
                   RecordFile::Access::read_only);
  std::vector<uint8_t> record(member_record_size);
  for (uint32_t n = 1; n <= max_members && users.read_if_present(n, record.data(), loc::read_member); ++n) {
    if (console.break_pending()) throw BreakRequest(0);
    const Member m = decode_member(record.data());
    for (size_t i = 0; i < ids.size(); ++i)
      if (!wanted[i].empty() && m.id == wanted[i]) found[i].emplace_back(n, record);
  }
  const std::vector<std::deque<std::string>> changes = last_changes(wanted_utf8);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (found[i].empty()) listing.unknown.push_back(ids[i]);
    for (const auto& [number, bytes] : found[i]) {
      if (listing.shown++ > 0) console.print("", true);
      print_card(console, board, number, decode_member(bytes.data()), changes[i]);
    }
  }
  listing.done = true;
}

std::string card_summary(const CardListing& c) {
  if (!c.done || c.unknown.empty()) return {};
  std::string line = tr("tierrun: --member: no record holds");
  for (const std::string& id : c.unknown) {
    line += ' ';
    // As typed, but a control byte is not replayed on the terminal.
    for (const char ch : id) line += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F ? '?' : ch;
  }
  return line;
}

}  // namespace tier::run
