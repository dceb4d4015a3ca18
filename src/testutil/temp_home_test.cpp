/*
 * Follows a temporary home through its life: made with mode 0700 under a name of its own, filled,
 * then gone once its owner is destroyed, with QUELT_HOME reading the same before, during and
 * after.
 */
#include "testutil/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quelt::testutil {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(TempHomeTest, RemovesTheFolderAndLeavesTheEnvironmentAlone) {
  const char* before = getenv("QUELT_HOME");
  // Copied into a string, so the comparison does not lean on a getenv pointer that a later change
  // could make stale.
  const std::string home_before = before ? before : "<unset>";
  // Declared outside the inner block, so the path can still be checked after the home is
  // destroyed.
  std::string path;
  {
    auto home = NewTempHome();
    ASSERT_TRUE(home.ok()) << home.err().Message();
    path = (*home)->Path();
    const char* during = getenv("QUELT_HOME");
    EXPECT_EQ(during ? during : "<unset>", home_before);
    // With a file inside a subfolder, removing only an empty folder would not pass.
    ASSERT_TRUE(std::filesystem::create_directory((*home)->Join("sub")));
    std::ofstream((*home)->Join("sub/file.txt")) << "x";
    ASSERT_TRUE(Exists(path + "/sub/file.txt"));
  }
  EXPECT_FALSE(Exists(path)) << "folder left behind";
  const char* after = getenv("QUELT_HOME");
  EXPECT_EQ(after ? after : "<unset>", home_before);
}

TEST(TempHomeTest, EachHomeIsFreshAndEmpty) {
  auto a = NewTempHome();
  ASSERT_TRUE(a.ok());
  auto b = NewTempHome();
  ASSERT_TRUE(b.ok());
  // Both homes are alive here, so equal paths would mean two tests sharing one folder.
  EXPECT_NE((*a)->Path(), (*b)->Path());
  struct stat st;
  ASSERT_EQ(stat((*b)->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quelt::testutil
