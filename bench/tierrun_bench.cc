// tierrun_bench: times tierrun on a 9999-member board with 5000 profile files,
// its report going to a file, in two cases, each against a floor program that
// makes only the system calls a run beside a live host cannot avoid and writes
// only what must be written: the member file read in windows of 512 records,
// one listing of PROFILE/, a 2-byte pwrite of the grade mask of exactly the
// records whose mask the run changes (none when nothing changes), and, for a
// run that writes records, what keeps their undo through a power cut: a
// 16-byte journal entry per changed record, one data sync of the journal per
// window that has any before its records are written, one sync of the
// journal's directory and one of the member file at the end; then the report
// in one write and the history lines in one write. tierrun stores the masks
// into a shared mapping of the member file (no system call per record): the
// first run is also timed against a floor that does the same.
//
// - quiet: the board as a previous run left it (no grade changes);
// - first: the board as generated, where most managed members change grade
//   (every run after the sysop changed a threshold); the member file, the
//   journal and the history are put back before every run of either program.
//
// Runs go in pairs, the order within a pair alternating; printed are the
// medians of wall and CPU time, the median of the pairwise ratios, tierrun's
// peak memory and, when valgrind is there, callgrind's instructions per member;
// the load average is printed before and after the timed runs.
//
// Then both cases once more on a board with a long past, each timed against
// itself on the board above: a history of 50 MB (the lines runs wrote,
// repeated) and a journal of 15 earlier runs' sections, the most a run finds
// there without writing the file anew (at 16 it keeps the last 8). A run
// appends its lines and its section and reads neither file whole, so its
// time and memory should not grow with them; both files are cut back to
// their size before every run.
//
//   tierrun_bench [BUILD_DIR] [PAIRS]

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr long members = 9999;

constexpr size_t record = 98, mask_at = 93, window_records = 512;

// The earlier runs whose sections the journal of a board with a long past
// holds: the most a run finds there without writing the file anew.
constexpr int earlier_runs = 15;

// The records a run changes, from 0, with the two mask bytes it leaves, read
// from the file "changes" beside the board (written by the set-up).
struct Change {
  uint32_t index;
  unsigned char mask[2];
};

std::vector<Change> read_changes(const char* path) {
  std::vector<Change> changes;
  std::ifstream in(path, std::ios::binary);
  Change c{};
  while (in.read(reinterpret_cast<char*>(&c), sizeof c)) changes.push_back(c);
  return changes;
}

bool data_sync(int fd) { return fdatasync(fd) == 0; }

int floor_main(long report_bytes, long history_bytes, bool mapped) {
  const int fd = open("OTHERS/USER.DAT", O_RDWR);
  if (fd < 0) return 1;
  const std::vector<Change> changes = read_changes("changes");
  DIR* d = opendir("PROFILE");
  long entries = 0;
  while (d && readdir(d)) ++entries;
  if (d) closedir(d);
  constexpr size_t window = window_records * record;
  std::vector<unsigned char> buf(window);
  // The floor of a run that stores the masks into a shared mapping instead.
  struct stat st;
  unsigned char* map = nullptr;
  if (mapped && !changes.empty()) {
    if (fstat(fd, &st) != 0) return 1;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 1;
    map = static_cast<unsigned char*>(p);
  }
  const int journal = changes.empty() ? -1 : open("OTHERS/FLOOR.JNL", O_RDWR | O_CREAT | O_TRUNC, 0640);
  if (!changes.empty() && journal < 0) return 1;
  long records = 0;
  size_t next = 0;  // the first change not yet written
  for (off_t at = 0;; at += static_cast<off_t>(window)) {
    const ssize_t got = pread(fd, buf.data(), window, at);
    if (got <= 0) break;
    records += got / static_cast<ssize_t>(record);
    const uint32_t end = static_cast<uint32_t>((at + got) / static_cast<off_t>(record));
    size_t last = next;
    while (last < changes.size() && changes[last].index < end) ++last;
    if (last == next) continue;
    // The window's journal entries, synced before any of its records is written.
    const std::vector<unsigned char> entry_bytes((last - next) * 16, 0);
    if (pwrite(journal, entry_bytes.data(), entry_bytes.size(), static_cast<off_t>(next * 16)) < 0 ||
        !data_sync(journal))
      return 1;
    for (; next < last; ++next) {
      const auto where = static_cast<off_t>(changes[next].index * record + mask_at);
      if (map) {
        std::memcpy(map + where, changes[next].mask, 2);
      } else if (pwrite(fd, changes[next].mask, 2, where) != 2) {
        return 1;
      }
    }
  }
  if (map) munmap(map, static_cast<size_t>(st.st_size));
  if (journal >= 0) {
    const int others = open("OTHERS", O_RDONLY | O_DIRECTORY);
    if (others < 0 || fsync(others) != 0 || !data_sync(fd)) return 1;
    close(others);
    close(journal);
  }
  close(fd);
  const std::string report(static_cast<size_t>(report_bytes), 'x');
  if (write(1, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 1;
  if (history_bytes > 0) {
    const int h = open("OTHERS/FLOOR.HIS", O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string lines(static_cast<size_t>(history_bytes), 'x');
    if (h < 0 || write(h, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return 1;
    close(h);
  }
  return entries > 0 && records > 0 ? 0 : 1;
}

// The records whose mask differs between two images of the member file, as
// the floor reads them.
std::string changes_between(const std::string& before, const std::string& after) {
  std::string out;
  for (size_t off = 0; off + record <= before.size() && off + record <= after.size(); off += record) {
    if (before.compare(off + mask_at, 2, after, off + mask_at, 2) == 0) continue;
    Change c{static_cast<uint32_t>(off / record),
             {static_cast<unsigned char>(after[off + mask_at]),
              static_cast<unsigned char>(after[off + mask_at + 1])}};
    out.append(reinterpret_cast<const char*>(&c), sizeof c);
  }
  return out;
}

struct Result {
  double wall;
  double cpu;
  long max_rss_kb;
};

Result run_child(const std::string& board, const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(board.c_str()) != 0) _exit(127);
    const int out = open("report.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);  // the run's summary line
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), status);
    std::exit(1);
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {wall, seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// A board in a given state: what the member file holds before each run.
struct Case {
  const char* name;
  std::string board;
  std::string users;  // USER.DAT before each run
  bool restore;       // put back before each run (the first-run case)
  long report_bytes = 0;
  long history_bytes = 0;
  // A board with a long past: the history and the journal are cut back to
  // these sizes before every run instead (what a run adds is at their ends).
  long kept_history = -1;
  long kept_journal = -1;

  void reset() const {
    if (kept_history >= 0) {
      for (const auto& [file, size] :
           {std::pair{"/OTHERS/TIERRUN.HIS", kept_history}, std::pair{"/OTHERS/TIERRUN.JNL", kept_journal}})
        if (truncate((board + file).c_str(), size) != 0) {
          std::perror((board + file).c_str());
          std::exit(1);
        }
    }
    if (!restore) return;
    spill(board + "/OTHERS/USER.DAT", users);
    if (kept_history >= 0) return;
    for (const char* f :
         {"/OTHERS/TIERRUN.JNL", "/OTHERS/TIERRUN.HIS", "/OTHERS/FLOOR.HIS", "/OTHERS/FLOOR.JNL"})
      unlink((board + f).c_str());
  }
};

long instructions(const Case& c, const std::string& tierrun) {
  c.reset();
  const std::string cg = "cd " + c.board + " && valgrind --tool=callgrind --callgrind-out-file=/dev/null " +
                         tierrun + " 2>&1 >/dev/null | sed -n 's/.*I *refs: *//p' | tr -d ,";
  long n = 0;
  if (FILE* p = popen(cg.c_str(), "r")) {
    char buf[64] = {};
    if (fgets(buf, sizeof buf, p)) n = std::atol(buf);
    pclose(p);
  }
  return n;
}

// The figures of runs in pairs, a the program measured and b what it is
// measured against, the order within a pair alternating.
struct Pairs {
  std::vector<double> wall_a, wall_b, cpu_a, cpu_b, ratios, cpu_ratios;
  long rss_a = 0;  // the measured program's peak, in KB
};

template <class RunA, class RunB>
Pairs run_pairs(int pairs, RunA run_a, RunB run_b) {
  Pairs p;
  for (int i = 0; i < pairs; ++i) {
    Result a{}, b{};
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0)
        a = run_a();
      else
        b = run_b();
    }
    p.wall_a.push_back(a.wall);
    p.wall_b.push_back(b.wall);
    p.cpu_a.push_back(a.cpu);
    p.cpu_b.push_back(b.cpu);
    p.ratios.push_back(a.wall / b.wall);
    p.cpu_ratios.push_back(a.cpu / b.cpu);
    p.rss_a = std::max(p.rss_a, a.max_rss_kb);
  }
  return p;
}

// The medians of the pairs, b's line named b_name; the targets when given.
void print_pairs(const Pairs& p, const char* b_name, const char* ratio_target, bool rss) {
  std::printf("  tierrun median  %8.2f ms wall  %8.2f ms CPU\n", median(p.wall_a) * 1e3,
              median(p.cpu_a) * 1e3);
  std::printf("  %-15s %8.2f ms wall  %8.2f ms CPU\n", b_name, median(p.wall_b) * 1e3, median(p.cpu_b) * 1e3);
  std::printf("  median of pairwise ratios %5.2f wall, %5.2f CPU%s\n", median(p.ratios), median(p.cpu_ratios),
              ratio_target);
  if (rss)
    std::printf("  tierrun peak RSS %7.2f MB (target <= 8 MB)\n", static_cast<double>(p.rss_a) / 1024.0);
}

void measure(const Case& c, const std::string& tierrun, const std::string& self, int pairs,
             const char* floor_kind = "--floor") {
  const std::vector<std::string> floor = {self, floor_kind, std::to_string(c.report_bytes),
                                          std::to_string(c.history_bytes)};
  const Pairs p = run_pairs(
      pairs,
      [&] {
        c.reset();
        return run_child(c.board, {tierrun});
      },
      [&] {
        c.reset();
        return run_child(c.board, floor);
      });
  if (std::string(floor_kind) == "--floor-mapped") {
    // tierrun stores the masks through a mapping: this floor does too.
    std::printf("%s run against a floor storing the masks through a mapping, %d pairs\n", c.name, pairs);
    print_pairs(p, "floor median", "", false);
    return;
  }
  std::printf("%s run: report %ld bytes, history %ld bytes, %d pairs\n", c.name, c.report_bytes,
              c.history_bytes, pairs);
  print_pairs(p, "floor median", "  (target <= 1.25)", true);
}

// The case on a board with a long past against the same case on the board
// above, in pairs as measure() takes them; instructions too when valgrind is
// there (both figures whole runs, per member).
void measure_past(const Case& past, const Case& plain, const std::string& tierrun, int pairs) {
  const Pairs p = run_pairs(
      pairs,
      [&] {
        past.reset();
        return run_child(past.board, {tierrun});
      },
      [&] {
        plain.reset();
        return run_child(plain.board, {tierrun});
      });
  std::printf("%s run, long past: history %.1f MB, journal %.2f MB (%d runs), %d pairs\n", plain.name,
              static_cast<double>(past.kept_history) / 1e6, static_cast<double>(past.kept_journal) / 1e6,
              earlier_runs, pairs);
  print_pairs(p, "small history", "  (target <= 1.15)", true);
  const long past_ir = instructions(past, tierrun), plain_ir = instructions(plain, tierrun);
  if (past_ir > 0 && plain_ir > 0)
    std::printf("  instructions per member (callgrind): %ld, small history %ld\n", past_ir / members,
                plain_ir / members);
}

// The long past of the board at dir, a copy of the first case's board:
// earlier_runs first runs on the member file as generated (their sections
// and their lines, as real runs leave them), then the history's lines
// repeated to 50 MB. False when the runs left no whole lines.
bool make_long_past(const Case& first, const std::string& dir, const std::string& tierrun) {
  for (int run = 0; run < earlier_runs; ++run) {
    spill(dir + "/OTHERS/USER.DAT", first.users);
    run_child(dir, {tierrun});
  }
  const std::string lines = slurp(dir + "/OTHERS/TIERRUN.HIS");
  if (lines.empty() || lines.back() != '\n') return false;
  std::ofstream history(dir + "/OTHERS/TIERRUN.HIS", std::ios::binary | std::ios::app);
  constexpr size_t history_size = 50'000'000;
  for (size_t size = lines.size(); size < history_size;) {
    // The lines again, the last time up to the one that reaches the size.
    const size_t left = history_size - size;
    const size_t end = left >= lines.size() ? lines.size() : lines.find('\n', left - 1) + 1;
    history.write(lines.data(), static_cast<long>(end));
    size += end;
  }
  return static_cast<bool>(history);
}

// The machine's load (as uptime says it): the figures are only comparable
// between runs on a machine about as busy.
void print_load(const char* when) {
  double load[3] = {};
  if (getloadavg(load, 3) == 3)
    std::printf("load average %s the runs: %.2f, %.2f, %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[1]) == "--floor" || std::string(argv[1]) == "--floor-mapped"))
    return floor_main(std::atol(argv[2]), std::atol(argv[3]), std::string(argv[1]) == "--floor-mapped");
  const std::string build = argc > 1 ? argv[1] : "build";
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 11;
  char tmpl[] = "/tmp/tierrun-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string first_board = root + "/first", quiet_board = root + "/quiet";
  const std::string mk = build + "/mkboard " + first_board +
                         " --members 9999 --profiles 5000 --seed 3 >/dev/null && cp -a " + first_board + " " +
                         quiet_board;
  if (std::system(mk.c_str()) != 0) return 1;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  char real_build[4096];
  if (!realpath(build.c_str(), real_build)) return 1;
  const std::string tierrun = std::string(real_build) + "/tierrun";

  Case first{"first", first_board, slurp(first_board + "/OTHERS/USER.DAT"), true};
  Case quiet{"quiet", quiet_board, "", false};
  // The sizes of what each case writes, from one run of it; the quiet board
  // is brought up to date by its first run.
  // What changes is told to the floor from the member file before and after.
  run_child(quiet.board, {tierrun});
  const std::string settled = slurp(quiet.board + "/OTHERS/USER.DAT");
  run_child(quiet.board, {tierrun});
  quiet.report_bytes = file_size(quiet.board + "/report.txt");
  const std::string quiet_changes = changes_between(settled, slurp(quiet.board + "/OTHERS/USER.DAT"));
  spill(quiet.board + "/changes", quiet_changes);
  first.reset();
  run_child(first.board, {tierrun});
  first.report_bytes = file_size(first.board + "/report.txt");
  first.history_bytes = file_size(first.board + "/OTHERS/TIERRUN.HIS");
  const std::string first_changes = changes_between(first.users, slurp(first.board + "/OTHERS/USER.DAT"));
  spill(first.board + "/changes", first_changes);

  std::printf(
      "tierrun on 9999 members, 5000 profiles, report to a file; records changed: quiet %zu, first %zu\n",
      quiet_changes.size() / sizeof(Change), first_changes.size() / sizeof(Change));
  print_load("before");
  measure(quiet, tierrun, self, pairs);
  measure(first, tierrun, self, pairs);
  measure(first, tierrun, self, pairs, "--floor-mapped");
  print_load("after");
  // Instructions per member, a figure free of the machine's noise, when valgrind is there.
  const long quiet_ir = instructions(quiet, tierrun), first_ir = instructions(first, tierrun);
  if (quiet_ir > 0 && first_ir > 0)
    std::printf(
        "instructions per member (callgrind): quiet %ld (target <= 800), first %ld (target <= 1200)\n",
        quiet_ir / members, first_ir / members);

  // The same cases on a board with a long past.
  const std::string past_first_board = root + "/past-first", past_quiet_board = root + "/past-quiet";
  first.reset();
  const std::string copy_first = "cp -a " + first_board + " " + past_first_board;
  if (std::system(copy_first.c_str()) != 0 || !make_long_past(first, past_first_board, tierrun)) return 1;
  const std::string copy_quiet = "cp -a " + quiet_board + " " + past_quiet_board + " && cp " +
                                 past_first_board + "/OTHERS/TIERRUN.HIS " + past_first_board +
                                 "/OTHERS/TIERRUN.JNL " + past_quiet_board + "/OTHERS/";
  if (std::system(copy_quiet.c_str()) != 0) return 1;
  Case past_quiet = quiet, past_first = first;
  past_quiet.board = past_quiet_board;
  past_first.board = past_first_board;
  for (Case* c : {&past_quiet, &past_first}) {
    c->kept_history = file_size(c->board + "/OTHERS/TIERRUN.HIS");
    c->kept_journal = file_size(c->board + "/OTHERS/TIERRUN.JNL");
  }
  // One run of each first, as the cases above had theirs, and what they
  // wrote written out before the timed runs, so that no run pays for it.
  for (const Case* c : {&past_quiet, &past_first}) {
    c->reset();
    run_child(c->board, {tierrun});
  }
  sync();
  measure_past(past_quiet, quiet, tierrun, pairs);
  measure_past(past_first, first, tierrun, pairs);
  const std::string rm = "rm -rf " + root;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
