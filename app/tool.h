// The one start of every tool: the standard descriptors, the arguments, the
// screen set-up, the one catch around the tool's work, and on every way out
// the output flushed, the terminal restored and what went wrong said on stderr.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/trap.h"
#include "console/console.h"

namespace tier {

struct ToolStart {
  const ToolUsage& usage;
  Console::Mode mode;
  // The work: start-up after the screen set-up, main loop, end. Returns the
  // exit status of a normal end.
  std::function<int(const std::vector<std::string>& options)> work;
  // The tool's handler of a runtime error.
  std::function<Ending(const RuntimeError&)> on_error;
  // The tool's handling of the break; the editors' break display when empty.
  std::function<Ending(const BreakRequest&)> on_break = {};
  // Called on every way out once the output is flushed, before the terminal
  // is restored and the lines are said: may add lines and change the status.
  std::function<void(Ending&)> at_end = {};
  // Where the operands given go, for a tool with an option that takes them.
  std::vector<std::string>* operands = nullptr;
  // Where the values of the options that take one go (option name -> value).
  std::map<std::string, std::string>* values = nullptr;
  // Takes the rights the tool works with, given the options, before any
  // board file is opened (the error log among them); the board owner's
  // (work_as_board_owner) when empty. RightsNotTaken ends the tool, status 4.
  std::function<void(const std::vector<std::string>& options)> take_rights = {};
};

// Runs a tool and returns its exit status.
int run_tool(int argc, char** argv, const ToolStart& tool);

}  // namespace tier
