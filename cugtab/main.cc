// cugtab: the full-screen editor of the CUG flag table between the 16 grades.

#include "common/cli.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/trap.h"
#include "cugtab/flagtable.h"
#include "cugtab/screen.h"

namespace {

const tier::TrapConfig trap = {"OTHERS\\CUGTAB.ERR", 128, 129, 130, 131};

const tier::ToolUsage usage = {
    "cugtab",
    "Full-screen editor of the 16 x 16 CUG flag table between the grades. Cursor\n"
    "keys move, Return flips a flag, ESC saves and ends, CTRL+C ends without\n"
    "saving. Needs an 80 x 25 terminal.\n",
    "  OTHERS/FLAGS.TXT    grade names, to label the rows (read)\n"
    "  OTHERS/CUGRUN.DAT   CUG flag table (read, and rewritten on ESC)\n"
    "  OTHERS/CUGTAB.ERR   error log (rewritten with the last error)\n",
    {}};

constexpr const char* title =
    "ＣＵＧフラグ設定データ編集   Ver 1.1                      by ナナシノ";

}  // namespace

int main(int argc, char** argv) {
  using namespace tier;
  using namespace tier::cugtab;

  handle_arguments(argc, argv, usage);
  require_terminal("cugtab");
  Console& console = Console::get();
  console.setup(Console::Mode::editor);
  try {
    console.print(cp932(title), true);
    FlagTable table = load_flag_table();
    draw_all(table);
    inp_loop(table);
    save_flag_table(table);
  } catch (const RuntimeError& error) {
    return handle_error(trap, error);
  } catch (const BreakRequest& request) {
    return handle_break(request);
  }
  console.flush();
  return exit_ok;
}
