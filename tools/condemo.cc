// A small driver of the console layer for the end-to-end tests: runs the
// commands given as arguments, in order, on the console.
//
//   condemo editor|batch COMMAND...
//     at C R        cursor to column C, row R
//     colour N      current colour
//     print TEXT    print UTF-8 text (converted to CP932), no line end
//     line TEXT     print with a line end
//     bytes HEX     print raw CP932 bytes given in hex (e.g. 8141 or 41 00 82)
//     using FMT V   formatted print of one value (a number when it parses as one)
//     lines N       print N numbered lines, each with a line end
//     box N         the entry box in colour N
//     bell          the bell
//     key           wait for a key and print "key=<code>" with a line end
//     keys          print "key=<code>" lines until the key q
//     input C R     line input at (C, R); prints "[value]" with a line end
//     fatal N L     the fatal error display
//     pos           print "pos=<column>,<row>" with a line end
//
// A break ends it with the break display and exit status 130; a runtime error
// with exit status 1 and "error N at L" on stderr.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/encoding.h"
#include "board/errors.h"
#include "console/console.h"
#include "console/terminal.h"

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using tier::Console;
  if (argc < 2) {
    std::fprintf(stderr, "usage: condemo editor|batch COMMAND...\n");
    return 2;
  }
  Console& con = Console::get();
  const std::string mode = argv[1];
  if (mode == "editor") {
    try {
      tier::require_terminal("condemo");
    } catch (const tier::TerminalUnfit& e) {
      tier::say_on_stderr(e.what());
      return 2;
    }
  }
  con.setup(mode == "editor" ? Console::Mode::editor : Console::Mode::batch);
  const unsigned break_location = 62;
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string cmd = argv[i];
      auto arg = [&]() -> std::string {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "condemo: %s needs an argument\n", cmd.c_str());
          std::exit(2);
        }
        return argv[++i];
      };
      if (cmd == "at") {
        const int c = std::stoi(arg());
        const int r = std::stoi(arg());
        con.locate(c, r, 1);
      } else if (cmd == "colour") {
        con.set_colour(std::stoi(arg()), 2);
      } else if (cmd == "print") {
        con.print(tier::cp932(arg()));
      } else if (cmd == "line") {
        con.print(tier::cp932(arg()), true);
      } else if (cmd == "bytes") {
        con.print(from_hex(arg()));
      } else if (cmd == "using") {
        const std::string f = tier::cp932(arg());
        const std::string v = arg();
        char* end = nullptr;
        const float number = std::strtof(v.c_str(), &end);
        if (end != v.c_str() && *end == '\0')
          con.print_using(f, {number});
        else
          con.print_using(f, {tier::cp932(v)});
      } else if (cmd == "lines") {
        const int n = std::stoi(arg());
        for (int k = 1; k <= n; ++k) con.print("line " + std::to_string(k), true);
      } else if (cmd == "box") {
        con.mark_cells(23, 24, std::stoi(arg()));  // the grade editor's entry box
      } else if (cmd == "bell") {
        con.bell();
      } else if (cmd == "key") {
        con.print("key=" + std::to_string(con.read_key(break_location)), true);
      } else if (cmd == "keys") {
        for (;;) {
          const int k = con.read_key(break_location);
          if (k == 'q') break;
          con.print("key=" + std::to_string(k), true);
        }
      } else if (cmd == "input") {
        const int c = std::stoi(arg());
        const int r = std::stoi(arg());
        const std::string value = con.line_input(c, r, 75);
        con.print("[" + value + "]", true);
      } else if (cmd == "fatal") {
        const int n = std::stoi(arg());
        const int l = std::stoi(arg());
        con.show_fatal(n, static_cast<unsigned>(l));
        con.restore();
        return tier::exit_fatal;
      } else if (cmd == "pos") {
        con.print("pos=" + std::to_string(con.column()) + "," + std::to_string(con.row()), true);
      } else {
        std::fprintf(stderr, "condemo: unknown command %s\n", cmd.c_str());
        con.restore();
        return 2;
      }
    }
  } catch (const tier::BreakRequest& b) {
    con.show_break(b.location());
    con.restore();
    return tier::exit_break;
  } catch (const tier::RuntimeError& e) {
    con.restore();
    std::fprintf(stderr, "error %d at %u\n", e.number(), e.location());
    return tier::exit_logged;
  }
  con.restore();
  return tier::exit_ok;
}
