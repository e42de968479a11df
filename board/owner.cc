#include "board/owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "board/errors.h"
#include "board/files.h"
#include "board/i18n.h"
#include "board/paths.h"

namespace tier {

namespace {

// The rights taken, once they are another user's than the caller's.
std::optional<WorkingUser>& taken() {
  static std::optional<WorkingUser> user;
  return user;
}

std::string uid_words(uid_t uid) { return "uid " + std::to_string(uid); }

// The groups of the account name whose primary group is primary, as the
// login would give them.
std::vector<gid_t> account_groups(const char* name, gid_t primary) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name, primary, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    if (n <= static_cast<int>(groups.size())) return {primary};  // the database failed
    groups.resize(static_cast<size_t>(n));
  }
}

// The owner of OTHERS, looked at on the directory held, from which every
// board file is then opened; a board with no OTHERS has none.
std::optional<struct stat> board_directory_owner() {
  const std::string others = map_path("OTHERS");
  int fd = -1;
  try {
    // "." of the directory held: the directory itself, never its name again.
    fd = open_board_file(others + "/.", O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
  } catch (const RuntimeError& e) {
    if (e.number() == err_not_found) return std::nullopt;  // not a board: the first open says so
    throw RightsNotTaken(fill(tr("%s: %s; run as root, the tools take the rights of the owner of OTHERS, who "
                                 "cannot be told; nothing done"),
                              {others, e.reason()}));
  }
  struct stat st;
  const int failed = ::fstat(fd, &st) != 0 ? errno : 0;
  ::close(fd);
  if (failed != 0) throw RightsNotTaken(fill(tr("%s: %s; nothing done"), {others, errno_words(failed)}));
  return st;
}

// Whose rights a refusal names: the board owner's, or those --as asked for.
constexpr const char* owner_refusal =
    N_("could not take the rights of %s, the owner of OTHERS (%s); nothing done as root");
constexpr const char* named_refusal =
    N_("could not take the rights of %s, as --as asks (%s); nothing done as root");

[[noreturn]] void refuse(const WorkingUser& user, const char* refusal, const std::string& what) {
  throw RightsNotTaken(fill(tr(refusal), {user.name, what}));
}

// Gives up root for user's rights, every id at once, and makes sure they
// hold; refusal (filled with the user and what failed) says why not.
void take_rights(const WorkingUser& user, const char* refusal = owner_refusal) {
  // Groups first: once the uid is no longer root, they cannot be changed.
  if (::setgroups(user.groups.size(), user.groups.data()) != 0)
    refuse(user, refusal, "setgroups: " + errno_words(errno));
  if (::setresgid(user.gid, user.gid, user.gid) != 0)
    refuse(user, refusal, "setresgid: " + errno_words(errno));
  if (::setresuid(user.uid, user.uid, user.uid) != 0)
    refuse(user, refusal, "setresuid: " + errno_words(errno));
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != user.uid || euid != user.uid || suid != user.uid ||
      ::getresgid(&rgid, &egid, &sgid) != 0 || rgid != user.gid || egid != user.gid || sgid != user.gid)
    refuse(user, refusal, tr("the ids did not change"));
  std::vector<gid_t> groups(user.groups.size() + 1);
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  if (n < 0 ||
      !std::is_permutation(groups.begin(), groups.begin() + n, user.groups.begin(), user.groups.end()))
    refuse(user, refusal, tr("the ids did not change"));
  if (::setuid(0) == 0 || ::seteuid(0) == 0) refuse(user, refusal, tr("root could be had back"));
}

// Holds the board's directories (files: hold_board_directories) with the
// rights the tool has now; RightsNotTaken when that fails.
void hold_directories() {
  try {
    hold_board_directories();
  } catch (const RuntimeError& e) {
    throw RightsNotTaken(fill(tr("%s: %s; nothing done"), {e.path(), e.reason()}));
  }
}

}  // namespace

std::optional<WorkingUser> user_to_become(uid_t caller, uid_t owner_uid, const AccountLookup& lookup) {
  if (caller != 0 || owner_uid == caller) return std::nullopt;
  const std::optional<Account> account = lookup(owner_uid);
  // Without an account there is no telling which group is that user's: the
  // group OTHERS happens to carry may be any (shadow, disk), so none is taken.
  if (!account)
    throw RightsNotTaken(
        fill(tr("OTHERS belongs to uid %u, which has no account: run as root, the tools work "
                "with the rights of the owner of OTHERS and cannot tell that user's groups; "
                "create the account, or chown the board to a user who has one; nothing done"),
             {owner_uid}));
  return WorkingUser{owner_uid, account->primary_group, account->groups, account->name};
}

std::optional<Account> system_account(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int e;
  while ((e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(2 * buf.size());
  if (e != 0 || found == nullptr) return std::nullopt;
  return Account{pw.pw_name, pw.pw_gid, account_groups(pw.pw_name, pw.pw_gid)};
}

void work_as_board_owner() {
  hold_directories();
  const uid_t caller = ::geteuid();
  if (caller != 0) return;  // only root's rights are given up
  const std::optional<struct stat> others = board_directory_owner();
  if (!others) return;
  const std::optional<WorkingUser> user = user_to_become(caller, others->st_uid, system_account);
  if (!user) return;
  take_rights(*user);
  taken() = user;
}

std::optional<WorkingUser> account_rights(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int e;
  while ((e = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(2 * buf.size());
  if (e != 0 || found == nullptr) return std::nullopt;
  return WorkingUser{pw.pw_uid, pw.pw_gid, account_groups(pw.pw_name, pw.pw_gid), pw.pw_name};
}

void work_as(const WorkingUser& user) {
  if (user.uid == 0) return work_as_board_owner();
  take_rights(user, named_refusal);
  taken() = user;
  hold_directories();  // as a tool that user starts holds them
}

std::string working_user_name() {
  if (taken()) return taken()->name;
  const uid_t uid = ::geteuid();
  const std::optional<Account> account = system_account(uid);
  return account ? account->name : uid_words(uid);
}

std::string user_name_of(uid_t uid) {
  const std::optional<Account> account = system_account(uid);
  return account ? account->name : std::to_string(uid);
}

std::string group_name_of(gid_t gid) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group gr;
  struct group* found = nullptr;
  int e;
  while ((e = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(2 * buf.size());
  return e == 0 && found ? std::string(gr.gr_name) : std::to_string(gid);
}

std::string working_user_note() { return taken() ? fill(tr(" (as %s)"), {taken()->name}) : std::string(); }

}  // namespace tier
