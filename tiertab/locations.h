// The location numbers of tiertab: every place where it can fail has one, and
// the error log line carries it.
// The numbers are part of the error log's format (the sysop and scripts read
// them): a number once given is never renumbered or reused.
#pragma once

namespace tier::tiertab::loc {

constexpr unsigned open_name_list = 7;
constexpr unsigned read_name_item = 11;
constexpr unsigned open_grade_table = 16;
constexpr unsigned read_grade_record = 19;
constexpr unsigned create_name_list = 125;
constexpr unsigned write_name = 127;
constexpr unsigned close_name_list = 129;
constexpr unsigned open_grade_table_save = 131;
constexpr unsigned convert_level = 134;
// Column c (3..11) of a grade is converted at value_column_base + c.
constexpr unsigned value_column_base = 132;
constexpr unsigned write_grade_record = 144;
constexpr unsigned close_grade_table_save = 146;
// Keeping the table and the names a save replaces (OTHERS\TIERRUN.BAK, OTHERS\FLAGS.BAK).
constexpr unsigned read_kept_table = 147;
constexpr unsigned create_kept = 148;
constexpr unsigned write_kept = 149;
constexpr unsigned close_kept = 150;
constexpr unsigned key_wait = 62;    // the break key while waiting for a key
constexpr unsigned line_input = 75;  // the break key during a value entry
// The error trap's own steps on OTHERS\TIERTAB.ERR.
constexpr unsigned create_log = 213;
constexpr unsigned write_log = 214;
constexpr unsigned close_log = 215;
// F2's preview, which only reads.
constexpr unsigned preview_lock = 216;         // the grade table opened and its tables' slot held
constexpr unsigned preview_members = 217;      // the member file opened
constexpr unsigned preview_read_member = 218;  // a member record read
constexpr unsigned preview_profiles = 219;     // the PROFILE directory listed
constexpr unsigned preview_order = 220;        // the promotion sequences built

}  // namespace tier::tiertab::loc
