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

#include "board/cp932.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/gradetable.h"
#include "board/i18n.h"
#include "board/locks.h"
#include "board/memberfile.h"
#include "board/namelist.h"
#include "board/owner.h"
#include "board/paths.h"
#include "console/console.h"
#include "tierrun/journal.h"

namespace tier::run {

namespace {

// What the check says of one thing: fine, worth knowing, or in the way of a run.
enum class Verdict { ok, note, trouble };

// The rows are built in CP932, where a character takes as many cells on the
// screen as it has bytes: the columns are padded and the words broken by
// bytes, never inside a double-byte character.

// A path or a name (UTF-8) in a row.
std::string shown(const std::string& text) { return cp932(text); }

// text padded with blanks to cells columns.
std::string padded(std::string text, size_t cells) {
  if (text.size() < cells) text.resize(cells, ' ');
  return text;
}

// The length of the first line of words from at that fits in room cells:
// up to the last blank, or the last place beside a double-byte character
// (Japanese breaks between any two of its characters), else as much as fits.
size_t line_length(const std::string& words, size_t at, size_t room) {
  size_t fits = 0, pleasing = 0;
  bool wide_before = false;
  for (size_t i = at; i < words.size();) {
    const bool wide = is_lead_byte(static_cast<unsigned char>(words[i])) && i + 1 < words.size();
    const size_t next = i + (wide ? 2 : 1);
    if (i > at && (words[i] == ' ' || wide || wide_before)) pleasing = i - at;
    if (next - at > room) return pleasing > 0 ? pleasing : std::max<size_t>(fits, 1);
    fits = next - at;
    wide_before = wide;
    i = next;
  }
  return fits;
}

class Report {
 public:
  explicit Report(Console& console) : console_(console) {}

  // One row: what was looked at, the verdict, and the words (CP932 all),
  // broken onto lines of their own so that no line passes 80 columns.
  void line(const std::string& what, Verdict v, const std::string& words) {
    if (v == Verdict::trouble) ++troubles_;
    std::string row = padded(what, what_cells) + ' ' +
                      padded(v == Verdict::ok     ? tr_cp932("ok")
                             : v == Verdict::note ? tr_cp932("note")
                                                  : tr_cp932("TROUBLE"),
                             verdict_cells) +
                      ' ';
    size_t at = 0;
    while (words.size() - at > room) {
      const size_t n = line_length(words, at, room);
      console_.print(row + words.substr(at, n), true);
      row.assign(indent, ' ');
      at += n;
      if (at < words.size() && words[at] == ' ') ++at;
    }
    console_.print(row + words.substr(at), true);
  }
  unsigned troubles() const { return troubles_; }

 private:
  static constexpr size_t what_cells = 20;
  static constexpr size_t verdict_cells = 8;
  static constexpr size_t indent = what_cells + 1 + verdict_cells + 1;  // the words' column
  static constexpr size_t room = 79 - indent;                           // the words' width on one line
  Console& console_;
  unsigned troubles_ = 0;
};

// "bbs:bbs 0660" of a file's status.
std::string owner_and_mode(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return shown(user_name_of(st.st_uid) + ":" + group_name_of(st.st_gid) + " " + mode);
}

// The file's owner and mode, and whether the user the tools work as may read
// and write the file at path.
std::string rights(const struct stat& st, const std::string& path, bool& readable, bool& writable) {
  readable = ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
  writable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  const std::string owner = owner_and_mode(st), who = shown(working_user_name());
  if (readable && writable) return fill(tr_cp932("%1$s, %2$s may read and write it"), {owner, who});
  if (readable) return fill(tr_cp932("%1$s, %2$s may read it, not write it"), {owner, who});
  if (writable) return fill(tr_cp932("%1$s, %2$s may write it, not read it"), {owner, who});
  return fill(tr_cp932("%1$s, %2$s may neither read nor write it"), {owner, who});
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
      const std::string to = shown(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
      const bool last = end == path.size();
      const bool trusted = st.st_uid == 0 || st.st_uid == ::geteuid();
      if (last && own_file) {
        report.line(shown(prefix), Verdict::trouble,
                    fill(tr_cp932("a link to %s: this file is never opened through a link"), {to}));
        followed = false;
      } else if (!trusted) {
        report.line(shown(prefix), Verdict::trouble,
                    fill(tr_cp932("a link to %1$s owned by %2$s: refused (error 83)"),
                         {to, shown(user_name_of(st.st_uid))}));
        followed = false;
      } else {
        report.line(
            shown(prefix), Verdict::ok,
            fill(tr_cp932("a link to %1$s owned by %2$s: followed"), {to, shown(user_name_of(st.st_uid))}));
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
  const char* missing;  // what its absence means (English, translated where it is said)
  Verdict when_missing;
};

const FileNeed files[] = {
    {"OTHERS\\FLAGS.TXT", true, false, false, N_("a run stops with error 53 at 18"), Verdict::trouble},
    {"OTHERS\\TIERRUN.DAT", true, false, false, N_("a run makes it empty, stops: 55 at 36"),
     Verdict::trouble},
    {"OTHERS\\USER.DAT", true, true, false, N_("a run makes it empty, changes nothing"), Verdict::trouble},
    // The flag table editor's file, looked at for the board's sake; a run never opens it.
    {"OTHERS\\CUGRUN.DAT", false, false, false, N_("cugtab starts an empty table"), Verdict::note},
    {"OTHERS\\TIER.LCK", true, true, true, N_("none yet; the first tool makes it"), Verdict::ok},
    {"OTHERS\\TIERRUN.JNL", true, true, true, N_("none yet; a run makes it"), Verdict::ok},
    {"OTHERS\\TIERRUN.HIS", true, true, true, N_("none yet; a run makes it"), Verdict::ok},
    {"OTHERS\\TIERRUN.ERR", false, true, true, N_("none: no run failed here"), Verdict::ok},
};

// The file itself: present, a plain file, its owner and mode, the rights.
std::optional<struct stat> check_file(Report& report, const FileNeed& need, bool others_writable) {
  const std::string path = map_path(need.dos_path);
  if (!check_links(report, path, need.own)) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const Verdict v = errno == ENOENT ? need.when_missing : Verdict::trouble;
    const bool missing = errno == ENOENT;
    const std::string words = missing ? fill(tr_cp932("missing: %s"), {tr_cp932(need.missing)})
                                      : message_to_cp932(errno_words(errno));
    if (missing && need.own && !others_writable) {
      report.line(shown(path), Verdict::trouble,
                  fill(tr_cp932("%1$s, but %2$s may not create it"), {words, shown(working_user_name())}));
    } else {
      report.line(shown(path), v, words);
    }
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || (need.own && st.st_nlink != 1)) {
    report.line(shown(path), need.run_reads || need.run_writes ? Verdict::trouble : Verdict::note,
                tr_cp932("not a plain file of its own: refused (error 83)"));
    return std::nullopt;
  }
  bool readable, writable;
  const std::string words = rights(st, path, readable, writable);
  const bool enough = (!need.run_reads || readable) && (!need.run_writes || writable);
  report.line(shown(path), enough ? Verdict::ok : Verdict::trouble, words);
  return enough ? std::optional<struct stat>(st) : std::nullopt;
}

void check_shapes(Report& report, const std::string& dos_path, const struct stat& st) {
  const std::string path = shown(map_path(dos_path));
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (dos_path == std::string(member_file_path)) {
    std::string words = fill(tr_cp932("%d records"), {size / member_record_size});
    if (size % member_record_size != 0)
      words += fill(tr_cp932(" and a short last record of %d bytes (read as if padded with zeros)"),
                    {size % member_record_size});
    if (size / member_record_size > max_members) words += tr_cp932("; records past 9999 are never read");
    report.line(path, size == 0 ? Verdict::trouble : Verdict::ok,
                size == 0 ? tr_cp932("empty: a run changes nothing") : words);
  } else if (dos_path == std::string(grade_table_path)) {
    const unsigned long long records = (size + grade_record_size - 1) / grade_record_size;
    if (records < grade_count)
      report.line(
          path, Verdict::trouble,
          fill(tr_cp932("holds %d of the 16 grade records: a run stops with error 55 at 36"), {records}));
    else
      report.line(path, Verdict::ok, tr_cp932("the 16 grade records"));
  } else if (dos_path == std::string(name_list_path)) {
    try {
      const NameList names = load_name_list(0, 0);
      report.line(path, Verdict::ok, fill(tr_cp932("%d names"), {names.count}));
    } catch (const RuntimeError& e) {
      // The failure's own line without "tierrun: ".
      report.line(path, Verdict::trouble, message_to_cp932(failure_line("tierrun", e)).substr(9));
    }
  }
}

void check_profiles(Report& report) {
  const std::string path = map_path("PROFILE");
  const std::string what = shown(path) + "/";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    report.line(what, errno == ENOENT ? Verdict::note : Verdict::trouble,
                errno == ENOENT
                    ? tr_cp932("missing: no member has a profile")
                    : fill(tr_cp932("%s (error at 129)"), {message_to_cp932(errno_words(errno))}));
    return;
  }
  unsigned entries = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++entries;
  ::closedir(dir);
  report.line(what, Verdict::ok, fill(tr_cp932("%d entries"), {entries}));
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
  const std::string run = message_to_cp932(holder(LockSlot::tierrun_run, member_file_path, lock));
  report.line(tr_cp932("locks"), run.empty() ? Verdict::ok : Verdict::trouble,
              run.empty() ? tr_cp932("no run or undo holds the member file")
                          : fill(tr_cp932("%s: a run stops (84)"), {run}));
  const std::string edit = message_to_cp932(holder(LockSlot::tiertab_session, grade_table_path, lock));
  if (!edit.empty())
    report.line(tr_cp932("locks"), Verdict::note, fill(tr_cp932("%s (a run waits 5 s for a save)"), {edit}));
}

void check_journal(Report& report) {
  try {
    JournalReader journal;
    journal.open(false);
    const JournalRun* next = journal.last_not_undone();
    std::string words = fill(tr_cp932("%d runs kept"), {journal.runs().size()});
    if (next) words += fill(tr_cp932("; --undo takes %s"), {time_text(next->started)});
    if (journal.damaged()) words += tr_cp932("; damaged past its last run");
    report.line(shown(map_path(journal_path)), journal.damaged() ? Verdict::note : Verdict::ok, words);
  } catch (const RuntimeError&) {
    // Missing or not a plain file: said with the file above.
  }
}

}  // namespace

unsigned check_board(Console& console) {
  Report report(console);
  char cwd[PATH_MAX];
  const std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  report.line(tr_cp932("board"), Verdict::ok,
              fill(tr_cp932("%1$s, looked at as %2$s"), {shown(here), shown(working_user_name())}));
  const std::string others = map_path("OTHERS");
  struct stat st;
  errno = 0;
  if (!check_links(report, others, false)) return report.troubles();
  if (::stat(others.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const bool none = errno == ENOENT || (errno == 0 && !S_ISDIR(st.st_mode));
    report.line(shown(others) + "/", Verdict::trouble,
                none ? tr_cp932("no such directory here: this is no board")
                     : fill(tr_cp932("%1$s for %2$s"),
                            {message_to_cp932(errno_words(errno)), shown(working_user_name())}));
    return report.troubles();
  }
  const bool writable = ::faccessat(AT_FDCWD, others.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  report.line(shown(others) + "/", writable ? Verdict::ok : Verdict::note,
              fill(writable ? tr_cp932("%1$s, %2$s may add files") : tr_cp932("%1$s, %2$s may not add files"),
                   {owner_and_mode(st), shown(working_user_name())}));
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
