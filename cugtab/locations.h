// The location numbers of cugtab: every place where it can fail has one, and
// the error log line carries it.
// The numbers are part of the error log's format (the sysop and scripts read
// them): a number once given is never renumbered or reused.
#pragma once

namespace tier::cugtab::loc {

constexpr unsigned open_names = 6;     // opening the grade name list
constexpr unsigned read_names = 10;    // reading an item of it
constexpr unsigned open_table = 15;    // opening the CUG flag table
constexpr unsigned read_table = 19;    // reading a record of it (also the close after the load)
constexpr unsigned wait_key = 50;      // the break while waiting for a key
constexpr unsigned open_save = 83;     // opening the table for the save
constexpr unsigned write_table = 103;  // writing a record of it
constexpr unsigned close_save = 105;   // closing it after the save
constexpr unsigned create_log = 129;   // the error trap's own steps on OTHERS\CUGTAB.ERR
constexpr unsigned write_log = 130;
constexpr unsigned close_log = 131;

}  // namespace tier::cugtab::loc
