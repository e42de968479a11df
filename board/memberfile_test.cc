/*
 * Checks the member record coding on in-memory buffers, without opening a member file. The record
 * tests first fill all 98 bytes with a varying pattern and then set or encode chosen fields, so a
 * stray write shows up as a changed byte. The other tests pin the edges of single fields.
 */
#include "board/memberfile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "board/coding.h"

namespace tier {
namespace {

TEST(MemberRecord, CountedStrings) {
  uint8_t f[9] = {0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  EXPECT_EQ(decode_counted(f, 9), "");
  f[0] = 3;
  EXPECT_EQ(decode_counted(f, 9), "ABC");
  // The length byte claims 200 but the field has room for 8, so the value must stop at H, the last
  // byte of the array.
  f[0] = 200;
  EXPECT_EQ(decode_counted(f, 9), "ABCDEFGH");
}

TEST(MemberRecord, KindFromPassword) {
  EXPECT_EQ(member_kind("r_abcdef"), 2);
  // Seven and nine bytes miss the exact length of 8, and a capital R misses the prefix.
  EXPECT_EQ(member_kind("r_abcde"), 1);
  EXPECT_EQ(member_kind("r_abcdefg"), 1);
  EXPECT_EQ(member_kind("R_abcdef"), 1);
  EXPECT_EQ(member_kind(""), 1);
}

TEST(MemberRecord, DecodeFieldsAndWriteBackOnlyRank) {
  uint8_t rec[98];
  // Because 31 is odd, i * 31 + 5 cut to a byte differs at each of the 98 positions, so a byte
  // copied from the wrong offset cannot pass for the original.
  for (int i = 0; i < 98; ++i) rec[i] = static_cast<uint8_t>(i * 31 + 5);
  rec[0] = 4;
  std::memcpy(rec + 1, "ABCD", 4);
  rec[9] = 8;
  std::memcpy(rec + 10, "r_secret", 8);
  rec[26] = 2;
  std::memcpy(rec + 27, "hi", 2);
  put_u16(rec + 45, static_cast<uint16_t>((15 << 9) | (4 << 5) | 12));  // 1995-04-12
  put_i16(rec + 52, -100);
  put_i16(rec + 54, 345);
  put_i16(rec + 56, 5);
  put_i16(rec + 58, 2);
  rec[93] = 0x00;
  rec[94] = 0x80;
  const Member m = decode_member(rec);
  EXPECT_EQ(m.id, "ABCD");
  EXPECT_EQ(m.handle, "hi");
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(m.lodate.year, 95);
  EXPECT_EQ(m.lodate.month, 4);
  EXPECT_EQ(m.lodate.day, 12);
  EXPECT_EQ(m.acc, -100);
  EXPECT_EQ(m.post, 345);
  EXPECT_EQ(m.uploads, 5);
  EXPECT_EQ(m.downloads, 2);
  EXPECT_EQ(m.mask, 0x8000);

  uint8_t copy[98];
  std::memcpy(copy, rec, 98);
  put_mask(copy, 0xFFFF);
  for (int i = 0; i < 98; ++i)
    if (i != 93 && i != 94) {
      EXPECT_EQ(copy[i], rec[i]) << i;
    }
  EXPECT_EQ(copy[93], 0xFF);
  EXPECT_EQ(copy[94], 0xFF);
}

TEST(MemberRecord, EncodeThenDecodeGivesTheFieldsBackAndLeavesTheRestAlone) {
  const struct {
    const char* password;
    int kind;
  } kinds[] = {{"r_secret", 2}, {"PLAIN", 1}};
  for (const auto& k : kinds) {
    uint8_t rec[member_record_size];
    for (size_t i = 0; i < member_record_size; ++i) rec[i] = static_cast<uint8_t>(i * 31 + 5);
    uint8_t before[member_record_size];
    std::memcpy(before, rec, member_record_size);
    Member m;
    m.id = "PCS042";
    m.handle = "TOOLONGHANDLE-XYZ!";  // 18 bytes: cut to the field's 16
    m.lodate = {124, 6, 15};
    m.acc = -100;
    // 32767 and, below, -32768 are the limits of int16_t, so a count that lost its sign or top bit
    // on the way would not compare equal.
    m.post = 32767;
    m.uploads = 5;
    m.downloads = -32768;
    m.mask = 0x8001;
    encode_member(m, k.password, rec);
    const Member back = decode_member(rec);
    EXPECT_EQ(back.id, "PCS042");
    EXPECT_EQ(back.handle, "TOOLONGHANDLE-XY");
    EXPECT_EQ(back.kind, k.kind) << k.password;
    EXPECT_EQ(back.lodate.year, 124);
    EXPECT_EQ(back.lodate.month, 6);
    EXPECT_EQ(back.lodate.day, 15);
    EXPECT_EQ(back.acc, -100);
    EXPECT_EQ(back.post, 32767);
    EXPECT_EQ(back.uploads, 5);
    EXPECT_EQ(back.downloads, -32768);
    EXPECT_EQ(back.mask, 0x8001);
    EXPECT_EQ(get_u16(rec + member_field::lodate_d), (44 << 9) | (6 << 5) | 15);  // 2024-06-15
    // Bytes behind each value, the last-call time and the bytes between the
    // fields and after the mask are left as they were.
    const size_t kept[] = {7,
                           8,
                           10 + std::strlen(k.password),
                           member_field::lotime_d,
                           member_field::lotime_d + 1,
                           47,
                           50,
                           51,
                           60,
                           92,
                           95,
                           96,
                           97};
    // The 6-byte ID ends at offset 6, which leaves 7 and 8 untouched; the password's text starts
    // at 10, so its first spare byte is at 10 plus its length.
    for (const size_t i : kept) EXPECT_EQ(rec[i], before[i]) << i;
  }
}

TEST(MemberRecord, ZeroDateIsTakenAsItStands) {
  const PackedDate d = decode_date(0);
  EXPECT_EQ(d.year, 80);
  EXPECT_EQ(d.month, 0);
  EXPECT_EQ(d.day, 0);
  // With all bits set, the 7 year bits give 127, the 4 month bits 15 and the 5 day bits 31, and
  // none of it is rejected.
  const PackedDate e = decode_date(0xFFFF);
  EXPECT_EQ(e.year, 80 + 127);
  EXPECT_EQ(e.month, 15);
  EXPECT_EQ(e.day, 31);
}

}  // namespace
}  // namespace tier
