// The location numbers of tiertab: every place where it can fail has one, and
// the error log line carries it.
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
constexpr unsigned key_wait = 62;    // the break key while waiting for a key
constexpr unsigned line_input = 75;  // the break key during a value entry

}  // namespace tier::tiertab::loc
