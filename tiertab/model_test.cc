/*
 * Exercises the grade editor's data model at two levels. The first tests work on an in-memory
 * GradeEditor and check what each cell operation returns and leaves in the cell. The
 * GradeEditorFiles tests run in a scratch directory: they write a grade table and a name list as
 * raw bytes, pass them through load_editor and save_editor, and compare the resulting files byte
 * for byte. Between them they pin the disk layout, in which a record's first 16-bit field packs
 * kind * 10 + order and the nine values and the flag follow as 16-bit integers.
 */
#include "tiertab/model.h"

#include <cstdint>
#include <string>

#include "board/coding.h"
#include "board/encoding.h"
#include "board/testdir.h"

namespace tier::tiertab {
namespace {

TEST(GradeEditorOps, CycleKindAndToggleProfile) {
  GradeEditor e;
  const Real kinds[] = {1, 2, 0, 1};
  for (Real k : kinds) {
    e.cycle_kind(4);
    EXPECT_EQ(e.kind(4), k);
  }
  const Real flags[] = {1, 0, 1};
  for (Real f : flags) {
    e.toggle_profile(4);
    EXPECT_EQ(e.cell(4, prof_column), f);
  }
  EXPECT_EQ(e.kind(3), 0);  // other grades untouched
  // A kind written by other software comes back into 0..2.
  e.cell(5, kind_column) = 7;
  // The step wraps modulo three, so a foreign 7 gives (7 + 1) mod 3 = 2 and needs no special case.
  e.cycle_kind(5);
  EXPECT_EQ(e.kind(5), 2);
}

TEST(GradeEditorOps, SetNumber) {
  // The cap works only upwards: 40000 is cut to 32767, while -40000 is refused. The test is on the
  // typed value and not the rounded one, so -32768.4 is refused although it would round to -32768.
  // An order must be a whole number from 0 to 9, because it is the last decimal digit of the
  // packed field: kind 0 with order 10 would read back as kind 1, order 0.
  const struct {
    int column;
    std::string text;
    Entry result;
    Real value;  // the cell afterwards, starting from 5
  } cases[] = {
      {3, "12", Entry::stored, 12},
      {6, "2.75", Entry::stored, 2.75f},
      {3, "40000", Entry::stored, 32767},
      {5, "32767", Entry::stored, 32767},
      {3, "ABC", Entry::stored, 0},
      {3, "12ABC", Entry::stored, 12},
      {4, "-32768", Entry::stored, -32768},
      {4, "-32768.4", Entry::refused, 5},
      {4, "-40000", Entry::refused, 5},
      {3, "", Entry::unchanged, 5},
      {order_column, "9", Entry::stored, 9},
      {order_column, "0", Entry::stored, 0},
      {order_column, "10", Entry::refused, 5},
      {order_column, "2.5", Entry::refused, 5},
      {order_column, "-1", Entry::refused, 5},
      {order_column, "ABC", Entry::stored, 0},
  };
  for (const auto& c : cases) {
    // A fresh editor for each case, with 5 in the cell, lets a refused or empty entry show as an
    // untouched 5 and not as the default 0.
    GradeEditor e;
    e.cell(2, c.column) = 5;
    EXPECT_EQ(e.set_number(2, c.column, c.text), c.result) << c.column << " " << c.text;
    EXPECT_EQ(e.cell(2, c.column), c.value) << c.column << " " << c.text;
  }
}

TEST(GradeEditorOps, OrderThatWouldOverflowTheLevelFieldIsRefused) {
  GradeEditor e;
  e.cell(0, kind_column) = 3276;  // a foreign kind: 32760 on disk
  // 3276 * 10 + 7 = 32767 just fits a signed 16-bit field; order 8 would make 32768, so it is
  // refused and the 7 stays.
  EXPECT_EQ(e.set_number(0, order_column, "7"), Entry::stored);
  EXPECT_EQ(e.set_number(0, order_column, "8"), Entry::refused);
  EXPECT_EQ(e.order(0), 7);
}

TEST(GradeEditorOps, TypedNumberBeyondTheRealRangeIsCutOrRefused) {
  // A typing slip never ends the editor and loses the edits.
  GradeEditor e;
  e.cell(0, 3) = 5;
  EXPECT_EQ(e.set_number(0, 3, std::string(40, '9')), Entry::stored);
  EXPECT_EQ(e.cell(0, 3), 32767);
  EXPECT_EQ(e.set_number(0, 4, "-1E39"), Entry::refused);
  // Cutting to the cap does not rescue an order, since 32767 is still far above 9.
  EXPECT_EQ(e.set_number(0, order_column, "1E39"), Entry::refused);
}

TEST(GradeEditorOps, SetName) {
  GradeEditor e;
  e.names[0] = "001>OLD";
  e.names[13] = "014>KEEP";
  EXPECT_EQ(e.set_name(0, ""), Entry::unchanged);
  EXPECT_EQ(e.names[0], "001>OLD");
  // The trailing spaces are part of the stored line and must not be trimmed.
  EXPECT_EQ(e.set_name(0, cp932("001>一般会員  ")), Entry::stored);
  EXPECT_EQ(e.names[0], cp932("001>一般会員  "));
  EXPECT_EQ(e.set_name(12, "013>X"), Entry::stored);
  EXPECT_EQ(e.names[12], "013>X");
  for (int g = 13; g < 16; ++g) EXPECT_EQ(e.set_name(g, "NEW"), Entry::unchanged) << g;
  EXPECT_EQ(e.names[13], "014>KEEP");
  EXPECT_EQ(e.names[14], "");
  // Texts that would not read back as one line (possible only when typed in quotes).
  for (const char* bad : {"A,B", " A"}) {
    EXPECT_EQ(e.set_name(0, bad), Entry::refused) << bad;
    EXPECT_EQ(e.names[0], cp932("001>一般会員  "));
  }
}

// The two grades under test are 3 and 9, so the check has to compare grades that are not
// neighbours. The other fourteen stay at order 0 and cannot clash.
TEST(GradeEditorCheck, Duplicates) {
  const struct {
    Real kind_a, order_a, kind_b, order_b;
    bool clash;
  } cases[] = {
      {1, 3, 1, 3, true},       {0, 1, 0, 1, true},
      {1, 3, 1, 4, false},      {1, 3, 0, 3, false},        // kind 0 is a kind of its own
      {1, 3, 2, 3, false},      {2, 0, 2, 0, false},        // order 0 never clashes
      {1, 2.5f, 1, 2.5f, true}, {1, 2.4f, 1, 2.6f, false},  // compared as held, not rounded
  };
  for (const auto& c : cases) {
    GradeEditor e;  // every grade kind 0 order 0
    e.cell(3, kind_column) = c.kind_a;
    e.cell(3, order_column) = c.order_a;
    e.cell(9, kind_column) = c.kind_b;
    e.cell(9, order_column) = c.order_b;
    EXPECT_EQ(e.has_duplicate(), c.clash) << c.kind_a << c.order_a << c.kind_b << c.order_b;
  }
  GradeEditor e;
  EXPECT_FALSE(e.has_duplicate());  // sixteen grades of kind 0, order 0
}

class GradeEditorFiles : public InScratchDir {
 protected:
  // A grade table of the given size whose bytes count up, and a name list.
  void make_board(size_t table_bytes) {
    make_dir("OTHERS");
    std::string table(table_bytes, '\0');
    // The values run from 1 to 251 and are never zero, so a byte the save clears is visible. The
    // period of 251 does not line up with the 32-byte records, so data written one record off
    // would differ too.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<char>(i % 251 + 1);
    write("OTHERS/TIERRUN.DAT", table);
    write("OTHERS/FLAGS.TXT", "001>A\r\n002>B\r\n\x1a");
  }
};

TEST_F(GradeEditorFiles, LoadDecodesKindOrderAndFields) {
  make_dir("OTHERS");
  std::string table(512, '\0');
  uint8_t rec[32] = {};
  // 23 unpacks to kind 2, order 3.
  put_i16(rec, 23);
  put_i16(rec + 2, 300);
  put_i16(rec + 18, 1);
  table.replace(32 * 5, 32, reinterpret_cast<const char*>(rec), 32);
  // Division truncates towards zero and the remainder keeps the sign, so -15 gives kind -1 and
  // order -5.
  put_i16(rec, -15);
  table.replace(32 * 6, 32, reinterpret_cast<const char*>(rec), 32);
  write("OTHERS/TIERRUN.DAT", table);
  // This list has an empty line in the middle, no line end after the last item and fewer than 16
  // items; the missing names load as empty.
  write("OTHERS/flags.txt", "001>A\r\n\r\n003>C");
  const GradeEditor e = load_editor();
  EXPECT_EQ(e.names[0], "001>A");
  EXPECT_EQ(e.names[1], "");
  EXPECT_EQ(e.names[2], "003>C");
  EXPECT_EQ(e.names[3], "");
  EXPECT_EQ(e.name_list_path, "OTHERS/flags.txt");
  EXPECT_EQ(e.kind(5), 2);
  EXPECT_EQ(e.order(5), 3);
  EXPECT_EQ(e.cell(5, 3), 300);
  EXPECT_EQ(e.cell(5, prof_column), 1);
  EXPECT_EQ(e.kind(6), -1);
  EXPECT_EQ(e.order(6), -5);
}

TEST_F(GradeEditorFiles, LoadFailures) {
  make_dir("OTHERS");
  EXPECT_EQ(raised([] { load_editor(); }), std::make_pair(53, 7u));
  write("OTHERS/FLAGS.TXT", "  ");
  EXPECT_EQ(raised([] { load_editor(); }), std::make_pair(55, 11u));
  write("OTHERS/FLAGS.TXT", "001>A\r\n");
  EXPECT_EQ(raised([] { load_editor(); }), std::make_pair(55, 19u));
  EXPECT_TRUE(exists("OTHERS/TIERRUN.DAT"));  // created empty by the open
  // 480 bytes are 15 whole records, so reading the sixteenth fails.
  write("OTHERS/TIERRUN.DAT", std::string(480, '\0'));
  EXPECT_EQ(raised([] { load_editor(); }), std::make_pair(55, 19u));
  // 500 bytes leave 20 for the sixteenth record, which covers its ten 16-bit fields (bytes 0 to
  // 19), so the short record loads.
  write("OTHERS/TIERRUN.DAT", std::string(500, '\0'));
  EXPECT_EQ(raised([] { load_editor(); }), std::make_pair(0, 0u));
}

TEST_F(GradeEditorFiles, SaveWritesRoundedFieldsAndKeepsTrailingBytes) {
  make_board(600);
  const std::string before = read("OTHERS/TIERRUN.DAT");
  GradeEditor e = load_editor();
  // The counting bytes of make_board decode to nonzero values everywhere; clearing them leaves
  // only the cells set below in the expected image.
  for (int g = 0; g < 16; ++g) {
    for (int c = 1; c < column_count; ++c) e.cell(g, c) = 0;
  }
  e.cell(0, kind_column) = 1;
  e.cell(0, order_column) = 2;
  e.cell(0, 3) = 300;
  e.cell(0, 6) = 2.75f;
  e.cell(0, 8) = -2.5f;
  e.cell(15, kind_column) = 2;
  e.cell(15, order_column) = 3;
  e.cell(15, 10) = 32767;
  e.cell(15, prof_column) = 1;
  e.set_name(1, cp932("002>準会員"));
  save_editor(e);

  const std::string after = read("OTHERS/TIERRUN.DAT");
  ASSERT_EQ(after.size(), 600u);
  EXPECT_EQ(after.substr(512), before.substr(512));
  std::string expected(512, '\0');
  // Little-endian fields: 0x000c is 1 * 10 + 2, and 0x012c is 300. Column J from 3 up lies at byte
  // 2 * (J - 2), so column 6 is at 8 and column 8 at 12.
  expected.replace(0, 8, std::string("\x0c\x00\x2c\x01\x00\x00\x00\x00", 8));
  // Halves round away from zero.
  expected.replace(8, 6, std::string("\x03\x00\x00\x00\xfd\xff", 6));  // 2.75 -> 3, -2.5 -> -3
  expected.replace(15 * 32, 2, std::string("\x17\x00", 2));
  expected.replace(15 * 32 + 16, 4, std::string("\xff\x7f\x01\x00", 4));
  EXPECT_EQ(after.substr(0, 512), expected);

  std::string names = "001>A\r\n" + cp932("002>準会員") + "\r\n";
  // All 16 lines are written even though the loaded list had two, with unnamed grades as bare line
  // ends before the closing 0x1a.
  for (int g = 2; g < 16; ++g) names += "\r\n";
  EXPECT_EQ(read("OTHERS/FLAGS.TXT"), names + "\x1a");

  const GradeEditor back = load_editor();
  EXPECT_EQ(back.cell(0, 6), 3);
  EXPECT_EQ(back.kind(15), 2);
  EXPECT_EQ(back.order(15), 3);
}

TEST_F(GradeEditorFiles, SaveGoesBackUnderTheNameListsOwnName) {
  make_board(512);
  ASSERT_EQ(std::rename("OTHERS/FLAGS.TXT", "OTHERS/flags.txt"), 0);
  GradeEditor e = load_editor();
  save_editor(e);
  // Fails if the save wrote to a fixed upper-case name, which would leave two lists where file
  // names are case-sensitive.
  EXPECT_FALSE(exists("OTHERS/FLAGS.TXT"));
  EXPECT_EQ(read("OTHERS/flags.txt").substr(0, 14), "001>A\r\n002>B\r\n");
}

TEST_F(GradeEditorFiles, ForeignValuesSurviveASave) {
  // A table written by other software: kind 3276, order 7 and a negative field.
  make_board(512);
  std::string table = read("OTHERS/TIERRUN.DAT");
  uint8_t rec[20];
  for (size_t i = 0; i < 20; ++i) rec[i] = static_cast<uint8_t>(table[i]);
  // 32767 splits into kind 3276 and order 7 and must pack back to the same number, so neither part
  // may be clamped on load or save.
  put_i16(rec, 32767);
  put_i16(rec + 2, -32768);
  table.replace(0, 20, reinterpret_cast<const char*>(rec), 20);
  write("OTHERS/TIERRUN.DAT", table);
  save_editor(load_editor());
  const std::string after = read("OTHERS/TIERRUN.DAT");
  EXPECT_EQ(after.substr(0, 20), table.substr(0, 20));
  // Bytes 20 to 31 of a record hold no field, and the save writes them as zeros.
  EXPECT_EQ(after.substr(20, 12), std::string(12, '\0'));
}

TEST_F(GradeEditorFiles, EachSaveKeepsTheTableAndNamesItReplaces) {
  make_board(600);
  const std::string table0 = read("OTHERS/TIERRUN.DAT"), names0 = read("OTHERS/FLAGS.TXT");
  GradeEditor first = load_editor();
  first.cell(0, 3) = 111;
  save_editor(first);
  // The bytes the save rewrote (records 1..16) as they were; the tail is never rewritten.
  EXPECT_EQ(read("OTHERS/TIERRUN.BAK"), table0.substr(0, 512));
  EXPECT_EQ(read("OTHERS/FLAGS.BAK"), names0);

  // Taken after the first save, so the second save's copies must match that state and not the
  // original: one generation is kept.
  const std::string table1 = read("OTHERS/TIERRUN.DAT"), names1 = read("OTHERS/FLAGS.TXT");
  GradeEditor second = load_editor();
  second.cell(0, 3) = 222;
  second.set_name(1, "002>Z");
  save_editor(second);
  EXPECT_EQ(read("OTHERS/TIERRUN.BAK"), table1.substr(0, 512));
  EXPECT_EQ(read("OTHERS/FLAGS.BAK"), names1);

  // One copy of each puts the table of the first save back.
  write("OTHERS/TIERRUN.DAT", read("OTHERS/TIERRUN.BAK") + table1.substr(512));
  write("OTHERS/FLAGS.TXT", read("OTHERS/FLAGS.BAK"));
  EXPECT_EQ(read("OTHERS/TIERRUN.DAT"), table1);
  const GradeEditor back = load_editor();
  EXPECT_EQ(back.cell(0, 3), 111);
  EXPECT_EQ(back.names[1], "002>B");
}

TEST_F(GradeEditorFiles, ASaveThatCannotKeepTheOldTableTouchesNeitherFile) {
  make_board(512);
  make_dir("OTHERS/TIERRUN.BAK");  // a directory where the copy goes: it cannot be replaced
  const std::string table = read("OTHERS/TIERRUN.DAT"), names = read("OTHERS/FLAGS.TXT");
  GradeEditor e = load_editor();
  e.cell(0, 3) = 111;
  e.set_name(1, "002>Z");
  // Only the fact of an error is checked here, not its number or location.
  EXPECT_NE(raised([&] { save_editor(e); }).first, 0);
  EXPECT_EQ(read("OTHERS/TIERRUN.DAT"), table);
  // The name list is the first live file a save writes, so finding it unchanged shows that the
  // copies are made before either write.
  EXPECT_EQ(read("OTHERS/FLAGS.TXT"), names);
}

}  // namespace
}  // namespace tier::tiertab
