// The preflight of a board: is this a board, would a real run start, and what
// would stop it. Reads only: no lock is taken and no file is created or
// written (the error log neither).
#pragma once

namespace tier {
class Console;
}

namespace tier::run {

// Looks at the board in the working directory as the user the tools work as
// (as_given: the user --as named) and prints one row per thing looked at:
// the directory, each file (present, owner and mode, readable and writable,
// links and whether they are followed), the member file's size, the shape
// of the grade table and the name list, the profiles and what hangs on them,
// the locks and the journal. Every file is opened as a run opens it, by the
// same functions and link rule, but only for reading. A trouble that one
// command mends ends with that command. Returns the number of troubles, each
// of which would stop a real run or make it do less than its work.
unsigned check_board(Console& console, bool as_given);

}  // namespace tier::run
