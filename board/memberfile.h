// The host's member file: 98-byte records, one per member. The tools decode the
// fields they judge by and write back only the grade mask; every other byte of
// a record comes back as it was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/coding.h"

namespace tier {

constexpr size_t member_record_size = 98;
constexpr uint32_t max_members = 9999;
extern const char* const member_file_path;  // "OTHERS\USER.DAT"

// Field offsets within a record.
namespace member_field {
constexpr size_t id_d = 0, id_width = 9;
constexpr size_t pword_d = 9, pword_width = 17;
constexpr size_t handle_d = 26, handle_width = 17;
constexpr size_t lotime_d = 43;
constexpr size_t lodate_d = 45;
constexpr size_t acc_d = 52, post_d = 54, ultime_d = 56, dltime_d = 58;
constexpr size_t rank_d = 93;
}  // namespace member_field

// A packed date word: bits 15..9 year - 1980, 8..5 month, 4..0 day; no range check.
struct PackedDate {
  int year = 0;  // years since 1900 (80 + the year field)
  int month = 0;
  int day = 0;
};
inline PackedDate decode_date(uint16_t word) { return {80 + (word >> 9), (word >> 5) & 0x0F, word & 0x1F}; }

// The member as the grade applier sees it. The password is not kept: only the
// member kind drawn from it. The ID and handle are views of the record buffer
// the member was decoded from, which must outlive it.
struct Member {
  std::string_view id;
  std::string_view handle;
  int kind = 1;  // 2 for a wireless member (password of 8 bytes starting "r_"), else 1
  PackedDate lodate;
  int16_t acc = 0, post = 0, uploads = 0, downloads = 0;  // accesses, posts, uploads and downloads: counts
  uint16_t mask = 0;                                      // the grade mask as stored
};

// The value of a counted string field of the given width (length byte first).
inline std::string_view decode_counted(const uint8_t* field, size_t width) {
  const size_t len = field[0] < width - 1 ? field[0] : width - 1;
  return std::string_view(reinterpret_cast<const char*>(field + 1), len);
}

// The member kind a password gives.
inline int member_kind(std::string_view pword) {
  return pword.size() == 8 && pword.starts_with("r_") ? 2 : 1;
}

// Decoded in line: once for every member of a run.
inline Member decode_member(const uint8_t* record) {
  using namespace member_field;
  Member m;
  m.id = decode_counted(record + id_d, id_width);
  m.handle = decode_counted(record + handle_d, handle_width);
  m.kind = member_kind(decode_counted(record + pword_d, pword_width));
  m.lodate = decode_date(get_u16(record + lodate_d));
  m.acc = get_i16(record + acc_d);
  m.post = get_i16(record + post_d);
  m.uploads = get_i16(record + ultime_d);
  m.downloads = get_i16(record + dltime_d);
  m.mask = get_u16(record + rank_d);
  return m;
}

// Writes the fields decode_member reads into a record (for the sample board
// and tests): the ID, the password and the handle as counted strings cut to
// their fields (the bytes behind a value stay as they are), the last-call date
// packed, the four counts and the grade mask. The kind is the password's, so
// m.kind is not written; every other byte of the record stays as it was.
void encode_member(const Member& m, std::string_view password, uint8_t* record);

// The packed date word of a date (the inverse of decode_date for dates from
// 1980 on).
uint16_t encode_date(PackedDate date);

// Puts the grade mask into the record buffer, low byte first.
void put_mask(uint8_t* record, uint16_t mask);

}  // namespace tier
