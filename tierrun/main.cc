// tierrun: brings every member's grade up to date from the grade table and
// the member's activity, with one report line per member.

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "common/cp932.h"
#include "common/numeric.h"
#include "common/tool.h"
#include "tierrun/run.h"
#include "tierrun/undo.h"

namespace {

const tier::ToolOption options[] = {
    {"--dry-run",
     "run the whole batch and print the report, but write nothing;"
     "\n              after each managed member, tell why the climb stopped"},
    {"--undo",
     "put back the grade mask every record of the last run had before it"
     "\n              (with --dry-run: only tell what it would put back)"},
};

const tier::ToolUsage usage = {
    "tierrun",
    "Decides every managed member's grade from the grade table and the member's\n"
    "activity, writes it into the member file and prints one report line per member.\n",
    "  OTHERS/FLAGS.TXT    grade names (read)\n"
    "  OTHERS/TIERRUN.DAT  grade table (read)\n"
    "  OTHERS/USER.DAT     member file (each managed member's grade mask rewritten)\n"
    "  PROFILE/<ID>.PRF    profile files (only whether one exists)\n"
    "  OTHERS/TIER.LCK     lock file, so that the tools never interleave on the board\n"
    "  OTHERS/TIERRUN.JNL  journal of the last run's record writes, for --undo\n"
    "  OTHERS/TIERRUN.HIS  history: one line per change of grade (appended)\n"
    "  OTHERS/TIERRUN.ERR  error log (rewritten with the last error)\n",
    options};

// The end of every run: a report that could not be written in full is a
// failure of its own, said on stderr (the batch itself has gone on to its end),
// and one summary line follows.
void finish(tier::Ending& end, tier::run::Applier* applier, const std::tm& started, tier::run::RunMode mode) {
  using namespace tier;
  if (applier && mode == run::RunMode::update) {
    try {
      applier->commit_history();
    } catch (const RuntimeError& e) {
      // Logged as the run's error, unless the run has logged one of its own already.
      if (end.status == exit_ok) {
        Ending failed = run::handle_run_error(e, mode);
        end.status = failed.status;
        end.lines.insert(end.lines.end(), failed.lines.begin(), failed.lines.end());
      } else {
        end.lines.push_back(failure_line("tierrun", e));
      }
    }
  }
  const Console& console = Console::get();
  if (console.output_failed()) {
    end.lines.push_back(std::string("tierrun: the report could not be written in full (") +
                        errno_words(console.output_errno()) +
                        "); every member was still evaluated to the end of the run");
    if (end.status == exit_ok) end.status = exit_report;
  }
  end.lines.push_back(run::summary_line(applier ? applier->counts() : run::RunCounts{}, started, mode));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tier;
  run::RunMode mode = run::RunMode::update;
  bool undo = false;
  std::optional<run::Applier> applier;
  run::UndoCounts undone;
  std::string undone_run;
  const std::tm started = local_now();
  return run_tool(argc, argv,
                  {usage, Console::Mode::batch,
                   [&](const std::vector<std::string>& given) {
                     const auto has = [&](const char* o) {
                       return std::find(given.begin(), given.end(), o) != given.end();
                     };
                     if (has("--dry-run")) mode = run::RunMode::dry_run;
                     undo = has("--undo");
                     Console& console = Console::get();
                     console.print(cp932(run::title), true);
                     if (undo) {
                       undone = run::undo_last_run(console, started, mode, undone_run);
                       return int{exit_ok};
                     }
                     applier.emplace(console, started, mode);  // today's date, empty sequences
                     applier->load();                          // names, grade table, sequences
                     applier->scan();                          // every member until the end of the file
                     return int{exit_ok};
                   },
                   [&](const RuntimeError& e) { return run::handle_run_error(e, mode); },
                   [](const BreakRequest&) {
                     return Ending{exit_break, {}};
                   },
                   [&](Ending& end) {
                     if (undo) {
                       // The summary of an undo that found the journal of a run.
                       if (!undone_run.empty())
                         end.lines.push_back(run::undo_summary(undone, undone_run, mode));
                     } else {
                       finish(end, applier ? &*applier : nullptr, started, mode);
                     }
                   }});
}
