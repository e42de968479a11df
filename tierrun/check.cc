#include "tierrun/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/cp932.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/gradetable.h"
#include "common/locks.h"
#include "common/memberfile.h"
#include "common/namelist.h"
#include "common/owner.h"
#include "common/paths.h"
#include "tierrun/journal.h"

namespace tier::run {

namespace {

// What the check says of one thing: fine, worth knowing, or in the way of a run.
enum class Verdict { ok, note, trouble };

class Report {
 public:
  explicit Report(Console& console) : console_(console) {}

  // One row: what was looked at, the verdict, and the words, broken between
  // words onto lines of their own so that no line passes 80 columns.
  void line(const std::string& what, Verdict v, const std::string& words) {
    if (v == Verdict::trouble) ++troubles_;
    char head[64];
    std::snprintf(head, sizeof head, "%-20s %-8s ", what.c_str(),
                  v == Verdict::ok     ? "ok"
                  : v == Verdict::note ? "note"
                                       : "TROUBLE");
    std::string row = head;
    size_t at = 0;
    while (words.size() - at > room) {
      size_t cut = words.rfind(' ', at + room);
      if (cut == std::string::npos || cut <= at) cut = at + room;
      console_.print(cp932(row + words.substr(at, cut - at)), true);
      row.assign(indent, ' ');
      at = words[cut] == ' ' ? cut + 1 : cut;
    }
    console_.print(cp932(row + words.substr(at)), true);
  }
  unsigned troubles() const { return troubles_; }

 private:
  static constexpr size_t indent = 30;         // the words' column
  static constexpr size_t room = 79 - indent;  // the words' width on one line
  Console& console_;
  unsigned troubles_ = 0;
};

// "bbs:bbs 0660" of a file's status.
std::string owner_and_mode(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return user_name_of(st.st_uid) + ":" + group_name_of(st.st_gid) + " " + mode;
}

// Whether the user the tools work as may read and write the file at path.
std::string rights(const std::string& path, bool& readable, bool& writable) {
  readable = ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
  writable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  const std::string who = working_user_name();
  if (readable && writable) return who + " may read and write it";
  if (readable) return who + " may read it, not write it";
  if (writable) return who + " may write it, not read it";
  return who + " may neither read nor write it";
}

// The links on the way to path, each with whether the tools would follow it;
// false when one would be refused.
bool check_links(Report& report, const std::string& path, bool own_file) {
  bool followed = true;
  std::string prefix;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    prefix = path.substr(0, end);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(prefix.c_str(), target, sizeof target - 1);
      const std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
      const bool last = end == path.size();
      const bool trusted = st.st_uid == 0 || st.st_uid == ::geteuid();
      if (last && own_file) {
        report.line(prefix, Verdict::trouble,
                    "a link to " + to + ": this file is never opened through a link");
        followed = false;
      } else if (!trusted) {
        report.line(prefix, Verdict::trouble,
                    "a link to " + to + " owned by " + user_name_of(st.st_uid) + ": refused (error 83)");
        followed = false;
      } else {
        report.line(prefix, Verdict::ok,
                    "a link to " + to + " owned by " + user_name_of(st.st_uid) + ": followed");
      }
    }
    start = end + 1;
  }
  return followed;
}

// One file of the board: how a real run needs it, and what it must not be.
struct FileNeed {
  const char* dos_path;
  bool run_reads;
  bool run_writes;
  bool own;             // a file the tools keep for themselves: a plain file of its own, never a link
  const char* missing;  // what its absence means
  Verdict when_missing;
};

const FileNeed files[] = {
    {"OTHERS\\FLAGS.TXT", true, false, false, "a run stops with error 53 at 18", Verdict::trouble},
    {"OTHERS\\TIERRUN.DAT", true, false, false, "a run makes it empty, stops: 55 at 36", Verdict::trouble},
    {"OTHERS\\USER.DAT", true, true, false, "a run makes it empty, changes nothing", Verdict::trouble},
    // The flag table editor's file, looked at for the board's sake; a run never opens it.
    {"OTHERS\\CUGRUN.DAT", false, false, false, "cugtab starts an empty table", Verdict::note},
    {"OTHERS\\TIER.LCK", true, true, true, "none yet; the first tool makes it", Verdict::ok},
    {"OTHERS\\TIERRUN.JNL", true, true, true, "none yet; a run makes it", Verdict::ok},
    {"OTHERS\\TIERRUN.HIS", true, true, true, "none yet; a run makes it", Verdict::ok},
    {"OTHERS\\TIERRUN.ERR", false, true, true, "none: no run failed here", Verdict::ok},
};

// The file itself: present, a plain file, its owner and mode, the rights.
std::optional<struct stat> check_file(Report& report, const FileNeed& need, bool others_writable) {
  const std::string path = map_path(need.dos_path);
  if (!check_links(report, path, need.own)) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const Verdict v = errno == ENOENT ? need.when_missing : Verdict::trouble;
    std::string words = errno == ENOENT ? std::string("missing: ") + need.missing : errno_words(errno);
    if (errno == ENOENT && need.own && !others_writable) {
      report.line(path, Verdict::trouble, words + ", but " + working_user_name() + " may not create it");
    } else {
      report.line(path, v, words);
    }
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || (need.own && st.st_nlink != 1)) {
    report.line(path, need.run_reads || need.run_writes ? Verdict::trouble : Verdict::note,
                "not a plain file of its own: refused (error 83)");
    return std::nullopt;
  }
  bool readable, writable;
  const std::string words = owner_and_mode(st) + ", " + rights(path, readable, writable);
  const bool enough = (!need.run_reads || readable) && (!need.run_writes || writable);
  report.line(path, enough ? Verdict::ok : Verdict::trouble, words);
  return enough ? std::optional<struct stat>(st) : std::nullopt;
}

void check_shapes(Report& report, const std::string& dos_path, const struct stat& st) {
  const std::string path = map_path(dos_path);
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (dos_path == std::string(member_file_path)) {
    std::string words = std::to_string(size / member_record_size) + " records";
    if (size % member_record_size != 0)
      words += " and a short last record of " + std::to_string(size % member_record_size) +
               " bytes (read as if padded with zeros)";
    if (size / member_record_size > max_members) words += "; records past 9999 are never read";
    report.line(path, size == 0 ? Verdict::trouble : Verdict::ok,
                size == 0 ? "empty: a run changes nothing" : words);
  } else if (dos_path == std::string(grade_table_path)) {
    const unsigned long long records = (size + grade_record_size - 1) / grade_record_size;
    if (records < grade_count)
      report.line(
          path, Verdict::trouble,
          "holds " + std::to_string(records) + " of the 16 grade records: a run stops with error 55 at 36");
    else
      report.line(path, Verdict::ok, "the 16 grade records");
  } else if (dos_path == std::string(name_list_path)) {
    try {
      const NameList names = load_name_list(0, 0);
      report.line(path, Verdict::ok, std::to_string(names.count) + " names");
    } catch (const RuntimeError& e) {
      report.line(path, Verdict::trouble, failure_line("tierrun", e).substr(9));
    }
  }
}

void check_profiles(Report& report) {
  const std::string path = map_path("PROFILE");
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    report.line(
        path + "/", errno == ENOENT ? Verdict::note : Verdict::trouble,
        errno == ENOENT ? "missing: no member has a profile" : errno_words(errno) + " (error at 129)");
    return;
  }
  unsigned entries = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++entries;
  ::closedir(dir);
  report.line(path + "/", Verdict::ok, std::to_string(entries) + " entries");
}

// Whether the run's slot and the tables' slot are free, without taking them.
void check_locks(Report& report) {
  const BoardLock lock(BoardLock::ReadOnly{}, 0);
  const auto holder = [](LockSlot slot, const char* dos_path, const BoardLock& l) {
    const int fd = ::open(map_path(dos_path).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    std::string who = l.holder_of(slot, fd);
    if (fd >= 0) ::close(fd);
    return who;
  };
  const std::string run = holder(LockSlot::tierrun_run, member_file_path, lock);
  report.line("locks", run.empty() ? Verdict::ok : Verdict::trouble,
              run.empty() ? "no run or undo holds the member file" : run + ": a run stops (84)");
  const std::string edit = holder(LockSlot::tiertab_session, grade_table_path, lock);
  if (!edit.empty()) report.line("locks", Verdict::note, edit + " (a run waits 5 s for a save)");
}

void check_journal(Report& report) {
  try {
    JournalReader journal;
    journal.open(false);
    const JournalRun* next = journal.last_not_undone();
    std::string words = std::to_string(journal.runs().size()) + " runs kept";
    if (next) words += "; --undo takes " + time_text(next->started);
    report.line(map_path(journal_path), journal.damaged() ? Verdict::note : Verdict::ok,
                journal.damaged() ? words + "; damaged past its last run" : words);
  } catch (const RuntimeError&) {
    // Missing or not a plain file: said with the file above.
  }
}

}  // namespace

unsigned check_board(Console& console) {
  Report report(console);
  char cwd[PATH_MAX];
  const std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  report.line("board", Verdict::ok, here + ", looked at as " + working_user_name());
  const std::string others = map_path("OTHERS");
  struct stat st;
  errno = 0;
  if (!check_links(report, others, false)) return report.troubles();
  if (::stat(others.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const bool none = errno == ENOENT || (errno == 0 && !S_ISDIR(st.st_mode));
    report.line(others + "/", Verdict::trouble,
                none ? "no such directory here: this is no board"
                     : errno_words(errno) + " for " + working_user_name());
    return report.troubles();
  }
  const bool writable = ::faccessat(AT_FDCWD, others.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  report.line(
      others + "/", writable ? Verdict::ok : Verdict::note,
      owner_and_mode(st) + ", " + working_user_name() + (writable ? " may add files" : " may not add files"));
  for (const FileNeed& need : files) {
    if (const std::optional<struct stat> file = check_file(report, need, writable))
      check_shapes(report, need.dos_path, *file);
  }
  check_profiles(report);
  check_locks(report);
  check_journal(report);
  return report.troubles();
}

}  // namespace tier::run
