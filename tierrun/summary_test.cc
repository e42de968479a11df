#include "tierrun/summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "board/encoding.h"
#include "console/console.h"
#include "console/tallytable.h"
#include "tierrun/locations.h"

namespace tier::run {
namespace {

TEST(GradeBar, ScaledToTheMostRoundedUpAndPadded) {
  const struct {
    unsigned count, most;
    const char* bar;
  } cases[] = {{0, 10, "        "},
               {1, 1000, "#       "},
               {5, 10, "####    "},
               {10, 10, "########"},
               {0, 0, "        "}};
  for (const auto& c : cases) EXPECT_EQ(grade_bar(c.count, c.most, 8, "#", 1), c.bar) << c.count;
  const std::string block = cp932("■");
  EXPECT_EQ(grade_bar(5, 10, 8, block, 2), block + block + "    ");  // two cells a block
}

// The table as a console on a pipe prints it in the encoding given.
std::string summary_text(TermEncoding encoding, const Grades& g, const GradeTally& t) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  std::string text;
  {
    Console console(out[0], out[1]);
    console.setup(Console::Mode::batch);
    console.set_encoding(encoding);
    print_grade_summary(console, g, t);
    console.restore();
  }
  ::close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  return text;
}

TEST(GradeSummary, RowsInSequenceOrderWithBarsInTheTerminalsCharacters) {
  // Wired: grade 2 at order 1, grade 1 at order 2; grade 3 claims order 2 too
  // and loses it to grade 1, but a member still holds it. No wireless sequence.
  Grades g;
  g.names[1] = cp932("常連");
  g.names[2] = cp932("新規");
  g.names[3] = cp932("古参");
  g.kind = {};
  g.kind[1] = g.kind[2] = g.kind[3] = 1;
  g.order[1] = 2;
  g.order[2] = 1;
  g.order[3] = 2;
  g.build_sequences(loc::build_order);
  ASSERT_EQ(g.sequence[1][1], 2);
  ASSERT_EQ(g.sequence[1][2], 3);  // the higher-numbered grade holds the order
  GradeTally t;
  for (int i = 0; i < 8; ++i) t.add(1, 2, 3, true, false);
  t.add(1, 1, 2, false, true);
  const std::string sjis = summary_text(TermEncoding::sjis, g, t);
  const std::string block = cp932("■");
  EXPECT_NE(sjis.find(cp932("有線 (wired members)\n")), std::string::npos) << sjis;
  EXPECT_EQ(sjis.find(cp932("無線")), std::string::npos);  // no sequence, no rows
  // A count in five cells, a blank and its bar of blocks, two cells each, in four cells.
  const auto column = [&](const char* count, int blocks) {
    std::string c = std::string(5 - std::strlen(count), ' ') + count + ' ';
    for (int i = 0; i < blocks; ++i) c += block;
    return c + std::string(static_cast<size_t>(4 - 2 * blocks), ' ');
  };
  const auto row = [&](const char* label, std::initializer_list<std::pair<const char*, int>> columns) {
    std::string r = cp932(label);
    for (const auto& [count, blocks] : columns) r += column(count, blocks);
    return r.substr(0, r.find_last_not_of(' ') + 1) + "\n";
  };
  // now, after, climbed in, dropped in, climbed out, dropped out: 8 + 0 + 1 - 8 - 0 = 1.
  for (const std::string& r :
       {row("  1   2 新規    ", {{"8", 2}, {"1", 1}, {"0", 0}, {"1", 1}, {"8", 2}, {"0", 0}}),
        row("  2   3 古参    ", {{"0", 0}, {"8", 2}, {"8", 2}, {"0", 0}, {"0", 0}, {"0", 0}}),
        row("  -   1 常連    ", {{"1", 1}, {"0", 0}, {"0", 0}, {"0", 0}, {"0", 0}, {"1", 1}})})
    EXPECT_NE(sjis.find(r), std::string::npos) << r << sjis;
  const std::string utf8 = summary_text(TermEncoding::utf8, g, t);
  EXPECT_NE(utf8.find("order grade      now       after     in                  out\n"
                      "                                     climbed   dropped   climbed   dropped\n"),
            std::string::npos)
      << utf8;
  EXPECT_NE(utf8.find("  1   2 新規        8 ####    1 #       0         1 #       8 ####    0\n"),
            std::string::npos)
      << utf8;
  EXPECT_EQ(utf8.find("■"), std::string::npos);
}

TEST(GradeSummary, EveryBarOfBothKindsOnTheScaleOfTheLargestCount) {
  // Wired: grade 0 alone at order 1. Wireless: grades 1 and 2 at orders 1
  // and 2, holding many more members than the wired grade.
  Grades g;
  g.names[0] = "A";
  g.names[1] = "B";
  g.names[2] = "C";
  g.kind = {};
  g.kind[0] = 1;
  g.kind[1] = g.kind[2] = 2;
  g.order[0] = g.order[1] = 1;
  g.order[2] = 2;
  g.build_sequences(loc::build_order);
  GradeTally t;
  for (int i = 0; i < 2; ++i) t.add(1, 0, 0, false, false);
  for (int i = 0; i < 8; ++i) t.add(2, 1, i < 6 ? 2 : 1, i < 6, false);  // six climb from B to C
  const std::string text = summary_text(TermEncoding::utf8, g, t);
  // Every bar on the scale of the 8 members of B: a count of moves draws
  // no longer than a count of members as large.
  for (const char* row : {"  1   0 A           2 #       2 #       0         0         0         0\n",
                          "  1   1 B           8 ####    2 #       0         0         6 ###     0\n",
                          "  2   2 C           0         6 ###     6 ###     0         0         0\n"})
    EXPECT_NE(text.find(row), std::string::npos) << row << text;
}

}  // namespace
}  // namespace tier::run
