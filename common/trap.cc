/*
 * Turns a caught error or break into an exit code for the tool to end with. Every path closes the
 * open files before it writes or shows anything.
 */
#include "common/trap.h"

#include <cstdio>
#include <string>

#include "common/console.h"
#include "common/files.h"
#include "common/paths.h"

namespace tier {

int handle_error(const TrapConfig& trap, const RuntimeError& error) {
  return handle_error(trap, error, local_now());
}

int handle_error(const TrapConfig& trap, const RuntimeError& error, const std::tm& now) {
  try {
    close_all_files();
    write_text_file(map_path(trap.log_path), log_line(error.number(), error.location(), now),
                    {trap.open_log, trap.write_log, trap.close_log});
  } catch (const RuntimeError& inner) {
    // The failure may have come while the log was open, so the files are closed again before the
    // display.
    close_all_files();
    Console::get().show_fatal(inner.number(), inner.location());
    return exit_fatal;
  }
  return exit_logged;
}

int report_error(const RuntimeError& error) {
  close_all_files();
  Console::get().flush();  // the report so far first, then the error
  // The line's own ending is stripped because fprintf adds a newline.
  std::string line = log_line(error.number(), error.location(), local_now());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::fprintf(stderr, "%s\n", line.c_str());
  return exit_logged;
}

int handle_break(const BreakRequest& request) {
  close_all_files();
  Console::get().show_break(request.location());
  return exit_break;
}

}  // namespace tier
