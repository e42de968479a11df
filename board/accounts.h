// The system's account database, and the user whose rights the tools work
// with, as their refusals and the lines on stderr name that user. Below
// errors and files, which name the user, and owner, which takes the rights
// and records them here: it includes no other room but i18n.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tier {

// An account of the account database.
struct Account {
  std::string name;
  gid_t primary_group;
  std::vector<gid_t> groups;  // every group of the account, the primary one among them
};

// The rights a tool takes: user, primary group and supplementary groups.
struct WorkingUser {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  std::string name;  // the account's name
};

// The system's account database.
std::optional<Account> system_account(uid_t uid);

// The rights of the account named name: its uid, primary group and groups,
// as a login gives them; nothing when the system's database has no such
// account.
std::optional<WorkingUser> account_rights(const std::string& name);

// The account name of a uid, or the number when it has none; the same of a group.
std::string user_name_of(uid_t uid);
std::string group_name_of(gid_t gid);

// Records that the tool now works with user's rights, another user's than
// its caller's (owner, once the change of ids held): from then on the two
// below name that user.
void record_rights_taken(const WorkingUser& user);

// The name of the user whose rights the tool works with, for a refusal.
std::string working_user_name();

// " (as bbs)" when the tool works with the rights of a user other than the
// one who started it, else empty: the end of its lines on stderr.
std::string working_user_note();

}  // namespace tier
