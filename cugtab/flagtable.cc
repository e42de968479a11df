#include "cugtab/flagtable.h"

#include "board/files.h"
#include "board/i18n.h"
#include "board/paths.h"

namespace tier::cugtab {

const char* const flag_table_path = "OTHERS\\CUGRUN.DAT";

namespace {

size_t at(int i) { return static_cast<size_t>(i); }

uint32_t record_of(int column) { return static_cast<uint32_t>(column + 1); }

}  // namespace

uint8_t FlagTable::value(int column, int row) const { return values[at(column)][at(row)]; }

const std::string& FlagTable::name(int row) const { return names[at(row)]; }

void FlagTable::toggle(int column, int row) {
  if (column == row) return;
  uint8_t& v = values[at(column)][at(row)];
  v = static_cast<uint8_t>((v + 1) % 2);
}

// The flag table editor's slot, held from the load to the end, in the words
// of a refusal to a second editor.
const SlotHolder session_slot{LockSlot::flag_editor,
                              N_("cugtab is already editing this board's CUG flag table")};

FlagTable load_flag_table(BoardLock* board) {
  FlagTable table;
  table.names = load_name_list(loc::open_names, loc::read_names).lines;

  RecordFile file(map_path(flag_table_path), flag_record_length, loc::open_table);
  // One flag table editor per board: the session's slot on the file it rewrites in place.
  if (board) board->hold(session_slot, file.descriptor(), file.path(), true, {}, loc::open_names);
  for (int c = 0; c < grade_count; ++c) {
    uint8_t buf[flag_record_length];
    file.read(record_of(c), buf, loc::read_table);
    for (int r = 0; r < grade_count; ++r) table.values[at(c)][at(r)] = buf[r];
    table.values[at(c)][at(c)] = flag_fixed;
  }
  file.close(loc::read_table);
  return table;
}

void save_flag_table(const FlagTable& table, const BoardLock* board) {
  RecordFile file(map_path(flag_table_path), flag_record_length, loc::open_save);
  if (board) board->require_held_file(LockSlot::flag_editor, file.descriptor(), file.path(), loc::open_save);
  for (int c = 0; c < grade_count; ++c) {
    // The diagonal is held as 2 in memory from the load on, so it goes out as 2.
    file.write(record_of(c), table.values[at(c)].data(), loc::write_table);
  }
  file.close(loc::close_save);
}

}  // namespace tier::cugtab
