// The command line of the tools: --help, --version and a tool's own options,
// and "--", which ends the options as usual. Operands are taken only after an
// option that takes them (tierrun's --history); anything else, and any other
// operand, is a usage error that ends the tool before it touches a file, so
// that a mistyped option never starts a run by accident.
#pragma once

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tier {

struct ToolOption {
  const char* name;                // "--dry-run"
  const char* help;                // one line
  const char* operands = nullptr;  // "ID...": the operands that may follow it; none when null
  const char* value = nullptr;     // "FILE": the one value it takes, as "--report FILE" or
                                   // "--report=FILE"; none when null
  // Why a value is refused, as a text marked N_() ("no such day"), or null
  // when it is taken; every value is taken when this is null. A value
  // refused is a usage error, said before anything is opened.
  const char* (*refusal)(std::string_view value) = nullptr;
};

struct ToolUsage {
  const char* program;                  // "tierrun"
  const char* summary;                  // what the tool does, lines ending in '\n'
  const char* files;                    // the files it works on, one "  NAME  what" line each
  std::span<const ToolOption> options;  // besides --help and --version
  bool report = false;                  // the tool writes a report (status 5 is then the report's)
};

// The outcome of reading the arguments.
struct ParsedArguments {
  enum class Action { run, help, version, usage_error } action = Action::run;
  std::vector<std::string> options;           // the tool options given, in order
  std::vector<std::string> operands;          // the operands, all after an option that takes them
  std::map<std::string, std::string> values;  // option name -> its value, for the options that take one
  std::string error;                          // the one-line message of a usage error
};

ParsedArguments parse_arguments(int argc, char** argv, const ToolUsage& usage);

// The --help text, in the locale's encoding, every line within 80 columns:
// the usage line broken between options, an option too wide for its column
// on a line of its own above its help.
void print_help(std::FILE* out, const ToolUsage& usage);

// The answer to arguments that ask for no run (parsed.action is not run):
// --help or --version on stdout, or the usage error in one line on stderr.
// Returns the exit status it ends the tool with: exit_ok when every byte of
// the answer reached stdout, exit_report with one line on stderr when stdout
// could not take it (a full disk, a closed pipe), exit_usage for a usage error.
int answer_arguments(const ParsedArguments& parsed, const ToolUsage& usage);

}  // namespace tier
