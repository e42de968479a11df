// tierrun: brings every member's grade up to date from the grade table and
// the member's activity, with one report line per member.

#include "common/console.h"
#include "common/numeric.h"
#include "common/text.h"
#include "common/trap.h"
#include "tierrun/run.h"

int main(int argc, char** argv) {
  using namespace tier;
  handle_arguments(argc, argv, "tierrun",
                   "Decides every member's grade in OTHERS/USER.DAT from OTHERS/TIERRUN.DAT and\n"
                   "OTHERS/FLAGS.TXT, writes it back and prints one report line per member.");
  Console& console = Console::get();
  console.setup(Console::Mode::batch);  // screen set-up; the trap is armed from here on
  int status = exit_ok;
  try {
    console.print(cp932(run::title), true);
    run::Applier applier(console, local_now());  // today's date, empty sequences
    applier.load();                              // names, grade table, sequences
    applier.scan();                              // every member until the end of the file
  } catch (const RuntimeError& e) {
    status = run::handle_run_error(e);
  } catch (const BreakRequest&) {
    status = exit_break;
  }
  console.flush();
  console.restore();
  return status;
}
