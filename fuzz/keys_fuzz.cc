// Fuzz target: the key decoder.
//
// Input: one byte choosing the terminal encoding, four bytes that choose the
// split points and an insertion point, then the bytes the terminal sends.
// Invariants:
// - the stream fed whole and the stream fed in pieces split at random points
//   give the same keys;
// - every key is a byte code 0..255 or one of the line input's codes;
//   no more keys come out than bytes went in;
// - the wait is -1, the ESC wait or the sequence wait; after the wait runs out
//   nothing is pending;
// - outside the CP932 terminal encoding, a key of 0x80 or more is a
//   single-byte katakana or a lead byte directly followed by its second byte;
// - bytes below 0x80 other than ESC, CR and LF come out as themselves;
// - a cursor key sequence sent while nothing is pending gives exactly its key
//   and leaves the keys of the rest of the stream as they were.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/keys.h"
#include "console/text.h"
#include "fuzz/check.h"

namespace {

using tier::KeyDecoder;

void drain(KeyDecoder& d, std::vector<int>& out) {
  while (d.has_key()) out.push_back(d.pop_key());
}

void check_wait(const KeyDecoder& d) {
  const int w = d.wait_ms();
  FUZZ_CHECK(w == -1 || w == KeyDecoder::escape_wait_ms || w == KeyDecoder::sequence_wait_ms);
}

void finish(KeyDecoder& d, std::vector<int>& out) {
  drain(d, out);
  if (d.wait_ms() >= 0) d.expire();
  drain(d, out);
  FUZZ_CHECK(d.wait_ms() == -1);
  d.expire();  // nothing pending: nothing comes out
  FUZZ_CHECK(!d.has_key());
}

std::vector<int> decode_whole(tier::TermEncoding enc, std::string_view bytes) {
  KeyDecoder d(enc);
  d.feed(bytes);
  check_wait(d);
  std::vector<int> keys;
  finish(d, keys);
  return keys;
}

uint32_t next_random(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const tier::TermEncoding enc = data[0] % 3 == 0   ? tier::TermEncoding::utf8
                                 : data[0] % 3 == 1 ? tier::TermEncoding::sjis
                                                    : tier::TermEncoding::eucjp;
  uint32_t seed = static_cast<uint32_t>(data[1] | data[2] << 8 | data[3] << 16 | data[4] << 24);
  const std::string_view stream(reinterpret_cast<const char*>(data + 5), size - 5);

  const std::vector<int> whole = decode_whole(enc, stream);
  FUZZ_CHECK(whole.size() <= stream.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    const int k = whole[i];
    FUZZ_CHECK((k >= 0 && k <= 255) || k == tier::key_refused || k == tier::key_delete ||
               k == tier::key_home || k == tier::key_end || k == tier::key_f2);
    if (enc != tier::TermEncoding::sjis && k >= 0x80 && k <= 0xFF) {
      const auto b = static_cast<unsigned char>(k);
      if (tier::is_lead_byte(b)) {
        FUZZ_CHECK(i + 1 < whole.size());
        const int t = whole[i + 1];
        FUZZ_CHECK(t >= 0 && t <= 255 && tier::is_trail_byte(static_cast<unsigned char>(t)));
        ++i;
      } else {
        FUZZ_CHECK(b >= 0xA1 && b <= 0xDF);
      }
    }
  }

  // The same bytes in pieces.
  {
    KeyDecoder d(enc);
    std::vector<int> keys;
    for (size_t at = 0; at < stream.size();) {
      const size_t n = 1 + next_random(seed) % 8;
      d.feed(stream.substr(at, n));
      check_wait(d);
      drain(d, keys);
      at += n;
    }
    finish(d, keys);
    FUZZ_CHECK(keys == whole);
  }

  // Plain bytes come through as they are.
  {
    std::string plain;
    for (char c : stream) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80 && b != 0x1B && b != '\r' && b != '\n') plain.push_back(c);
    }
    const std::vector<int> keys = decode_whole(enc, plain);
    FUZZ_CHECK(keys.size() == plain.size());
    for (size_t i = 0; i < plain.size(); ++i) FUZZ_CHECK(keys[i] == static_cast<unsigned char>(plain[i]));
  }

  // A cursor key inserted at a point where nothing is pending.
  {
    const size_t at = stream.empty() ? 0 : next_random(seed) % (stream.size() + 1);
    KeyDecoder a(enc);
    a.feed(stream.substr(0, at));
    if (a.wait_ms() == -1) {
      static const char* const seqs[] = {"\x1b[A", "\x1b[B",    "\x1b[C", "\x1b[D",
                                         "\x1bOA", "\x1b[1;5C", "\x1b[3~"};
      static const int codes[] = {tier::key_up, tier::key_down,  tier::key_right, tier::key_left,
                                  tier::key_up, tier::key_right, tier::key_delete};
      const size_t which = next_random(seed) % 7;
      std::vector<int> before;
      drain(a, before);
      KeyDecoder b = a;
      b.feed(seqs[which]);
      FUZZ_CHECK(b.wait_ms() == -1);
      std::vector<int> got;
      drain(b, got);
      FUZZ_CHECK(got.size() == 1 && got[0] == codes[which]);
      std::vector<int> rest_a, rest_b;
      a.feed(stream.substr(at));
      b.feed(stream.substr(at));
      finish(a, rest_a);
      finish(b, rest_b);
      FUZZ_CHECK(rest_a == rest_b);
    }
  }
  return 0;
}
