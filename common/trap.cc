#include "common/trap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    close_all_files();
    Console::get().show_fatal(inner.number(), inner.location());
    return exit_fatal;
  }
  return exit_logged;
}

int handle_break(const BreakRequest& request) {
  close_all_files();
  Console::get().show_break(request.location());
  return exit_break;
}

void handle_arguments(int argc, char** argv, const char* program, const char* summary) {
  if (argc <= 1) return;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("Usage: %s\n%s\nRun it in the board's directory (the one holding OTHERS/).\n"
                "Exit status: 0 done, 1 error logged in OTHERS/, 2 usage or terminal problem,\n"
                "3 the error log itself failed, 130 interrupted.\n",
                program, summary);
    std::exit(exit_ok);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", program, TIER_VERSION);
    std::exit(exit_ok);
  }
  std::fprintf(stderr, "%s: takes no arguments (try --help)\n", program);
  std::exit(exit_usage);
}

}  // namespace tier
