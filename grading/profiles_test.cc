#include "grading/profiles.h"

#include <sys/stat.h>

#include "board/encoding.h"
#include "board/errors.h"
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
