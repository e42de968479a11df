// Fixed-width little-endian field access on record buffers.
// Every 2-byte field of the board's data files is a signed 16-bit integer, low
// byte first; the journal adds 32- and 64-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tier {

// Reads the signed 16-bit integer stored low byte first at p.
inline int16_t get_i16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// Reads the unsigned 16-bit word stored low byte first at p.
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Stores v at p as two bytes, low byte first, two's complement.
inline void put_i16(uint8_t* p, int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u & 0xFF);
  p[1] = static_cast<uint8_t>(u >> 8);
}

// Stores the word v at p, low byte first.
inline void put_u16(uint8_t* p, uint16_t v) { put_i16(p, static_cast<int16_t>(v)); }

// Copies n bytes with a pair of overlapping fixed-size copies, which the
// compiler does in registers (for the short texts of the hot paths: a
// report's field, a piece of a history line); a longer copy goes to memcpy.
inline void copy_short(char* d, const char* s, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n < 4) {
    for (size_t k = 0; k < n; ++k) d[k] = s[k];
  } else {
    std::memcpy(d, s, n);
  }
}

// The wider words of our own files (the journal), low byte first.
inline uint32_t get_u32(const uint8_t* p) { return get_u16(p) | static_cast<uint32_t>(get_u16(p + 2)) << 16; }
inline void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, static_cast<uint16_t>(v));
  put_u16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline uint64_t get_u64(const uint8_t* p) { return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }
inline void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace tier
