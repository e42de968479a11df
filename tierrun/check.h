// The preflight of a board: is this a board, would a real run start, and what
// would stop it. Reads only: no lock is taken and no file is created or
// written (the error log neither).
#pragma once

namespace tier {
class Console;
}

namespace tier::run {

// Looks at the board in the working directory as the user the tools work as
// and prints one line per thing looked at: the directory, each file (present,
// owner and mode, readable and writable, links and whether they would be
// followed), the member file's size, the shape of the grade table and the
// name list, the profiles, the locks and the journal. Returns the number of
// troubles, each of which would stop a real run or make it do nothing.
unsigned check_board(Console& console);

}  // namespace tier::run
