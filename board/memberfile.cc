/*
 * Packs a member's fields into a record buffer the caller supplies, each at its fixed offset, with
 * put_mask also usable alone to change just the two mask bytes.
 */
#include "board/memberfile.h"

#include <cstring>

#include "board/coding.h"

namespace tier {

const char* const member_file_path = "OTHERS\\USER.DAT";

namespace {

void encode_counted(std::string_view value, uint8_t* field, size_t width) {
  // The length byte takes one of the width bytes, so a 10-byte ID in its 9-byte field is cut to 8.
  const size_t len = value.size() < width - 1 ? value.size() : width - 1;
  field[0] = static_cast<uint8_t>(len);
  std::memcpy(field + 1, value.data(), len);
}

}  // namespace

uint16_t encode_date(PackedDate date) {
  // 14 March 1995 (year 95) gives 15 << 9 | 3 << 5 | 14 = 0x1E6E; a month above 15 would spill
  // into the year bits.
  return static_cast<uint16_t>(((date.year - 80) << 9) | (date.month << 5) | date.day);
}

void encode_member(const Member& m, std::string_view password, uint8_t* record) {
  using namespace member_field;
  encode_counted(m.id, record + id_d, id_width);
  encode_counted(password, record + pword_d, pword_width);
  encode_counted(m.handle, record + handle_d, handle_width);
  put_u16(record + lodate_d, encode_date(m.lodate));
  put_i16(record + acc_d, m.acc);
  put_i16(record + post_d, m.post);
  put_i16(record + ultime_d, m.uploads);
  put_i16(record + dltime_d, m.downloads);
  put_mask(record, m.mask);
}

void put_mask(uint8_t* record, uint16_t mask) { put_u16(record + member_field::rank_d, mask); }

}  // namespace tier
