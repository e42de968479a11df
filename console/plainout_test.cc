#include "console/plainout.h"

#include <gtest/gtest.h>

#include <string>

#include "board/encoding.h"

namespace tier {
namespace {

// Plain output into a buffer that is never flushed, so the lines can be read back.
struct PlainLines {
  OutputBuffer out{-1};
  PlainOutput plain{out, TerminalText::get(TermEncoding::utf8)};
  std::string sent() const { return std::string(out.pending()); }
};

TEST(PlainOutput, ARowGoesOutWhenTheCursorLeavesIt) {
  PlainLines p;
  EXPECT_TRUE(p.plain.append("report", 0));
  EXPECT_FALSE(p.plain.append("x", 3));                   // not at the end of the row: cell by cell
  EXPECT_FALSE(p.plain.append(std::string(75, 'y'), 6));  // would run past column 79
  p.plain.put("R", 0, 0, 2);                              // overwrites a cell; no colour in plain lines
  p.plain.put("!", 9, 0, 7);                              // blanks fill the gap
  p.plain.moved(0, 0);                                    // along the same row: nothing yet
  EXPECT_EQ(p.sent(), "");
  p.plain.moved(0, 3);  // to another row: the unfinished row ends first
  EXPECT_EQ(p.sent(), "Report   !\n");
  p.plain.moved(3, 5);  // an empty row sends nothing
  p.plain.put("z", 0, 5, 7);
  p.plain.end_line(5);
  EXPECT_EQ(p.sent(), "Report   !\nz\n");
}

TEST(PlainOutput, ALoneLeadByteNeverPairsWithWhatFollows) {
  PlainLines p;
  const std::string kan = cp932("漢");
  ASSERT_TRUE(p.plain.append(kan.substr(0, 1), 0));  // cut after its lead byte
  ASSERT_TRUE(p.plain.append(kan.substr(1), 1));     // the second byte alone is a character of its own
  p.plain.put(kan.substr(0, 1), 2, 0, 7);
  p.plain.put("A", 3, 0, 7);
  p.plain.leave(false, 4, 0);
  EXPECT_EQ(p.sent(), "?" + cp932_to_utf8(kan.substr(1)) + "?A\n");
}

}  // namespace
}  // namespace tier
