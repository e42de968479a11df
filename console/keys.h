// The key decoder: turns the bytes a terminal sends into the tools' key codes.
// It knows nothing of file descriptors or time; the console feeds it bytes and
// tells it when the wait after an incomplete sequence has run out.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "board/encoding.h"

namespace tier {

// Key codes the tools act on.
enum Key : int {
  key_return = 13,
  key_escape = 27,
  key_right = 28,  // the four cursor keys, in this order from 28
  key_left,
  key_up,
  key_down,
  // F2, a code beyond every byte of a typed character: the grade editor's
  // preview of its table; the line input and the other editor ignore it.
  key_f2 = 0x100,
};
static_assert(key_down == 31);

// Codes beyond the one-byte keys, used by the console and the line input only; read_key never returns them.
enum DecodedKey : int {
  key_break = 3,     // CTRL+C
  key_redraw = 12,   // CTRL+L: the editors' screen drawn again
  key_suspend = 26,  // CTRL+Z: an editor gives the terminal back and stops
  key_refused = -1,  // a typed character with no CP932 form
  key_delete = -2,   // the Delete key (removes the character under the cursor)
  key_home = -3,
  key_end = -4,
};

class KeyDecoder {
 public:
  explicit KeyDecoder(TermEncoding encoding = TermEncoding::utf8) : encoding_(encoding) {}
  void set_encoding(TermEncoding encoding) { encoding_ = encoding; }

  // Takes bytes as they came from the terminal, in any split.
  void feed(std::string_view bytes);

  bool has_key() const { return !keys_.empty(); }
  // The oldest decoded key (has_key() must be true).
  int pop_key();

  // Milliseconds to wait for the rest of an incomplete sequence before
  // expire() is due; -1 when nothing is pending.
  int wait_ms() const;
  // The wait ran out: a lone ESC becomes key 27, an incomplete escape sequence
  // is dropped, an incomplete multi-byte character is refused.
  void expire();

  // How long a lone ESC may wait for the rest of a sequence, and how long the
  // rest of a sequence that has started may take.
  static constexpr int escape_wait_ms = 50;
  static constexpr int sequence_wait_ms = 300;

 private:
  // linux_fn: ESC [ [ seen, the Linux console's form of F1..F5 (a letter follows).
  enum class State { ground, escape, csi, ss3, linux_fn, multibyte };
  void feed_byte(unsigned char b);
  void finish_csi(unsigned char final_byte);
  void finish_multibyte();

  TermEncoding encoding_;
  State state_ = State::ground;
  std::string pending_;  // parameter bytes of a CSI, or the bytes of a multi-byte character
  size_t needed_ = 0;    // bytes a multi-byte character still needs
  std::deque<int> keys_;
};

}  // namespace tier
