#include "tiertab/model.h"

#include <cmath>

#include "board/errors.h"
#include "board/files.h"
#include "board/paths.h"

namespace tier::tiertab {

const char* const kept_table_path = "OTHERS\\TIERRUN.BAK";
const char* const kept_names_path = "OTHERS\\FLAGS.BAK";

namespace {

constexpr Real lowest_storable = -32768;
constexpr Real highest_storable = 32767;

// The order is the units digit of kind x 10 + order on disk, so only 0..9 survive.
bool writable_order(Real kind, Real order) {
  if (order != std::trunc(order) || order < 0 || order > 9) return false;
  const double level_d = static_cast<double>(kind) * 10 + static_cast<double>(order);
  return level_d >= lowest_storable && level_d <= highest_storable;
}

// The name list's bytes as they stand, up to kept_names_bytes, read the way the load reads it.
std::string name_list_bytes(const std::string& path) {
  TextFileReader file(path, loc::open_name_list, loc::read_name_item);
  std::string bytes;
  while (bytes.size() < kept_names_bytes && file.read_more(bytes)) {
  }
  if (bytes.size() > kept_names_bytes) bytes.resize(kept_names_bytes);
  return bytes;
}

// The table file's bytes the save rewrites (records 1..16), as they are now.
std::string table_bytes(const RecordFile& file) {
  std::string bytes(grade_record_size * grade_count, '\0');
  bytes.resize(
      pread_full(file.descriptor(), bytes.data(), bytes.size(), 0, loc::read_kept_table, file.path()));
  return bytes;
}

// The table and the names the save is about to replace, kept beside them.
void keep_replaced(const GradeEditor& editor, const RecordFile& table) {
  const TextFileLocations at{loc::create_kept, loc::write_kept, loc::close_kept};
  replace_binary_file(map_path(kept_table_path), table_bytes(table), at);
  replace_binary_file(map_path(kept_names_path), editor.name_list_bytes, at);
}

}  // namespace

Entry GradeEditor::set_name(int grade, std::string_view text) {
  if (grade >= named_grades || text.empty()) return Entry::unchanged;
  // A line that would split or change on the next read would move the grades after it.
  if (!reads_back_as_itself(text)) return Entry::refused;
  names[static_cast<size_t>(grade)] = std::string(text);
  return Entry::stored;
}

Entry GradeEditor::set_number(int grade, int column, std::string_view text) {
  if (text.empty()) return Entry::unchanged;
  Real value = text_to_number(text);
  if (value > number_cap) value = number_cap;
  // Refused here so that the save can always write what the screen shows.
  if (value < lowest_storable) return Entry::refused;
  if (column == order_column && !writable_order(kind(grade), value)) return Entry::refused;
  cell(grade, column) = value;
  return Entry::stored;
}

void GradeEditor::cycle_kind(int grade) {
  Real& k = cell(grade, kind_column);
  k = static_cast<Real>(int_mod(static_cast<double>(k) + 1, 3, 0));
}

void GradeEditor::toggle_profile(int grade) {
  Real& p = cell(grade, prof_column);
  p = static_cast<Real>(int_mod(static_cast<double>(p) + 1, 2, 0));
}

bool GradeEditor::has_duplicate() const {
  for (int a = 0; a < grade_count; ++a) {
    for (int b = 0; b < grade_count; ++b) {
      if (a != b && kind(a) == kind(b) && order(a) == order(b) && order(a) > 0) return true;
    }
  }
  return false;
}

GradeTable GradeEditor::to_records() const {
  GradeTable table;
  for (int g = 0; g < grade_count; ++g) {
    GradeRecord& r = table[static_cast<size_t>(g)];
    r.level_d =
        round_to_i16(static_cast<double>(kind(g)) * 10 + static_cast<double>(order(g)), loc::convert_level);
    // Columns 3..11 hold the thresholds in the order of the record.
    for (int c = first_value_column; c <= prof_column; ++c) {
      r.thresholds[static_cast<size_t>(c - first_value_column)] =
          round_to_i16(cell(g, c), loc::value_column_base + static_cast<unsigned>(c));
    }
  }
  return table;
}

GradeEditor load_editor(BoardLock* board) {
  GradeEditor editor;
  NameList names = load_name_list(loc::open_name_list, loc::read_name_item);
  editor.names = std::move(names.lines);
  editor.name_list_path = std::move(names.path);
  editor.name_list_bytes = name_list_bytes(editor.name_list_path);

  RecordFile file(map_path(grade_table_path), grade_record_size, loc::open_grade_table);
  // One grade editor per board: the session's slot on the file it rewrites in place.
  if (board)
    board->hold(LockSlot::tiertab_session, file.descriptor(), file.path(), true, {}, loc::open_name_list);
  const GradeTable table = read_grade_table(file, loc::read_grade_record);
  file.close(loc::read_grade_record);
  for (int g = 0; g < grade_count; ++g) {
    const GradeRecord& r = table[static_cast<size_t>(g)];
    editor.cell(g, kind_column) = static_cast<Real>(kind_of(r.level_d));
    editor.cell(g, order_column) = static_cast<Real>(order_of(r.level_d));
    for (int c = first_value_column; c <= prof_column; ++c) {
      editor.cell(g, c) = static_cast<Real>(r.thresholds[static_cast<size_t>(c - first_value_column)]);
    }
  }
  return editor;
}

void save_editor(const GradeEditor& editor, BoardLock* board) {
  // Every value is converted before anything is written, so a value that cannot
  // be stored fails the save before either file is touched.
  const GradeTable records = editor.to_records();
  RecordFile file(map_path(grade_table_path), grade_record_size, loc::open_grade_table_save);
  if (board) {
    board->require_held_file(LockSlot::tiertab_session, file.descriptor(), file.path(),
                             loc::open_grade_table_save);
    board->hold(LockSlot::grade_tables, file.descriptor(), file.path(), true, table_lock_wait,
                loc::create_name_list);
  }
  keep_replaced(editor, file);
  save_name_list(editor.names, editor.name_list_path, loc::create_name_list, loc::write_name,
                 loc::close_name_list);
  write_grade_table(records, file, loc::write_grade_record);
  file.close(loc::close_grade_table_save);
  if (board) board->release(LockSlot::grade_tables);
}

}  // namespace tier::tiertab
