// tierrun: brings every member's grade up to date from the grade table and
// the member's activity, with one report line per member.

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "common/numeric.h"
#include "common/text.h"
#include "common/tool.h"
#include "tierrun/run.h"

namespace {

const tier::ToolOption options[] = {
    {"--dry-run", "run the whole batch and print the report, but write nothing;"
                  "\n              after each managed member, tell why the climb stopped"},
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
    "  OTHERS/TIERRUN.ERR  error log (rewritten with the last error)\n",
    options};

// The end of every run: a report that could not be written in full is a
// failure of its own, said on stderr (the batch itself has gone on to its end),
// and one summary line follows.
void finish(tier::Ending& end, const tier::run::Applier* applier, const std::tm& started, tier::run::RunMode mode) {
  using namespace tier;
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
  std::optional<run::Applier> applier;
  const std::tm started = local_now();
  return run_tool(
      argc, argv,
      {usage, Console::Mode::batch,
       [&](const std::vector<std::string>& given) {
         if (std::find(given.begin(), given.end(), "--dry-run") != given.end()) mode = run::RunMode::dry_run;
         Console& console = Console::get();
         console.print(cp932(run::title), true);
         applier.emplace(console, started, mode);  // today's date, empty sequences
         applier->load();                          // names, grade table, sequences
         applier->scan();                          // every member until the end of the file
         return int{exit_ok};
       },
       [&](const RuntimeError& e) { return run::handle_run_error(e, mode); },
       [](const BreakRequest&) { return Ending{exit_break, {}}; },
       [&](Ending& end) { finish(end, applier ? &*applier : nullptr, started, mode); }});
}
