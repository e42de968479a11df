// Figures of the console layer on a pseudo-terminal: writes and bytes per key
// for the editors' cursor moves and for typing in the line input, the cost of a
// full editor screen, and the speed of conversion and formatted print.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "console/console.h"
#include "console/format.h"
#include "console/text.h"

using tier::Console;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Draws one cell of an editor the way the tools do: position, colour, text.
void draw_cell(Console& con, int column, int row, int colour, const std::string& text) {
  con.locate(column, row);
  con.set_colour(colour);
  con.print(text);
}

}  // namespace

int main() {
  // Conversion table and formatting, without a terminal.
  auto t0 = std::chrono::steady_clock::now();
  const auto& table = tier::TerminalText::get(tier::TermEncoding::utf8);
  std::printf("conversion table built in %.2f ms\n", seconds_since(t0) * 1e3);
  const std::string sample = tier::cp932("一般会員→上級会員 ﾃｽﾄ ABC 123 ◎○●");
  t0 = std::chrono::steady_clock::now();
  size_t out_bytes = 0;
  const int conversions = 200000;
  for (int i = 0; i < conversions; ++i) out_bytes += table.convert(sample).size();
  std::printf("convert: %.1f MB/s of CP932 text (%zu bytes out)\n",
              static_cast<double>(sample.size()) * conversions / seconds_since(t0) / 1e6, out_bytes);
  // A report line's handle field: cut to its 16 bytes, converted and filled with blanks in place.
  const std::string handle = tier::cp932("ゆうびん屋");
  char field[tier::TerminalText::field_room(16)];
  t0 = std::chrono::steady_clock::now();
  size_t field_bytes = 0;
  for (int i = 0; i < conversions; ++i)
    field_bytes += static_cast<size_t>(table.convert_field_to(field, handle, 16) - field);
  std::printf("convert_field_to: %.1f M handle fields/s (%zu bytes out)\n",
              conversions / seconds_since(t0) / 1e6, field_bytes);
  t0 = std::chrono::steady_clock::now();
  const std::string report = "(#####)  &      &  &              &  #####Acc /#####Post  &      &";
  size_t len = 0;
  const int lines = 200000;
  for (int i = 0; i < lines; ++i)
    len += tier::format_using(report, {i % 30000, "ID", "HANDLE", 12.f, 345.f, "NAME"}).size();
  std::printf("format_using: %.0f report lines/s (%zu bytes)\n", lines / seconds_since(t0), len);

  // A console on a pseudo-terminal; a thread drains what it shows.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("pty");
    return 1;
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  ioctl(slave, TIOCSWINSZ, &ws);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[8192];
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        if (read(master, buf, sizeof buf) <= 0) break;
      }
    }
  });
  auto type = [&](const std::string& keys) {
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
  };

  Console con(slave, slave);
  con.setup(Console::Mode::editor);

  // A full editor screen: title, 16 rows of 12 cells, the guide lines.
  auto before = con.stats();
  type("x");
  con.locate(0, 0);
  con.set_colour(6);
  con.print(tier::cp932("TIERTAB  グレード表エディタ  →  ◎ 全CH ○ 有線 ● 無線"));
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 12; ++c)
      draw_cell(con, c * 6 + 2, r + 3, c == 0 ? 6 : 7,
                tier::format_using("#####", {static_cast<float>(r * 100 + c)}));
  con.locate(0, 22);
  con.set_colour(5);
  con.print(tier::cp932("カーソルキーで移動  Return で入力  ESC で保存して終了"));
  con.read_key(1);
  auto after = con.stats();
  std::printf("full editor screen: %zu write(s), %zu bytes\n", after.writes - before.writes,
              after.bytes - before.bytes);

  // Cursor moves: old cell back in colour 7, new cell in colour 4, wait for the next key.
  const int moves = 2000;
  std::string keys;
  for (int i = 0; i < moves; ++i) keys += (i % 40 < 20) ? "\x1b[C" : "\x1b[D";
  before = con.stats();
  int column = 0;
  size_t max_bytes = 0, max_writes = 0;
  std::thread feeder([&] {
    for (int i = 0; i < moves; ++i) {
      type((i % 40 < 20) ? "\x1b[C" : "\x1b[D");
      usleep(200);
    }
  });
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < moves; ++i) {
    const auto s0 = con.stats();
    const int k = con.read_key(1);
    const auto s1 = con.stats();
    if (i > 0) {
      max_writes = std::max(max_writes, s1.writes - s0.writes);
      max_bytes = std::max(max_bytes, s1.bytes - s0.bytes);
    }
    draw_cell(con, column * 6 + 2, 5, 7, "  123");
    column = (k == tier::key_right) ? std::min(column + 1, 11) : std::max(column - 1, 0);
    draw_cell(con, column * 6 + 2, 5, 4, "  123");
  }
  feeder.join();
  type("x");
  con.read_key(1);  // sends the last move
  after = con.stats();
  std::printf("cursor move: %.2f writes/key (max %zu), %.1f bytes/key (max %zu), %.1f us/key incl. pty\n",
              static_cast<double>(after.writes - before.writes) / moves, max_writes,
              static_cast<double>(after.bytes - before.bytes) / moves, max_bytes,
              seconds_since(t0) * 1e6 / moves);

  // Typing in the line input.
  const std::string typed = "ABCDEFGHIJ漢字ｶﾅ12345";
  before = con.stats();
  type(typed + "\r");
  con.line_input(6, 23, 75);
  after = con.stats();
  const size_t chars = 19;
  std::printf("line input: %zu characters + Return: %zu writes, %.1f bytes/key\n", chars,
              after.writes - before.writes, static_cast<double>(after.bytes - before.bytes) / (chars + 1));

  con.restore();
  stop = true;
  drain.join();
  close(slave);
  close(master);
  return 0;
}
