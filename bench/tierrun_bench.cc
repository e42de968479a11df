// tierrun_bench: times tierrun on a 9999-member board with 5000 profile files,
// its report going to a file, in two cases, each against a floor program that
// makes only the system calls a run beside a live host cannot avoid: the
// member file read in windows of 512 records, one listing of PROFILE/, one
// 2-byte pwrite of the grade mask for each member holding a grade, the report
// in one write and the history lines in one write.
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
//   tierrun_bench [BUILD_DIR] [PAIRS]

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr long members = 9999;

int floor_main(long report_bytes, long history_bytes) {
  const int fd = open("OTHERS/USER.DAT", O_RDWR);
  if (fd < 0) return 1;
  DIR* d = opendir("PROFILE");
  long entries = 0;
  while (d && readdir(d)) ++entries;
  if (d) closedir(d);
  constexpr size_t record = 98, window = 512 * record;
  std::vector<unsigned char> buf(window);
  long records = 0;
  for (off_t at = 0;; at += static_cast<off_t>(window)) {
    const ssize_t got = pread(fd, buf.data(), window, at);
    if (got <= 0) break;
    for (size_t off = 0; off + record <= static_cast<size_t>(got); off += record, ++records)
      if ((buf[off + 93] | buf[off + 94]) &&
          pwrite(fd, buf.data() + off + 93, 2, at + static_cast<off_t>(off) + 93) != 2)
        return 1;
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

  void reset() const {
    if (!restore) return;
    spill(board + "/OTHERS/USER.DAT", users);
    for (const char* f : {"/OTHERS/TIERRUN.JNL", "/OTHERS/TIERRUN.HIS", "/OTHERS/FLOOR.HIS"})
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

void measure(const Case& c, const std::string& tierrun, const std::string& self, int pairs) {
  std::vector<double> wall_run, wall_floor, cpu_run, cpu_floor, ratios, cpu_ratios;
  long rss = 0;
  const std::vector<std::string> floor = {self, "--floor", std::to_string(c.report_bytes),
                                          std::to_string(c.history_bytes)};
  for (int i = 0; i < pairs; ++i) {
    Result r{}, f{};
    for (int k = 0; k < 2; ++k) {
      c.reset();
      if ((i + k) % 2 == 0)
        r = run_child(c.board, {tierrun});
      else
        f = run_child(c.board, floor);
    }
    wall_run.push_back(r.wall);
    wall_floor.push_back(f.wall);
    cpu_run.push_back(r.cpu);
    cpu_floor.push_back(f.cpu);
    ratios.push_back(r.wall / f.wall);
    cpu_ratios.push_back(r.cpu / f.cpu);
    rss = std::max(rss, r.max_rss_kb);
  }
  std::printf("%s run: report %ld bytes, history %ld bytes, %d pairs\n", c.name, c.report_bytes,
              c.history_bytes, pairs);
  std::printf("  tierrun median  %8.2f ms wall  %8.2f ms CPU\n", median(wall_run) * 1e3,
              median(cpu_run) * 1e3);
  std::printf("  floor median    %8.2f ms wall  %8.2f ms CPU\n", median(wall_floor) * 1e3,
              median(cpu_floor) * 1e3);
  std::printf("  median of pairwise ratios %5.2f wall, %5.2f CPU  (target <= 1.25)\n", median(ratios),
              median(cpu_ratios));
  std::printf("  tierrun peak RSS %7.2f MB (target <= 8 MB)\n", static_cast<double>(rss) / 1024.0);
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
  if (argc == 4 && std::string(argv[1]) == "--floor")
    return floor_main(std::atol(argv[2]), std::atol(argv[3]));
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
  run_child(quiet.board, {tierrun});
  run_child(quiet.board, {tierrun});
  quiet.report_bytes = file_size(quiet.board + "/report.txt");
  first.reset();
  run_child(first.board, {tierrun});
  first.report_bytes = file_size(first.board + "/report.txt");
  first.history_bytes = file_size(first.board + "/OTHERS/TIERRUN.HIS");

  std::printf("tierrun on 9999 members, 5000 profiles, report to a file\n");
  print_load("before");
  measure(quiet, tierrun, self, pairs);
  measure(first, tierrun, self, pairs);
  print_load("after");
  // Instructions per member, a figure free of the machine's noise, when valgrind is there.
  const long quiet_ir = instructions(quiet, tierrun), first_ir = instructions(first, tierrun);
  if (quiet_ir > 0 && first_ir > 0)
    std::printf(
        "instructions per member (callgrind): quiet %ld (target <= 2000), first %ld (target <= 3100)\n",
        quiet_ir / members, first_ir / members);
  const std::string rm = "rm -rf " + root;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
