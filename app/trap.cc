/*
 * Turns a caught error or break into an Ending, closing the files before any log or display is
 * attempted. The lines are returned, not printed here.
 */
#include "app/trap.h"

#include "board/files.h"
#include "board/i18n.h"
#include "board/numeric.h"
#include "board/paths.h"
#include "console/console.h"

namespace tier {

Ending handle_error(const TrapConfig& trap, const RuntimeError& error) {
  return handle_error(trap, error, local_now());
}

Ending handle_error(const TrapConfig& trap, const RuntimeError& error, const std::tm& now) {
  // Assumes the log will succeed; the catch below overrides the status.
  Ending end{exit_logged, {failure_line(trap.program, error)}};
  try {
    close_all_files();
    write_text_file(map_path(trap.log_path), log_line(error.number(), error.location(), now), trap.log);
  } catch (const RuntimeError& inner) {
    // Closes again, since a failed write may leave the log open.
    close_all_files();
    Console::get().show_fatal(inner.number(), inner.location());
    end.status = exit_fatal;
    RuntimeError log_failure(inner.number(), inner.location(), inner.path(),
                             fill(tr("the error log could not be written: %s"), {inner.reason()}));
    // Appended, so the original failure is named first.
    end.lines.push_back(failure_line(trap.program, log_failure));
  }
  return end;
}

Ending report_error(const char* program, const RuntimeError& error) {
  close_all_files();
  return {exit_logged, {failure_line(program, error)}};
}

Ending handle_break(const BreakRequest& request) {
  close_all_files();
  Console::get().show_break(request.location());
  return {exit_break, {}};
}

}  // namespace tier
