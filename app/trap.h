// The error trap: what a tool does with a runtime error that reaches its
// handler, and with the break key. Each tool's start (tool.h) has the one
// catch and hands what it caught to these functions; what they have to say on
// stderr is said by the start once the terminal is restored.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "board/errors.h"
#include "board/files.h"

namespace tier {

// The log file of a tool and the location numbers of the handler's own steps
// that can fail (closing the files never does).
struct TrapConfig {
  const char* program;    // "tiertab", for the lines on stderr
  const char* log_path;   // DOS path, e.g. "OTHERS\TIERTAB.ERR"
  TextFileLocations log;  // opening, writing and closing the log
};

// How a tool ends: its exit status and the lines it says on stderr.
struct Ending {
  int status = exit_ok;
  std::vector<std::string> lines;
};

// The generic handler: closes every file, rewrites the log with one line
// describing the error; exit_logged, with the failure in words for stderr. A
// failure while it runs shows the fatal error display: exit_fatal, and stderr
// names both failures.
Ending handle_error(const TrapConfig& trap, const RuntimeError& error);

// Same, with the time the log line carries given (for tests).
Ending handle_error(const TrapConfig& trap, const RuntimeError& error, const std::tm& now);

// For a run that must write nothing: closes every file; exit_logged, with the
// failure in words for stderr and no log.
Ending report_error(const char* program, const RuntimeError& error);

// The editors' break: closes every file, shows the break display, exit_break.
Ending handle_break(const BreakRequest& request);

}  // namespace tier
