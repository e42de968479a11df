// tierrun: brings every member's grade up to date from the grade table and
// the member's activity, with one report line per member.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tool.h"
#include "board/encoding.h"
#include "board/i18n.h"
#include "board/numeric.h"
#include "board/owner.h"
#include "tierrun/card.h"
#include "tierrun/check.h"
#include "tierrun/history.h"
#include "tierrun/run.h"
#include "tierrun/summary.h"
#include "tierrun/undo.h"

namespace {

const tier::ToolOption options[] = {
    {"--dry-run", N_("run the whole batch and print the report, but write nothing;"
                     "\n              after each managed member, tell why the climb stopped")},
    {"--undo",
     N_("put back the grade mask every record of the newest run not yet"
        "\n              undone had before it; again, the run before that (with"
        "\n              --dry-run: only tell what it would put back); with N, the run"
        "\n              numbered N by --undo --list (1 the newest)"),
     "N"},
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
                     "\n              members now and after, how many came in and went out, each way;"
                     "\n              refused alone, so that a look at the figures never writes")},
    {"--history",
     N_("[ID...]: the changes of grade of those members (of all if none is"
        "\n              given), oldest first, each with its reason, from"
        "\n              OTHERS/TIERRUN.HIS and the files rotated by number or"
        "\n              by date beside it; only reads"),
     "ID..."},
    {"--member",
     N_("ID...: a card per member: the grade now, each value that counts"
        "\n              against every higher order's threshold, the grade a run"
        "\n              would give now and why, the last changes; only reads"),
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

// The command line, and what a job's work leaves for its end.
struct Invocation {
  std::vector<std::string> given;                        // the options, in order
  std::vector<std::string> ids;                          // --history's or --member's operands, or --undo's N
  std::map<std::string, std::string> values;             // --since's day, --as's user, --report's file
  tier::run::RunMode mode = tier::run::RunMode::update;  // --dry-run (the check's is always dry)
  const std::tm started = tier::local_now();
  tier::run::RunOutput output;                // the run's --report and --quiet
  std::optional<tier::run::Applier> applier;  // the run's, once it began
  tier::run::UndoResult undone;               // what the undo did
  tier::run::HistoryListing listing;          // what the history listed
  tier::run::CardListing cards;               // what --member found
  unsigned troubles = 0;                      // what the check found

  bool has(std::string_view option) const {
    return std::find(given.begin(), given.end(), option) != given.end();
  }
  // The value given with option; empty when the option was not given.
  std::string value(const std::string& option) const {
    const auto v = values.find(option);
    return v == values.end() ? std::string() : v->second;
  }
};

// What a job does unless its entry says otherwise: the rights of the board's
// owner, a failure logged as the run's, a break with nothing more said.
const char* board_owner_rights(const Invocation&) {
  tier::work_as_board_owner();
  return nullptr;
}
tier::Ending logged_failure(const tier::RuntimeError& e, const Invocation& in) {
  return tier::run::handle_run_error(e, in.mode);
}
tier::Ending silent_break(const Invocation&) { return {tier::exit_break, {}}; }

// One thing tierrun does. The job is the first entry whose option is given
// (the run, which has none, when no other is); options given that do not go
// with it are a usage error, said with its misuse text.
struct Job {
  const char* option = nullptr;
  // Why the options given do not go with the job (a text marked N_()), or null.
  const char* (*misuse)(const Invocation&) = nullptr;
  // Takes the rights the job works with, before any board file is opened;
  // returns why they cannot be taken (a usage error as a misuse is), or null.
  const char* (*take_rights)(const Invocation&) = board_owner_rights;
  // The work, after the screen set-up; returns the exit status of its normal
  // end. None for an option that is refused whatever goes with it.
  int (*work)(Invocation&) = nullptr;
  // A runtime error of the work.
  tier::Ending (*failed)(const tier::RuntimeError&, const Invocation&) = logged_failure;
  // The break key during the work.
  tier::Ending (*interrupted)(const Invocation&) = silent_break;
  // How the job ends, on every way out of its work: its last lines and status.
  void (*end)(tier::Ending&, Invocation&) = nullptr;
};

// --- What goes with each job: its misuse text, or null. ---

const char* as_misuse(const Invocation& in) {
  if (!in.has("--check")) return N_("--as goes with --check");
  return in.given.size() == 2 ? nullptr : N_("--check goes alone, or with --as USER");
}
const char* check_misuse(const Invocation& in) {
  return in.given.size() == 1 ? nullptr : N_("--check goes alone");
}
const char* history_misuse(const Invocation& in) {
  return in.given.size() == 1u + in.has("--since") ? nullptr
                                                   : N_("--history goes alone or with --since, then IDs");
}
const char* member_misuse(const Invocation& in) {
  if (in.given.size() != 1) return N_("--member goes alone, then IDs");
  return in.ids.empty() ? N_("--member needs at least one ID") : nullptr;
}
const char* since_misuse(const Invocation&) { return N_("--since goes with --history"); }
// --report and --quiet are options of a run only.
bool of_a_run(const Invocation& in) { return in.values.contains("--report") || in.has("--quiet"); }
// The N of --undo N: a whole number from 1 (0 when none is given).
unsigned undo_number(const Invocation& in) {
  if (in.ids.size() != 1) return 0;
  const std::string& n = in.ids.front();
  const bool whole = !n.empty() && n.size() <= 3 && n.find_first_not_of("0123456789") == std::string::npos;
  return whole ? static_cast<unsigned>(std::stoul(n)) : 0;
}
const char* list_misuse(const Invocation& in) {
  if (of_a_run(in)) return N_("--quiet and --report go with a run, not with --undo");
  if (!in.ids.empty()) return N_("--undo --list takes no run number");
  return in.has("--undo") && !in.has("--summary") ? nullptr : N_("--list goes with --undo");
}
const char* undo_misuse(const Invocation& in) {
  if (of_a_run(in)) return N_("--quiet and --report go with a run, not with --undo");
  if (in.ids.size() > 1) return N_("--undo takes one run number at most");
  if (in.ids.size() == 1 && (undo_number(in) == 0 || undo_number(in) > tier::run::most_runs_listed))
    return N_("--undo N takes the number of a run, 1 the newest (see --undo --list)");
  return in.has("--summary") ? N_("--summary goes with --dry-run of a run, not with --undo") : nullptr;
}
const char* run_misuse(const Invocation& in) {
  return in.has("--summary") && in.mode != tier::run::RunMode::dry_run
             ? N_("--summary goes with --dry-run: a look at the figures never writes")
             : nullptr;
}

// --as USER: the check made with USER's rights instead of the board owner's,
// as a run that USER starts has them, taken before anything is opened. Only
// root can take another user's rights; refused as a usage error otherwise.
const char* named_user_rights(const Invocation& in) {
  if (const char* why = as_misuse(in)) return why;
  if (::geteuid() != 0) return N_("--as is for root: only root can take another user's rights");
  const std::optional<tier::WorkingUser> rights = tier::account_rights(in.value("--as"));
  if (!rights) return N_("--as names no account of this system");
  tier::work_as(*rights);
  return nullptr;
}

// --- The work of each job. ---

// The title line, the first of every report.
tier::Console& titled_console() {
  tier::Console& console = tier::Console::get();
  console.print(tier::cp932(tier::run::title), true);
  return console;
}

int check(Invocation& in) {
  in.mode = tier::run::RunMode::dry_run;  // nothing written, not a log either
  tier::Console& console = titled_console();
  in.troubles = tier::run::check_board(console, in.has("--as"));
  return in.troubles == 0 ? int{tier::exit_ok} : int{tier::exit_logged};
}

int history(Invocation& in) {
  tier::run::list_history(tier::Console::get(), in.ids, in.value("--since"), in.listing);
  return tier::exit_ok;
}

int member(Invocation& in) {
  tier::run::print_member_cards(tier::Console::get(), in.ids, in.started, in.cards);
  return in.cards.unknown.empty() ? int{tier::exit_ok} : int{tier::exit_logged};
}

int list(Invocation&) {
  tier::run::list_runs(titled_console());
  return tier::exit_ok;
}

int undo(Invocation& in) {
  tier::run::undo_run(titled_console(), in.started, in.mode, undo_number(in), in.undone);
  // A number beyond the runs kept is a slip on the command line: nothing was done.
  return in.undone.not_kept ? int{tier::exit_usage} : int{tier::exit_ok};
}

int run_members(Invocation& in) {
  using namespace tier;
  Console& console = Console::get();
  const bool report_given = in.values.contains("--report");
  in.output.quiet = in.has("--quiet");
  // The report goes to its file from its first line on, opened before anything else is.
  if (report_given) {
    console.write_to_file(run::open_report(in.values.at("--report")));
    in.output.report_file = true;
  }
  const bool shown = !in.output.quiet || report_given;  // --quiet alone: no report at all
  const bool summary = in.has("--summary");
  if (shown) console.print(cp932(run::title), true);
  in.applier.emplace(console, in.started, in.mode,
                     !shown    ? run::Report::none
                     : summary ? run::Report::grade_summary
                               : run::Report::member_lines);
  in.applier->load();  // names, grade table, sequences
  in.applier->scan();  // every member until the end of the file
  // The table once every member is counted.
  if (summary && shown) run::print_grade_summary(console, in.applier->grades(), in.applier->tally());
  return exit_ok;
}

// --- How each job ends. ---

tier::Ending said_failure(const tier::RuntimeError& e, const Invocation&) {
  return tier::report_error("tierrun", e);  // the history is only read: a failure is said, never logged
}

tier::Ending run_interrupted(const Invocation&) {
  // A run cut short is said in words, as every failure is (from cron, in its mail).
  return {tier::exit_break,
          {tier::tr("tierrun: interrupted: the run ended before the end of the member file; "
                    "what it wrote stays written") +
           tier::working_user_note()}};
}

void end_check(tier::Ending& end, Invocation& in) {
  using namespace tier;
  run::report_failure(end, N_("the board was only looked at"));
  if (end.status == exit_logged && in.troubles > 0)
    end.lines.push_back(
        fill(tr_plural("tierrun: --check: %d trouble above; a real run would not do its work",
                       "tierrun: --check: %d troubles above; a real run would not do its work", in.troubles),
             {in.troubles}) +
        working_user_note());
  else if (end.status == exit_ok)
    end.lines.push_back(tr("tierrun: --check: a real run would start") + working_user_note());
}

void end_history(tier::Ending& end, Invocation& in) {
  tier::run::report_failure(end, N_("the history was only read"));
  if (std::string line = tier::run::history_summary(in.listing); !line.empty()) end.lines.push_back(line);
}

void end_member(tier::Ending& end, Invocation& in) {
  tier::run::report_failure(end, N_("the board was only read"));
  if (std::string line = tier::run::card_summary(in.cards); !line.empty()) end.lines.push_back(line);
}

void end_list(tier::Ending& end, Invocation&) {
  tier::run::report_failure(end, N_("the journal was only read"));
}

void end_undo(tier::Ending& end, Invocation& in) {
  using tier::run::RunMode;
  tier::run::report_failure(end, in.mode == RunMode::dry_run
                                     ? N_("nothing was written")
                                     : N_("every record was still dealt with to the end of the undo"));
  if (std::string line = tier::run::undo_summary(in.undone, in.mode); !line.empty())
    end.lines.push_back(line);
}

void end_of_run(tier::Ending& end, Invocation& in) {
  tier::run::end_run(end, in.applier ? &*in.applier : nullptr, in.started, in.mode, in.output);
}

// Options given that go with no job: the usage error, in one line.
void end_misused(tier::Ending& end, const char* misuse) {
  end.lines.push_back(tier::fill(tier::tr("%1$s: %2$s (try '%1$s --help')"), {"tierrun", tier::tr(misuse)}));
}

// --- What tierrun does: one entry per job, in the order they are picked. ---

const Job jobs[] = {
    // --check --as USER: the board looked over with USER's rights.
    {.option = "--as",
     .misuse = as_misuse,
     .take_rights = named_user_rights,
     .work = check,
     .end = end_check},
    // --check: the board looked over as a real run needs it; writes nothing, takes no lock.
    {.option = "--check", .misuse = check_misuse, .work = check, .end = end_check},
    // --history [--since YYYY-MM-DD] [ID...]: the changes of grade; only reads.
    {.option = "--history",
     .misuse = history_misuse,
     .work = history,
     .failed = said_failure,
     .end = end_history},
    // --member ID...: a card per member; only reads.
    {.option = "--member",
     .misuse = member_misuse,
     .work = member,
     .failed = said_failure,
     .end = end_member},
    // --since without --history: no job.
    {.option = "--since", .misuse = since_misuse},
    // --undo --list: the runs the journal keeps; only reads.
    {.option = "--list", .misuse = list_misuse, .work = list, .end = end_list},
    // --undo [N] [--dry-run]: the newest run not undone yet put back, or run N.
    {.option = "--undo", .misuse = undo_misuse, .work = undo, .end = end_undo},
    // [--dry-run [--summary]] [--report FILE] [--quiet]: the run.
    {.misuse = run_misuse, .work = run_members, .interrupted = run_interrupted, .end = end_of_run},
};

const Job& picked_job(const Invocation& in) {
  return *std::find_if(std::begin(jobs), std::end(jobs),
                       [&](const Job& job) { return job.option == nullptr || in.has(job.option); });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tier;
  Invocation in;
  const Job* job = &jobs[std::size(jobs) - 1];
  const char* misuse = nullptr;  // why the options given go with no job; the work is then not done
  return run_tool(argc, argv,
                  {usage, Console::Mode::batch,
                   [&](const std::vector<std::string>&) { return misuse ? int{exit_usage} : job->work(in); },
                   [&](const RuntimeError& e) { return job->failed(e, in); },
                   [&](const BreakRequest&) { return misuse ? silent_break(in) : job->interrupted(in); },
                   [&](Ending& end) {
                     if (misuse)
                       end_misused(end, misuse);
                     else
                       job->end(end, in);
                   },
                   &in.ids, &in.values,
                   // The job picked, and its rights taken, before any board file is opened.
                   [&](const std::vector<std::string>& given) {
                     in.given = given;
                     if (in.has("--dry-run")) in.mode = run::RunMode::dry_run;
                     job = &picked_job(in);
                     misuse = job->take_rights(in);
                     if (misuse == nullptr) misuse = job->misuse(in);
                   }});
}
