#include "board/owner.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tier
