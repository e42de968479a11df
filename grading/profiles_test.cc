#include "grading/profiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "board/encoding.h"
#include "board/errors.h"
#include "board/paths.h"
#include "board/testdir.h"

namespace tier {
namespace {

using Profiles = InScratchDir;

// The location a caller gives the listing (tierrun gives its own 129).
constexpr unsigned listing_at = 129;

TEST_F(Profiles, FoundUnderAnyCaseAndEncodingAndFifosDoNotBlock) {
  make_dir("profile");
  write("profile/abc.prf", "");
  write("profile/PCS00001.PRF", "x");
  write("profile/" + cp932_to_utf8(cp932("会員")) + ".PRF", "");
  ASSERT_EQ(mkfifo("profile/PIPE.PRF", 0644), 0);
  ProfileIndex index;
  index.load(listing_at);
  EXPECT_TRUE(index.has_profile("ABC"));
  EXPECT_TRUE(index.has_profile("abc"));
  EXPECT_TRUE(index.has_profile("PCS00001"));
  EXPECT_TRUE(index.has_profile(cp932("会員")));
  EXPECT_TRUE(index.has_profile("pipe"));
  EXPECT_FALSE(index.has_profile("PCS00002"));
  EXPECT_FALSE(index.has_profile(""));
}

TEST(NameSet, ManyNamesAcrossGrowthAndNamesThatArePrefixesOfOthers) {
  // Counts on either side of the table's sizes: a table that filled up would
  // never end a look-up of a name it does not hold.
  for (const int count : {1, 511, 512, 513, 1023, 1024, 1025, 2047, 2048, 2049, 4096, 5000}) {
    SCOPED_TRACE(count);
    NameSet set;
    EXPECT_FALSE(set.contains("A"));
    for (int i = 0; i < count; ++i) set.insert("N" + std::to_string(i));
    for (int i = 0; i < count; ++i) ASSERT_TRUE(set.contains("N" + std::to_string(i))) << i;
    for (int i = count; i < count + 1000; ++i) ASSERT_FALSE(set.contains("N" + std::to_string(i))) << i;
    EXPECT_FALSE(set.contains("N"));  // a prefix of stored names
    EXPECT_FALSE(set.contains(""));
    set.insert("N0");  // once only
    EXPECT_EQ(set.size(), static_cast<size_t>(count));
    set.insert("");
    EXPECT_TRUE(set.contains(""));
    set.clear();
    EXPECT_FALSE(set.contains("N0"));
  }
}

TEST_F(Profiles, IdsThatLeaveTheDirectoryNeverMatch) {
  make_dir("PROFILE");
  make_dir("PROFILE/a");
  write("PROFILE/a/b.PRF", "");
  write("x.PRF", "");
  write("PROFILE/a\\b.PRF", "");  // a Linux name that holds a backslash
  write("PROFILE/abcd\\efgh.PRF", "");
  write("PROFILE/abcdefgh\\ij.PRF", "");
  ProfileIndex index;
  index.load(listing_at);
  for (const std::string& id :
       std::vector<std::string>{"../x", "a/b", "a\\b", std::string("x\0y", 3), "abcd\\efgh", "abcdefgh\\ij",
                                "abcdefg/../x", std::string("abcdefgh\0", 9)})
    EXPECT_FALSE(index.has_profile(id)) << id;
}

// What the listing must answer, stated plainly: the ID plus ".PRF" folds as
// an entry's name (or, for a UTF-8 name, its CP932 form) folds, and the ID
// holds no '/', '\\' or NUL.
bool model_has_profile(const std::vector<std::string>& forms, const std::string& id) {
  if (id.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  const std::string key = dos_fold(id + ".PRF");
  for (const std::string& form : forms)
    if (dos_fold(form) == key) return true;
  return false;
}

std::string shown(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

// The one-word path for short ASCII names and IDs and the folded path for the
// rest held to the same answers, over names of every length around the eight
// bytes of an ID in every case, double-byte names whose second byte is a
// letter or a backslash, UTF-8 names, names that only nearly end in ".PRF",
// and IDs with '/', '\\' or NUL.
TEST_F(Profiles, EveryKindOfNameAnswersAsTheFoldedNameDoes) {
  const std::string letters = "aBcDeFgHiJkLm";
  std::vector<std::string> names;
  for (size_t len = 0; len <= 12; ++len) {
    names.push_back(letters.substr(0, len) + ".prf");
    names.push_back(dos_fold(letters.substr(1, len)) + ".PRF");
    names.push_back("x" + letters.substr(0, len) + ".Prf");
  }
  for (const std::string& sjis :
       {std::string("\x83\x61"), std::string("a\x83\x61"), std::string("\x83\x41z"), std::string("ab\x83"),
        std::string("abcdefg\x83\x61"), std::string("\x83\x5C"),
        std::string("\x83\x61\x83\x61\x83\x61\x83\x61"), std::string("\xB1\xB2")})
    names.push_back(sjis + ".prf");
  for (int i = 0; i < 4; ++i) {
    names.push_back(cp932_to_utf8(cp932("会")) + std::to_string(i) + ".PRF");    // two short stems
    names.push_back(cp932_to_utf8(cp932("会員")) + std::to_string(i) + ".prf");  // a long one as UTF-8
  }
  names.insert(names.end(), {"\xC3\xA9t\xC3\xA9.prf", "a\\b.PRF", "\\.prf", "abcdefgh\\.PRF", "NOTES.TXT",
                             "PRF", "A.PRFX", "B.PR", "C.P\x83\x66", "D\x0EPRF", "E.\xD0RF"});

  make_dir("PROFILE");
  std::vector<std::string> forms;  // every name, and the CP932 form of each UTF-8 one
  for (const std::string& name : names) {
    write("PROFILE/" + name, "");
    forms.push_back(name);
    const std::string sjis = cp932(name);
    if (has_high_bytes(name) && sjis.find('?') == std::string::npos) forms.push_back(sjis);
  }
  ProfileIndex index;
  index.load(listing_at);

  std::vector<std::string> ids;
  for (const std::string& form : forms) {
    const std::string stem = form.substr(0, form.size() >= 4 ? form.size() - 4 : 0);
    ids.insert(ids.end(), {stem, dos_fold(stem), stem + "Q", stem.substr(0, stem.size() / 2)});
    std::string lower = stem;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ids.push_back(lower);
  }
  for (size_t len = 0; len <= 12; ++len) {
    const std::string id = letters.substr(0, len);
    ids.insert(ids.end(), {id, id + std::string(1, '\0'), std::string(1, '\0') + id, id + "/", "/" + id,
                           id + "\\", "../" + id});
  }
  ids.insert(ids.end(), {std::string("\0\1", 2), std::string("\0", 1), "\x83\x41", "\x83\x5C", "AB\x83",
                         "ab\x83\x61", std::string("aBcD\0FgH", 8), std::string("aBcDeFgH\0", 9)});

  size_t found = 0;
  for (const std::string& id : ids) {
    const bool expected = model_has_profile(forms, id);
    ASSERT_EQ(index.has_profile(id), expected) << shown(id);
    found += expected;
  }
  EXPECT_GT(found, ids.size() / 4);  // the table asks more than a few yes and no

  // Every folded stem counted once, also one that no ID can reach.
  std::set<std::string> stems;
  for (const std::string& form : forms) {
    const std::string folded = dos_fold(form);
    if (folded.size() >= 4 && folded.substr(folded.size() - 4) == ".PRF")
      stems.insert(folded.substr(0, folded.size() - 4));
  }
  EXPECT_EQ(index.size(), stems.size());
}

// A UTF-8 name counts twice, as it is and as CP932: a hundred of them give
// more stems than the table sized for a hundred entries takes.
TEST_F(Profiles, Utf8NamesOutgrowTheTableSizedForTheEntries) {
  make_dir("PROFILE");
  constexpr int count = 100;
  std::vector<std::string> forms;
  for (int i = 0; i < count; ++i) {
    const std::string sjis = cp932("会") + std::to_string(i) + ".prf";
    write("PROFILE/" + cp932_to_utf8(sjis), "");
    forms.insert(forms.end(), {cp932_to_utf8(sjis), sjis});
  }
  ProfileIndex index;
  index.load(listing_at);
  EXPECT_EQ(index.size(), 2u * count);
  for (const std::string& form : forms) {
    const std::string id = form.substr(0, form.size() - 4);
    ASSERT_TRUE(index.has_profile(id)) << shown(id);
    ASSERT_FALSE(index.has_profile(id + "x")) << shown(id);
  }
}

// More entries than one read of the listing takes: none is lost between reads.
TEST_F(Profiles, ALargeDirectoryIsListedWhole) {
  make_dir("PROFILE");
  constexpr int count = 3000;  // about 96 KiB of records
  for (int i = 0; i < count; ++i) write("PROFILE/P" + std::to_string(1000000 + i) + ".PRF", "");
  ProfileIndex index;
  index.load(listing_at);
  EXPECT_EQ(index.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(index.has_profile("p" + std::to_string(1000000 + i))) << i;
  EXPECT_FALSE(index.has_profile("P" + std::to_string(1000000 + count)));
}

TEST_F(Profiles, MissingDirectoryMeansNoProfile) {
  ProfileIndex index;
  index.load(listing_at);
  EXPECT_FALSE(index.has_profile("ABC"));
}

TEST_F(Profiles, UnreadableDirectoryIsAnErrorAtTheListingsLocation) {
  make_dir("PROFILE");
  write("PROFILE/ABC.PRF", "");
  chmod("PROFILE", 0);
  const auto err = raised_as_user([] {  // root would ignore the directory's mode
    ProfileIndex index;
    index.load(listing_at);
    index.has_profile("ABC");
  });
  chmod("PROFILE", 0755);
  EXPECT_EQ(err, std::make_pair(int{err_access_denied}, listing_at));
}

// The directory under the link rule: the sysop's own link is followed, anyone
// else's is refused at the first test, never taken for a missing directory
// (which would cost every member with a profile the grade).
TEST_F(Profiles, ALinkAsTheDirectoryIsFollowedOnlyWhenRootOrTheUserOwnsIt) {
  make_dir("REAL");
  write("REAL/ABC.PRF", "");
  ASSERT_EQ(symlink("REAL", "PROFILE"), 0);
  {
    ProfileIndex index;
    index.load(listing_at);
    EXPECT_TRUE(index.has_profile("ABC"));
    EXPECT_FALSE(index.has_profile("XYZ"));
  }
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
  ASSERT_EQ(lchown("PROFILE", 65534, 65534), 0);
  ProfileIndex index;
  index.load(listing_at);
  EXPECT_EQ(raised([&] { index.has_profile("ABC"); }), std::make_pair(int{err_access_denied}, listing_at));
}

TEST_F(Profiles, OnlyExistenceCounts) {
  make_dir("PROFILE");
  write("PROFILE/ABC.PRF", "");
  chmod("PROFILE/ABC.PRF", 0);  // unreadable, still there
  make_dir("PROFILE/DIR.PRF");
  ProfileIndex index;
  index.load(listing_at);
  EXPECT_TRUE(index.has_profile("ABC"));
  EXPECT_TRUE(index.has_profile("DIR"));
}

}  // namespace
}  // namespace tier
