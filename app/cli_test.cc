/*
 * Feeds short argument lists to the command-line reader and compares the action, options,
 * operands, values and message it gives back. Constant option tables are wrapped in usage records,
 * and parse() turns a list of words into the argc and argv that the reader expects. One test goes
 * a step further and hands the result to answer_arguments with stdout pointed at a device, then
 * checks the status and stderr. That test changes the process's own stdout, so it has to put the
 * descriptor and the stream back between rows. The help tests print into a memory stream and look
 * at the text and its line widths.
 */
#include "app/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "board/errors.h"

namespace tier {
namespace {

// ToolUsage holds only a span over this array, so the array has to live as long as the usage
// record; at namespace scope both last for the whole program.
const ToolOption dry[] = {{"--dry-run", "write nothing"}};
const ToolUsage with_option = {"tierrun", "Does it.\n", "  OTHERS/USER.DAT  members\n", dry};
const ToolUsage without = {"cugtab", "Edits it.\n", "  OTHERS/CUGRUN.DAT  flags\n", {}};

// Puts the program name in as argv[0], because the reader starts at index 1. `args` is a copy, so
// the case tables stay unchanged. No null pointer ends the array: the reader goes by argc alone.
// The result owns its strings and may outlive `args`.
ParsedArguments parse(const ToolUsage& usage, std::vector<const char*> args) {
  args.insert(args.begin(), usage.program);
  return parse_arguments(static_cast<int>(args.size()), const_cast<char**>(args.data()), usage);
}

TEST(Arguments, ActionsAndOptions) {
  using A = ParsedArguments::Action;
  // The options expected beside a usage error are those read before the bad word, since the reader
  // returns at once and keeps what it had. --help and --version set flags and are not listed in
  // the options; with both given, help is tested first and wins.
  const struct {
    const ToolUsage* usage;
    std::vector<const char*> args;
    A action;
    std::vector<std::string> options;
  } cases[] = {
      {&with_option, {}, A::run, {}},
      {&with_option, {"--dry-run"}, A::run, {"--dry-run"}},
      {&with_option, {"--help"}, A::help, {}},
      {&with_option, {"--dry-run", "--help"}, A::help, {"--dry-run"}},
      {&with_option, {"--version"}, A::version, {}},
      {&with_option, {"--help", "--version"}, A::help, {}},
      {&with_option, {"--dry-run", "x"}, A::usage_error, {"--dry-run"}},
      {&with_option, {"--help", "-n"}, A::usage_error, {}},  // a bad argument is never ignored
      {&with_option, {"--dry"}, A::usage_error, {}},         // no abbreviations
      {&without, {"--dry-run"}, A::usage_error, {}},
      {&without, {""}, A::usage_error, {}},
      // "--" ends the options; the tools take no operands after it.
      {&with_option, {"--"}, A::run, {}},
      {&with_option, {"--dry-run", "--"}, A::run, {"--dry-run"}},
      {&with_option, {"--help", "--"}, A::help, {}},
      {&with_option, {"--", "--dry-run"}, A::usage_error, {}},
      {&with_option, {"--", "--help"}, A::usage_error, {}},
      {&with_option, {"--", "--"}, A::usage_error, {}},
      {&without, {"--"}, A::run, {}},
  };
  for (const auto& c : cases) {
    const ParsedArguments p = parse(*c.usage, c.args);
    // The rows have no names, so the program and the number of arguments point to the row that
    // failed.
    const std::string what =
        c.usage->program + std::string(" with ") + std::to_string(c.args.size()) + " args";
    EXPECT_EQ(p.action, c.action) << what;
    EXPECT_EQ(p.options, c.options) << what;
    // A message must be there exactly when the action is usage_error, so both directions are
    // checked at once.
    EXPECT_EQ(p.error.empty(), c.action != A::usage_error) << what;
  }
}

// The answer ends nothing: its status is returned for the tool's start to end
// with, and a failed answer (a full disk) or a usage error said on stderr.
TEST(Arguments, TheAnswerIsAStatusReturned) {
  const struct {
    const char* sink;
    const char* arg;
    int status;
  } cases[] = {{"/dev/null", "--version", exit_ok},
               {"/dev/null", "--help", exit_ok},
               {"/dev/full", "--version", exit_report},
               {"/dev/full", "--help", exit_report},
               {"/dev/null", "--bogus", exit_usage}};
  // Text the test framework has left in the stdout buffer must go out before the descriptor
  // changes, or it would be written to the first sink.
  std::fflush(stdout);
  // A second descriptor on the real stdout; without it there would be no way back after dup2
  // replaces the first.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  for (const auto& c : cases) {
    const int sink = ::open(c.sink, O_WRONLY);
    ASSERT_GE(sink, 0);
    ::dup2(sink, STDOUT_FILENO);
    ::close(sink);
    testing::internal::CaptureStderr();
    const int status = answer_arguments(parse(with_option, {c.arg}), with_option);
    const std::string said = testing::internal::GetCapturedStderr();
    // Anything still buffered must go to the sink while the descriptor points there, not to the
    // real stdout restored next.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    // A failed write to /dev/full leaves the stream's error flag set. status_after_answer tests
    // that flag, so a later good answer would be reported as failed if it stayed.
    std::clearerr(stdout);
    const std::string what = std::string(c.arg) + " to " + c.sink;
    EXPECT_EQ(status, c.status) << what;
    // A good answer must leave stderr empty; the two failures are told apart by their words as
    // well as by their status.
    if (c.status == exit_ok)
      EXPECT_EQ(said, "") << what;
    else
      EXPECT_NE(said.find(c.status == exit_report ? "could not be written" : "unknown option"),
                std::string::npos)
          << what << ": " << said;
  }
  ::close(saved);
}

TEST(Arguments, UsageErrorIsOneSafeLine) {
  // The escape byte and the newline each become '?', while the printable "[2J" between them stays,
  // so the message cannot move the cursor or break into a second line.
  const ParsedArguments p = parse(with_option, {"--colour\x1b[2J\nrm"});
  EXPECT_EQ(p.error,
            "tierrun: unknown option '--colour?[2J?rm' (usage: tierrun [--dry-run]; try 'tierrun --help')");
  EXPECT_EQ(parse(without, {"board"}).error,
            "cugtab: unexpected argument 'board' (usage: cugtab; try 'cugtab --help')");
  // After "--" an argument that looks like an option is an operand all the same.
  EXPECT_EQ(parse(with_option, {"--", "--dry-run"}).error,
            "tierrun: unexpected argument '--dry-run' (usage: tierrun [--dry-run]; try 'tierrun --help')");
}

// The third initializer is `operands`, which makes --history the option after which plain words
// are accepted.
const ToolOption listing[] = {{"--dry-run", "write nothing"}, {"--history", "list changes", "ID..."}};
const ToolUsage with_operands = {"tierrun", "Does it.\n", "  OTHERS/USER.DAT  members\n", listing};

TEST(Arguments, OperandsOnlyAfterTheOptionThatTakesThem) {
  using A = ParsedArguments::Action;
  using V = std::vector<std::string>;
  // Once --history has been seen, operands stay allowed past later options and past "--", which is
  // why "-odd" is taken. When "--" comes first, --history itself is a plain word that nothing has
  // allowed, so it is refused and the options stay empty.
  const struct {
    std::vector<const char*> args;
    A action;
    V options, operands;
  } cases[] = {
      {{"--history"}, A::run, {"--history"}, {}},
      {{"--history", "PCS00012", "PCS00013"}, A::run, {"--history"}, {"PCS00012", "PCS00013"}},
      {{"--history", "PCS00012", "--dry-run"}, A::run, {"--history", "--dry-run"}, {"PCS00012"}},
      {{"--history", "--", "-odd"}, A::run, {"--history"}, {"-odd"}},
      {{"--history", "--bogus"}, A::usage_error, {"--history"}, {}},  // an option-like ID is still refused
      {{"PCS00012", "--history"}, A::usage_error, {}, {}},            // only after it
      {{"--dry-run", "PCS00012"}, A::usage_error, {"--dry-run"}, {}},
      {{"--", "--history", "x"}, A::usage_error, {}, {}},
  };
  for (const auto& c : cases) {
    const ParsedArguments p = parse(with_operands, c.args);
    EXPECT_EQ(p.action, c.action) << c.args.size() << " " << c.args[0];
    EXPECT_EQ(p.options, c.options) << c.args[0];
    EXPECT_EQ(p.operands, c.operands) << c.args[0];
  }
  EXPECT_EQ(parse(with_operands, {"x"}).error,
            "tierrun: unexpected argument 'x' (usage: tierrun [--dry-run] [--history [ID...]]; try 'tierrun "
            "--help')");
}

// The nullptr fills the `operands` place so that "FILE" lands in `value`; without it --report
// would accept operands instead of a value.
const ToolOption valued[] = {{"--quiet", "say nothing"}, {"--report", "append the report", nullptr, "FILE"}};
const ToolUsage with_value = {"tierrun", "Does it.\n", "  OTHERS/USER.DAT  members\n", valued};

TEST(Arguments, AnOptionTakesItsValueJoinedOrAsTheNextWord) {
  using A = ParsedArguments::Action;
  using M = std::map<std::string, std::string>;
  // In "--report=" the value would begin at index 9 of a 9-character word, so it is empty and
  // refused. "--quiet=x" matches no option, because the joined form is tried only for options that
  // have a value. A value taken before the error stays in the map.
  const struct {
    std::vector<const char*> args;
    A action;
    M values;
  } cases[] = {
      {{"--report", "grades.log"}, A::run, {{"--report", "grades.log"}}},
      {{"--report=grades.log", "--quiet"}, A::run, {{"--report", "grades.log"}}},
      {{"--report", "a", "--report=b"}, A::run, {{"--report", "b"}}},  // the later one holds
      {{"--report=-odd"}, A::run, {{"--report", "-odd"}}},             // joined, any word is a value
      {{"--report"}, A::usage_error, {}},
      {{"--report="}, A::usage_error, {}},
      {{"--report", "--quiet"}, A::usage_error, {}},  // a slip, not a file named "--quiet"
      {{"--quiet=x"}, A::usage_error, {}},            // an option without a value takes none
      {{"--report", "a", "b"}, A::usage_error, {{"--report", "a"}}},
  };
  for (const auto& c : cases) {
    const ParsedArguments p = parse(with_value, c.args);
    EXPECT_EQ(p.action, c.action) << c.args[0] << " (" << c.args.size() << " args)";
    EXPECT_EQ(p.values, c.values) << c.args[0];
  }
  // A repeated option replaces its value but is listed once, as its name is added only while the
  // map has no entry for it.
  EXPECT_EQ(parse(with_value, {"--report", "a", "--report", "b"}).options,
            std::vector<std::string>{"--report"});
  EXPECT_EQ(
      parse(with_value, {"--quiet", "--report"}).error,
      "tierrun: option '--report' needs a value (usage: tierrun [--quiet] [--report FILE]; try 'tierrun "
      "--help')");
}

// Follows the refusal contract: a text means refused, null means taken. "abc" has 3 bytes and is
// refused, "ab" has 2 and passes.
const char* odd_refused(std::string_view value) { return value.size() % 2 == 1 ? "an odd length" : nullptr; }
const ToolOption checked[] = {{"--since", "from that day", nullptr, "DAY", odd_refused}};
const ToolUsage with_checked = {"tierrun", "Does it.\n", "  OTHERS/USER.DAT  members\n", checked};

TEST(Arguments, AValueTheOptionRefusesIsAUsageErrorInOneSafeLine) {
  using A = ParsedArguments::Action;
  EXPECT_EQ(parse(with_checked, {"--since", "ab"}).action, A::run);
  EXPECT_EQ(parse(with_checked, {"--since=abcd"}).values.at("--since"), "abcd");
  // Joined and separate forms must give the same message, since it is built from the option's name
  // and the value rather than from the word typed. The last row shows that an earlier good value
  // does not spare a later one from the check: escape, ']' and '0' make 3 bytes, an odd length.
  const struct {
    std::vector<const char*> args;
    const char* error;
  } refused[] = {
      {{"--since", "abc"}, "tierrun: --since abc: an odd length (try 'tierrun --help')"},
      {{"--since=abc"}, "tierrun: --since abc: an odd length (try 'tierrun --help')"},
      {{"--since", "ab", "--since", "\x1b]0"}, "tierrun: --since ?]0: an odd length (try 'tierrun --help')"},
  };
  for (const auto& c : refused) {
    const ParsedArguments p = parse(with_checked, c.args);
    EXPECT_EQ(p.action, A::usage_error) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Arguments, HelpNamesOptionsAndFiles) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  print_help(out, with_option);
  // The stream sets `text` and `size` when it is flushed or closed, so it must be closed before
  // they are read. The buffer then belongs to the caller, who frees it.
  std::fclose(out);
  const std::string help(text, size);
  std::free(text);
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(help.rfind("Usage: tierrun [--dry-run]\nDoes it.\n", 0), 0u) << help;
  for (const char* part : {"  --dry-run   write nothing\n", "  --help ", "  --version ",
                           "  OTHERS/USER.DAT  members\n", "See tierrun(1)."}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

// Returns the help as a string of its own, copied before the stream's buffer is freed.
std::string help_of(const ToolUsage& usage) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  print_help(out, usage);
  std::fclose(out);
  const std::string help(text, size);
  std::free(text);
  return help;
}

// Sized to force one break in the usage line: up to [--summary] it takes 66 cells, and a blank
// with the 19 cells of [--history [ID...]] would make 86.
const ToolOption many[] = {{"--dry-run", "write nothing"},
                           {"--undo", "put it back"},
                           {"--list", "list the runs"},
                           {"--check", "look it over"},
                           {"--summary", "a row per grade"},
                           {"--history", "list changes", "ID..."},
                           {"--report", "append the report", nullptr, "FILE"},
                           {"--quiet", "say nothing"}};
// The final `true` sets `report`, which selects the status 5 wording for a tool that writes one;
// the editor below keeps the default, false.
const ToolUsage batch = {"tierrun", "Does it.\n", "  OTHERS/USER.DAT  members\n", many, true};
const ToolUsage editor = {"tiertab", "Edits it.\n", "  OTHERS/TIERRUN.DAT  grades\n", {}};

TEST(Arguments, HelpStaysWithin80ColumnsAndSaysWhatStatus5IsForTheTool) {
  const std::string help = help_of(batch);
  // The usage line broken between two options, what goes on under the first one.
  EXPECT_EQ(help.rfind("Usage: tierrun [--dry-run] [--undo] [--list] [--check] [--summary]\n"
                       "               [--history [ID...]] [--report FILE] [--quiet]\n",
                       0),
            0u)
      << help;
  // An option too wide for its column has a line of its own; its help begins in column 14.
  EXPECT_NE(help.find("\n  --report FILE\n              append the report\n"), std::string::npos) << help;
  // The 7 characters of --quiet are padded to 11 and followed by one blank, hence five blanks
  // before the help.
  EXPECT_NE(help.find("\n  --quiet     say nothing\n"), std::string::npos) << help;
  size_t start = 0;
  // Measures each line without its newline, in bytes, which equal columns as long as the text is
  // plain ASCII.
  for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
  // Status 5: the report's for the batch; an editor's is only its answers.
  EXPECT_NE(help.find("5 the report (or this help)"), std::string::npos);
  // The word must be absent from the whole help, so the editor's own summary and file texts must
  // not contain it either.
  EXPECT_EQ(help_of(editor).find("report"), std::string::npos) << help_of(editor);
  EXPECT_NE(help_of(editor).find("5 this help (or the version)"), std::string::npos);
}

}  // namespace
}  // namespace tier
