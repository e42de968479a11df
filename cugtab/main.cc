// cugtab: the full-screen editor of the CUG flag table between the 16 grades.

#include "app/tool.h"
#include "board/i18n.h"
#include "board/locks.h"
#include "cugtab/flagtable.h"
#include "cugtab/screen.h"

namespace {

// The trap's own steps on the log have the locations 129 to 131, apart from those of the load, the
// edit and the save.
const tier::TrapConfig trap = {.program = "cugtab",
                               .log_path = "OTHERS\\CUGTAB.ERR",
                               .log = {.create = tier::cugtab::loc::create_log,
                                       .write = tier::cugtab::loc::write_log,
                                       .close = tier::cugtab::loc::close_log}};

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

}  // namespace

// Runs title, load, drawing, editing and save in that order; a RuntimeError goes to the second
// lambda, which hands it to handle_error with the trap above.
int main(int argc, char** argv) {
  using namespace tier;
  using namespace tier::cugtab;
  return run_tool(argc, argv,
                  {usage, Console::Mode::editor,
                   [](const std::vector<std::string>&) {
                     print_title(title);
                     // Has to live until the save: load_flag_table takes the session slot on it,
                     // and save_flag_table requires that same slot to hold the file it opens.
                     BoardLock board(loc::open_names);
                     FlagTable table = load_flag_table(&board);  // one flag table editor per board
                     draw_table(table);
                     // Returns only on Escape. The break key leaves from inside the key wait, so
                     // the save below is not reached and the file keeps its old flags.
                     edit_loop(table);
                     save_flag_table(table, &board);
                     return int{exit_ok};
                   },
                   [](const RuntimeError& error) { return handle_error(trap, error); }});
}
