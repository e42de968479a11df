#include "tierrun/check.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "board/accounts.h"
#include "board/encoding.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/gradetable.h"
#include "board/historyline.h"
#include "board/i18n.h"
#include "board/locks.h"
#include "board/memberfile.h"
#include "board/namelist.h"
#include "board/numeric.h"
#include "board/paths.h"
#include "console/console.h"
#include "console/text.h"
#include "grading/evaluate.h"
#include "grading/grades.h"
#include "grading/profiles.h"
#include "tierrun/journal.h"
#include "tierrun/locations.h"
#include "tierrun/run.h"

namespace tier::run {

namespace {

// What the check says of one thing: fine, worth knowing, or in the way of a run.
enum class Verdict { ok, note, trouble };

// The rows are built in CP932, where a character takes as many cells on the
// screen as it has bytes: the columns are padded by bytes, and the words
// broken as every message line is (first_line).

// A path or a name (UTF-8) in a row.
std::string shown(const std::string& text) { return cp932(text); }

// text padded with blanks to cells columns.
std::string padded(std::string text, size_t cells) {
  if (text.size() < cells) text.resize(cells, ' ');
  return text;
}

class CheckReport {
 public:
  explicit CheckReport(Console& console) : console_(console) {}

  // One row: what was looked at, the verdict, the words and, for a trouble
  // one command mends, that command on a line of its own at the row's end
  // (CP932 all), broken onto lines of their own so that no line passes 80
  // columns.
  void line(const std::string& what, Verdict v, const std::string& words, const std::string& fix = {}) {
    if (v == Verdict::trouble) ++troubles_;
    std::string row = padded(what, what_cells) + ' ' +
                      padded(v == Verdict::ok     ? tr_cp932("ok")
                             : v == Verdict::note ? tr_cp932("note")
                                                  : tr_cp932("TROUBLE"),
                             verdict_cells) +
                      ' ';
    print_words(row, words);
    if (!fix.empty()) print_words(row, fill(tr_cp932("fix: %s"), {fix}));
  }
  unsigned troubles() const { return troubles_; }

 private:
  // Prints row and words, broken onto as many lines as they need; row is
  // then the indent of a line that carries the row on.
  void print_words(std::string& row, const std::string& words) {
    // CP932 is the Shift_JIS terminal's text, where a character's cells are its bytes.
    std::string_view rest = words;
    for (;;) {
      const LineBreak at = first_line(rest, TermEncoding::sjis, static_cast<int>(room));
      console_.print(row + std::string(rest.substr(0, at.end)), true);
      row.assign(indent, ' ');
      if (at.next >= rest.size()) return;
      rest.remove_prefix(at.next);
    }
  }

  static constexpr size_t what_cells = 20;
  static constexpr size_t verdict_cells = 8;
  static constexpr size_t indent = what_cells + 1 + verdict_cells + 1;  // the words' column
  static constexpr size_t room = 79 - indent;                           // the words' width on one line
  Console& console_;
  unsigned troubles_ = 0;
};

// A descriptor closed when the check is done with it.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// "bbs:bbs 0660" of a file's status.
std::string owner_and_mode(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return shown(user_name_of(st.st_uid) + ":" + group_name_of(st.st_gid) + " " + mode);
}

// Whether the user the tools work as may use the file open at fd as mode
// asks (R_OK, W_OK, X_OK): the system's own answer for that very file,
// whatever name led to it.
bool may(int fd, int mode) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::faccessat(AT_FDCWD, self, mode, AT_EACCESS) == 0;
}

// The file's owner and mode, and whether the user the tools work as may read
// and write it.
std::string rights(const struct stat& st, bool readable, bool writable) {
  const std::string owner = owner_and_mode(st), who = shown(working_user_name());
  if (readable && writable) return fill(tr_cp932("%1$s, %2$s may read and write it"), {owner, who});
  if (readable) return fill(tr_cp932("%1$s, %2$s may read it, not write it"), {owner, who});
  if (writable) return fill(tr_cp932("%1$s, %2$s may write it, not read it"), {owner, who});
  return fill(tr_cp932("%1$s, %2$s may neither read nor write it"), {owner, who});
}

// A failure a run would meet, in a row's words: its reason and numbers
// (a location of 0 stands for a file that only another tool opens).
std::string failure_words(const RuntimeError& e) {
  const std::string reason = message_to_cp932(e.reason());
  return e.location() == 0 ? fill(tr_cp932("%1$s (error %2$d)"), {reason, e.number()})
                           : fill(tr_cp932("%1$s (error %2$d at %3$u)"), {reason, e.number(), e.location()});
}

// The commands a trouble's fix names, for the sysop to paste: the words of
// the user the tools work as, and paths as the shell reads them back.

// A path quoted for the shell unless it needs no quotes.
std::string quoted(const std::string& path) {
  constexpr const char* plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/-";
  if (!path.empty() && path.find_first_not_of(plain) == std::string::npos) return path;
  std::string q = "'";
  for (const char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// "chown -h bbs: path": the entry made the user's the tools work as (with
// the account's login group); -h, so that a link put in its place meanwhile
// is what changes owner, never the file it leads to.
std::string chown_command(const std::string& path) {
  const uid_t me = ::geteuid();
  const std::optional<Account> account = system_account(me);
  return "chown -h " + (account ? account->name + ":" : std::to_string(me)) + " " + quoted(path);
}

// The command that gives the user the tools work as the rights bits ("w",
// "rw", "rx", "wx") on the entry at path of status st: chmod of the owner's
// bits when that user owns it, else chown to that user, with the chmod
// after it when the owner's bits lack some; none for root, whom modes do not
// refuse.
std::string rights_fix(const struct stat& st, const std::string& path, const std::string& bits) {
  const uid_t me = ::geteuid();
  if (me == 0) return {};
  const std::string chmod = "chmod u+" + bits + " " + quoted(path);
  if (st.st_uid == me) return shown(chmod);
  mode_t needed = 0;
  for (const char c : bits) needed |= c == 'r' ? S_IRUSR : c == 'w' ? S_IWUSR : S_IXUSR;
  const std::string chown = chown_command(path);
  return shown((st.st_mode & needed) == needed ? chown : chown + " && " + chmod);
}

// The link name in dir (path in the row), when there is one, with where it
// leads and whose it is: said after the open a run makes has gone through
// it, so it is followed.
void show_link(CheckReport& report, int dir, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return;
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target - 1);
  const std::string to = shown(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
  report.line(shown(path), Verdict::ok,
              fill(tr_cp932("a link to %1$s owned by %2$s: followed"), {to, shown(user_name_of(st.st_uid))}));
}

// OTHERS as a run finds it: opened under the link rule, its status, and
// whether the user the tools work as may add files to it.
struct Others {
  std::string path;
  OpenFile dir;
  struct stat st {};
  bool writable = false;
};

// One file of the board: how a real run needs it, and what it must not be.
struct FileNeed {
  const char* dos_path;
  bool run_reads;
  bool run_writes;
  bool own;             // a file the tools keep for themselves: a plain file of its own, never a link
  unsigned location;    // where a run fails that cannot open it; 0: a file only cugtab opens
  const char* missing;  // what its absence means (English, translated where it is said)
  Verdict when_missing;
};

const FileNeed files[] = {
    {"OTHERS\\FLAGS.TXT", true, false, false, loc::open_names, N_("a run stops with error 53 at 18"),
     Verdict::trouble},
    // Opened for writing too, as the file a real run creates when it is missing.
    {"OTHERS\\TIERRUN.DAT", true, true, false, loc::open_grades, N_("a run makes it empty, stops: 55 at 36"),
     Verdict::trouble},
    {"OTHERS\\USER.DAT", true, true, false, loc::open_members, N_("a run makes it empty, changes nothing"),
     Verdict::trouble},
    // The flag table editor's file, looked at for the board's sake; a run never opens it.
    {"OTHERS\\CUGRUN.DAT", false, false, false, 0, N_("cugtab starts an empty table"), Verdict::note},
    {"OTHERS\\TIER.LCK", true, true, true, loc::open_names, N_("none yet; the first tool makes it"),
     Verdict::ok},
    {"OTHERS\\TIERRUN.JNL", true, true, true, loc::open_journal, N_("none yet; a run makes it"), Verdict::ok},
    {"OTHERS\\TIERRUN.HIS", true, true, true, loc::write_history, N_("none yet; a run makes it"),
     Verdict::ok},
    {"OTHERS\\TIERRUN.ERR", false, true, true, loc::create_log, N_("none: no run failed here"), Verdict::ok},
};

// Opens the file by the same rule as the run's own open of it: a file the
// tools keep for themselves never through a link and only as a plain file of
// its own, any other under the link rule. Only as a place (O_PATH), so that
// the look reads and writes nothing; what the run does with the file is
// asked of the file opened.
int open_as_run(const FileNeed& need, const std::string& path) {
  return need.own ? open_own_plain_file(path, O_PATH, need.location)
                  : open_board_file(path, O_PATH, need.location);
}

// The name of a file of OTHERS in it.
std::string name_in_others(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void say_missing(CheckReport& report, const FileNeed& need, const std::string& path, const Others& others) {
  const std::string words = fill(tr_cp932("missing: %s"), {tr_cp932(need.missing)});
  if (need.own && !others.writable) {
    report.line(shown(path), Verdict::trouble,
                fill(tr_cp932("%1$s, but %2$s may not create it"), {words, shown(working_user_name())}),
                rights_fix(others.st, others.path, "wx"));
  } else {
    report.line(shown(path), need.when_missing, words);
  }
}

// The run's open would fail: its words (a link refused, no plain file of its
// own, a directory on the way that may not be looked into).
void say_refused(CheckReport& report, const FileNeed& need, const std::string& path, const RuntimeError& e) {
  report.line(shown(path), need.run_reads || need.run_writes ? Verdict::trouble : Verdict::note,
              failure_words(e));
}

// The bits of "rw" a run needs of the file that the user lacks.
std::string missing_bits(const FileNeed& need, bool readable, bool writable) {
  std::string bits;
  if (need.run_reads && !readable) bits += 'r';
  if (need.run_writes && !writable) bits += 'w';
  return bits;
}

// What the run reads at its start, as far as the check could read it.
struct Loaded {
  std::optional<NameList> names;
  std::optional<GradeTable> table;
};

void check_shapes(CheckReport& report, const std::string& dos_path, const struct stat& st, Loaded& loaded) {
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
    if (records < grade_count) {
      report.line(
          path, Verdict::trouble,
          fill(tr_cp932("holds %d of the 16 grade records: a run stops with error 55 at 36"), {records}));
      return;
    }
    try {
      loaded.table = load_grade_table(loc::open_grades, loc::read_grade, RecordFile::Access::read_only);
      report.line(path, Verdict::ok, tr_cp932("the 16 grade records"));
    } catch (const RuntimeError& e) {
      report.line(path, Verdict::trouble, failure_words(e));
    }
  } else if (dos_path == std::string(name_list_path)) {
    try {
      loaded.names = load_name_list(loc::open_names, loc::read_name);
      report.line(path, Verdict::ok, fill(tr_cp932("%d names"), {loaded.names->count}));
    } catch (const RuntimeError& e) {
      report.line(path, Verdict::trouble, failure_words(e));
    }
  }
}

// The file itself, opened as a run opens it: present, a plain file, its
// owner and mode, the rights; its status when a run can read it.
std::optional<struct stat> check_file(CheckReport& report, const FileNeed& need, const Others& others) {
  const std::string path = map_path(need.dos_path);
  OpenFile file;
  try {
    file.fd = open_as_run(need, path);
  } catch (const RuntimeError& e) {
    if (e.number() == err_not_found)
      say_missing(report, need, path, others);
    else
      say_refused(report, need, path, e);
    return std::nullopt;
  }
  show_link(report, others.dir.fd, name_in_others(path), path);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) {
    report.line(shown(path), Verdict::trouble, message_to_cp932(errno_words(errno)));
    return std::nullopt;
  }
  const Verdict in_the_way = need.run_reads || need.run_writes ? Verdict::trouble : Verdict::note;
  if (!S_ISREG(st.st_mode)) {
    report.line(shown(path), in_the_way, tr_cp932("not a plain file: a run cannot use it"));
    return std::nullopt;
  }
  const bool readable = may(file.fd, R_OK), writable = may(file.fd, W_OK);
  const std::string lacking = missing_bits(need, readable, writable);
  report.line(shown(path), lacking.empty() ? Verdict::ok : in_the_way, rights(st, readable, writable),
              lacking.empty() ? std::string() : rights_fix(st, path, lacking));
  if (!readable) return std::nullopt;
  return st;  // read as a run reads it, written or not
}

// The grade sequences a run builds from the names and the table; nothing
// when either could not be read (said with its file) or they cannot be built.
std::optional<Grades> check_sequences(CheckReport& report, const Loaded& loaded) {
  if (!loaded.names || !loaded.table) return std::nullopt;
  Grades grades;
  grades.set_names(*loaded.names);
  grades.set_table(*loaded.table);
  try {
    grades.build_sequences(loc::build_order);
  } catch (const RuntimeError& e) {
    report.line(shown(map_path(grade_table_path)), Verdict::trouble,
                fill(tr_cp932("a grade has a negative order: a run stops with error %1$d at %2$u"),
                     {e.number(), e.location()}));
    return std::nullopt;
  }
  return grades;
}

// --- The grade table as the sysop meant it: notes, never troubles (a run
// still does its work with it). ---

// "有線 (wired members)": the sequence of member kind k, as the summary names it.
std::string sequence_name(int kind) {
  return kind == 1 ? fill(tr_cp932("%s (wired members)"), {cp932("有線")})
                   : fill(tr_cp932("%s (wireless members)"), {cp932("無線")});
}

// A name of blanks only is no name either: the report and the history show it blank.
bool has_name(const Grades& g, int grade) {
  return g.names[static_cast<size_t>(grade)].find_first_not_of(' ') != std::string::npos;
}

// Whether grade high asks no more than grade low on every threshold a climb
// tests: no fewer days away allowed, no more accesses, posts, uploads, ratio
// or profile asked. A member who passes low then passes high too, so a climb
// never ends at low.
bool asks_no_more(const Grades& g, int high, int low) {
  const auto t = [&](size_t which, int grade) { return g.thresholds[which][static_cast<size_t>(grade)]; };
  if (t(threshold::dayrest, high) < t(threshold::dayrest, low)) return false;
  for (const size_t which :
       {threshold::accsum, threshold::postsum, threshold::ultime, threshold::udlrate, threshold::prof})
    if (t(which, high) > t(which, low)) return false;
  return true;
}

// A threshold as a dry run's line writes it.
std::string threshold_text(Real value) {
  std::string text;
  append_reason_value(text, value);
  return text;
}

// The note of a threshold of grade j that no record can meet, or nothing.
// The counts and the thresholds are both signed 16-bit fields, so every
// count, ratio (up to 32767 uploads per download) and days threshold of the
// table is within a record's reach but two: a profile counts 1 at most, and
// the days since the last access are negative only for a date after today.
std::optional<std::string> unmeetable(const Grades& g, int j) {
  const auto grade = static_cast<size_t>(j);
  const Real prof = g.thresholds[threshold::prof][grade], days = g.thresholds[threshold::dayrest][grade];
  if (prof > 1)
    return fill(tr_cp932("%1$d %2$s asks PROF %3$s: a profile counts 1 at most, so no member climbs to it "
                         "or above"),
                {j, g.names[grade], threshold_text(prof)});
  if (days < 0)
    return fill(tr_cp932("%1$d %2$s asks %3$s %4$s: only a last access dated after today meets it, so no "
                         "member climbs to it or above"),
                {j, g.names[grade], cp932("最終AC"), threshold_text(days)});
  return std::nullopt;
}

// Notes on each sequence of the table: a grade with no name, an order that
// asks no more than the tested order below it, a threshold no member can
// meet (each grade said once, though a kind-0 grade is in both sequences).
void check_table(CheckReport& report, const std::optional<Grades>& grades) {
  if (!grades) return;
  const Grades& g = *grades;
  const std::string what = shown(map_path(grade_table_path));
  uint16_t said = 0;  // the grades whose unmeetable threshold has a note
  for (const int kind : {1, 2}) {
    const auto& sequence = g.sequence[static_cast<size_t>(kind)];
    for (int o = 1; o <= g.top_order[static_cast<size_t>(kind)]; ++o) {
      const int j = sequence[static_cast<size_t>(o)], below = sequence[static_cast<size_t>(o - 1)];
      if (!has_name(g, j))
        report.line(what, Verdict::note,
                    fill(tr_cp932("%1$s: order %2$d is grade %3$d, which has no name in FLAGS.TXT"),
                         {sequence_name(kind), o, j}));
      if (o < 2) continue;  // order 1 is where a climb starts: it asks nothing
      if (o > 2 && asks_no_more(g, j, below))
        report.line(what, Verdict::note,
                    fill(tr_cp932("%1$s: order %2$d (%3$s) asks no more than order %4$d (%5$s) on any "
                                  "threshold; whoever reaches %5$s climbs on, so a run never leaves a "
                                  "member there"),
                         {sequence_name(kind), o, g.names[static_cast<size_t>(j)], o - 1,
                          g.names[static_cast<size_t>(below)]}));
      if (said & (1u << j)) continue;
      if (const std::optional<std::string> words = unmeetable(g, j)) {
        said = static_cast<uint16_t>(said | 1u << j);
        report.line(what, Verdict::note, *words);
      }
    }
  }
}

// What hangs on the profile test: the managed members; how many of them the
// profiles listed give another grade than none would (their climbs made with
// the listing's answers and with every test failed), and how many any
// profile would (every test passed against every test failed); how many
// climbs ask for a profile at all.
struct ProfileStakes {
  unsigned managed = 0;
  unsigned hang_on_listed = 0;
  unsigned hang_on_any = 0;
  unsigned asking = 0;
};

// The member file read as a run reads it and every managed member's climb
// made in memory, with the answers of listed (when the listing could be
// made) and with none and with every profile found; nothing when the file
// cannot be read (said with it above).
std::optional<ProfileStakes> weigh_profiles(const Grades& grades, const ProfileIndex* listed) {
  const Today today = today_of(local_now());
  ProfileStakes stakes;
  try {
    RecordFile users(map_path(member_file_path), member_record_size, loc::open_members,
                     RecordFile::Access::read_only);
    users.set_read_ahead(512 * member_record_size);
    const PromotionSteps steps(grades);
    uint8_t record[member_record_size];
    for (uint32_t i = 1; i <= max_members; ++i) {
      if (!users.read_in_scan(i, record, loc::read_member)) break;
      const Member m = decode_member(record);
      if (classify(grades, m.mask, m.kind).managed_held <= 0) continue;
      ++stakes.managed;
      const int elapsed = elapsed_days(m.lodate, today);
      bool asked = false;
      const int none = climb(steps, m, elapsed, [&] {
                         asked = true;
                         return false;
                       }).new_grade;
      stakes.asking += asked;
      stakes.hang_on_any += climb(steps, m, elapsed, [] { return true; }).new_grade != none;
      if (listed)
        stakes.hang_on_listed +=
            climb(steps, m, elapsed, [&] { return listed->has_profile(m.id); }).new_grade != none;
    }
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
  return stakes;
}

// "mkdir PROFILE", made the board user's when the tools work with that
// user's rights rather than the rights of whoever runs the command.
std::string mkdir_fix(const std::string& path) {
  const std::string mkdir = "mkdir " + quoted(path);
  return shown(working_user_note().empty() ? mkdir : mkdir + " && " + chown_command(path));
}

// "; with a profile each, 47 of the 181 managed members would get another grade", or
// nothing when no grade hangs on a profile (or that is not known).
std::string what_a_profile_decides(const std::optional<ProfileStakes>& stakes) {
  if (!stakes || stakes->hang_on_any == 0) return {};
  return fill(tr_cp932("; with a profile each, %1$d of the %2$d managed members would get another grade"),
              {stakes->hang_on_any, stakes->managed});
}

// The listing found profiles: how many, and what they decide.
void say_listed(CheckReport& report, const std::string& path, const ProfileIndex& profiles,
                const std::optional<ProfileStakes>& stakes) {
  const std::string what = shown(path) + "/";
  const std::string count =
      message_to_cp932(fill(tr_plural("%d profile", "%d profiles", profiles.size()), {profiles.size()}));
  if (profiles.size() == 0) {
    // Nobody has one: worth a note when a grade hangs on them.
    const std::string decides = what_a_profile_decides(stakes);
    report.line(what, decides.empty() ? Verdict::ok : Verdict::note, count + decides);
  } else if (stakes && stakes->hang_on_listed > 0) {
    report.line(what, Verdict::ok,
                count + fill(tr_cp932("; without them, %1$d of the %2$d managed members would get another "
                                      "grade"),
                             {stakes->hang_on_listed, stakes->managed}));
  } else {
    report.line(what, Verdict::ok, count);
  }
}

// No PROFILE: a run counts nobody as having a profile, a trouble when that
// changes a grade.
void say_no_profiles(CheckReport& report, const std::string& path,
                     const std::optional<ProfileStakes>& stakes) {
  const std::string what = shown(path) + "/";
  if (!stakes) {
    report.line(what, Verdict::note, tr_cp932("missing: no member has a profile"));
  } else if (stakes->hang_on_any == 0) {
    report.line(what, Verdict::note,
                tr_cp932("missing: no member has a profile, and no managed member's grade hangs on one"));
  } else {
    report.line(
        what, Verdict::trouble,
        tr_cp932("missing: a run counts no member as having a profile") + what_a_profile_decides(stakes),
        mkdir_fix(path));
  }
}

// The listing failed as the run's does: a run stops at the first climb that
// asks for a profile.
void say_unlisted(CheckReport& report, const std::string& path, const RuntimeError& e,
                  const std::optional<ProfileStakes>& stakes) {
  const std::string what = shown(path) + "/";
  if (stakes && stakes->asking == 0) {
    report.line(what, Verdict::note,
                fill(tr_cp932("%s: no managed member's climb asks for a profile"), {failure_words(e)}));
    return;
  }
  std::string fix;
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0)
    fix = rights_fix(st, path, "rx");
  report.line(what, Verdict::trouble,
              stakes ? fill(tr_cp932("%1$s: a run stops at the first of the %2$d managed members whose climb "
                                     "asks for a profile"),
                            {failure_words(e), stakes->asking})
                     : failure_words(e),
              fix);
}

// PROFILE listed as a run lists it, and what hangs on it.
void check_profiles(CheckReport& report, const std::optional<Grades>& grades) {
  const std::string path = map_path("PROFILE");  // the name the listing opens
  ProfileIndex profiles;
  profiles.load(loc::open_profile);
  const bool listed = !profiles.missing() && !profiles.list_error();
  const std::optional<ProfileStakes> stakes =
      grades ? weigh_profiles(*grades, listed ? &profiles : nullptr) : std::nullopt;
  if (listed) {
    show_link(report, AT_FDCWD, path, path);  // the board directory, which the working directory is
    say_listed(report, path, profiles, stakes);
  } else if (profiles.missing()) {
    say_no_profiles(report, path, stakes);
  } else {
    say_unlisted(report, path, *profiles.list_error(), stakes);
  }
}

// The grade editor's slot, as a look names whoever holds it.
const SlotHolder grade_editor_slot{LockSlot::grade_editor,
                                   N_("tiertab is already editing this board's grade table")};

// Whether the run's slot and the grade editor's slot are free, without taking them.
void check_locks(CheckReport& report) {
  const BoardLock lock(BoardLock::ReadOnly{}, 0);
  const auto holder = [](const SlotHolder& slot, const char* dos_path, const BoardLock& l) {
    OpenFile file;
    try {
      file.fd = open_board_file(map_path(dos_path), O_RDONLY | O_NONBLOCK, 0);
    } catch (const RuntimeError&) {
      // Said with the file above; the lock file alone tells then.
    }
    return l.holder_of(slot, file.fd);
  };
  const std::string run = message_to_cp932(holder(run_slot, member_file_path, lock));
  report.line(tr_cp932("locks"), run.empty() ? Verdict::ok : Verdict::trouble,
              run.empty() ? tr_cp932("no run or undo holds the member file")
                          : fill(tr_cp932("%s: a run stops (84)"), {run}));
  const std::string edit = message_to_cp932(holder(grade_editor_slot, grade_table_path, lock));
  if (!edit.empty())
    report.line(tr_cp932("locks"), Verdict::note, fill(tr_cp932("%s (a run waits 5 s for a save)"), {edit}));
}

void check_journal(CheckReport& report) {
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

// Who the check is made as: the first line.
void say_who(CheckReport& report, bool as_given) {
  char cwd[PATH_MAX];
  const std::string here = shown(::getcwd(cwd, sizeof cwd) ? cwd : ".");
  report.line(
      tr_cp932("board"), Verdict::ok,
      fill(as_given ? tr_cp932("%1$s, looked at as %2$s, as --as asks") : tr_cp932("%1$s, looked at as %2$s"),
           {here, shown(working_user_name())}));
}

// With --as, a board whose OTHERS another user owns is looked at as the user
// named all the same (what a service started as that user works with), but
// root's own runs there take the owner's rights: said next.
void say_owner(CheckReport& report, const Others& others) {
  if (others.st.st_uid == ::geteuid()) return;
  report.line(tr_cp932("board"), Verdict::note,
              fill(tr_cp932("OTHERS/ is %1$s's: tierrun started by root works as %1$s here, not as %2$s"),
                   {shown(user_name_of(others.st.st_uid)), shown(working_user_name())}));
}

// A descriptor of OTHERS as the run uses it: the directory held since the
// rights were taken, or, when it is not held as a directory, the failure
// the run's first open meets there, raised as that open raises it.
int others_descriptor(const std::string& path) {
  const PathStart start = path_start(path);
  if (start.held && !start.held->failure) return ::fcntl(start.held->fd, F_DUPFD_CLOEXEC, 0);
  return open_board_file(path + "/.", O_PATH | O_DIRECTORY, loc::open_names);
}

// OTHERS as a run finds it, whose it is (with --as, as_given, said when
// that is not the user named), whether the user may look into it and add
// files; false when a run cannot use it.
bool check_others(CheckReport& report, Others& others, bool as_given) {
  others.path = map_path("OTHERS");
  const std::string what = shown(others.path) + "/";
  try {
    others.dir.fd = others_descriptor(others.path);
  } catch (const RuntimeError& e) {
    if (e.number() == err_not_found)
      report.line(what, Verdict::trouble, tr_cp932("no such directory here: this is no board"),
                  tr_cp932("cd to the board's directory, the one that holds OTHERS/"));
    else
      report.line(what, Verdict::trouble, failure_words(e));
    return false;
  }
  if (others.dir.fd < 0 || ::fstat(others.dir.fd, &others.st) != 0) {
    report.line(what, Verdict::trouble, message_to_cp932(errno_words(errno)));
    return false;
  }
  if (as_given) say_owner(report, others);
  show_link(report, AT_FDCWD, others.path, others.path);
  const std::string owner = owner_and_mode(others.st), user = shown(working_user_name());
  if (!may(others.dir.fd, X_OK)) {
    report.line(what, Verdict::trouble, fill(tr_cp932("%1$s, %2$s may not look into it"), {owner, user}),
                rights_fix(others.st, others.path, "rx"));
    return false;
  }
  others.writable = may(others.dir.fd, W_OK | X_OK);
  report.line(
      what, others.writable ? Verdict::ok : Verdict::note,
      fill(others.writable ? tr_cp932("%1$s, %2$s may add files") : tr_cp932("%1$s, %2$s may not add files"),
           {owner, user}));
  return true;
}

}  // namespace

unsigned check_board(Console& console, bool as_given) {
  CheckReport report(console);
  say_who(report, as_given);
  Others others;
  if (!check_others(report, others, as_given)) return report.troubles();
  Loaded loaded;
  for (const FileNeed& need : files) {
    if (const std::optional<struct stat> file = check_file(report, need, others))
      check_shapes(report, need.dos_path, *file, loaded);
  }
  const std::optional<Grades> grades = check_sequences(report, loaded);
  check_table(report, grades);
  check_profiles(report, grades);
  check_locks(report);
  check_journal(report);
  return report.troubles();
}

}  // namespace tier::run
