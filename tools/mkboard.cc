// mkboard: writes a sample bulletin board into a directory, for the demo, the
// tests and the benchmarks. The same seed always gives the same board.
//
//   mkboard DIR [--members N] [--profiles N] [--seed S] [--today YYYY-MM-DD]

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "board/encoding.h"
#include "board/gradetable.h"
#include "board/memberfile.h"

namespace {

using tier::cp932;

struct Grade {
  const char* line;  // the name list line, UTF-8 here, CP932 on disk
  int kind, order;
  int dayrest, accsum, postsum, ultime, udlrate_x100, prof;
};

// A promotion scheme: kind 0 entry step and top step shared by everyone,
// separate middle steps for wired (kind 1) and wireless (kind 2) members,
// and grades outside every sequence (order 0) for staff and closed groups.
const Grade grades[16] = {
    {"000>新規", 0, 1, 0, 0, 0, 0, 0, 0},          {"001>一般", 1, 2, 180, 5, 0, 0, 0, 0},
    {"002>常連", 1, 3, 90, 50, 10, 0, 0, 0},       {"003>古参", 1, 4, 60, 200, 50, 5, 50, 1},
    {"004>名人", 1, 5, 30, 500, 200, 20, 100, 1},  {"005>無線一般", 2, 2, 180, 5, 0, 0, 0, 0},
    {"006>無線常連", 2, 3, 90, 40, 5, 0, 0, 0},    {"007>無線古参", 2, 4, 60, 150, 30, 3, 0, 1},
    {"008>賢者", 0, 6, 14, 1000, 400, 50, 150, 1}, {"009>SYSOP", 0, 0, 0, 0, 0, 0, 0, 0},
    {"010>副SYSOP", 0, 0, 0, 0, 0, 0, 0, 0},       {"011>CUG-A", 1, 0, 0, 0, 0, 0, 0, 0},
    {"012>CUG-B", 2, 0, 0, 0, 0, 0, 0, 0},         {"013>無線名人", 2, 5, 30, 400, 150, 15, 80, 1},
    {"014>予備", 0, 0, 0, 0, 0, 0, 0, 0},          {"015>停止", 0, 0, 0, 0, 0, 0, 0, 0},
};

const char* const handles[] = {"たろう",     "はなこ",       "ねこまた",   "Night Owl", "かえる",
                               "ゆうびん屋", "ﾊﾟｿｺﾝ少年",    "SYSOP",      "ぽち",      "みかん",
                               "Zilog",      "雪だるま",     "ひよこ",     "MODEM",     "さくら",
                               "ＢＢＳ好き", "こんぴゅーた", "北の国から", "Ａ級",      "ドラゴン"};

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Junk behind the value of a counted field, as a host leaves it; the tools
// must carry it unchanged (encode_member writes the value over its start).
void put_junk(uint8_t* field, size_t width, std::mt19937& rng) {
  for (size_t i = 1; i < width; ++i) field[i] = static_cast<uint8_t>(rng() % 256);
}

int usage() {
  std::fprintf(stderr, "usage: mkboard DIR [--members N] [--profiles N] [--seed S] [--today YYYY-MM-DD]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return usage();
  const std::string dir = argv[1];
  long members = 200;
  long profiles = -1;
  unsigned seed = 1;
  std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const char* val = argv[i + 1];
    if (opt == "--members")
      members = std::strtol(val, nullptr, 10);
    else if (opt == "--profiles")
      profiles = std::strtol(val, nullptr, 10);
    else if (opt == "--seed")
      seed = static_cast<unsigned>(std::strtoul(val, nullptr, 10));
    else if (opt == "--today") {
      int y, m, d;
      if (std::sscanf(val, "%d-%d-%d", &y, &m, &d) != 3) return usage();
      today = std::tm{};
      today.tm_year = y - 1900;
      today.tm_mon = m - 1;
      today.tm_mday = d;
      today.tm_hour = 12;
    } else {
      return usage();
    }
  }
  if ((argc - 2) % 2 != 0 || members < 0 || members > 9999) return usage();
  if (profiles < 0) profiles = members * 2 / 5;

  std::mt19937 rng(seed);
  mkdir(dir.c_str(), 0777);
  const std::string others = dir + "/OTHERS";
  const std::string profile_dir = dir + "/PROFILE";
  mkdir(others.c_str(), 0777);
  mkdir(profile_dir.c_str(), 0777);

  std::string flags;
  for (const auto& g : grades) flags += cp932(g.line) + "\r\n";
  flags += '\x1a';

  std::string table(16 * tier::grade_record_size, '\0');
  for (size_t i = 0; i < 16; ++i) {
    const Grade& g = grades[i];
    tier::GradeRecord r;
    r.level_d = static_cast<int16_t>(g.kind * 10 + g.order);
    r.thresholds[tier::threshold::daysum] = static_cast<int16_t>(g.order * 30);
    r.thresholds[tier::threshold::dayrest] = static_cast<int16_t>(g.dayrest);
    r.thresholds[tier::threshold::accsum] = static_cast<int16_t>(g.accsum);
    r.thresholds[tier::threshold::accave] = static_cast<int16_t>(g.order);
    r.thresholds[tier::threshold::postsum] = static_cast<int16_t>(g.postsum);
    r.thresholds[tier::threshold::postave] = static_cast<int16_t>(g.order / 2);
    r.thresholds[tier::threshold::ultime] = static_cast<int16_t>(g.ultime);
    r.thresholds[tier::threshold::udlrate] = static_cast<int16_t>((g.udlrate_x100 + 50) / 100);
    r.thresholds[tier::threshold::prof] = static_cast<int16_t>(g.prof);
    tier::encode_grade(r, reinterpret_cast<uint8_t*>(table.data()) + i * tier::grade_record_size);
  }

  // Managed grades of each member kind, to hand out as stored grades.
  const int wired[] = {0, 1, 2, 3, 4, 8};
  const int wireless[] = {0, 5, 6, 7, 13, 8};

  std::string users(static_cast<size_t>(members) * tier::member_record_size, '\0');
  std::vector<std::string> ids;
  const std::time_t today_t = std::mktime(&today);
  for (long n = 0; n < members; ++n) {
    auto* rec = reinterpret_cast<uint8_t*>(users.data()) + n * static_cast<long>(tier::member_record_size);
    for (size_t i = 0; i < tier::member_record_size; ++i) rec[i] = static_cast<uint8_t>(rng() % 256);
    char id[32];
    std::snprintf(id, sizeof id, "PCS%05ld", n + 1);
    ids.emplace_back(id);
    const bool radio = rng() % 10 < 3;
    std::string pword;
    if (radio) {
      pword = "r_";
      for (int i = 0; i < 6; ++i) pword.push_back(static_cast<char>('a' + rng() % 26));
    } else {
      const int len = 4 + static_cast<int>(rng() % 9);
      for (int i = 0; i < len; ++i) pword.push_back(static_cast<char>('A' + rng() % 26));
    }
    using namespace tier::member_field;
    put_junk(rec + id_d, id_width, rng);
    put_junk(rec + pword_d, pword_width, rng);
    const std::string handle = cp932(handles[rng() % (sizeof handles / sizeof handles[0])]);
    put_junk(rec + handle_d, handle_width, rng);
    tier::Member m;
    m.id = id;
    m.handle = handle;

    // Most members called in the last weeks, some long ago.
    const long days_ago = static_cast<long>(rng() % 10 < 7 ? rng() % 45 : rng() % 400);
    std::time_t t = today_t - days_ago * 86400;
    std::tm last{};
    localtime_r(&t, &last);
    m.lodate = {last.tm_year, last.tm_mon + 1, last.tm_mday};
    const int activity = static_cast<int>(rng() % 100);  // a few very active members, many quiet ones
    auto count = [&](int scale) {
      return static_cast<int16_t>(static_cast<int>(rng() % static_cast<unsigned>(scale + 1)) * activity / 60);
    };
    m.acc = count(1200);
    m.post = count(500);
    m.uploads = count(60);
    m.downloads = count(120);

    uint16_t mask = 0;
    const unsigned pick = static_cast<unsigned>(rng() % 20);
    if (pick == 0) {
      mask = 0;  // holds no grade
    } else if (pick == 1) {
      mask = 1u << 9;  // staff only: left alone
    } else {
      const int* seq = radio ? wireless : wired;
      mask = static_cast<uint16_t>(1u << seq[rng() % 6]);
      if (pick == 2) mask |= 1u << 10;                     // plus a staff grade that is kept
      if (pick == 3) mask |= radio ? 1u << 12 : 1u << 11;  // plus a closed-group grade
      if (pick == 4) mask |= 1u << 15;                     // plus the sign bit
    }
    m.mask = mask;
    tier::encode_member(m, pword, rec);
  }

  std::string cug(256, '\0');
  for (int c = 0; c < 16; ++c)
    for (int r = 0; r < 16; ++r)
      cug[static_cast<size_t>(c * 16 + r)] = c == r ? 2 : static_cast<char>(rng() % 2);

  bool ok = write_file(others + "/FLAGS.TXT", flags) && write_file(others + "/TIERRUN.DAT", table) &&
            write_file(others + "/USER.DAT", users) && write_file(others + "/CUGRUN.DAT", cug);
  // Profiles for a spread of members.
  std::vector<size_t> order(ids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (long i = 0; ok && i < profiles && static_cast<size_t>(i) < order.size(); ++i)
    ok = write_file(profile_dir + "/" + ids[order[static_cast<size_t>(i)]] + ".PRF",
                    cp932("よろしくお願いします。\r\n") + "\x1a");
  if (!ok) {
    std::perror("mkboard");
    return 1;
  }
  return 0;
}
