#include "console/keys.h"

#include "console/text.h"

namespace tier {

namespace {

// The keys a terminal sends as an escape sequence, told by the sequence's
// introducer, its final byte and, for the "~" forms, its first number.
enum class Introducer { csi, ss3, both };
struct SequenceKey {
  Introducer introducer;
  unsigned char final_byte;
  int number;  // the first parameter of a "~" form; 0 for the letter forms
  int key;
};
constexpr SequenceKey sequence_keys[] = {
    {Introducer::both, 'A', 0, key_up},     // ESC [ A, ESC O A
    {Introducer::both, 'B', 0, key_down},   // ESC [ B, ESC O B
    {Introducer::both, 'C', 0, key_right},  // ESC [ C, ESC O C
    {Introducer::both, 'D', 0, key_left},   // ESC [ D, ESC O D
    {Introducer::both, 'H', 0, key_home},   // ESC [ H, ESC O H
    {Introducer::both, 'F', 0, key_end},    // ESC [ F, ESC O F
    {Introducer::ss3, 'M', 0, key_return},  // ESC O M: the keypad's Enter
    {Introducer::csi, '~', 1, key_home},    // ESC [ 1 ~
    {Introducer::csi, '~', 7, key_home},    // ESC [ 7 ~ (rxvt)
    {Introducer::csi, '~', 3, key_delete},  // ESC [ 3 ~
    {Introducer::csi, '~', 4, key_end},     // ESC [ 4 ~
    {Introducer::csi, '~', 8, key_end},     // ESC [ 8 ~ (rxvt)
    {Introducer::ss3, 'Q', 0, key_f2},      // ESC O Q
    {Introducer::csi, '~', 12, key_f2},     // ESC [ 1 2 ~ (rxvt)
};

// The key of a whole sequence, or 0 for one the tools do not act on.
int sequence_key(Introducer introducer, unsigned char final_byte, int number) {
  for (const SequenceKey& k : sequence_keys) {
    const bool introduced = k.introducer == Introducer::both || k.introducer == introducer;
    if (introduced && k.final_byte == final_byte && k.number == number) return k.key;
  }
  return 0;
}

}  // namespace

int KeyDecoder::pop_key() {
  const int k = keys_.front();
  keys_.pop_front();
  return k;
}

int KeyDecoder::wait_ms() const {
  switch (state_) {
    case State::ground:
      return -1;
    case State::escape:
      return escape_wait_ms;
    default:
      return sequence_wait_ms;
  }
}

void KeyDecoder::expire() {
  if (state_ == State::escape) keys_.push_back(key_escape);
  if (state_ == State::multibyte) keys_.push_back(key_refused);
  state_ = State::ground;
  pending_.clear();
}

void KeyDecoder::feed(std::string_view bytes) {
  for (char c : bytes) feed_byte(static_cast<unsigned char>(c));
}

void KeyDecoder::feed_byte(unsigned char b) {
  switch (state_) {
    case State::ground:
      break;
    case State::escape:
      if (b == '[') {
        state_ = State::csi;
        pending_.clear();
      } else if (b == 'O') {
        state_ = State::ss3;
      } else if (b == 0x1B) {
        keys_.push_back(key_escape);  // ESC ESC: the first one stood alone
      } else if (b < 0x20 || b == 0x7F) {
        keys_.push_back(key_escape);  // ESC and then a control key (Return, CTRL+C ...) typed quickly
        state_ = State::ground;
        break;
      } else {
        state_ = State::ground;  // ESC with a printable key (Alt+key): not a key of the tools
      }
      return;
    case State::csi:
      if (b == '[' && pending_.empty()) {
        state_ = State::linux_fn;  // ESC [ [: the Linux console's function keys
        return;
      }
      if (b >= 0x20 && b <= 0x3F) {
        if (pending_.size() < 32) pending_.push_back(static_cast<char>(b));
        return;
      }
      state_ = State::ground;
      if (b >= 0x40 && b <= 0x7E) {
        finish_csi(b);
        return;
      }
      break;  // a broken sequence: drop it and take the byte as it is
    case State::ss3:
      state_ = State::ground;
      if (const int k = sequence_key(Introducer::ss3, b, 0)) {
        keys_.push_back(k);
        return;
      }
      if (b >= 0x40 && b <= 0x7E) return;  // another SS3 key: swallowed
      break;
    case State::linux_fn:
      state_ = State::ground;
      if (b == 'B') {
        keys_.push_back(key_f2);  // ESC [ [ B
        return;
      }
      if (b >= 0x40 && b <= 0x7E) return;  // F1, F3..F5: swallowed
      break;
    case State::multibyte:
      if (b >= 0x80 && (encoding_ != TermEncoding::utf8 || b <= 0xBF)) {
        pending_.push_back(static_cast<char>(b));
        if (--needed_ == 0) finish_multibyte();
        return;
      }
      keys_.push_back(key_refused);  // the character was cut off
      state_ = State::ground;
      break;
  }

  // Ground state.
  if (b == 0x1B) {
    state_ = State::escape;
    return;
  }
  if (b == '\r' || b == '\n') {
    keys_.push_back(key_return);
    return;
  }
  if (b < 0x80) {
    keys_.push_back(b);
    return;
  }
  pending_.assign(1, static_cast<char>(b));
  switch (encoding_) {
    case TermEncoding::sjis:
      keys_.push_back(b);  // CP932 already: lead and second byte go out as they come
      return;
    case TermEncoding::eucjp:
      if (b == 0x8E)
        needed_ = 1;
      else if (b == 0x8F)
        needed_ = 2;
      else if (b >= 0xA1 && b <= 0xFE)
        needed_ = 1;
      else {
        keys_.push_back(key_refused);
        return;
      }
      break;
    case TermEncoding::utf8:
      if (b >= 0xC2 && b <= 0xDF)
        needed_ = 1;
      else if (b >= 0xE0 && b <= 0xEF)
        needed_ = 2;
      else if (b >= 0xF0 && b <= 0xF4)
        needed_ = 3;
      else {
        keys_.push_back(key_refused);
        return;
      }
      break;
  }
  state_ = State::multibyte;
}

void KeyDecoder::finish_csi(unsigned char final_byte) {
  // The first parameter decides for "~" keys; modifier parameters (";5") are ignored.
  int first = 0;
  for (char c : pending_) {
    if (c < '0' || c > '9') break;
    first = first * 10 + (c - '0');
    if (first > 1000) break;
  }
  const bool private_marker = !pending_.empty() && (pending_[0] < '0' || pending_[0] > ';');
  pending_.clear();
  if (private_marker) return;  // replies such as ESC[?...c are not keys
  // The letter forms carry no number of their own: ESC [ 1 ; 5 A is still the up key.
  const int number = final_byte == '~' ? first : 0;
  if (const int k = sequence_key(Introducer::csi, final_byte, number)) keys_.push_back(k);
  // any other key or report: swallowed whole
}

void KeyDecoder::finish_multibyte() {
  state_ = State::ground;
  const auto sjis = TerminalText::get(encoding_).to_cp932(pending_);
  pending_.clear();
  if (!sjis) {
    keys_.push_back(key_refused);
    return;
  }
  for (char c : *sjis) keys_.push_back(static_cast<unsigned char>(c));
}

}  // namespace tier
