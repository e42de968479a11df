// The error trap: what a tool does with a runtime error that reaches its
// handler, and with the break key. Each tool's main has the one catch and
// hands what it caught to these functions.
#pragma once

#include <ctime>
#include <functional>

#include "common/errors.h"

namespace tier {

// The log file of a tool and the location numbers of the handler's own steps.
struct TrapConfig {
  const char* log_path;  // DOS path, e.g. "OTHERS\TIERTAB.ERR"
  unsigned close_all;
  unsigned open_log;
  unsigned write_log;
  unsigned close_log;
};

// The generic handler: closes every file, rewrites the log with one line
// describing the error and returns exit_logged. A failure while it runs shows
// the fatal error display and returns exit_fatal.
int handle_error(const TrapConfig& trap, const RuntimeError& error);

// Same, with the time the log line carries given (for tests).
int handle_error(const TrapConfig& trap, const RuntimeError& error, const std::tm& now);

// For a run that must write nothing: closes every file and shows on stderr
// the line the log would have got; returns exit_logged.
int report_error(const RuntimeError& error);

// The editors' break: closes every file, shows the break display, returns exit_break.
int handle_break(const BreakRequest& request);

}  // namespace tier
