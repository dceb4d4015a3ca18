/*
 * Table-driven checks of the lexical path helpers, mostly a list of inputs with the exact text
 * wanted back. The loops stream the input into each expectation, so a failure names the row that
 * broke. Only the last test needs the running process, because it compares against the real
 * working folder; the rest use made-up paths that need not exist.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include "base/file.h"

namespace quelt::filepath {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In the longest row, two ".." cancel "abc/def" and the third has nothing left to remove, so it
  // stays; "ghi/jkl" goes the same way, leaving "../../mno". Under a root the surplus ".." is
  // dropped instead. "..." and "..a" are ordinary names.
  const Case cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current folder; trailing slashes go (lexically_normal keeps them).
      {"", "."},
      {"abc/", "abc"},
      {"./", "."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Doubled slashes and "." elements.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b..", "..a/b.."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // A cleaned path must be a fixed point, so that callers may clean twice or compare cleaned
    // paths as text.
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << "clean twice: " << c.in;
  }
}

TEST(PathTest, JoinAndSplitting) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "", "b"), "a/b");
  // Unlike Clean, which turns "" into ".", joining nothing stays empty.
  EXPECT_EQ(Join("", "", ""), "");
  // The empty element must be skipped before the slash is added, or a relative path would become
  // the rooted "/a".
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("/", "a/", "../b"), "/b");
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b/"}), "a/b");

  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    const char* ext;
    const char* split_dir;
    const char* split_file;
  };
  // Dir cleans its result while Split keeps the text as written: "a//b//c.x" gives "a/b" from one
  // and "a//b//" from the other. With a trailing slash, as in "a/b/", Base still finds "b" but
  // Split's file part is empty.
  const Case cases[] = {
      {"", ".", ".", "", "", ""},
      {"/", "/", "/", "", "/", ""},
      {"///", "/", "/", "", "///", ""},
      {"a", "a", ".", "", "", "a"},
      {"a/b/", "b", "a/b", "", "a/b/", ""},
      {"/a/b.tar.gz", "b.tar.gz", "/a", ".gz", "/a/", "b.tar.gz"},
      {"a.d/b", "b", "a.d", "", "a.d/", "b"},
      {"a//b//c.x", "c.x", "a/b", ".x", "a//b//", "c.x"},
      {".bashrc", ".bashrc", ".", ".bashrc", "", ".bashrc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base(c.path), c.base) << c.path;
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Ext(c.path), c.ext) << c.path;
    auto [d, f] = Split(c.path);
    EXPECT_EQ(d, c.split_dir) << c.path;
    EXPECT_EQ(f, c.split_file) << c.path;
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(PathTest, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  };
  // Whole elements are compared, not characters: "ab/cd" and "ab/cde" share only "ab", hence
  // "../cde". From ".." to "a" there is no answer, since the way back down would need the current
  // folder's name.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"a", ".", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.base << " " << c.target;
      // The message names target first, the reverse of the argument order.
      EXPECT_EQ(got.err().Message(),
                std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << c.base << " " << c.target << ": " << got.err().Message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(PathTest, HasPathPrefix) {
  struct Case {
    const char* path;
    const char* prefix;
    bool want;
  };
  // Cleaning comes first, so "/a/../b" counts as "/b" and falls outside "/a".
  const Case cases[] = {
      {"/a/b", "/a", true},     {"/a", "/a", true},       {"/a/", "/a", true},
      {"/ab", "/a", false},     {"/a/../b", "/a", false}, {"/a/b", "/a/b/c", false},
      {"/anything", "/", true}, {"a", "/", false},        {"/a", "a", false},
      {"a/b", ".", true},       {"../a", ".", false},     {"..", ".", false},
      {"a/b", "a/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasPathPrefix(c.path, c.prefix), c.want) << c.path << " under " << c.prefix;
  }
}

TEST(PathTest, Abs) {
  Result<std::string> wd = Getwd();
  ASSERT_TRUE(wd.ok());
  EXPECT_EQ(*Abs("x/../y"), Join(*wd, "y"));
  EXPECT_EQ(*Abs("/p/./q/"), "/p/q");
}

}  // namespace
}  // namespace quelt::filepath
