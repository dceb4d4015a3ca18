#include "testutil/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace quelt::testutil {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(TempHomeTest, SetsAndRestoresQueltHome) {
  for (const char* before : {"/previous/home", static_cast<const char*>(nullptr)}) {
    if (before) {
      setenv("QUELT_HOME", before, 1);
    } else {
      unsetenv("QUELT_HOME");
    }
    std::string path;
    {
      auto home = NewTempHome();
      ASSERT_TRUE(home.ok()) << home.err().Message();
      path = (*home)->Path();
      ASSERT_NE(getenv("QUELT_HOME"), nullptr);
      EXPECT_EQ(getenv("QUELT_HOME"), path);
      std::ofstream((*home)->Join("sub.txt")) << "x";
      ASSERT_TRUE(Exists(path + "/sub.txt"));
    }
    EXPECT_FALSE(Exists(path)) << "folder left behind";
    if (before) {
      ASSERT_NE(getenv("QUELT_HOME"), nullptr);
      EXPECT_STREQ(getenv("QUELT_HOME"), before);
    } else {
      EXPECT_EQ(getenv("QUELT_HOME"), nullptr);
    }
  }
  unsetenv("QUELT_HOME");
}

TEST(TempHomeTest, EachHomeIsFreshAndEmpty) {
  auto a = NewTempHome();
  ASSERT_TRUE(a.ok());
  auto b = NewTempHome();
  ASSERT_TRUE(b.ok());
  EXPECT_NE((*a)->Path(), (*b)->Path());
  struct stat st;
  ASSERT_EQ(stat((*b)->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quelt::testutil
