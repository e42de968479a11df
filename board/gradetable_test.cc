/*
 * Checks the record codec on plain buffers and the load and save functions on files in a scratch
 * directory. The file tests write a known byte pattern, then compare the resulting bytes or the
 * raised pair of error code and location. Each call gets distinct location numbers, so a pair also
 * tells which step failed.
 */
#include "board/gradetable.h"

#include <cstring>

#include "board/errors.h"
#include "board/testdir.h"

namespace tier {
namespace {

TEST(GradeRecordCodec, KindAndOrderFromFirstField) {
  // Negative values keep their sign in both parts: -23 / 10 is -2, and -23 + 20 leaves -3.
  const struct {
    int v, kind, order;
  } cases[] = {{23, 2, 3}, {10, 1, 0}, {0, 0, 0}, {25, 2, 5}, {37, 3, 7}, {-1, 0, -1}, {-23, -2, -3}};
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(c.v), c.kind) << c.v;
    EXPECT_EQ(order_of(c.v), c.order) << c.v;
  }
}

TEST(GradeRecordCodec, RoundTripIsByteExactAndZeroesTheTail) {
  uint8_t in[32];
  for (int i = 0; i < 32; ++i) in[i] = static_cast<uint8_t>(0xA0 + i);
  const GradeRecord g = decode_grade(in);
  EXPECT_EQ(g.level_d, static_cast<int16_t>(0xA1A0));
  uint8_t out[32];
  encode_grade(g, out);
  EXPECT_EQ(std::memcmp(in, out, 20), 0);
  for (int i = 20; i < 32; ++i) EXPECT_EQ(out[i], 0) << i;

  GradeRecord h;
  h.level_d = 12;
  h.thresholds[threshold::daysum] = 300;
  h.thresholds[threshold::prof] = -1;
  encode_grade(h, out);
  EXPECT_EQ(out[0], 0x0C);
  EXPECT_EQ(out[1], 0x00);
  // 300 is 0x012C, stored low byte first.
  EXPECT_EQ(out[2], 0x2C);
  EXPECT_EQ(out[3], 0x01);
  // prof has index 8, so it lies at 2 + 2 * 8 = 18.
  EXPECT_EQ(out[18], 0xFF);
  EXPECT_EQ(out[19], 0xFF);
}

using GradeTableFile = InScratchDir;

// As 7 is odd, the pattern repeats only after 256 bytes, so neighbouring records differ.
std::string table_bytes(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST_F(GradeTableFile, ShortFilesLoadUntilARecordIsMissing) {
  make_dir("OTHERS");
  // Record 16 starts at 480, so 500 bytes hold its ten fields and lack only the unused tail.
  write("OTHERS/TIERRUN.DAT", table_bytes(500));
  const GradeTable t = load_grade_table(16, 19);
  const std::string bytes = table_bytes(500);
  EXPECT_EQ(t[15].level_d,
            static_cast<int16_t>(static_cast<uint8_t>(bytes[480]) | (static_cast<uint8_t>(bytes[481]) << 8)));
  EXPECT_EQ(t[15].thresholds[threshold::udlrate],
            static_cast<int16_t>(static_cast<uint8_t>(bytes[496]) | (static_cast<uint8_t>(bytes[497]) << 8)));
  EXPECT_EQ(t[15].thresholds[threshold::prof],
            static_cast<int16_t>(static_cast<uint8_t>(bytes[498]) | (static_cast<uint8_t>(bytes[499]) << 8)));

  // Exactly fifteen records: the sixteenth would start at the end of the file.
  write("OTHERS/TIERRUN.DAT", table_bytes(480));
  EXPECT_EQ(raised([] { load_grade_table(16, 19); }), std::make_pair(int{err_no_data}, 19u));
}

TEST_F(GradeTableFile, MissingFileIsCreatedEmptyAndFails) {
  make_dir("OTHERS");
  // The open succeeds by creating the file, so the error carries the read's 36, not 33.
  EXPECT_EQ(raised([] { load_grade_table(33, 36); }), std::make_pair(int{err_no_data}, 36u));
  EXPECT_TRUE(exists("OTHERS/TIERRUN.DAT"));
  EXPECT_EQ(read("OTHERS/TIERRUN.DAT"), "");
}

TEST_F(GradeTableFile, SaveWritesSixteenRecordsInPlaceAndKeepsBytesAfter512) {
  make_dir("OTHERS");
  const std::string before = table_bytes(600);
  write("OTHERS/tierrun.dat", before);  // found under its lower-case name
  GradeTable t = load_grade_table(16, 19);
  save_grade_table(t, 131, 144, 146);
  const std::string after = read("OTHERS/tierrun.dat");
  ASSERT_EQ(after.size(), 600u);
  EXPECT_EQ(after.substr(512), before.substr(512));
  for (size_t r = 0; r < 16; ++r) {
    EXPECT_EQ(after.substr(r * 32, 20), before.substr(r * 32, 20)) << r;
    EXPECT_EQ(after.substr(r * 32 + 20, 12), std::string(12, '\0')) << r;
  }
  // Saving must reuse the lower-case file, not create a second one beside it.
  EXPECT_FALSE(exists("OTHERS/TIERRUN.DAT"));
}

}  // namespace
}  // namespace tier
