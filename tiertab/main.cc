// tiertab: the grade table editor. Loads the grade names and the grade table,
// lets the operator edit them on one screen and saves both on ESC.
#include "common/console.h"
#include "common/errors.h"
#include "common/trap.h"
#include "tiertab/model.h"
#include "tiertab/screen.h"

namespace {

const tier::TrapConfig tiertab_trap = {"OTHERS\\TIERTAB.ERR", 212, 213, 214, 215};

}  // namespace

int main(int argc, char** argv) {
  using namespace tier;
  using namespace tier::tiertab;
  handle_arguments(argc, argv, "tiertab",
                   "Full-screen editor of the grade table (OTHERS/TIERRUN.DAT) and the grade names "
                   "(OTHERS/FLAGS.TXT).");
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
