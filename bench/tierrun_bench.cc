// tierrun_bench: times tierrun on a 9999-member board with 5000 profile files,
// its report going to a file, against a floor program that makes only the
// system calls a safe run cannot avoid beside a live host: the member file
// read in windows of 512 records and read afresh after every piece of report
// handed to the system (which may have waited for its reader), one listing
// of PROFILE/, and for each member holding a grade one fstat (a record the
// host cut off is not written) and one 2-byte pwrite of the grade mask alone;
// the report goes out in 64 KiB pieces. Runs alternate; the medians, their
// ratio and tierrun's peak memory are printed.
//
//   tierrun_bench [BUILD_DIR] [RUNS]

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
#include <string>
#include <vector>

namespace {

int floor_main(long report_bytes) {
  const int fd = open("OTHERS/USER.DAT", O_RDWR);
  if (fd < 0) return 1;
  DIR* d = opendir("PROFILE");
  long entries = 0;
  while (d && readdir(d)) ++entries;
  if (d) closedir(d);
  constexpr size_t record = 98, window = 512 * record, piece = 64 << 10;
  struct stat file;
  if (fstat(fd, &file) != 0) return 1;
  const long records = static_cast<long>(file.st_size / static_cast<off_t>(record));
  // One report line per record: how many records one piece of report covers.
  const size_t per_piece =
      records > 0 ? piece * static_cast<size_t>(records) / static_cast<size_t>(report_bytes) : 1;
  std::vector<unsigned char> buf(window);
  std::string report(piece, 'x');
  size_t since_piece = 0;
  off_t at = 0;
  for (;;) {
    const ssize_t got = pread(fd, buf.data(), window, at);
    if (got <= 0) break;
    size_t used = 0;
    for (size_t off = 0; off + record <= static_cast<size_t>(got); off += record) {
      used = off + record;
      if (buf[off + 93] | buf[off + 94]) {
        struct stat st;
        if (fstat(fd, &st) != 0 ||
            pwrite(fd, buf.data() + off + 93, 2, at + static_cast<off_t>(off) + 93) != 2)
          return 1;
      }
      if (++since_piece == per_piece) {  // a piece of report out: what follows is read afresh
        since_piece = 0;
        if (write(1, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 1;
        break;
      }
    }
    if (used == 0) break;
    at += static_cast<off_t>(used);
  }
  close(fd);
  if (write(1, report.data(), static_cast<size_t>(report_bytes) % piece) < 0) return 1;
  return entries > 0 && records > 0 ? 0 : 1;
}

struct Result {
  double seconds;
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
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return {secs, ru.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--floor") return floor_main(std::atol(argv[2]));
  const std::string build = argc > 1 ? argv[1] : "build";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
  char tmpl[] = "/tmp/tierrun-bench-XXXXXX";
  const std::string board = mkdtemp(tmpl);
  const std::string mk = build + "/mkboard " + board + " --members 9999 --profiles 5000 --seed 3";
  if (std::system(mk.c_str()) != 0) return 1;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  char real_build[4096];
  if (!realpath(build.c_str(), real_build)) return 1;
  const std::string tierrun = std::string(real_build) + "/tierrun";

  run_child(board, {tierrun});  // warm-up; brings every grade up to date
  struct stat st;
  stat((board + "/report.txt").c_str(), &st);
  const long report_bytes = st.st_size;

  std::vector<double> t_run, t_floor;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    const Result r = run_child(board, {tierrun});
    t_run.push_back(r.seconds);
    rss = std::max(rss, r.max_rss_kb);
    t_floor.push_back(run_child(board, {self, "--floor", std::to_string(report_bytes)}).seconds);
  }
  const double mr = median(t_run), mf = median(t_floor);
  std::printf("tierrun on 9999 members, 5000 profiles, report to a file (%ld bytes), %d runs\n", report_bytes,
              runs);
  std::printf("  tierrun median  %8.2f ms\n", mr * 1e3);
  std::printf("  floor median    %8.2f ms\n", mf * 1e3);
  std::printf("  ratio           %8.2f  (target <= 1.25)\n", mr / mf);
  std::printf("  tierrun peak RSS %7.2f MB (target < 8 MB)\n", static_cast<double>(rss) / 1024.0);
  // Instructions per member, a figure free of the machine's noise, when valgrind is there.
  const std::string cg = "cd " + board + " && valgrind --tool=callgrind --callgrind-out-file=/dev/null " +
                         tierrun + " 2>&1 >/dev/null | sed -n 's/.*I *refs: *//p' | tr -d ,";
  if (FILE* p = popen(cg.c_str(), "r")) {
    char buf[64] = {};
    const bool got = fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    if (got && std::atol(buf) > 0)
      std::printf("  tierrun instructions per member %ld (callgrind; target <= 3000)\n",
                  std::atol(buf) / 9999);
  }
  const std::string rm = "rm -rf " + board;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
