#include "board/paths.h"

#include "board/encoding.h"
#include "board/testdir.h"

namespace tier {
namespace {

using Paths = InScratchDir;

TEST_F(Paths, ExactNameThenCaseInsensitive) {
  EXPECT_EQ(map_path("OTHERS\\USER.DAT"), "OTHERS/USER.DAT");  // nothing there: the given names
  make_dir("others");
  write("others/User.Dat", "");
  EXPECT_EQ(map_path("OTHERS\\USER.DAT"), "others/User.Dat");
  EXPECT_EQ(map_path("OTHERS\\NEW.ERR"), "others/NEW.ERR");  // a new file keeps the upper-case name
  write("others/USER.DAT", "");
  EXPECT_EQ(map_path("OTHERS\\USER.DAT"), "others/USER.DAT");  // the exact name wins
}

TEST_F(Paths, SeveralCandidatesGiveAStableChoice) {
  make_dir("OTHERS");
  write("OTHERS/flags.txt", "");
  write("OTHERS/Flags.txt", "");
  EXPECT_EQ(map_path("OTHERS\\FLAGS.TXT"), "OTHERS/Flags.txt");
}

TEST_F(Paths, DoubleByteNamesMatchAsCp932OrUtf8) {
  make_dir("PROFILE");
  const std::string sjis = cp932("会員a");
  // A trail byte that looks like a lower-case ASCII letter is not folded.
  const std::string with_trail = "\x83\x61";  // ア in CP932: 0x83 0x41? (0x8361 is a katakana)
  EXPECT_EQ(dos_fold(with_trail), with_trail);
  EXPECT_EQ(dos_fold("ab\x83\x61z"), "AB\x83\x61Z");

  write("PROFILE/" + cp932_to_utf8(sjis) + ".prf", "");  // a disk mounted with UTF-8 names
  EXPECT_EQ(map_path("PROFILE\\" + sjis + ".PRF"), "PROFILE/" + cp932_to_utf8(sjis) + ".prf");
  write("PROFILE/" + cp932("会員A") + ".PRF", "");
  EXPECT_EQ(map_path("PROFILE\\" + sjis + ".PRF"), "PROFILE/" + cp932("会員A") + ".PRF");
}

TEST(DosFold, EveryAsciiByteAtEveryPlaceOfLongNames) {
  // Names of every length up to 20 cut from a run of all ASCII bytes: only
  // 'a'..'z' change, wherever they fall in an eight-byte word.
  std::string ascii;
  for (int b = 0; b < 0x80; ++b) ascii.push_back(static_cast<char>(b));
  ascii += ascii;
  for (size_t from = 0; from < 0x80; ++from) {
    for (size_t len = 1; len <= 20; ++len) {
      const std::string name = ascii.substr(from, len);
      std::string expect = name;
      for (char& c : expect)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      ASSERT_EQ(dos_fold(name), expect) << from << " " << len;
    }
  }
  // A double-byte character after a run of eight: its second byte stays, what follows folds.
  EXPECT_EQ(dos_fold("abcdefgh\x83\x61ij"), "ABCDEFGH\x83\x61IJ");
  EXPECT_EQ(dos_fold("abcdefg\x83\x61ijklmnopq"), "ABCDEFG\x83\x61IJKLMNOPQ");
  std::string appended = "x" + std::string(11, '\0');
  dos_fold_to(appended.data() + 1, "profile.prf");
  EXPECT_EQ(appended, "xPROFILE.PRF");
}

// The fold one byte at a time, as the rule says it.
std::string fold_bytewise(const std::string& name) {
  std::string out = name;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b >= 'a' && b <= 'z') out[i] = static_cast<char>(b - 'a' + 'A');
    if (is_lead_byte(b)) ++i;  // its second byte stays as it is
  }
  return out;
}

TEST(DosFold, DoubleByteCharactersAtEveryPlaceOfEveryWord) {
  // A double-byte character whose second byte is a letter, a lone lead byte
  // at the end and a UTF-8 character, at every place of names up to 20 bytes
  // long: the words of eight ASCII bytes before it fold as words, and the
  // last word, which may overlap, folds only when it is all ASCII.
  const std::string ascii = "abcdefghijklmnopqrstuvwxyz";
  for (const std::string& wide :
       {std::string("\x83\x61"), std::string("\x83"), std::string("\xE4\xBC\x9A")}) {
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string name = ascii.substr(0, at) + wide + ascii.substr(at, len - at);
        ASSERT_EQ(dos_fold(name), fold_bytewise(name)) << len << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tier
