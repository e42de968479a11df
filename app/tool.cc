#include "app/tool.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

#include "board/encoding.h"
#include "board/files.h"
#include "board/i18n.h"
#include "board/owner.h"
#include "console/terminal.h"
#include "console/text.h"

namespace tier {

namespace {

// "program: text", for a failure that has no error number (the text is a message already).
std::string plain_line(const char* program, const std::string& text) { return program + (": " + text); }

std::string unexpected_line(const char* program, const char* what) {
  return fill(tr("%s: unexpected failure: %s"), {program, what});
}

void say(const Ending& end) {
  for (const std::string& line : end.lines) say_on_stderr(line);
  std::fflush(stderr);
}

}  // namespace

int run_tool(int argc, char** argv, const ToolStart& tool) {
  const char* program = tool.usage.program;
  // Before anything is opened: a data file must never become standard output.
  if (!ensure_standard_descriptors()) return exit_system;
  // The messages in the terminal's encoding, from here on (--help among them).
  bind_messages();
  // A file grown past the size limit is a write error said in words, not a
  // signal that ends the tool with nothing on stderr.
  std::signal(SIGXFSZ, SIG_IGN);
  ParsedArguments arguments = parse_arguments(argc, argv, tool.usage);
  // --help, --version or a usage error: answered, and the tool ends before it touches a file.
  if (arguments.action != ParsedArguments::Action::run) return answer_arguments(arguments, tool.usage);
  const std::vector<std::string>& options = arguments.options;
  if (tool.operands) *tool.operands = std::move(arguments.operands);
  if (tool.values) *tool.values = std::move(arguments.values);

  Console* console = nullptr;
  Ending end;
  try {
    if (tool.mode == Console::Mode::editor) require_terminal(program);
    // Before any board file is opened, the error log among them.
    if (tool.take_rights)
      tool.take_rights(options);
    else
      work_as_board_owner();
    console = &Console::get();
    console->setup(tool.mode);  // screen set-up; the trap is armed from here on
    try {
      end.status = tool.work(options);
    } catch (const RuntimeError& error) {
      end = tool.on_error(error);
    } catch (const BreakRequest& request) {
      end = tool.on_break ? tool.on_break(request) : handle_break(request);
    }
  } catch (const RightsNotTaken& e) {
    // Nothing has been opened and nothing is logged: a log written as root is what this prevents.
    end = {exit_system, {plain_line(program, e.what())}};
  } catch (const TerminalUnfit& e) {
    // An editor with no terminal it can draw on: a usage error, before anything is opened.
    end = {exit_usage, {e.what()}};
  } catch (const ConverterMissing& e) {
    end = {exit_system, {plain_line(program, e.what())}};
  } catch (const std::bad_alloc&) {
    end = {exit_system, {fill(tr("%s: out of memory"), {program})}};
  } catch (const std::exception& e) {
    end = {exit_system, {unexpected_line(program, e.what())}};
  } catch (...) {
    end = {exit_system, {fill(tr("%s: unexpected failure"), {program})}};
  }
  if (console != nullptr) {
    console->flush();
    try {
      if (tool.at_end) tool.at_end(end);
    } catch (const std::bad_alloc&) {
      end.status = exit_system;
      end.lines.push_back(fill(tr("%s: out of memory"), {program}));
    } catch (const std::exception& e) {
      end.status = exit_system;
      end.lines.push_back(unexpected_line(program, e.what()));
    }
    console->restore();
  }
  say(end);
  return end.status;
}

}  // namespace tier
