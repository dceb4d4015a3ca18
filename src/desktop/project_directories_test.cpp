/*
 * Exercises the folder rules that projects depend on, first as pure text checks and then against a
 * real temporary directory tree. The text tests pin down how modes, names, ids and paths are
 * normalized and compared. The fixture tests build folders, files and symlinks under one temporary
 * root, then resolve a primary folder, filter additional directories and authorize folders through
 * a Store. Many checks compare whole error messages, so rewording a message in the implementation
 * breaks them.
 */
#include "desktop/project_directories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"

namespace quelt::desktop {
namespace {

// Gives each test its own temporary root, so absolute paths in expected messages can be built from
// root_ and nothing leaks between tests.
class ProjectFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "desktop-folders-test-*");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
  }
  void TearDown() override { RemoveAll(root_).IgnoreError(); }
  std::string dir(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    // An Error converts to true on failure, so EXPECT_FALSE here asserts success. The same idiom
    // is used for WriteFile and Symlink below.
    EXPECT_FALSE(MkdirAll(p, 0755));
    return p;
  }
  std::string root_;
};

TEST(ProjectFolderTextTest, ModesNamesIdsAndPaths) {
  EXPECT_EQ(normalizeProjectFolderMode("Existing "), "existing");
  // A mode that is not recognized falls back to "create", as the empty one does; a near miss such
  // as "exist" is not matched by prefix.
  EXPECT_EQ(normalizeProjectFolderMode("exist"), "create");
  EXPECT_EQ(normalizeProjectFolderMode(""), "create");
  EXPECT_EQ(safeProjectFolderName("Data Review 2!"), "data-review-2");
  // A title without usable characters gives an empty name, and the caller has to supply a
  // fallback.
  EXPECT_EQ(safeProjectFolderName("数据评审"), "");
  EXPECT_EQ(safeProjectFolderName("a—b"), "a-b");
  // The short id is the last eight characters of what follows the last underscore. Shorter ids
  // come back whole, and "x_", with nothing after the underscore, is returned unchanged.
  EXPECT_EQ(shortID("project_0123-4567-89abcdef0123"), "cdef0123");
  EXPECT_EQ(shortID("abc"), "abc");
  EXPECT_EQ(shortID("x_"), "x_");
  Result<std::string> home = UserHomeDir();
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(*expandUserPath("~/work/x"), *home + "/work/x");
  EXPECT_EQ(*expandUserPath("/a/b/../c/"), "/a/c");
  // Only the current user's "~/" is expanded. Another user's home counts as a relative path and is
  // refused.
  EXPECT_EQ(expandUserPath("~other/x").err().Message(),
            "project folder must be an absolute path: ~other/x");
  EXPECT_FALSE(expandUserPath("work/x").ok());
  // Drive-letter paths are folded to lower case with forward slashes, while "/Work/" below keeps
  // its case. The trailing slash goes, except in a bare root such as "c:/".
  EXPECT_EQ(remoteComparablePath(" C:\\Work\\ "), "c:/work");
  EXPECT_EQ(remoteComparablePath("C:/"), "c:/");
  EXPECT_EQ(remoteComparablePath("/Work/"), "/Work");
  EXPECT_TRUE(samePath("/a/b/", "/a/b"));
  EXPECT_FALSE(samePath("/a", "/a/b"));
  EXPECT_TRUE(nestedLocalPath("/a", "/a/b"));
  // Nesting is strict and directed: a folder is not nested in itself, nor a parent in its child.
  EXPECT_FALSE(nestedLocalPath("/a", "/a"));
  EXPECT_FALSE(nestedLocalPath("/a/b", "/a"));
  EXPECT_EQ(checkProjectDirectoryText("  ").err().Message(), "project folder must not be empty");
  EXPECT_EQ(checkProjectDirectoryText(std::string(4097, 'a')).err().Message(),
            "project folder path is too long");
}

TEST_F(ProjectFoldersTest, ResolveProjectFolder) {
  Store s = NewStore(root_ + "/home");
  // The path is cleaned before the folder is made, so "/a/b/../c/" creates "a/c".
  Result<std::string> made = resolveProjectFolder(s, "p", "T", "create", root_ + "/a/b/../c/");
  ASSERT_TRUE(made.ok()) << made.err().Message();
  EXPECT_EQ(*made, root_ + "/a/c");
  EXPECT_TRUE(Stat(*made)->IsDir());
  EXPECT_EQ(resolveProjectFolder(s, "p", "T", "existing", root_ + "/x/y").err().Message(),
            "project folder does not exist: " + root_ + "/x/y");
  EXPECT_EQ(resolveProjectFolder(s, "p", "T", "existing", " ").err().Message(),
            "project folder is required");
  ASSERT_FALSE(WriteFile(root_ + "/file", "", 0600));
  EXPECT_EQ(resolveProjectFolder(s, "p", "T", "existing", root_ + "/file").err().Message(),
            "project folder is not a directory: " + root_ + "/file");
  // A path below a regular file fails with the stat error itself instead of being treated as a
  // missing folder to create.
  EXPECT_EQ(resolveProjectFolder(s, "p", "T", "create", root_ + "/file/sub").err().Message(),
            "stat " + root_ + "/file/sub: not a directory");

  // With neither mode nor path, the folder goes under the store home's projects directory, named
  // from the title and the short id: "Q3 Report" and "...555566667777" give "q3-report-66667777".
  Result<std::string> def =
      resolveProjectFolder(s, "project_11111111-2222-3333-4444-555566667777", "Q3 Report", "", "");
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(*def, root_ + "/home/projects/q3-report-66667777");
  // "!!!" leaves no usable name, so "project" takes its place, and the id contributes "abc".
  EXPECT_EQ(*resolveProjectFolder(s, "project_x_abc", "!!!", "create", ""),
            root_ + "/home/projects/project-abc");
}

TEST_F(ProjectFoldersTest, AdditionalDirectories) {
  const std::string primary = dir("p");
  const std::string a = dir("a"), b = dir("b");
  ASSERT_FALSE(Symlink(a, root_ + "/link-a"));
  using List = std::vector<std::string>;

  // Five inputs shrink to two: the trailing slash and the symlink both lead back to a, and the
  // primary folder is dropped from its own list. The first spelling and the input order are kept.
  Result<std::optional<List>> got = normalizeProjectDirectories(
      primary, List{a, a + "/", root_ + "/link-a", primary, b}, false, {});
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(**got, (List{a, b}));

  // An unset list stays unset, which lets callers tell "not given" from "given but empty".
  EXPECT_FALSE(normalizeProjectDirectories(primary, std::nullopt, false, {})->has_value());
  EXPECT_EQ(normalizeProjectDirectories(primary, List{primary + "/in"}, false, {}).err().Message(),
            "project folder unavailable: " + primary + "/in: stat " + primary +
                "/in: no such file or directory");
  // Once the directory exists, the same input gets past the availability check and fails on
  // nesting instead.
  dir("p/in");
  EXPECT_EQ(normalizeProjectDirectories(primary, List{primary + "/in"}, false, {}).err().Message(),
            "project folders must not be nested: " + primary + " and " + primary + "/in");
  EXPECT_EQ(normalizeProjectDirectories(primary + "/in", List{primary}, false, {}).err().Message(),
            "project folders must not be nested: " + primary + "/in and " + primary);
  EXPECT_EQ(normalizeProjectDirectories(primary, List{"rel"}, false, {}).err().Message(),
            "project folder: project folder must be an absolute path: rel");

  // A vanished directory is accepted when the project knew it.
  const std::string gone = root_ + "/gone";
  // The last argument lists directories the project already had. Without it a missing path is an
  // error; with it the path passes, and "gone/" matches "gone" despite the slash.
  EXPECT_FALSE(normalizeProjectDirectories(primary, List{gone}, false, {}).ok());
  EXPECT_EQ(**normalizeProjectDirectories(primary, List{gone}, false, {gone + "/"}), List{gone});

  // The limit of 32 includes the primary folder: 31 additional directories pass, and the next one
  // makes 33.
  List many;
  for (int i = 0; i < 31; ++i) many.push_back(dir("m/" + std::to_string(i)));
  EXPECT_TRUE(normalizeProjectDirectories(primary, many, false, {}).ok());
  many.push_back(dir("m/31"));
  EXPECT_EQ(normalizeProjectDirectories(primary, many, false, {}).err().Message(),
            "project folder count exceeds 32");

  // Remote: compared by text form only, drive letters without case.
  EXPECT_EQ(
      **normalizeProjectDirectories("C:\\Work\\", List{"c:/work", "/Work", "/work"}, true, {}),
      (List{"/Work", "/work"}));
}

TEST_F(ProjectFoldersTest, AuthorizeProjectFolderKeepsOneEntryPerFolder) {
  Store s = NewStore(root_ + "/home");
  const std::string f = dir("f");
  ASSERT_FALSE(Symlink(f, root_ + "/link-f"));
  Result<AuthorizedProjectFolder> first = AuthorizeProjectFolder(s, f);
  ASSERT_TRUE(first.ok()) << first.err().Message();
  // Authorizing through a symlink finds the existing entry by its real path. Path takes the newest
  // spelling, CreatedAt keeps its first value, and the stored list still has one entry.
  Result<AuthorizedProjectFolder> again = AuthorizeProjectFolder(s, root_ + "/link-f");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Path, root_ + "/link-f");
  EXPECT_EQ(again->RealPath, first->RealPath);
  EXPECT_EQ(again->CreatedAt, first->CreatedAt);
  std::vector<AuthorizedProjectFolder> list;
  ASSERT_FALSE(s.readJSON(kAuthorizedFoldersFile, &list));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(AuthorizeProjectFolder(s, root_ + "/none").err().Message(),
            "project folder does not exist: " + root_ + "/none");
}

}  // namespace
}  // namespace quelt::desktop
