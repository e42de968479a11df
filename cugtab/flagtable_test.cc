/*
 * Runs the load, toggle and save of the flag table against real files in a scratch directory. A
 * case typically writes the name list and the table bytes, loads, saves and compares the file byte
 * by byte. Failing loads are checked by error number and location together, and by what they leave
 * on disk. No board lock is passed.
 */
#include "cugtab/flagtable.h"

#include <string>

#include "board/encoding.h"
#include "board/errors.h"
#include "board/testdir.h"

namespace tier::cugtab {
namespace {

constexpr const char* table_file = "OTHERS/CUGRUN.DAT";

// A board directory with a name list of the given lines and, unless absent, a table file.
class FlagTableFile : public InScratchDir {
 protected:
  void SetUp() override {
    InScratchDir::SetUp();
    make_dir("OTHERS");
  }
  void names(int count) {
    std::string list;
    for (int g = 0; g < count; ++g) list += "0" + std::to_string(g) + ">" + cp932("名") + "\r\n";
    write("OTHERS/FLAGS.TXT", list + "\x1a");
  }
};

// 256 bytes where byte i holds f(i).
template <typename F>
std::string bytes(F f, size_t size = 256) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(f(i));
  return s;
}

// Cell (c, c) lies at offset 16c + c = 17c, so the diagonal is the multiples of 17 from 0 to 255;
// the bound keeps 272 and beyond out of it.
bool on_diagonal(size_t offset) { return offset < 256 && offset % 17 == 0; }

TEST_F(FlagTableFile, ZeroFileLoadsWithFixedDiagonalAndSavesItAsTwo) {
  names(16);
  write(table_file, std::string(256, '\0'));
  const FlagTable t = load_flag_table();
  for (int c = 0; c < 16; ++c)
    for (int r = 0; r < 16; ++r) EXPECT_EQ(t.value(c, r), c == r ? 2 : 0) << c << "," << r;
  save_flag_table(t);
  EXPECT_EQ(read(table_file), bytes([](size_t i) { return on_diagonal(i) ? 2 : 0; }));
}

TEST_F(FlagTableFile, ColumnIsTheRecordAndRowTheByteAndForeignValuesSurvive) {
  names(16);
  // Distinct values everywhere, the diagonal alternating 0 and 1, and some foreign values.
  const std::string file = bytes([](size_t i) { return on_diagonal(i) ? i % 2 : (i * 7 + 3) % 256; });
  write(table_file, file);
  const FlagTable t = load_flag_table();
  EXPECT_EQ(t.value(1, 0), 16 * 7 + 3);  // record 2, byte 0
  EXPECT_EQ(t.value(0, 1), 1 * 7 + 3);   // record 1, byte 1
  EXPECT_EQ(t.value(15, 14), (254 * 7 + 3) % 256);
  for (int c = 0; c < 16; ++c) EXPECT_EQ(t.value(c, c), 2);
  save_flag_table(t);
  EXPECT_EQ(read(table_file),
            bytes([&](size_t i) { return on_diagonal(i) ? 2 : static_cast<uint8_t>(file[i]); }));
}

TEST_F(FlagTableFile, ShortLastRecordLoadsAndTheSaveCompletesIt) {
  names(16);
  // Record 16 starts at offset 240, so 241 is the shortest size that loads. Cell (15, 14) is
  // offset 254, present only at size 255.
  for (const size_t size : {241u, 250u, 255u}) {
    write(table_file, std::string(size, '\1'));
    const FlagTable t = load_flag_table();
    EXPECT_EQ(t.value(15, 0), 1) << size;
    EXPECT_EQ(t.value(15, 14), size > 254 ? 1 : 0) << size;  // missing bytes read as 0
    save_flag_table(t);
    EXPECT_EQ(read(table_file), bytes([&](size_t i) { return on_diagonal(i) ? 2
                                                             : i < size     ? 1
                                                                            : 0; }))
        << size;
  }
}

TEST_F(FlagTableFile, TooShortFileFailsAtTheRecordReadAndStaysAsItWas) {
  names(16);
  // An empty file fails on record 1, 1 or 16 bytes on record 2, 17 on record 3, and 239 or 240 on
  // record 16, all at the same location.
  for (const size_t size : {0u, 1u, 16u, 17u, 239u, 240u}) {
    const std::string file(size, '\1');
    write(table_file, file);
    EXPECT_EQ(raised([] { load_flag_table(); }), std::make_pair(int{err_no_data}, 19u)) << size;
    EXPECT_EQ(read(table_file), file) << size;
  }
}

TEST_F(FlagTableFile, MissingTableFileIsCreatedEmptyAndFailsOnRecordOne) {
  names(16);
  EXPECT_EQ(raised([] { load_flag_table(); }), std::make_pair(int{err_no_data}, 19u));
  EXPECT_TRUE(exists(table_file));
  EXPECT_EQ(read(table_file), "");
}

TEST_F(FlagTableFile, MissingNameListFailsBeforeTheTableIsTouched) {
  // The names are loaded before the table file is opened, and opening is what would create it.
  EXPECT_EQ(raised([] { load_flag_table(); }), std::make_pair(int{err_not_found}, 6u));
  EXPECT_FALSE(exists(table_file));
}

TEST_F(FlagTableFile, NamesAreTakenWholeAndAtMostSixteen) {
  write(table_file, std::string(256, '\0'));
  names(3);
  FlagTable t = load_flag_table();
  EXPECT_EQ(t.names[2], "02>" + cp932("名"));
  for (size_t r = 3; r < 16; ++r) EXPECT_EQ(t.names[r], "") << r;
  names(20);
  t = load_flag_table();
  EXPECT_EQ(t.names[15], "015>" + cp932("名"));
}

TEST_F(FlagTableFile, SaveWritesOverALongerFileAndKeepsItsTail) {
  names(16);
  const std::string tail = "tail of another program\r\n";
  write(table_file, std::string(256, '\5') + tail);
  FlagTable t = load_flag_table();
  t.toggle(3, 4);  // 5 is odd: off
  t.toggle(4, 3);
  t.toggle(4, 3);  // twice: back to on
  save_flag_table(t);
  const std::string after = read(table_file);
  EXPECT_EQ(after.substr(256), tail);
  EXPECT_EQ(after[3 * 16 + 4], 0);
  EXPECT_EQ(after[4 * 16 + 3], 1);
  // Nothing toggled this cell, so its foreign 5 goes back out; the diagonal byte below was 5 too
  // but became 2 on the load.
  EXPECT_EQ(after[5 * 16 + 3], 5);
  EXPECT_EQ(after[5 * 16 + 5], 2);
}

TEST_F(FlagTableFile, SaveRecreatesAVanishedFileAndReportsItsOwnPlaces) {
  // A table that was not loaded has 0 on its diagonal, and the save writes memory as it stands, so
  // no 2 appears. Column 15, row 0 is offset 240.
  FlagTable t;
  t.values[15][0] = 9;
  save_flag_table(t);
  EXPECT_EQ(read(table_file), bytes([](size_t i) { return i == 240 ? 9 : 0; }));
  ASSERT_EQ(std::remove(table_file), 0);
  make_dir(table_file);  // cannot be opened as a file
  EXPECT_EQ(raised([&] { save_flag_table(t); }).second, 83u);
}

TEST(FlagToggle, FlipsByParityOffTheDiagonalOnly) {
  // 255 gives 0 because the sum is taken as int: 256 % 2. A 2 off the diagonal counts as even and
  // turns on.
  const struct {
    uint8_t before, after;
  } cases[] = {{0, 1}, {1, 0}, {2, 1}, {3, 0}, {7, 0}, {200, 1}, {255, 0}};
  for (const auto& c : cases) {
    FlagTable t;
    t.values[5][9] = c.before;
    t.toggle(5, 9);
    EXPECT_EQ(t.value(5, 9), c.after) << int{c.before};
    EXPECT_EQ(t.value(9, 5), 0);  // the mirror cell is a cell of its own
  }
  FlagTable t;
  t.values[6][6] = flag_fixed;
  t.toggle(6, 6);
  EXPECT_EQ(t.value(6, 6), flag_fixed);
}

}  // namespace
}  // namespace tier::cugtab
