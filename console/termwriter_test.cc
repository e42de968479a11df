#include "console/termwriter.h"

#include <gtest/gtest.h>

#include <string>

namespace tier {
namespace {

// A writer into a buffer that is never flushed, so the bytes can be read back.
struct Written {
  OutputBuffer out{-1};
  TermWriter writer{out};
  std::string take() {
    std::string s(out.pending());
    out.clear();
    return s;
  }
};

TEST(TermWriter, SendsOnlyWhatTheTerminalDoesNotHaveYet) {
  Written w;
  w.writer.set_colour_codes(true);
  // Unknown state: the full sequences.
  w.writer.move_cursor(4, 2);
  w.writer.set_attributes(2, false);
  EXPECT_EQ(w.take(), "\x1b[3;5H\x1b[31m");
  const struct {
    int column, row;
    const char* sent;
  } moves[] = {
      {4, 2, ""},            // already there
      {0, 2, "\r"},          // same row, column 0
      {9, 2, "\x1b[10G"},    // same row
      {9, 3, "\x1b[4;10H"},  // another row
  };
  for (const auto& m : moves) {
    w.writer.move_cursor(m.column, m.row);
    EXPECT_EQ(w.take(), m.sent) << m.column << "," << m.row;
  }
  w.writer.set_attributes(2, false);
  EXPECT_EQ(w.take(), "");
  w.writer.set_attributes(2, true);
  EXPECT_EQ(w.take(), "\x1b[4m");
  w.writer.set_attributes(4, false);
  EXPECT_EQ(w.take(), "\x1b[24;32m");
  // After a sequence that moved the cursor on its own, the column is unknown again.
  w.writer.assume_cursor(-1, 3);
  w.writer.move_cursor(0, 3);
  EXPECT_EQ(w.take(), "\x1b[4;1H");
  w.writer.set_cursor_visible(false);
  w.writer.set_cursor_visible(false);
  EXPECT_EQ(w.take(), "\x1b[?25l");
}

TEST(TermWriter, WithoutColourCodesColoursAreReverseVideo) {
  Written w;
  w.writer.set_attributes(7, false);
  EXPECT_EQ(w.take(), "\x1b[27m");
  w.writer.set_attributes(4, false);
  w.writer.set_attributes(2, false);  // every other colour is the same reverse video
  EXPECT_EQ(w.take(), "\x1b[7m");
}

}  // namespace
}  // namespace tier
