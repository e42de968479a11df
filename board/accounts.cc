/*
 * Looks up users and groups through the reentrant C library calls, retrying with a larger buffer
 * while an entry does not fit, and turns the results into owned values. One process-wide optional
 * holds the user whose rights were taken. Until record_rights_taken() fills it,
 * working_user_note() is empty and working_user_name() goes by the effective uid; afterwards both
 * use the recorded name without another lookup.
 */
#include "board/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "board/i18n.h"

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
    // Returns -1 when the array is too small and puts the needed count in n: with 40 groups the
    // first pass sets n to 40, and the second fits.
    if (::getgrouplist(name, primary, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // A count that did not grow would make the same call repeat forever.
    if (n <= static_cast<int>(groups.size())) return {primary};  // the database failed
    groups.resize(static_cast<size_t>(n));
  }
}

// A buffer as large as the system says an entry of the database may need.
std::vector<char> entry_buffer(int name) {
  // sysconf gives -1 when it sets no limit; 16384 is then only a starting size, as callers double
  // it on ERANGE.
  const long size = ::sysconf(name);
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

}  // namespace

std::optional<Account> system_account(uid_t uid) {
  std::vector<char> buf = entry_buffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw;
  struct passwd* found = nullptr;
  int e;
  while ((e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(2 * buf.size());
  if (e != 0 || found == nullptr) return std::nullopt;
  // The strings in pw point into buf, so they must be copied before it is freed on return.
  return Account{pw.pw_name, pw.pw_gid, account_groups(pw.pw_name, pw.pw_gid)};
}

std::optional<WorkingUser> account_rights(const std::string& name) {
  std::vector<char> buf = entry_buffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw;
  struct passwd* found = nullptr;
  int e;
  while ((e = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(2 * buf.size());
  // No entry is reported as e == 0 with found null, so both tests are needed; callers cannot tell
  // it from a failed lookup.
  if (e != 0 || found == nullptr) return std::nullopt;
  return WorkingUser{pw.pw_uid, pw.pw_gid, account_groups(pw.pw_name, pw.pw_gid), pw.pw_name};
}

std::string user_name_of(uid_t uid) {
  const std::optional<Account> account = system_account(uid);
  return account ? account->name : std::to_string(uid);
}

std::string group_name_of(gid_t gid) {
  std::vector<char> buf = entry_buffer(_SC_GETGR_R_SIZE_MAX);
  struct group gr;
  struct group* found = nullptr;
  int e;
  while ((e = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(2 * buf.size());
  return e == 0 && found ? std::string(gr.gr_name) : std::to_string(gid);
}

void record_rights_taken(const WorkingUser& user) { taken() = user; }

std::string working_user_name() {
  if (taken()) return taken()->name;
  const uid_t uid = ::geteuid();
  const std::optional<Account> account = system_account(uid);
  return account ? account->name : uid_words(uid);
}

std::string working_user_note() { return taken() ? fill(tr(" (as %s)"), {taken()->name}) : std::string(); }

}  // namespace tier
