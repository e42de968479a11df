#include "board/owner.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace tier {
namespace {

// An account database of two entries.
std::optional<Account> accounts(uid_t uid) {
  static const std::map<uid_t, Account> known = {
      {1001, {"bbs", 1001, {1001, 20, 44}}},
      {65534, {"nobody", 65534, {65534}}},
  };
  const auto it = known.find(uid);
  if (it == known.end()) return std::nullopt;
  return it->second;
}

TEST(WorkingUser, OnlyRootGivesUpItsRightsAndOnlyToAnotherOwner) {
  const struct {
    uid_t caller, owner;
  } unchanged[] = {{0, 0}, {1001, 1001}, {1001, 65534}, {1001, 0}, {4242, 1001}};
  for (const auto& c : unchanged) {
    bool asked = false;
    const auto user = user_to_become(c.caller, c.owner, [&](uid_t uid) {
      asked = true;
      return accounts(uid);
    });
    EXPECT_FALSE(user.has_value()) << c.caller << " on a board of " << c.owner;
    EXPECT_FALSE(asked) << "the account database is not needed when nothing changes";
  }
}

TEST(WorkingUser, AnOwnerWithAnAccountBringsTheAccountsGroups) {
  // The group of OTHERS does not count: the account says which groups its user has.
  const auto user = user_to_become(0, 1001, accounts);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->uid, 1001u);
  EXPECT_EQ(user->gid, 1001u);
  EXPECT_EQ(user->groups, (std::vector<gid_t>{1001, 20, 44}));
  EXPECT_EQ(user->name, "bbs");
}

TEST(WorkingUser, AnOwnerWithoutAnAccountIsRefusedInWords) {
  // No group can be told for such a user: root refuses rather than take whatever group OTHERS carries.
  try {
    user_to_become(0, 4242, accounts);
    FAIL() << "an owner without an account was taken";
  } catch (const RightsNotTaken& e) {
    const std::string words = e.what();
    EXPECT_NE(words.find("uid 4242, which has no account"), std::string::npos) << words;
    EXPECT_NE(words.find("create the account, or chown the board"), std::string::npos) << words;
  }
}

// A process may run under a uid that has no account entry, hence the skip.
TEST(WorkingUser, TheSystemsAccountOfTheCallerHoldsItsPrimaryGroup) {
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

TEST(WorkingUser, NothingTakenMeansNoNoteAndTheCallersName) {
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
