// tiertab: the grade table editor. Loads the grade names and the grade table,
// lets the operator edit them on one screen and saves both on ESC.
#include "app/tool.h"
#include "board/i18n.h"
#include "board/locks.h"
#include "tiertab/model.h"
#include "tiertab/screen.h"

namespace {

// The steps that write the error log carry location numbers of their own, so a failure there can
// be told from the error being logged.
const tier::TrapConfig tiertab_trap = {.program = "tiertab",
                                       .log_path = "OTHERS\\TIERTAB.ERR",
                                       .log = {.create = tier::tiertab::loc::create_log,
                                               .write = tier::tiertab::loc::write_log,
                                               .close = tier::tiertab::loc::close_log}};

const tier::ToolUsage usage = {
    "tiertab",
    N_("Full-screen editor of the 16 grades: names, kind, order in the promotion\n"
       "sequence and thresholds. Cursor keys move, Return edits the cell, F2 shows\n"
       "what a run would do with the table as edited (nothing saved; any key goes\n"
       "back), ESC saves both files and ends, CTRL+C ends without saving. Needs an\n"
       "80 x 25 terminal.\n"),
    N_("  OTHERS/FLAGS.TXT    grade names (read, and replaced on ESC)\n"
       "  OTHERS/TIERRUN.DAT  grade table (read, and rewritten on ESC)\n"
       "  OTHERS/TIER.LCK     lock file: one grade editor per board, and no run reads\n"
       "                      a half-saved table\n"
       "  OTHERS/TIERTAB.ERR  error log (rewritten with the last error)\n"),
    {}};

}  // namespace

int main(int argc, char** argv) {
  using namespace tier;
  using namespace tier::tiertab;
  return run_tool(argc, argv,
                  {usage, Console::Mode::editor,
                   [](const std::vector<std::string>&) {
                     print_title(title);
                     // Must outlive both calls that take its address: load_editor takes the
                     // session slot through it, and save_editor requires that slot to be still
                     // held on the table file before it writes.
                     BoardLock board(loc::open_name_list);
                     // From here the edits live in memory only. The name list's bytes are kept as
                     // read, because the save writes them to the backup.
                     GradeEditor editor = load_editor(&board);  // one grade editor per board
                     draw_table(editor);
                     edit_loop(editor, &board);
                     // Reached only when edit_loop returns; an exception from it skips the save.
                     // All grades are converted before either file is touched, kind 2 with order 5
                     // becoming 25, then the old contents are kept, and names are written before
                     // the table.
                     save_editor(editor, &board);
                     // The braces make the lambda's deduced return type int, whatever the type of
                     // exit_ok.
                     return int{exit_ok};
                   },
                   [](const RuntimeError& error) { return handle_error(tiertab_trap, error); }});
}
