#include "board/accounts.h"

#include <gtest/gtest.h>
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

TEST(Accounts, NothingTakenMeansNoNoteAndTheCallersName) {
  // No board here and no drop in a unit test: the lines on stderr stay as they are.
  EXPECT_EQ(working_user_note(), "");
  const auto account = system_account(::geteuid());
  EXPECT_EQ(working_user_name(), account ? account->name : "uid " + std::to_string(::geteuid()));
}

}  // namespace
}  // namespace tier
