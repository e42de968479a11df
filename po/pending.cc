// Not compiled: the texts of tierrun's --help (tierrun/main.cc), which
// print_help() translates where it prints them, listed here for the message
// template until tierrun/main.cc marks them with N_() itself. Each must be
// the text of main.cc to the byte; e2e/test_japanese.py fails when one is not.
N_("Decides every managed member's grade from the grade table and the member's\n"
   "activity, writes it into the member file and prints one report line per member.\n");
N_("  OTHERS/FLAGS.TXT    grade names (read)\n"
   "  OTHERS/TIERRUN.DAT  grade table (read)\n"
   "  OTHERS/USER.DAT     member file (each managed member's grade mask rewritten)\n"
   "  PROFILE/<ID>.PRF    profile files (only whether one exists)\n"
   "  OTHERS/TIER.LCK     lock file, so that the tools never interleave on the board\n"
   "  OTHERS/TIERRUN.JNL  journal of the last runs' record writes, for --undo\n"
   "  OTHERS/TIERRUN.HIS  history: one line per change of grade (appended)\n"
   "  OTHERS/TIERRUN.ERR  error log (rewritten with the last error)\n");
N_("run the whole batch and print the report, but write nothing;"
   "\n              after each managed member, tell why the climb stopped");
N_("put back the grade mask every record of the newest run not yet undone"
   "\n              had before it; again, the run before that (with --dry-run:"
   "\n              only tell what it would put back)");
N_("with --undo: list the runs the journal keeps, and which one is undone next");
