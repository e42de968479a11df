#include "console/keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace tier {
namespace {

std::vector<int> drain(KeyDecoder& d) {
  std::vector<int> keys;
  while (d.has_key()) keys.push_back(d.pop_key());
  return keys;
}

// Feeds the pieces one after another (as separate reads) and returns the keys.
std::vector<int> decode(std::initializer_list<std::string_view> pieces, TermEncoding e = TermEncoding::utf8) {
  KeyDecoder d(e);
  for (auto p : pieces) d.feed(p);
  return drain(d);
}

TEST(KeyDecoder, SequencesToKeyCodes) {
  const struct {
    std::string bytes;
    std::vector<int> keys;
  } cases[] = {
      {"a", {'a'}},
      {"\r", {key_return}},
      {"\n", {key_return}},
      {"\x03", {key_break}},
      {"\x7f\x08", {127, 8}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {key_up, key_down, key_right, key_left}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {key_up, key_down, key_right, key_left}},
      {"\x1b[1;5C\x1b[1;2D", {key_right, key_left}},  // with modifier parameters
      {"\x1b[3~", {key_delete}},
      {"\x1b[3;5~", {key_delete}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH", {key_home, key_end, key_home, key_end, key_home}},
      {"\x1bOM", {key_return}},
      {"\x1b[7~\x1b[8~\x1bOF", {key_home, key_end, key_end}},  // rxvt's Home and End
      // F2 in its three forms (xterm, rxvt, the Linux console); F1 and F3 swallowed.
      {"\x1bOQ\x1b[12~\x1b[[B", {key_f2, key_f2, key_f2}},
      {"\x1bOPa\x1b[[Ab\x1b[[Cc\x1b[11~d\x1b[13~e", {'a', 'b', 'c', 'd', 'e'}},
      {"\x1b[12;2~", {key_f2}},        // with a modifier
      {"\x1b[Mx\x1b[~y", {'x', 'y'}},  // the keypad's Enter only in its SS3 form; "~" wants a number
      // Unknown sequences are swallowed whole: function keys, page keys, reports.
      {"\x1b[15~x\x1bOPy\x1b[5~z\x1b[?1;2cw\x1b[200~v", {'x', 'y', 'z', 'w', 'v'}},
      {"\x1b"
       "a",
       {}},  // ESC with a key (Alt+a) is not a key of the tools
      {"\x1b\x1b[A", {key_escape, key_up}},
      {"\x1b\r\x1b\x03", {key_escape, key_return, key_escape, key_break}},
      {"\xe6\xbc\xa2", {0x8A, 0xBF}},  // a double-byte character: lead byte first
      {"\xef\xbd\xb6", {0xB6}},        // half-width katakana: one code
      {"\xc3\xa9", {key_refused}},     // é has no CP932 form
      {"\xff"
       "a",
       {key_refused, 'a'}},
      {"\xe6\xbc"
       "a",
       {key_refused, 'a'}},  // a cut character
  };
  for (const auto& c : cases) EXPECT_EQ(decode({c.bytes}), c.keys) << testing::PrintToString(c.bytes);
}

TEST(KeyDecoder, SequencesSplitAcrossReads) {
  EXPECT_EQ(decode({"\x1b", "[", "1", ";5", "C"}), std::vector<int>{key_right});
  EXPECT_EQ(decode({"\x1b", "O", "B"}), std::vector<int>{key_down});
  EXPECT_EQ(decode({"\x1b[", "3~"}), std::vector<int>{key_delete});
  EXPECT_EQ(decode({"\xe6", "\xbc", "\xa2"}), (std::vector<int>{0x8A, 0xBF}));
  // Every split point of a mixed stream gives the same keys as one read.
  const std::string all = "a\x1b[A\xe6\xbc\xa2\x1b[1;5D\r";
  const auto whole = decode({all});
  for (size_t cut = 1; cut < all.size(); ++cut) {
    const std::string a = all.substr(0, cut), b = all.substr(cut);
    EXPECT_EQ(decode({a, b}), whole) << cut;
  }
}

TEST(KeyDecoder, LoneEscapeAfterTheWait) {
  KeyDecoder d;
  EXPECT_EQ(d.wait_ms(), -1);
  d.feed("\x1b");
  EXPECT_FALSE(d.has_key());
  EXPECT_EQ(d.wait_ms(), KeyDecoder::escape_wait_ms);
  EXPECT_LE(d.wait_ms(), 50);
  d.expire();
  EXPECT_EQ(drain(d), std::vector<int>{key_escape});
  EXPECT_EQ(d.wait_ms(), -1);

  // A sequence that stops half way is dropped, not delivered as stray keys.
  d.feed("\x1b[1;");
  EXPECT_GT(d.wait_ms(), 0);
  d.expire();
  d.feed("x");
  EXPECT_EQ(drain(d), std::vector<int>{'x'});

  // A cut multi-byte character is refused.
  d.feed("\xe6");
  d.expire();
  EXPECT_EQ(drain(d), std::vector<int>{key_refused});
}

TEST(KeyDecoder, OtherTerminalEncodings) {
  const std::string kan = "\x8a\xbf";
  EXPECT_EQ(decode({kan}, TermEncoding::sjis), (std::vector<int>{0x8A, 0xBF}));
  EXPECT_EQ(decode({"\xb4", "\xc1", "\x8e\xb6"}, TermEncoding::eucjp), (std::vector<int>{0x8A, 0xBF, 0xB6}));
}

}  // namespace
}  // namespace tier
