// The location numbers of tierrun: every place where a run can fail has one,
// and the error log line carries it.
// The numbers are part of the error log's format (the sysop and scripts read
// them): a number once given is never renumbered or reused.
#pragma once

namespace tier::run::loc {

constexpr unsigned open_names = 18;      // opening the grade name list
constexpr unsigned read_name = 22;       // reading an item of it
constexpr unsigned open_grades = 33;     // opening the grade table
constexpr unsigned read_grade = 36;      // reading a grade record
constexpr unsigned build_order = 56;     // a kind-0 grade of negative order entered into the sequences
constexpr unsigned open_members = 68;    // opening the member file
constexpr unsigned read_member = 71;     // reading a member record (55 past the last one: the end)
constexpr unsigned open_profile = 129;   // listing the PROFILE directory
constexpr unsigned write_member = 149;   // writing a member record back
constexpr unsigned open_journal = 150;   // the journal of the run, for an undo
constexpr unsigned write_history = 151;  // appending to the history
constexpr unsigned read_history = 151;   // reading it back (--history)
constexpr unsigned choose_run = 152;     // an older run asked for while a newer one's changes stand
constexpr unsigned open_report = 160;    // opening the file of --report

// The error trap's own steps on OTHERS\TIERRUN.ERR.
constexpr unsigned create_log = 185;
constexpr unsigned write_log = 186;
constexpr unsigned close_log = 187;

}  // namespace tier::run::loc
