#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "board/encoding.h"
#include "board/errors.h"
#include "console/fullscreen.h"
#include "console/output.h"
#include "console/testscreen.h"
#include "console/text.h"

namespace tier {
namespace {

// A pseudo-terminal pair: master (the test's side) and slave (the tool's);
// both -1 when one could not be had (the caller's ASSERTs say so).
void open_pty(int& master, int& slave) {
  slave = -1;
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
  slave = open(ptsname(master), O_RDWR | O_NOCTTY);
}

// Reads whatever is waiting on fd, until it stays quiet for a moment.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int error_number(auto&& f, unsigned expected_location) {
  try {
    f();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.location(), expected_location);
    return e.number();
  }
  return 0;
}

// A console on a pseudo-terminal: the test types into the master side and
// reads what the console sent to the screen from it.
class PtyConsole : public testing::Test {
 protected:
  void SetUp() override {
    open_pty(master_, slave_);
    ASSERT_GE(master_, 0);
    ASSERT_GE(slave_, 0);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(slave_, TIOCSWINSZ, &ws);
    tcgetattr(slave_, &original_);
    setenv("TERM", "xterm-256color", 1);  // whatever the environment running the tests has
    con_ = std::make_unique<Console>(slave_, slave_);
  }
  void TearDown() override {
    con_.reset();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string screen_bytes() { return drain(master_); }
  // What the terminal shows once it has taken everything the console sent so far.
  const TestScreen& picture() {
    screen_.feed(drain(master_));
    return screen_;
  }

  TestScreen screen_;
  int master_ = -1, slave_ = -1;
  termios original_{};
  std::unique_ptr<Console> con_;
};

TEST_F(PtyConsole, EditorModeIsRawAndTheOriginalModeComesBack) {
  con_->setup(Console::Mode::editor);
  termios t{};
  tcgetattr(slave_, &t);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(picture().before_clears().size(), 1u);  // the screen is cleared at the start
  EXPECT_FALSE(picture().used_alternate_screen());  // on the screen the shell is on
  con_->restore();
  tcgetattr(slave_, &t);
  EXPECT_EQ(t.c_lflag, original_.c_lflag);
  EXPECT_EQ(t.c_iflag, original_.c_iflag);
  EXPECT_EQ(t.c_oflag, original_.c_oflag);
  EXPECT_TRUE(picture().cursor_visible());
  con_->restore();  // a second time does nothing
  EXPECT_EQ(screen_bytes(), "");
}

TEST_F(PtyConsole, BatchModeLeavesTheInputModeAlone) {
  con_->setup(Console::Mode::batch);
  termios t{};
  tcgetattr(slave_, &t);
  EXPECT_EQ(t.c_lflag, original_.c_lflag);
  con_->print("done", true);
  // A batch on a terminal sends each finished line at once.
  EXPECT_EQ(picture().row(0), "done");
}

TEST_F(PtyConsole, OutputToAFileIsPlainLinesWhateverTheTerminal) {
  con_->setup(Console::Mode::batch);
  screen_bytes();
  int file[2];
  ASSERT_EQ(pipe(file), 0);
  con_->write_to_file(file[1]);  // the console keeps it
  con_->set_colour(6);
  con_->print(cp932("→上"), true);
  con_->restore();
  EXPECT_FALSE(con_->output_is_terminal());
  EXPECT_EQ(drain(file[0]), "→上\n");  // no colour, no cursor placing
  close(file[1]);
  // The terminal only got its attributes and cursor back, none of the text.
  EXPECT_EQ(screen_bytes().find("上"), std::string::npos);
  close(file[0]);
}

TEST_F(PtyConsole, AmbiguousCharacterIsPlacedBothWays) {
  con_->setup(Console::Mode::editor);
  screen_bytes();
  con_->locate(10, 3);
  con_->print(cp932("→A漢B"));
  con_->flush();
  // The arrow in column 10 and A in column 12 however wide the terminal draws the arrow
  // (its second column is blanked first); the kanji is wide everywhere.
  const TestScreen& s = picture();
  EXPECT_EQ(s.row(3), std::string(10, ' ') + "→ A漢B");
  EXPECT_EQ(s.text(12, 3, 1), "A");
  EXPECT_EQ(s.text(13, 3, 2), "漢");
  EXPECT_EQ(s.text(15, 3, 1), "B");
  EXPECT_EQ(s.cursor_column(), 16);
  EXPECT_EQ(con_->column(), 16);
}

TEST_F(PtyConsole, ColoursPositionsAndTheirErrors) {
  con_->setup(Console::Mode::editor);
  screen_bytes();
  con_->set_colour(2);
  con_->print("R");
  con_->set_colour(7);
  con_->print("W");
  con_->flush();
  const TestScreen& s = picture();
  EXPECT_EQ(s.row(0), "RW");
  EXPECT_EQ(s.cell(0, 0).colour, 2);
  EXPECT_EQ(s.cell(1, 0).colour, 7);
  EXPECT_EQ(error_number([&] { con_->set_colour(8, 17); }, 17), err_illegal_call);
  EXPECT_EQ(error_number([&] { con_->set_colour(-1, 17); }, 17), err_illegal_call);
  con_->locate(80, 255);
  EXPECT_EQ(con_->column(), 79);
  EXPECT_EQ(con_->row(), 24);
  EXPECT_EQ(error_number([&] { con_->locate(256, 0, 9); }, 9), err_illegal_call);
  EXPECT_EQ(error_number([&] { con_->locate(0, -1, 9); }, 9), err_illegal_call);
}

TEST_F(PtyConsole, NoColorMeansNoColourCodesButColouredCellsStandOut) {
  setenv("NO_COLOR", "1", 1);
  con_->setup(Console::Mode::editor);
  unsetenv("NO_COLOR");
  screen_bytes();
  con_->set_colour(2);
  con_->print("R");
  con_->set_colour(4);
  con_->print("G");  // still reverse: no second code
  con_->set_colour(7);
  con_->print("W");
  con_->set_colour(4);
  con_->print("C");
  con_->flush();
  const TestScreen& s = picture();
  EXPECT_EQ(s.row(0), "RGWC");
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(s.cell(c, 0).reverse, c != 2) << c;  // every colour but white stands out
    EXPECT_EQ(s.cell(c, 0).colour, -1) << c;       // and no cell has a colour
    EXPECT_EQ(s.cell(c, 0).background, -1) << c;
  }
  con_->clear();  // the screen is cleared in plain video
  con_->flush();
  const TestScreen& cleared = picture();
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) ASSERT_EQ(cleared.cell(c, r), TestScreen::Cell{}) << c << "," << r;
}

TEST_F(PtyConsole, TextFromFilesSendsNoControlBytes) {
  con_->setup(Console::Mode::editor);
  screen_bytes();
  con_->print(std::string("A\x1b[2J\x07\r\nB\x8a", 10));
  con_->flush();
  const TestScreen& s = picture();
  EXPECT_EQ(s.shown(), std::vector<std::string>{"A?[2J???B?"});  // no clear, no new line
  EXPECT_EQ(s.bells(), 0);
  EXPECT_TRUE(s.before_clears().empty());  // the text cleared nothing
  EXPECT_EQ(s.cursor_column(), 10);
  EXPECT_EQ(con_->column(), 10);
}

TEST_F(PtyConsole, LineEndOnTheLastRowScrolls) {
  winsize ws{};
  ws.ws_row = 40;  // a taller terminal: only the top 25 rows may scroll
  ws.ws_col = 100;
  ioctl(slave_, TIOCSWINSZ, &ws);
  screen_ = TestScreen(100, 40);
  con_->setup(Console::Mode::editor);
  con_->locate(0, 0);
  con_->flush();
  picture();
  ASSERT_EQ(::write(slave_, "\x1b[31;1Hbelow the screen", 24), 24);  // something on row 30 of the terminal
  con_->locate(5, 24);
  con_->print("x", true);
  EXPECT_EQ(con_->row(), 24);
  EXPECT_EQ(con_->column(), 0);
  con_->flush();
  // The screen's 25 rows scrolled: "x" moved up to row 23; the rows below them stayed.
  EXPECT_EQ(picture().text(5, 23, 1), "x");
  EXPECT_EQ(picture().row(24), "");
  EXPECT_EQ(picture().row(30), "below the screen");
  con_->restore();
  // The shell's next line comes after "x", with the whole terminal scrolling again.
  EXPECT_EQ(picture().cursor_row(), 24);
  EXPECT_EQ(picture().cursor_column(), 0);
  screen_.feed(std::string(16, '\n'));  // the last one scrolls the whole terminal by a row
  EXPECT_EQ(screen_.text(5, 22, 1), "x");
  EXPECT_EQ(screen_.row(29), "below the screen");
}

TEST_F(PtyConsole, KeysAndTheBreakKey) {
  con_->setup(Console::Mode::editor);
  type(
      "\x1b[A"
      "\x1bOB"
      "\x1b[1;5C"
      "x\r"
      "\x1b");
  EXPECT_EQ(con_->read_key(1), key_up);
  EXPECT_EQ(con_->read_key(1), key_down);
  EXPECT_EQ(con_->read_key(1), key_right);
  EXPECT_EQ(con_->read_key(1), 'x');
  EXPECT_EQ(con_->read_key(1), key_return);
  EXPECT_EQ(con_->read_key(1), key_escape);  // the lone ESC, once the short wait is over
  type("\x1b[3~\x03");                       // Delete is no key of the tools; CTRL+C is the break
  try {
    con_->read_key(62);
    ADD_FAILURE() << "no break";
  } catch (const BreakRequest& b) {
    EXPECT_EQ(b.location(), 62u);
  }
}

TEST_F(PtyConsole, HangUpEndsLikeTheBreakKey) {
  con_->setup(Console::Mode::editor);
  close(master_);
  master_ = -1;
  EXPECT_THROW(con_->read_key(62), BreakRequest);
  EXPECT_THROW(con_->read_key(62), BreakRequest);  // and again, without waiting
}

TEST_F(PtyConsole, SignalWakesTheKeyWait) {
  con_->setup(Console::Mode::editor);
  EXPECT_FALSE(con_->break_pending());
  // SIGTERM arrives while the key reader waits: a child sends it after a moment.
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child == 0) {
    usleep(100000);
    kill(self, SIGTERM);
    _exit(0);
  }
  EXPECT_THROW(con_->read_key(62), BreakRequest);
  EXPECT_TRUE(con_->break_pending());
  int status = 0;
  waitpid(child, &status, 0);
}

TEST_F(PtyConsole, EverythingForOneKeyGoesOutInOneWrite) {
  con_->setup(Console::Mode::editor);
  type("ab");
  con_->read_key(1);
  const size_t before = con_->stats().writes;
  for (int r = 0; r < 25; ++r) {
    con_->locate(0, r);
    con_->set_colour(r % 8);
    con_->print(std::string(79, static_cast<char>('A' + r % 26)));
  }
  con_->read_key(1);
  EXPECT_EQ(con_->stats().writes, before + 1);
}

TEST_F(PtyConsole, LineInputEditsAndParses) {
  con_->setup(Console::Mode::editor);
  // Typing with Backspace over a double-byte character, Delete under the cursor, left and right.
  type(
      "ab漢字\x7f"
      "\x1b[D\x1b[D\x1b[3~\x1b[C!\r");
  EXPECT_EQ(con_->line_input(6, 23, 75), "a" + cp932("漢") + "!");
  // The prompt in column 6 of row 23 and, after it, the text as it was taken.
  EXPECT_EQ(picture().row(23), std::string(6, ' ') + "? a漢!");
  EXPECT_EQ(con_->row(), 24);
  EXPECT_EQ(con_->column(), 0);
}

TEST_F(PtyConsole, LineInputAsksAgainWhenTheTextIsNotOneValue) {
  con_->setup(Console::Mode::editor);
  type("A,B\r\"A,B\"\r");
  EXPECT_EQ(con_->line_input(6, 10, 75), "A,B");
  // The words that ask again, and a new prompt below them with the second answer.
  const TestScreen& s = picture();
  int redo = -1, prompt = -1;
  for (int r = 0; r < 25; ++r) {
    if (s.row(r).find("初めからやり直してください") != std::string::npos) redo = r;
    if (s.row(r).find("? \"A,B\"") != std::string::npos) prompt = r;
  }
  ASSERT_GE(redo, 0) << testing::PrintToString(s.shown());
  EXPECT_EQ(prompt, 10) << testing::PrintToString(s.shown());  // asked again in the same place
  EXPECT_EQ(s.row(10), std::string(6, ' ') + "? \"A,B\"");
}

TEST_F(PtyConsole, LineInputRefusesWhatCannotBeTaken) {
  con_->setup(Console::Mode::editor);
  type("\xc3\xa9x\x1b\r");  // é has no CP932 form; ESC does nothing
  EXPECT_EQ(con_->line_input(0, 0, 75), "x");
  EXPECT_EQ(picture().bells(), 1);  // for the character that cannot be taken
  type("\x03");
  try {
    con_->line_input(0, 0, 75);
    ADD_FAILURE() << "no break";
  } catch (const BreakRequest& b) {
    EXPECT_EQ(b.location(), 75u);
  }
}

TEST_F(PtyConsole, BreakDisplay) {
  con_->setup(Console::Mode::editor);
  con_->locate(3, 5);
  con_->show_break(62);
  // Where the tool's cursor was, then on the next row, and one bell.
  const TestScreen& s = picture();
  EXPECT_EQ(s.text(3, 5, 2), "^C");
  EXPECT_EQ(s.row(6), "中断 in 62");
  EXPECT_EQ(s.bells(), 1);
  EXPECT_EQ(s.cursor_row(), 7);
  EXPECT_EQ(s.cursor_column(), 0);
}

TEST_F(PtyConsole, LeavingPutsTheShellBelowEverythingShown) {
  con_->setup(Console::Mode::editor);
  con_->locate(0, 20);
  con_->print("lowest row of the table", true);
  con_->locate(0, 22);
  con_->print(std::string(20, ' '));  // blanks show nothing
  con_->locate(10, 3);
  con_->print("x", true);  // the tool's cursor is left inside the table, on row 4
  con_->flush();
  const std::vector<std::string> table = picture().shown();
  con_->restore();
  // The cursor shown, at the start of the row below the lowest one shown; the table stays.
  EXPECT_EQ(picture().shown(), table);
  EXPECT_TRUE(picture().cursor_visible());
  EXPECT_EQ(picture().cursor_row(), 21);
  EXPECT_EQ(picture().cursor_column(), 0);
  screen_.feed("$ ");  // what the shell prints there is in plain video
  EXPECT_EQ(screen_.cell(0, 21), (TestScreen::Cell{"$", -1, -1, false, false}));
}

TEST_F(PtyConsole, CtrlLRepaintsEveryPrintedCellInOneWrite) {
  con_->setup(Console::Mode::editor);
  con_->locate(10, 3);
  con_->set_colour(2);
  con_->print("AB");
  con_->set_colour(7);
  con_->locate(0, 5);
  con_->print(cp932("漢") + "\x88");  // a double-byte character and a lone lead byte
  con_->mark_cells(23, 24, 4);        // the grade editor's entry box
  type("a");
  EXPECT_EQ(con_->read_key(1), 'a');
  const TestScreen drawn = picture();
  EXPECT_EQ(drawn.text(10, 3, 2), "AB");
  EXPECT_EQ(drawn.cell(10, 3).colour, 2);
  EXPECT_EQ(drawn.text(0, 5, 3), "漢?");
  for (int c = 0; c < 24; ++c) {  // the box: 24 cells underlined in green
    EXPECT_TRUE(drawn.cell(c, 23).underline) << c;
    EXPECT_EQ(drawn.cell(c, 23).colour, 4) << c;
  }
  // Something else writes over the terminal; CTRL+L brings the picture back in one write.
  ASSERT_EQ(::write(slave_, "\x1b[0m\x1b[2J\x1b[4;1Hwritten over\x1b[?25h", 33), 33);
  picture();
  const size_t writes = con_->stats().writes;
  type(
      "\x0c"
      "q");
  EXPECT_EQ(con_->read_key(1), 'q');  // CTRL+L is not passed on
  EXPECT_EQ(con_->stats().writes, writes + 1);
  const TestScreen& s = picture();
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) ASSERT_EQ(s.cell(c, r), drawn.cell(c, r)) << c << "," << r;
  // The cursor kept hidden and put back where the tool had it.
  EXPECT_FALSE(s.cursor_visible());
  EXPECT_EQ(s.cursor_column(), drawn.cursor_column());
  EXPECT_EQ(s.cursor_row(), drawn.cursor_row());
}

TEST_F(PtyConsole, TooSmallShowsANoticeAndTakesNoKeyUntilTheSizeIsBack) {
  con_->setup(Console::Mode::editor);
  con_->locate(0, 7);
  con_->print("table", true);
  con_->flush();
  screen_bytes();
  winsize small{};
  small.ws_row = 15;
  small.ws_col = 50;
  ioctl(slave_, TIOCSWINSZ, &small);
  raise(SIGWINCH);
  type("x");  // typed while the screen cannot be shown: dropped
  // The size comes back a moment later, then a key is typed.
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child == 0) {
    usleep(200000);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(slave_, TIOCSWINSZ, &ws);
    kill(self, SIGWINCH);
    usleep(50000);
    if (write(master_, "y", 1) != 1) _exit(1);
    _exit(0);
  }
  EXPECT_EQ(con_->read_key(1), 'y');
  int status = 0;
  waitpid(child, &status, 0);
  // The notice alone was shown (and cleared away by the repaint), then the table again.
  const TestScreen& s = picture();
  const std::vector<std::string> notice{"Enlarge the terminal to 80 x 25 (now 50 x 15)"};
  const auto& before = s.before_clears();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), notice) << testing::PrintToString(before);
  EXPECT_EQ(s.shown(), std::vector<std::string>{"table"});
  EXPECT_EQ(s.row(7), "table");
}

// The screen needs 80 columns and 25 rows: either side short of it shows the
// notice instead of a screen the terminal would wrap or cut.
TEST_F(PtyConsole, TheSizeNoticeShowsWhenEitherSideIsTooSmall) {
  OutputBuffer out(slave_);
  FullScreen screen(out, slave_, TerminalText::get(TermEncoding::utf8), false, true);
  const struct {
    unsigned short columns, rows;
    bool too_small;
  } sizes[] = {
      {60, 30, true},    // narrow only
      {79, 25, true},    // one column short
      {100, 20, true},   // short only
      {80, 24, true},    // one row short
      {50, 15, true},    // both
      {80, 25, false},   // exactly the screen
      {120, 40, false},  // larger
      {80, 24, true},    // and back from a screen
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.columns << " x " << size.rows);
    winsize ws{};
    ws.ws_col = size.columns;
    ws.ws_row = size.rows;
    ASSERT_EQ(ioctl(slave_, TIOCSWINSZ, &ws), 0);
    screen.check_size();
    out.flush();
    TestScreen shown;
    shown.feed(screen_bytes());
    EXPECT_EQ(screen.too_small(), size.too_small);
    const std::string notice = "Enlarge the terminal to 80 x 25 (now " + std::to_string(size.columns) +
                               " x " + std::to_string(size.rows) + ")";
    EXPECT_EQ(shown.row(0) == notice, size.too_small) << testing::PrintToString(shown.shown());
  }
}

TEST_F(PtyConsole, LoneLeadByteIsOnePlaceholderAndDoesNotTakeTheNextPrint) {
  con_->setup(Console::Mode::editor);
  screen_bytes();
  con_->print(cp932("A会員会") + "\x88");  // a name cut after the lead byte of 員
  con_->set_colour(6);
  con_->print(cp932("→"));
  con_->flush();
  // The arrow still starts in column 8, after the placeholder, in its colour.
  const TestScreen& s = picture();
  EXPECT_EQ(s.row(0), "A会員会?→");
  EXPECT_EQ(s.text(7, 0, 1), "?");
  EXPECT_EQ(s.text(8, 0, 1), "→");
  EXPECT_EQ(s.cell(8, 0).colour, 6);
  EXPECT_NE(s.cell(7, 0).colour, 6);  // the placeholder is the name's, not the arrow's
  EXPECT_EQ(s.cursor_column(), 10);
}

TEST(TerminalType, OnlyTypesThatCanPlaceTheCursorDraw) {
  for (const char* yes : {"xterm", "xterm-256color", "tmux-256color", "screen", "linux", "vt100"})
    EXPECT_TRUE(terminal_can_draw(yes)) << yes;
  for (const char* no : {"", "dumb", "unknown", "lpr", "tty33"}) EXPECT_FALSE(terminal_can_draw(no)) << no;
  EXPECT_FALSE(terminal_can_draw(nullptr));
}

TEST(TerminalSize, TheScreenFitsEightyByTwentyFiveOrASizeNotReported) {
  struct Case {
    TerminalSize size;
    bool fits, taller;
  } const cases[] = {
      {{true, 80, 25}, true, false}, {{true, 79, 25}, false, false}, {{true, 80, 24}, false, false},
      {{true, 120, 40}, true, true}, {{true, 60, 40}, false, true},  {{false, 0, 0}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.columns) + "x" + std::to_string(c.size.rows));
    EXPECT_EQ(c.size.fits_screen(), c.fits);
    EXPECT_EQ(c.size.taller_than_screen(), c.taller);
  }
}

// The facts of a pseudo-terminal's output and a pipe's input, for each TERM and NO_COLOR.
TEST(TerminalFacts, EachFactIsDecidedWhenLookedAt) {
  int master = -1, slave = -1;
  open_pty(master, slave);
  ASSERT_GE(master, 0);
  ASSERT_GE(slave, 0);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 100;
  ioctl(slave, TIOCSWINSZ, &ws);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Case {
    const char* term;       // nullptr: unset
    const char* no_colour;  // nullptr: unset
    bool draws, colour;
  } const cases[] = {
      {"xterm-256color", nullptr, true, true}, {"xterm", "", true, true},      {"linux", "1", true, false},
      {"dumb", nullptr, false, true},          {nullptr, "yes", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.term ? c.term : "(no TERM)") +
                 " NO_COLOR=" + (c.no_colour ? c.no_colour : "(unset)"));
    c.term ? setenv("TERM", c.term, 1) : unsetenv("TERM");
    c.no_colour ? setenv("NO_COLOR", c.no_colour, 1) : unsetenv("NO_COLOR");
    const TerminalFacts facts(pipe_fds[0], slave);
    EXPECT_FALSE(facts.input_is_terminal());
    EXPECT_TRUE(facts.output_is_terminal());
    EXPECT_STREQ(facts.type(), c.term ? c.term : "");
    EXPECT_EQ(facts.output_can_draw(), c.draws);
    EXPECT_EQ(facts.colour_wanted(), c.colour);
    EXPECT_TRUE(facts.size().reported);
    EXPECT_EQ(std::make_pair(facts.size().columns, facts.size().rows), std::make_pair(100, 24));
    EXPECT_FALSE(facts.size().fits_screen());
    // The same environment on a pipe: never drawn on, no type, colours or size.
    const TerminalFacts piped(pipe_fds[0], pipe_fds[1]);
    EXPECT_FALSE(piped.output_is_terminal());
    EXPECT_FALSE(piped.output_can_draw());
    EXPECT_STREQ(piped.type(), "");
    EXPECT_FALSE(piped.colour_wanted());
    EXPECT_FALSE(piped.size().reported);
  }
  setenv("TERM", "xterm-256color", 1);
  unsetenv("NO_COLOR");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(slave);
  close(master);
}

// A console whose output goes to a pipe: plain lines, no escape sequences.
class PipeConsole : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(out_), 0);
    ASSERT_EQ(pipe(in_), 0);
    con_ = std::make_unique<Console>(in_[0], out_[1]);
  }
  void TearDown() override {
    con_.reset();
    for (int fd : {out_[0], out_[1], in_[0], in_[1]}) close(fd);
  }
  std::string output() {
    con_->restore();
    return drain(out_[0]);
  }
  int out_[2] = {-1, -1}, in_[2] = {-1, -1};
  std::unique_ptr<Console> con_;
};

TEST_F(PipeConsole, LinesAsTheScreenShowsThem) {
  con_->setup(Console::Mode::batch);
  con_->set_colour(6);
  con_->print("title", true);
  con_->print(
      "a\x1b"
      "b ");
  con_->set_colour(2);
  con_->print(cp932("→上"), true);
  con_->locate(4, 5);
  con_->print("x");
  con_->locate(0, 5);
  con_->print("y");
  EXPECT_EQ(output(), "title\na?b →上\ny   x\n");
}

TEST_F(PipeConsole, AMessageLineBreaksAtAWordNeverInsideOne) {
  con_->setup(Console::Mode::batch);
  con_->print("(    7)  ");  // a wrapped message starts on a row of its own
  con_->print_wrapped(
      cp932("2027-01-02 01:00:00      21       21  ended before its end (killed?); the next "
            "--undo undoes it"));
  EXPECT_EQ(output(),
            "(    7)  \n"
            "2027-01-02 01:00:00      21       21  ended before its end (killed?); the next\n"
            "  --undo undoes it\n");
}

TEST_F(PipeConsole, FatalDisplayWithoutATerminalDoesNotWait) {
  con_->setup(Console::Mode::batch);
  con_->print("abc");
  con_->show_fatal(53, 185);
  EXPECT_EQ(output(), "abc\nERROR  53 :ファイルが見つからない in 185   \n\nどれかキーを押して下さい\n");
}

TEST_F(PipeConsole, LoneLeadByteNeverPairsWithWhatIsPrintedAfterIt) {
  const std::string cut = cp932("A会員会") + "\x88";  // 8 bytes ending in the lead byte of 員
  const std::string name = cp932("A会員会員");
  const struct {
    const char* what;
    std::function<void(Console&)> print;
    std::string shown;
  } cases[] = {
      {"two prints",
       [&](Console& c) {
         c.print(cut);
         c.print(cp932("→"), true);
       },
       "A会員会?→\n"},
      {"report fields in two colours",
       [&](Console& c) {
         c.print_using("&      &", {name});
         c.set_colour(6);
         c.print_using(cp932("→&      &"), {name}, true);
       },
       "A会員会?→A会員会?\n"},
      {"written over a line",
       [&](Console& c) {
         c.print("abcdef");
         c.locate(1, 0);
         c.print("\x88", true);
       },
       "a?cdef\n"},
      {"a pair within one print stays whole", [&](Console& c) { c.print(cp932("漢"), true); }, "漢\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    con_ = std::make_unique<Console>(in_[0], out_[1]);
    con_->setup(Console::Mode::batch);
    c.print(*con_);
    EXPECT_EQ(output(), c.shown);
  }
}

TEST_F(PipeConsole, TerminalThatCannotDrawGetsPlainLines) {
  // A terminal on the output, but of a type without cursor addressing.
  int master = -1, slave = -1;
  open_pty(master, slave);
  ASSERT_GE(master, 0);
  ASSERT_GE(slave, 0);
  setenv("TERM", "dumb", 1);
  {
    Console con(in_[0], slave);
    con.setup(Console::Mode::batch);
    EXPECT_FALSE(con.output_is_terminal());
    con.set_colour(2);
    con.print("plain", true);
    con.restore();
  }
  setenv("TERM", "xterm-256color", 1);
  const std::string out = drain(master);
  EXPECT_NE(out.find("plain"), std::string::npos) << testing::PrintToString(out);
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << testing::PrintToString(out);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace tier
