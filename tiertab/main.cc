// tiertab: the grade table editor. Loads the grade names and the grade table,
// lets the operator edit them on one screen and saves both on ESC.
#include "common/cli.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/trap.h"
#include "tiertab/model.h"
#include "tiertab/screen.h"

namespace {

const tier::TrapConfig tiertab_trap = {"OTHERS\\TIERTAB.ERR", 212, 213, 214, 215};

const tier::ToolUsage usage = {
    "tiertab",
    "Full-screen editor of the 16 grades: names, kind, order in the promotion\n"
    "sequence and thresholds. Cursor keys move, Return edits the cell, ESC saves\n"
    "both files and ends, CTRL+C ends without saving. Needs an 80 x 25 terminal.\n",
    "  OTHERS/FLAGS.TXT    grade names (read, and replaced on ESC)\n"
    "  OTHERS/TIERRUN.DAT  grade table (read, and rewritten on ESC)\n"
    "  OTHERS/TIERTAB.ERR  error log (rewritten with the last error)\n",
    {}};

}  // namespace

int main(int argc, char** argv) {
  using namespace tier;
  using namespace tier::tiertab;
  handle_arguments(argc, argv, usage);
  require_terminal("tiertab");
  Console::get().setup(Console::Mode::editor);
  try {
    print_title();
    GradeEditor editor = load_editor();
    draw_table(editor);
    inp_loop(editor);
    save_editor(editor);
  } catch (const RuntimeError& error) {
    return handle_error(tiertab_trap, error);
  } catch (const BreakRequest& request) {
    return handle_break(request);
  }
  return exit_ok;
}
