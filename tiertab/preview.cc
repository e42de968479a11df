#include "tiertab/preview.h"

#include <algorithm>
#include <optional>

#include "board/encoding.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/gradetable.h"
#include "board/i18n.h"
#include "board/memberfile.h"
#include "board/numeric.h"
#include "board/paths.h"
#include "console/console.h"
#include "console/editor.h"
#include "console/tallytable.h"
#include "grading/evaluate.h"
#include "grading/profiles.h"
#include "tiertab/screen.h"

namespace tier::tiertab {

namespace {

constexpr int title_row = 0, first_line_row = 1, key_row = 24;

// The grade table file opened to hold the tables' slot on, or nothing when
// there is none (the slot is then held on the lock file alone).
std::optional<RecordFile> table_file() {
  return open_record_file_if_present(map_path(grade_table_path), grade_record_size, loc::preview_lock,
                                     RecordFile::Access::read_only);
}

// The tables' slot held shared for as long as this lives.
class TablesHeld {
 public:
  explicit TablesHeld(BoardLock* board)
      : board_(board), table_(board ? table_file() : std::optional<RecordFile>()) {
    if (!board_) return;
    board_->hold(grade_tables_slot, table_ ? table_->descriptor() : -1, map_path(grade_table_path), false,
                 table_lock_wait, loc::preview_lock);
  }
  ~TablesHeld() {
    if (board_) board_->release(LockSlot::grade_tables);
  }
  TablesHeld(const TablesHeld&) = delete;
  TablesHeld& operator=(const TablesHeld&) = delete;

 private:
  BoardLock* board_;
  std::optional<RecordFile> table_;
};

// The member file opened for reading only, or nothing when the board has none.
std::optional<RecordFile> member_file() {
  return open_record_file_if_present(map_path(member_file_path), member_record_size, loc::preview_members,
                                     RecordFile::Access::read_only);
}

// One line of the rows: its text, and whether all its counts are zero.
struct Line {
  std::string text;
  bool empty = false;
};

// Draws the lines from row first_line_row, each on its row, and the key's line
// on the last row; nothing reaches the last column, so nothing scrolls.
void draw_lines(const std::vector<std::string>& lines) {
  Console& con = Console::get();
  con.clear();
  con.set_colour(colour_normal);
  con.locate(0, title_row);
  con.print(tr_cp932("F2: what a run would do with the table as edited (not saved)"));
  int row = first_line_row;
  for (const std::string& line : lines) {
    con.locate(0, row++);
    con.print(line);
  }
  con.locate(0, key_row);
  con.print(tr_cp932("Any key: back to the table"));
}

}  // namespace

Grades grades_of(const GradeEditor& editor) {
  Grades g;
  NameList list;
  list.lines = editor.names;
  g.set_names(list);
  g.set_table(editor.to_records());
  g.build_sequences(loc::preview_order);
  return g;
}

PreviewCounts count_members(const Grades& grades, const std::tm& now, BoardLock* board) {
  PreviewCounts counts;
  const TablesHeld held(board);
  std::optional<RecordFile> users = member_file();
  if (!users) {
    counts.no_member_file = true;
    return counts;
  }
  ProfileIndex profiles;
  profiles.load(loc::preview_profiles);
  const Today today = today_of(now);
  const PromotionSteps steps(grades);
  uint8_t record[member_record_size];
  for (uint32_t n = 1; n <= max_members && users->read_in_scan(n, record, loc::preview_read_member); ++n) {
    ++counts.members_read;
    const Member m = decode_member(record);
    tally_member(counts.tally, grades, steps, m, elapsed_days(m.lodate, today),
                 [&] { return profiles.has_profile(m.id); });
  }
  users->close(loc::preview_read_member);
  return counts;
}

std::vector<std::string> preview_lines(const Grades& g, const PreviewCounts& counts, bool wide_blocks,
                                       size_t rows) {
  std::vector<std::string> out;
  if (counts.no_member_file) {
    out.push_back(fill(tr_cp932("%s is missing: no member to decide"), {map_path(member_file_path)}));
    return out;
  }
  const GradeTally& t = counts.tally;
  for (std::string& heading : tally_headings()) out.push_back(std::move(heading));
  const unsigned most = t.largest_count();
  std::vector<Line> lines;
  for (size_t k = 1; k <= 2; ++k) {
    if (g.top_order[k] < 1) continue;
    const int kind = static_cast<int>(k);
    lines.push_back({tally_kind_heading(kind), false});
    for (const int grade : tally_rows(g, t, kind)) {
      const auto j = static_cast<size_t>(grade);
      lines.push_back({tally_row(order_in_sequence(g, kind, grade), grade, g.names[j], t.columns(kind, grade),
                                 most, wide_blocks),
                       t.now[k][j] == 0 && t.after[k][j] == 0});
    }
  }
  const size_t room = rows > out.size() ? rows - out.size() : 0;
  // Too many rows for the screen: the empty ones go first.
  if (lines.size() > room)
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const Line& l) { return l.empty; }),
                lines.end());
  size_t left_out = 0;
  if (lines.size() > room && room > 0) {
    left_out = lines.size() - (room - 1);
    lines.resize(room - 1);
  }
  for (const Line& l : lines) out.push_back(l.text);
  if (left_out > 0)
    out.push_back(fill(tr_cp932("(%u more rows not shown)"), {static_cast<unsigned>(left_out)}));
  if (counts.members_read == 0) out.push_back(tr_cp932("The member file holds no member record."));
  return out;
}

void show_preview(const GradeEditor& editor, BoardLock* board) {
  Console& con = Console::get();
  constexpr size_t line_rows = key_row - first_line_row - 1;  // a blank row above the key's line
  std::vector<std::string> lines;
  try {
    const Grades grades = grades_of(editor);
    lines = preview_lines(grades, count_members(grades, local_now(), board),
                          con.encoding() != TermEncoding::utf8, line_rows);
  } catch (const RuntimeError& e) {
    // Only a look: the editing goes on, with its unsaved edits.
    lines = {message_to_cp932(failure_line("tiertab", e))};
  }
  draw_lines(lines);
  con.read_key(loc::key_wait);
  con.clear();
  print_title(title);
  draw_table(editor);
}

}  // namespace tier::tiertab
