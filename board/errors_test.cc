/*
 * Checks how errno values map to the program's error numbers and the exact text of log lines and
 * fatal messages; whole strings are compared, so padding and line ends count too.
 */
#include "board/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "board/encoding.h"
#include "board/testdir.h"

namespace tier {
namespace {

TEST(ErrorNumbers, FromErrno) {
  const struct {
    int e, number;
  } cases[] = {{ENOENT, 53},  {ENOTDIR, 53}, {EMFILE, 52}, {ENFILE, 52}, {EROFS, 61},
               {ENOSPC, 68},  {EDQUOT, 68},  {EACCES, 83}, {EPERM, 83},  {EAGAIN, 84},
               {ETXTBSY, 84}, {EIO, 64},     {EISDIR, 64}};
  // Several errno values share one number, so a failure prints the errno to tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(error_from_errno(c.e), c.number) << c.e;
}

TEST(ErrorLog, LineLayout) {
  std::tm t = time_at(1995, 4, 12, 10, 20, 30);
  EXPECT_EQ(log_line(53, 7, t), "ERR 53 7  95/04/12 10:20:30\r\n");
  // tm_year counts from 1900: 126 is 2026 and must print as 26, not 126.
  t.tm_year = 126;
  EXPECT_EQ(log_line(55, 65535, t), "ERR 55 65535  26/04/12 10:20:30\r\n");
}

TEST(ErrorLog, DateAndTimeTwoDigitsEach) {
  const struct {
    int year, month, day, hour, minute, second;
    const char* line;
  } cases[] = {
      {2005, 4, 9, 7, 5, 3, "ERR 53 7  05/04/09 07:05:03\r\n"},
      {2000, 1, 1, 0, 0, 0, "ERR 53 7  00/01/01 00:00:00\r\n"},
      {1999, 12, 31, 23, 59, 59, "ERR 53 7  99/12/31 23:59:59\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_line(53, 7, time_at(c.year, c.month, c.day, c.hour, c.minute, c.second)), c.line) << c.year;
  }
}

TEST(ErrorDisplay, FatalLineAndBreakSuffix) {
  // The number is right-aligned in three columns, the location left-aligned in six.
  EXPECT_EQ(fatal_line(53, 185), "ERROR  53 :" + cp932("ファイルが見つからない") + " in 185   ");
  EXPECT_EQ(fatal_line(200, 1), "ERROR 200 :" + cp932("利用者定義エラー") + " in 1     ");
  EXPECT_EQ(location_suffix(62), " in 62    ");
  // 12345678 - 188 * 65536 = 24910, whose five digits leave one space of padding.
  EXPECT_EQ(location_suffix(12345678), " in 24910 ");  // taken as an unsigned 16-bit value
}

}  // namespace
}  // namespace tier
