// Who the tools work as. The board belongs to the host's own user, and root
// runs the tools on it from cron or a shell: run as root on a board whose
// OTHERS directory another user owns, a tool takes that user's rights for
// good before it opens any board file (its error log among them), as a daemon
// gives up root, so that every file it creates is that user's and every file
// it reads or writes is one that user may read or write. A board whose OTHERS
// root owns keeps root; a tool run by any other user changes nothing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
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

// The account of a uid, or nothing when the database has none.
using AccountLookup = std::function<std::optional<Account>(uid_t)>;

// Whom a tool started with effective uid caller becomes on a board whose
// OTHERS belongs to owner_uid: nothing unless caller is root and the owner is
// another user; then the owner with the primary group and the groups of their
// account. RightsNotTaken, in words, for an owner without an account.
std::optional<WorkingUser> user_to_become(uid_t caller, uid_t owner_uid, const AccountLookup& lookup);

// The system's account database.
std::optional<Account> system_account(uid_t uid);

// The tool could not take the rights of the board's owner (or could not tell
// who that is): it must end before it opens anything, with this in words.
class RightsNotTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Holds the board's directories (files: hold_board_directories) for every
// caller; then, run as root, looks at the OTHERS held and, when another user
// owns it, takes that user's rights for good: real, effective and saved ids,
// and the groups, then checks that root cannot be had back. The owner looked
// at is the owner of the directory every board file is then opened from.
// With no OTHERS there is no board and nothing changes. RightsNotTaken for an
// OTHERS that cannot be looked at, an owner without an account or a change of
// ids that fails.
void work_as_board_owner();

// The rights of the account named name: its uid, primary group and groups,
// as a login gives them; nothing when the system's database has no such
// account.
std::optional<WorkingUser> account_rights(const std::string& name);

// Run as root, takes user's rights for good, whoever owns OTHERS, by the same
// change of ids as work_as_board_owner, then holds the board's directories
// with them: what a tool started by that user works with (the user a service
// runs the tools as). user root is root's own start, which takes the board
// owner's rights as work_as_board_owner does. RightsNotTaken when the change
// of ids fails.
void work_as(const WorkingUser& user);

// The name of the user whose rights the tool works with, for a refusal.
std::string working_user_name();

// The account name of a uid, or the number when it has none; the same of a group.
std::string user_name_of(uid_t uid);
std::string group_name_of(gid_t gid);

// " (as bbs)" when the tool works with the rights of a user other than the
// one who started it, else empty: the end of its lines on stderr.
std::string working_user_note();

}  // namespace tier
