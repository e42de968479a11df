#include "console/keys.h"

namespace tier {

namespace {

// The key that the last letter of a cursor-key sequence names, the same in the
// CSI form (ESC [ A) and the SS3 form (ESC O A); 0 for any other letter.
int cursor_letter_key(unsigned char b) {
  switch (b) {
    case 'A':
      return key_up;
    case 'B':
      return key_down;
    case 'C':
      return key_right;
    case 'D':
      return key_left;
    case 'H':
      return key_home;
    case 'F':
      return key_end;
    default:
      return 0;
  }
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
      if (const int k = cursor_letter_key(b)) {
        keys_.push_back(k);
        return;
      }
      if (b == 'M') {
        keys_.push_back(key_return);  // keypad Enter
        return;
      }
      if (b >= 0x40 && b <= 0x7E) return;  // another SS3 key: swallowed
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
  if (const int k = cursor_letter_key(final_byte)) {
    keys_.push_back(k);
  } else if (final_byte == '~') {
    if (first == 3)
      keys_.push_back(key_delete);
    else if (first == 1 || first == 7)
      keys_.push_back(key_home);
    else if (first == 4 || first == 8)
      keys_.push_back(key_end);
  }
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
