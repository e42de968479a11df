// tierrun: brings every member's grade up to date from the grade table and
// the member's activity, with one report line per member.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "app/tool.h"
#include "board/cp932.h"
#include "board/i18n.h"
#include "board/numeric.h"
#include "board/owner.h"
#include "tierrun/check.h"
#include "tierrun/history.h"
#include "tierrun/run.h"
#include "tierrun/summary.h"
#include "tierrun/undo.h"

namespace {

const tier::ToolOption options[] = {
    {"--dry-run", N_("run the whole batch and print the report, but write nothing;"
                     "\n              after each managed member, tell why the climb stopped")},
    {"--undo", N_("put back the grade mask every record of the newest run not yet"
                  "\n              undone had before it; again, the run before that (with"
                  "\n              --dry-run: only tell what it would put back)")},
    {"--list", N_("with --undo: list the runs the journal keeps, and which one is"
                  "\n              undone next")},
    {"--check", N_("look the board over as a real run would need it and name each"
                   "\n              trouble; writes nothing, takes no lock (exit 0: a real run would"
                   "\n              start)")},
    {"--as",
     N_("with --check, by root only: the look made with USER's rights,"
        "\n              as a run that USER starts has them (a service's User=USER)"),
     nullptr, "USER"},
    {"--summary", N_("with --dry-run only: a row per grade instead of the member lines,"
                     "\n              members now and after, how many climb into it, drop out of it;"
                     "\n              refused alone, so that a look at the figures never writes")},
    {"--history",
     N_("[ID...]: the changes of grade of those members (of all if none is"
        "\n              given), oldest first, each with its reason, from"
        "\n              OTHERS/TIERRUN.HIS and the files rotated by number or"
        "\n              by date beside it; only reads"),
     "ID..."},
    {"--since", N_("with --history: only the changes made on that day or later"), nullptr, "YYYY-MM-DD",
     tier::run::since_refusal},
    {"--report",
     N_("append the report (the member lines and the run's last lines) to"
        "\n              FILE, a path from the board's directory, opened with the rights"
        "\n              the run works with; created readable by owner and group only"),
     nullptr, "FILE"},
    {"--quiet", N_("nothing on stdout or stderr when the run did its work and has"
                   "\n              nothing to warn of; every failure and warning still on stderr"
                   "\n              (run from cron, its mail is then the alarm)")},
};

const tier::ToolUsage usage = {
    "tierrun",
    N_("Decides every managed member's grade from the grade table and the member's\n"
       "activity, writes it into the member file and prints one report line per member.\n"),
    N_("  OTHERS/FLAGS.TXT    grade names (read)\n"
       "  OTHERS/TIERRUN.DAT  grade table (read)\n"
       "  OTHERS/USER.DAT     member file (each managed member's grade mask rewritten)\n"
       "  PROFILE/<ID>.PRF    profile files (only whether one exists)\n"
       "  OTHERS/TIER.LCK     lock file, so that the tools never interleave on the board\n"
       "  OTHERS/TIERRUN.JNL  journal of the last runs' record writes, for --undo\n"
       "  OTHERS/TIERRUN.HIS  history: one line per change of grade, with its reason\n"
       "                      (appended; the rotated .1, .2.gz, -YYYYMMDD.gz read too)\n"
       "  OTHERS/TIERRUN.ERR  error log (rewritten with the last error)\n"),
    options, true};

// Takes the rights the check is made with when --as USER is given: USER's,
// in a tool run by root (who alone can take another user's rights), for
// --check alone. Returns why it cannot be taken, or null when it was.
const char* work_as_named_user(const std::vector<std::string>& given, const std::string& user) {
  if (std::find(given.begin(), given.end(), "--check") == given.end()) return N_("--as goes with --check");
  if (given.size() != 2) return N_("--check goes alone, or with --as USER");
  if (::geteuid() != 0) return N_("--as is for root: only root can take another user's rights");
  const std::optional<tier::WorkingUser> rights = tier::account_rights(user);
  if (!rights) return N_("--as names no account of this system");
  tier::work_as(*rights);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tier;
  run::RunMode mode = run::RunMode::update;
  enum class Job { run, undo, list, check, history, misused } job = Job::run;
  const char* misuse = "";
  unsigned troubles = 0;
  std::optional<run::Applier> applier;
  run::UndoResult undone;
  run::HistoryListing listing;
  std::vector<std::string> ids;
  std::map<std::string, std::string> values;  // --since's day, --as's user, --report's file
  const char* as_refused = nullptr;           // why --as was not taken, when given
  run::RunOutput output;
  const std::tm started = local_now();
  return run_tool(
      argc, argv,
      {usage, Console::Mode::batch,
       [&](const std::vector<std::string>& given) {
         const auto has = [&](const char* o) {
           return std::find(given.begin(), given.end(), o) != given.end();
         };
         if (has("--dry-run")) mode = run::RunMode::dry_run;
         const bool summary = has("--summary"), since = has("--since");
         const bool as = has("--as");
         const bool report_given = values.contains("--report");
         output.quiet = has("--quiet");
         const bool of_a_run = report_given || output.quiet;  // options of a run only
         job = as                 ? (as_refused ? Job::misused : Job::check)
               : has("--check")   ? (given.size() == 1 ? Job::check : Job::misused)
               : has("--history") ? (given.size() == 1u + since ? Job::history : Job::misused)
               : since            ? Job::misused
               : of_a_run && (has("--undo") || has("--list")) ? Job::misused
               : has("--list") ? (has("--undo") && !summary ? Job::list : Job::misused)
               : has("--undo") ? (summary ? Job::misused : Job::undo)
               : summary && mode != run::RunMode::dry_run ? Job::misused
                                                          : Job::run;
         misuse = as                 ? as_refused
                  : has("--check")   ? N_("--check goes alone")
                  : has("--history") ? N_("--history goes alone or with --since, then IDs")
                  : since            ? N_("--since goes with --history")
                  : of_a_run && (has("--undo") || has("--list"))
                      ? N_("--quiet and --report go with a run, not with --undo")
                  : has("--list") ? N_("--list goes with --undo")
                  : has("--undo") ? N_("--summary goes with --dry-run of a run, not with --undo")
                                  : N_("--summary goes with --dry-run: a look at the figures never writes");
         if (job == Job::misused) return int{exit_usage};
         if (job == Job::check) mode = run::RunMode::dry_run;  // nothing written, not a log either
         Console& console = Console::get();
         if (job == Job::history) {
           run::list_history(console, ids, values["--since"], listing);
           return int{exit_ok};
         }
         // The report goes to its file from its first line on, opened before anything else is.
         if (report_given) {
           console.write_to_file(run::open_report(values.at("--report")));
           output.report_file = true;
         }
         const bool shown = !output.quiet || report_given;  // --quiet alone: no report at all
         if (shown) console.print(cp932(run::title), true);
         if (job == Job::check) {
           troubles = run::check_board(console, as);
           return troubles == 0 ? int{exit_ok} : int{exit_logged};
         }
         if (job == Job::list) {
           run::list_runs(console);
           return int{exit_ok};
         }
         if (job == Job::undo) {
           run::undo_last_run(console, started, mode, undone);
           return int{exit_ok};
         }
         applier.emplace(console, started, mode,
                         !shown    ? run::Report::none
                         : summary ? run::Report::grade_summary
                                   : run::Report::member_lines);
         applier->load();  // names, grade table, sequences
         // The table once every member is counted: at the end of the file, or after the last
         // record.
         const auto tally = [&] {
           if (summary && shown) run::print_grade_summary(console, applier->grades(), applier->tally());
         };
         try {
           applier->scan();  // every member until the end of the file
         } catch (const RuntimeError& e) {
           if (run::is_end_of_members(e)) tally();
           throw;
         }
         tally();
         return int{exit_ok};
       },
       [&](const RuntimeError& e) {
         // The history is only read: a failure is said, never logged.
         return job == Job::history ? report_error("tierrun", e) : run::handle_run_error(e, mode);
       },
       [&](const BreakRequest&) {
         // A run cut short is said in words, as every failure is (from cron, in its mail).
         if (job != Job::run) return Ending{exit_break, {}};
         return Ending{exit_break,
                       {tr("tierrun: interrupted: the run ended before the end of the member file; "
                           "what it wrote stays written") +
                        working_user_note()}};
       },
       [&](Ending& end) {
         switch (job) {
           case Job::misused:
             end.lines.push_back(fill(tr("%1$s: %2$s (try '%1$s --help')"), {"tierrun", tr(misuse)}));
             break;
           case Job::check:
             run::report_failure(end, N_("the board was only looked at"));
             if (end.status == exit_logged && troubles > 0)
               end.lines.push_back(
                   fill(tr_plural("tierrun: --check: %d trouble above; a real run would not do its work",
                                  "tierrun: --check: %d troubles above; a real run would not do its work",
                                  troubles),
                        {troubles}) +
                   working_user_note());
             else if (end.status == exit_ok)
               end.lines.push_back(tr("tierrun: --check: a real run would start") + working_user_note());
             break;
           case Job::history:
             run::report_failure(end, N_("the history was only read"));
             if (std::string line = run::history_summary(listing); !line.empty()) end.lines.push_back(line);
             break;
           case Job::list:
             run::report_failure(end, N_("the journal was only read"));
             break;
           case Job::undo:
             run::report_failure(end, mode == run::RunMode::dry_run
                                          ? N_("nothing was written")
                                          : N_("every record was still dealt with to the end of the undo"));
             if (std::string line = run::undo_summary(undone, mode); !line.empty()) end.lines.push_back(line);
             break;
           case Job::run:
             run::end_run(end, applier ? &*applier : nullptr, started, mode, output);
             break;
         }
       },
       &ids, &values,
       // --as USER: the check made with that user's rights instead of the board owner's, taken
       // before anything is opened; refused as a usage error in the work when it cannot be.
       [&](const std::vector<std::string>& given) {
         const auto as = values.find("--as");
         if (as == values.end()) return work_as_board_owner();
         as_refused = work_as_named_user(given, as->second);
       }});
}
