#include "app/cli.h"

#include <stdio_ext.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "board/errors.h"
#include "board/i18n.h"
#include "console/display.h"
#include "console/terminal.h"
#include "console/text.h"

namespace tier {

namespace {

// An argument as it may be shown in a message: control bytes become '?', so
// that a stray escape sequence typed on the command line is not replayed.
std::string shown(std::string_view arg) {
  std::string s;
  for (const char c : arg.substr(0, 64)) {
    const auto u = static_cast<unsigned char>(c);
    s += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  if (arg.size() > 64) s += "...";
  return s;
}

// "--report FILE" for an option that takes a value, else the name alone.
std::string with_value(const ToolOption& o) {
  return o.value ? o.name + (" " + std::string(o.value)) : o.name;
}

// "[--history [ID...]]": an option as the usage line shows it.
std::string synopsis_word(const ToolOption& o) {
  return "[" + with_value(o) + (o.operands ? std::string(" [") + o.operands + "]" : "") + "]";
}

std::string synopsis(const ToolUsage& usage) {
  std::string s = usage.program;
  for (const ToolOption& o : usage.options) s += " " + synopsis_word(o);
  return s;
}

// The usage line of --help: "Usage: tierrun" and the options, broken between
// two options within 80 columns, what goes on aligned under the first one.
std::string usage_lines(const ToolUsage& usage) {
  const TermEncoding encoding = locale_encoding();
  std::string head = fill(tr("Usage: %s\n"), {usage.program});
  if (!head.empty() && head.back() == '\n') head.pop_back();
  const std::string indent(static_cast<size_t>(text_cells(head, encoding)) + 1, ' ');
  std::string text = head, line = head;
  for (const ToolOption& o : usage.options) {
    const std::string word = synopsis_word(o);
    if (text_cells(line, encoding) + 1 + text_cells(word, encoding) > screen_columns) {
      text += "\n" + indent + word;
      line = indent + word;
    } else {
      text += " " + word;
      line += " " + word;
    }
  }
  return text + "\n";
}

// The option `arg` names, and where its value begins in `arg` ("--report=FILE"); npos when none is joined.
const ToolOption* find_option(const ToolUsage& usage, std::string_view arg, std::size_t& joined_at) {
  joined_at = std::string_view::npos;
  for (const ToolOption& o : usage.options) {
    if (arg == o.name) return &o;
    const std::string_view name = o.name;
    if (o.value && arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      joined_at = name.size() + 1;
      return &o;
    }
  }
  return nullptr;
}

// The status after the answer to `option` went to stdout: exit_ok when every
// byte got there; else one line on stderr and exit_report, the status of
// output that could not be written, so that a full disk or a reader gone
// away is never taken for a good answer. What stdout could not take is
// dropped: no second attempt at it when the tool ends.
// requires: SIGPIPE ignored before the answer was printed (a reader that went
// away must be a failed write, not the end of the process before a word is said).
int status_after_answer(const char* program, const char* option) {
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (written) return exit_ok;
  const int failure = errno != 0 ? errno : EIO;  // the last failed write's, or none known
  __fpurge(stdout);
  say_on_stderr(
      fill(tr("%s: the answer to %s could not be written (%s)"), {program, option, errno_words(failure)}));
  return exit_report;
}

}  // namespace

ParsedArguments parse_arguments(int argc, char** argv, const ToolUsage& usage) {
  ParsedArguments parsed;
  bool help = false, version = false, options_ended = false;
  bool operands_taken = false;  // an option that takes operands came before this argument
  const auto refuse = [&](const char* text, std::string_view what) {
    parsed.action = ParsedArguments::Action::usage_error;
    parsed.error = fill(tr(text), {usage.program, shown(what), synopsis(usage)});
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool is_option = !options_ended && arg.starts_with("-");
    std::size_t joined_at = std::string_view::npos;
    const ToolOption* known = is_option ? find_option(usage, arg, joined_at) : nullptr;
    if (is_option && arg == "--") {
      // Whatever follows is an operand, which only an option that takes them
      // accepts: so "tierrun -- --dry-run" is refused rather than run for real or dry.
      options_ended = true;
    } else if (!is_option && operands_taken) {
      parsed.operands.emplace_back(arg);
    } else if (is_option && arg == "--help") {
      help = true;
    } else if (is_option && arg == "--version") {
      version = true;
    } else if (known && known->value) {
      // The value is the next word, never one that looks like an option: "--report --quiet" is a slip.
      const bool joined = joined_at != std::string_view::npos;
      const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
      if (!joined && (next == nullptr || std::string_view(next).starts_with("-"))) {
        refuse(N_("%1$s: option '%2$s' needs a value (usage: %3$s; try '%1$s --help')"), arg);
        return parsed;
      }
      const std::string_view value = joined ? arg.substr(joined_at) : std::string_view(argv[++i]);
      if (value.empty()) {
        refuse(N_("%1$s: option '%2$s' needs a value (usage: %3$s; try '%1$s --help')"), known->name);
        return parsed;
      }
      if (const char* why = known->refusal ? known->refusal(value) : nullptr) {
        parsed.action = ParsedArguments::Action::usage_error;
        parsed.error = fill(tr("%1$s: %2$s %3$s: %4$s (try '%1$s --help')"),
                            {usage.program, known->name, shown(value), tr(why)});
        return parsed;
      }
      if (!parsed.values.contains(known->name)) parsed.options.emplace_back(known->name);
      parsed.values[known->name] = value;  // given twice: the later one holds, as usual
      if (known->operands) operands_taken = true;
    } else if (known) {
      parsed.options.emplace_back(arg);
      if (known->operands) operands_taken = true;
    } else {
      refuse(is_option ? N_("%1$s: unknown option '%2$s' (usage: %3$s; try '%1$s --help')")
                       : N_("%1$s: unexpected argument '%2$s' (usage: %3$s; try '%1$s --help')"),
             arg);
      return parsed;
    }
  }
  if (help) {
    parsed.action = ParsedArguments::Action::help;
  } else if (version) {
    parsed.action = ParsedArguments::Action::version;
  }
  return parsed;
}

void print_help(std::FILE* out, const ToolUsage& usage) {
  // The tool's own texts are translated here, where they are printed.
  std::fputs(usage_lines(usage).c_str(), out);
  std::fputs(tr(usage.summary).c_str(), out);
  std::fputs(tr("\nOptions:\n").c_str(), out);
  for (const ToolOption& o : usage.options) {
    // The help begins in column 14; a wider option ("--report FILE") has a line of its own above it.
    const std::string name = with_value(o);
    if (name.size() > 11)
      std::fprintf(out, "  %s\n  %-11s %s\n", name.c_str(), "", tr(o.help).c_str());
    else
      std::fprintf(out, "  %-11s %s\n", name.c_str(), tr(o.help).c_str());
  }
  std::fprintf(out, "  %-11s %s\n", "--help", tr("show this help and exit").c_str());
  std::fprintf(out, "  %-11s %s\n", "--version", tr("show the version and exit").c_str());
  std::fputs(tr("\nFiles, relative to the current directory (the board's directory); names are\n"
                "found whatever their case, as copied from a DOS disk:\n")
                 .c_str(),
             out);
  std::fputs(tr(usage.files).c_str(), out);
  std::fputs(tr("\nRun as root on a board whose OTHERS/ another user owns (the host's user), the\n"
                "tool works with that user's rights only, from the start. A symbolic link is\n"
                "followed only when root or that user owns it.\n")
                 .c_str(),
             out);
  // Status 5 is the report's for the batch; an editor has none, only these answers.
  std::fputs(
      (usage.report ? tr("\nExit status: 0 done, 1 error (logged in OTHERS/), 2 usage error or no usable\n"
                         "terminal, 3 the error log itself failed, 4 the CP932 converter is missing or the\n"
                         "rights of the board's owner could not be taken, 5 the report (or this help)\n"
                         "could not be written in full, 130 interrupted. Every failure is also said in\n"
                         "words on stderr.\n")
                    : tr("\nExit status: 0 done, 1 error (logged in OTHERS/), 2 usage error or no usable\n"
                         "terminal, 3 the error log itself failed, 4 the CP932 converter is missing or the\n"
                         "rights of the board's owner could not be taken, 5 this help (or the version)\n"
                         "could not be written in full, 130 interrupted. Every failure is also said in\n"
                         "words on stderr.\n"))
          .c_str(),
      out);
  std::fputs(fill(tr("See %s(1).\n"), {usage.program}).c_str(), out);
}

int answer_arguments(const ParsedArguments& parsed, const ToolUsage& usage) {
  switch (parsed.action) {
    case ParsedArguments::Action::help:
      std::signal(SIGPIPE, SIG_IGN);
      print_help(stdout, usage);
      return status_after_answer(usage.program, "--help");
    case ParsedArguments::Action::version:
      std::signal(SIGPIPE, SIG_IGN);
      std::printf("%s %s\n", usage.program, TIER_VERSION);
      return status_after_answer(usage.program, "--version");
    case ParsedArguments::Action::run:
      return exit_ok;  // nothing to answer: the tool is to run
    case ParsedArguments::Action::usage_error:
      break;
  }
  say_on_stderr(parsed.error);
  return exit_usage;
}

}  // namespace tier
