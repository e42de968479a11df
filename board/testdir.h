// Unit-test helper: a fresh scratch directory that is the working directory for
// the duration of a test, since the tools address their files relative to it.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "board/errors.h"

namespace tier {

// Runs f and returns the error number and location it raised, or {0, 0}.
template <typename F>
std::pair<int, unsigned> raised(F&& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return {e.number(), e.location()};
  }
  return {0, 0};
}

class InScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tier-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << path; }
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  // Runs f as raised() does, with the rights of a user who owns nothing here, so that
  // file modes count: in this process when the tests do not run as root, and as root in
  // a child that first drops to uid and gid 65534 (nobody) with no supplementary groups.
  // The scratch directory is opened to that user for it. A child that cannot drop its
  // rights, or whose f raises anything but a runtime error, gives {-1, 0}.
  template <typename F>
  std::pair<int, unsigned> raised_as_user(F&& f) {
    if (geteuid() != 0) return raised(f);
    EXPECT_EQ(chmod(dir_.c_str(), 0755), 0);
    int result[2];
    EXPECT_EQ(pipe(result), 0);
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      close(result[0]);
      std::pair<int, unsigned> r{-1, 0};
      if (setgroups(0, nullptr) == 0 && setgid(unprivileged_id) == 0 && setuid(unprivileged_id) == 0 &&
          geteuid() == unprivileged_id)
        r = raised(f);
      const ssize_t n = ::write(result[1], &r, sizeof r);
      _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(result[1]);
    std::pair<int, unsigned> r{-1, 0};
    if (::read(result[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {-1, 0};
    close(result[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return r;
  }

  static constexpr uid_t unprivileged_id = 65534;

  std::string dir_;
  std::string old_cwd_;
};

// A broken-down time for a test: the calendar's year (2026), month (1..12) and
// day, and the time of day.
inline std::tm time_at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

}  // namespace tier
