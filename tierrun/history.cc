#include "tierrun/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "board/encoding.h"
#include "board/errors.h"
#include "board/files.h"
#include "board/i18n.h"
#include "board/paths.h"
#include "console/console.h"
#include "console/text.h"
#include "grading/evaluate.h"
#include "tierrun/locations.h"
#include "tierrun/report.h"

namespace tier::run {

namespace {

// Far more than a history line ever holds; a longer one is passed on empty.
constexpr size_t max_history_line = 64 * 1024;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A rotated file of the history, as logrotate named it.
struct Rotated {
  unsigned number;  // TIERRUN.HIS.N: N; 0 for a file named by its day
  std::string day;  // TIERRUN.HIS-YYYYMMDD: "YYYYMMDD"; empty for a file named by number
  bool compressed;
  std::string name;
};

// The rotated file that the directory entry is, when it is one: the history's
// name (as folded, so that a board copied in lower case is read too), then a
// dot and a number or (logrotate's dateext) a dash and the day of the
// rotation as YYYYMMDD, and ".gz" when logrotate compressed it.
std::optional<Rotated> rotated_file(const std::string& folded_stem, const char* entry) {
  std::string rest = dos_fold(entry);
  if (!rest.starts_with(folded_stem) || rest.size() <= folded_stem.size()) return std::nullopt;
  const char separator = rest[folded_stem.size()];
  rest.erase(0, folded_stem.size() + 1);
  const bool compressed = rest.ends_with(".GZ");
  if (compressed) rest.resize(rest.size() - 3);
  if (separator == '.' && all_digits(rest) && rest.size() <= 6) {
    const auto number = static_cast<unsigned>(std::stoul(rest));
    if (number == 0) return std::nullopt;
    return Rotated{number, {}, compressed, entry};
  }
  if (separator == '-' && rest.size() == 8 &&
      is_calendar_day(rest.substr(0, 4) + "-" + rest.substr(4, 2) + "-" + rest.substr(6)))
    return Rotated{0, rest, compressed, entry};
  return std::nullopt;
}

// The time stamp of the file's first line, when that is a history line; empty otherwise.
std::string first_time(const std::string& path) {
  struct FirstLineRead {};  // ends the read after the first line
  std::string when;
  try {
    read_history_file(path, [&](std::string_view line) {
      HistoryEntry e;
      if (parse_history_line(line, e)) when = e.when;
      throw FirstLineRead{};
    });
  } catch (const FirstLineRead&) {
  }
  return when;
}

// The paths of the rotated files oldest first, as history_files() orders them.
std::vector<std::string> rotated_in_order(std::vector<Rotated> rotated, const std::string& dir) {
  // The numbered run oldest first (by falling number), then the dated run
  // oldest first (by rising day); of one number or day, the plain file
  // before the compressed one.
  std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
    if (a.number != b.number) return a.number > b.number;
    if (a.day != b.day) return a.day < b.day;
    return !a.compressed && b.compressed;
  });
  std::vector<std::string> files;
  size_t numbered = 0;  // files of the numbered run, at the start of files
  for (size_t i = 0; i < rotated.size(); ++i) {
    const Rotated& r = rotated[i];
    if (i > 0 && r.number == rotated[i - 1].number && r.day == rotated[i - 1].day) continue;
    files.push_back(dir + "/" + r.name);
    if (r.number > 0) ++numbered;
  }
  // Rotated one way, then the other: the run that begins earlier goes first.
  if (numbered > 0 && numbered < files.size()) {
    const std::string numbered_from = first_time(files.front()), dated_from = first_time(files[numbered]);
    if (!numbered_from.empty() && !dated_from.empty() && dated_from < numbered_from)
      std::rotate(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(numbered), files.end());
  }
  return files;
}

[[noreturn]] void raise_unzip_error(gzFile gz, const std::string& path) {
  int code = Z_OK;
  const char* words = gzerror(gz, &code);
  if (code == Z_ERRNO) raise_errno(errno != 0 ? errno : EIO, loc::read_history, path);
  if (code == Z_BUF_ERROR)
    raise_error(err_no_data, loc::read_history, path, tr("was cut: its compressed data ends early"));
  raise_error(err_io, loc::read_history, path, fill(tr("does not uncompress (%s)"), {words}));
}

void print_entry(Console& console, const HistoryEntry& e) {
  console.print_using("&                 &  (#####)  &      &  &         &",
                      {e.when, static_cast<Real>(e.record), cp932(e.id), cp932(e.from)});
  // The arrow in the colour the report gave the move.
  console.set_colour(arrow_colour(move_named(e.direction).value_or(Move::same)));
  console.print(cp932("→") + cp932(e.to));
  console.set_colour(Colour::white);
  console.print("", true);
  console.print(
      e.reason.empty() ? tr_cp932("  (written before the history kept reasons)") : "  " + cp932(e.reason),
      true);
}

}  // namespace

namespace {

// The console's table into UTF-8 has the history's rule: one '?' for each
// control byte, DEL, lone lead byte or byte without a character.
class Utf8Table final : public HistoryTextTable {
 public:
  char* convert_to(char* d, std::string_view cp932_text) const override {
    return utf8_.convert_to(d, cp932_text);
  }

 private:
  const TerminalText& utf8_ = TerminalText::get(TermEncoding::utf8);
};

}  // namespace

const HistoryTextTable& history_text_table() {
  static const Utf8Table table;
  return table;
}

const char* since_refusal(std::string_view value) {
  return is_calendar_day(value) ? nullptr : N_("no such day (YYYY-MM-DD)");
}

std::vector<std::string> history_files() {
  const std::string current = map_path(history_path);
  const size_t slash = current.rfind('/');
  const std::string dir = current.substr(0, slash);
  const std::string folded = dos_fold(current.substr(slash + 1));
  const int fd = open_board_file(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, loc::read_history);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int e = errno;
    ::close(fd);
    raise_errno(e, loc::read_history, dir);
  }
  std::vector<Rotated> rotated;
  bool has_current = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (dos_fold(entry->d_name) == folded) has_current = true;
    if (auto r = rotated_file(folded, entry->d_name)) rotated.push_back(*r);
  }
  ::closedir(listing);
  std::vector<std::string> files = rotated_in_order(std::move(rotated), dir);
  if (has_current) files.push_back(current);
  if (files.empty()) raise_error(err_not_found, loc::read_history, current);
  return files;
}

bool read_history_file(const std::string& path, const std::function<void(std::string_view line)>& line) {
  const int fd = open_board_file(path, O_RDONLY | O_NONBLOCK, loc::read_history);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    raise_error(err_access_denied, loc::read_history, path, tr("is not a plain file: not read"));
  }
  gzFile gz = ::gzdopen(fd, "rb");
  if (gz == nullptr) {
    ::close(fd);
    raise_errno(ENOMEM, loc::read_history, path);
  }
  // Closed on every way out, the callback's exceptions included.
  struct Closer {
    gzFile gz;
    ~Closer() { ::gzclose(gz); }
  } closer{gz};
  std::string pending;    // the bytes after the last line end read so far
  bool overlong = false;  // they are the end of a line too long to be a history line
  char piece[65536];
  for (;;) {
    const int got = ::gzread(gz, piece, sizeof piece);
    if (got < 0) raise_unzip_error(gz, path);
    if (got == 0) break;
    pending.append(piece, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view text(pending.data() + start, end - start);
      if (text.ends_with('\r')) text.remove_suffix(1);
      line(overlong ? std::string_view() : text);
      overlong = false;
    }
    pending.erase(0, start);
    // A file of the board's owner may hold anything: a line without end (a
    // compressed one especially) is not kept whole in memory.
    if (pending.size() > max_history_line) {
      pending.clear();
      overlong = true;
    }
  }
  if (overlong) pending = "?";  // a cut last line all the same
  int code = Z_OK;
  ::gzerror(gz, &code);
  if (code != Z_OK) raise_unzip_error(gz, path);
  return pending.empty();
}

void list_history(Console& console, const std::vector<std::string>& ids, std::string_view since,
                  HistoryListing& listing) {
  // The IDs as the history holds them, in UTF-8; one with no CP932 form is no member's.
  const TerminalText& text = TerminalText::get(console.encoding());
  std::vector<std::optional<std::string>> wanted;
  for (const std::string& id : ids) {
    const auto bytes = text.text_to_cp932(id);
    wanted.push_back(bytes ? std::optional(cp932_to_utf8(*bytes)) : std::nullopt);
  }
  std::vector<bool> found(ids.size(), false);
  listing.files = history_files();
  // Over the columns of print_entry: date at 0, record at 21, ID at 30, grades at 40 and 53.
  // TRANSLATORS: keep each heading over its column (a double-byte character takes two).
  console.print(tr_cp932("date and time        record   ID        from         to"), true);
  console.print(tr_cp932("  why the climb stopped there (or which run an undo undid)"), true);
  for (const std::string& path : listing.files) {
    unsigned number = 0;
    const auto skip = [&](unsigned at) {
      if (listing.skipped++ == 0) listing.first_skipped = fill(tr("%1$s line %2$u"), {path, at});
    };
    const bool whole = read_history_file(path, [&](std::string_view line) {
      if (console.break_pending()) throw BreakRequest(0);
      ++number;
      HistoryEntry e;
      if (!parse_history_line(line, e)) return skip(number);
      if (e.when.substr(0, since.size()) < since) return;  // a change made before that day
      bool asked = wanted.empty();
      for (size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i] && *wanted[i] == e.id) asked = found[i] = true;
      if (!asked) return;
      print_entry(console, e);
      ++listing.shown;
    });
    if (!whole) skip(number + 1);
  }
  for (size_t i = 0; i < ids.size(); ++i)
    if (!found[i]) listing.unknown.push_back(ids[i]);
  listing.done = true;
}

std::string history_summary(const HistoryListing& h) {
  if (!h.done) return {};
  std::string line = fill(tr("tierrun: history: %1$s shown from %2$s"),
                          {fill(tr_plural("%d change", "%d changes", h.shown), {h.shown}),
                           fill(tr_plural("%d file", "%d files", h.files.size()), {h.files.size()})});
  if (!h.unknown.empty()) {
    line += tr("; no change of");
    for (const std::string& id : h.unknown) {
      line += ' ';
      // As typed, but a control byte is not replayed on the terminal.
      for (const char c : id) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    }
  }
  if (h.skipped > 0)
    line +=
        fill(tr_plural("; %1$u line was no whole history line and skipped (the first: %2$s)",
                       "; %1$u lines were no whole history line and skipped (the first: %2$s)", h.skipped),
             {h.skipped, h.first_skipped});
  return line;
}

}  // namespace tier::run
