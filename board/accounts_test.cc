#include "board/accounts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace tier {
namespace {

TEST(Accounts, TheSystemsAccountOfTheCallerHoldsItsPrimaryGroup) {
  const auto account = system_account(::getuid());
  if (!account) GTEST_SKIP() << "the account database has no entry for this uid";
  EXPECT_FALSE(account->name.empty());
  EXPECT_NE(std::find(account->groups.begin(), account->groups.end(), account->primary_group),
            account->groups.end());
}

// working_user_name() in a child that runs as uid (and gid) id; "" when the ids cannot be taken.
std::string name_as(uid_t id) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(1);
    const std::string name = working_user_name();
    _exit(::write(out[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string name;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) name.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? name : "";
}

TEST(Accounts, NothingTakenMeansNoNoteAndTheCallersName) {
  // No board here and no drop in a unit test: the lines on stderr stay as they are.
  EXPECT_EQ(working_user_note(), "");
  if (::geteuid() == 0) {
    EXPECT_EQ(working_user_name(), "root");
    // A uid with no account is named by its number; one with an account by its name,
    // as the account database (read here by the C library itself) has it.
    EXPECT_EQ(name_as(4242), "uid 4242");
    const passwd* nobody = getpwuid(65534);
    if (nobody != nullptr) {
      EXPECT_EQ(name_as(65534), nobody->pw_name);
    }
  } else {
    const passwd* self = getpwuid(::geteuid());
    EXPECT_EQ(working_user_name(), self ? std::string(self->pw_name) : "uid " + std::to_string(::geteuid()));
  }
}

}  // namespace
}  // namespace tier
