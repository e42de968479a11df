// cugtab: the full-screen editor of the CUG flag table between the 16 grades.

#include "common/cp932.h"
#include "common/i18n.h"
#include "common/locks.h"
#include "common/tool.h"
#include "cugtab/flagtable.h"
#include "cugtab/screen.h"

namespace {

const tier::TrapConfig trap = {.program = "cugtab",
                               .log_path = "OTHERS\\CUGTAB.ERR",
                               .log = {.create = 129, .write = 130, .close = 131}};

const tier::ToolUsage usage = {
    "cugtab",
    N_("Full-screen editor of the 16 x 16 CUG flag table between the grades. Cursor\n"
       "keys move, Return flips a flag, ESC saves and ends, CTRL+C ends without\n"
       "saving. Needs an 80 x 25 terminal.\n"),
    N_("  OTHERS/FLAGS.TXT    grade names, to label the rows (read)\n"
       "  OTHERS/CUGRUN.DAT   CUG flag table (read, and rewritten on ESC)\n"
       "  OTHERS/TIER.LCK     lock file: one flag table editor per board\n"
       "  OTHERS/CUGTAB.ERR   error log (rewritten with the last error)\n"),
    {}};

constexpr const char* title = "ＣＵＧフラグ設定データ編集   Ver 1.1                      by ナナシノ";

}  // namespace

int main(int argc, char** argv) {
  using namespace tier;
  using namespace tier::cugtab;
  return run_tool(argc, argv,
                  {usage, Console::Mode::editor,
                   [](const std::vector<std::string>&) {
                     Console::get().print(cp932(title), true);
                     BoardLock board(loc::open_names);
                     FlagTable table = load_flag_table(&board);  // one flag table editor per board
                     draw_all(table);
                     inp_loop(table);
                     save_flag_table(table, &board);
                     return int{exit_ok};
                   },
                   [](const RuntimeError& error) { return handle_error(trap, error); }});
}
