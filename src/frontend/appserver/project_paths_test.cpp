/*
 * Checks the path rules against a real folder tree with links leading inside and outside the
 * project, and against plain project records. The fixture builds a fresh tree for each of its
 * tests; the tests of safeProjectPath go by returned paths and error texts, and the open tests
 * pass its result on to openProjectTarget. The ProjectPathRootTest cases touch no files, since
 * projectPathRoot and the URL helpers work on text alone.
 */
#include "frontend/appserver/project_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/path.h"
#include "fileops/confined_open.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

// Owns the temporary folder through dir_. root_ is the project and outside_ is its sibling, which
// no accepted path may reach.
class ProjectPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testutil::NewTempHome();
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    root_ = dir_->Join("proj");
    outside_ = dir_->Join("outside");
    // These helpers return an Error that is true on failure, hence ASSERT_FALSE; symlink returns 0
    // on success.
    ASSERT_FALSE(MkdirAll(root_ + "/sub/deep", 0755));
    ASSERT_FALSE(MkdirAll(outside_, 0755));
    ASSERT_FALSE(WriteFile(root_ + "/sub/a.txt", "inside"));
    ASSERT_FALSE(WriteFile(outside_ + "/secret.txt", "outside"));
    // The links cover both spellings in both directions: "link-in" is relative and "abs-in"
    // absolute within the project, "link-out" is absolute and "rel-out" relative to the outside.
    // "proj-link" makes the root itself a link.
    ASSERT_EQ(symlink("sub", (root_ + "/link-in").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/sub/a.txt").c_str(), (root_ + "/abs-in").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/link-out").c_str()), 0);
    ASSERT_EQ(symlink("../outside/secret.txt", (root_ + "/rel-out").c_str()), 0);
    ASSERT_EQ(symlink("proj", dir_->Join("proj-link").c_str()), 0);
  }
  std::unique_ptr<testutil::TempHome> dir_;
  std::string root_, outside_;
};

// Accepted rows check that Target keeps the link's spelling, such as "link-in/a.txt", although the
// check itself is made on the resolved path. "link-out/not-yet" does not exist, so its deepest
// existing folder is resolved and found outside. "sub/a.txt/under" fails with the system's own
// error, because realpath reports a file used as a folder.
TEST_F(ProjectPathsTest, SafeProjectPathRules) {
  struct Case {
    std::string rel;
    std::string error;   // "" when accepted, else a part of the error's text
    std::string target;  // relative to the root, when accepted
    std::string cleaned;
  } cases[] = {
      {"", "", "", ""},
      {"  ", "", "", ""},
      {".", "", "", ""},
      {"sub/./a.txt", "", "sub/a.txt", "sub/a.txt"},
      {"sub//deep/", "", "sub/deep", "sub/deep"},
      {"missing/new.txt", "", "missing/new.txt", "missing/new.txt"},
      {"link-in/a.txt", "", "link-in/a.txt", "link-in/a.txt"},
      {"abs-in", "", "abs-in", "abs-in"},
      {"sub/a.txt/under", "not a directory", "", ""},
      {"..", "invalid path", "", ""},
      {"sub/../../outside", "invalid path", "", ""},
      {"sub/../a", "", "a", "a"},
      {"/etc/passwd", "invalid path", "", ""},
      {"link-out", "invalid path", "", ""},
      {"link-out/secret.txt", "invalid path", "", ""},
      {"link-out/not-yet", "invalid path", "", ""},
      {"rel-out", "invalid path", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rel=\"" + c.rel + "\"");
    Result<SafeProjectPath> got = safeProjectPath(root_, c.rel);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // Only a part of the text is compared, since system errors also carry the path.
      EXPECT_NE(got.err().Message().find(c.error), std::string::npos) << got.err().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->Target, c.target.empty() ? root_ : root_ + "/" + c.target);
    EXPECT_EQ(got->Rel, c.cleaned);
  }
  // A blank root is refused before the file system is asked, so its text is exact; a missing root
  // gets its message wrapped around the system's.
  EXPECT_EQ(safeProjectPath(" ", "a").err().Message(), "project folder is empty");
  EXPECT_NE(safeProjectPath(dir_->Join("none"), "").err().Message().find("resolve project folder"),
            std::string::npos);
  // A root that is itself a link keeps its own spelling in the target.
  Result<SafeProjectPath> via_link = safeProjectPath(dir_->Join("proj-link"), "sub/a.txt");
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(via_link->Target, dir_->Join("proj-link/sub/a.txt"));
}

// The open is of what was checked: a link inside the project swapped to point outside after the
// check is refused, whichever way the open is made.
TEST_F(ProjectPathsTest, OpenRefusesLinkSwappedAfterCheck) {
  // The check resolves "swap/a.txt" to "sub/a.txt". The test therefore replaces "sub" and not
  // "swap", because the open goes by the resolved path.
  ASSERT_EQ(symlink("sub", (root_ + "/swap").c_str()), 0);
  Result<SafeProjectPath> checked = safeProjectPath(root_, "swap/a.txt");
  ASSERT_TRUE(checked.ok());
  // Both ways of opening beneath a folder must give the same refusal, so the whole swap is played
  // once with openat2 and once with the walk.
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "walk");
    const bool before = fileops::SetOpenBeneathOpenat2ForTesting(openat2);
    Result<UniqueFd> fd = openProjectTarget(*checked);
    ASSERT_TRUE(fd.ok()) << fd.err().Message();
    char buf[16] = {};
    // "inside" has six bytes; this first read shows that the checked path opens before the swap,
    // so the later failure comes from the swap.
    EXPECT_EQ(read(fd->get(), buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf), "inside");

    // The resolved folder is replaced by a link leading out.
    ASSERT_EQ(rename((root_ + "/sub").c_str(), (root_ + "/sub.moved").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/sub").c_str()), 0);
    // A file of the same name is put outside, so that following the link would succeed. Without it
    // the open would fail for a missing file and prove nothing.
    ASSERT_FALSE(WriteFile(outside_ + "/a.txt", "leaked"));
    Result<UniqueFd> swapped = openProjectTarget(*checked);
    EXPECT_FALSE(swapped.ok());
    // The real folder is put back for the second round, which starts from the same tree and uses
    // the same checked path.
    ASSERT_EQ(unlink((root_ + "/sub").c_str()), 0);
    ASSERT_EQ(rename((root_ + "/sub.moved").c_str(), (root_ + "/sub").c_str()), 0);
    fileops::SetOpenBeneathOpenat2ForTesting(before);
  }
}

// No process has the pipe open for writing, so a blocking open would hang here. The open must
// succeed and leave it to the caller to recognise the type.
TEST_F(ProjectPathsTest, OpenDoesNotBlockOnFifo) {
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  Result<SafeProjectPath> checked = safeProjectPath(root_, "pipe");
  ASSERT_TRUE(checked.ok());
  Result<UniqueFd> fd = openProjectTarget(*checked);
  ASSERT_TRUE(fd.ok()) << fd.err().Message();
  struct stat st {};
  ASSERT_EQ(fstat(fd->get(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ProjectPathRootTest, ClientPathsToFolders) {
  desktop::Project p;
  p.FolderPath = "/w/main";
  p.AdditionalDirectories = std::vector<std::string>{"/w/extra", "/w/main/nested"};
  const std::string extra = additionalProjectPath("/w/extra");
  const std::string nested = additionalProjectPath("/w/main/nested");
  // The prefix has 15 characters, so the whole name has 39.
  ASSERT_EQ(extra.size(), std::string(".quelt-folders/").size() + 24);
  EXPECT_EQ(extra.rfind(".quelt-folders/", 0), 0u);
  // The root named by its absolute path gives the remainder ".", while its client name gives "".
  // The row with "0" appended shows that a longer name is no match, and the row after it that a
  // well-formed name still has to belong to a registered folder.
  struct Case {
    std::string path, root, rel, prefix, error;
  } cases[] = {
      {"src/a.c", "/w/main", "src/a.c", "", ""},
      {"", "/w/main", "", "", ""},
      {"/w/main", "/w/main", ".", "", ""},
      {"/w/main/src", "/w/main", "src", "", ""},
      {"/w/main/nested/x", "/w/main/nested", "x", nested, ""},  // the longest root wins
      {"/w/extra/y", "/w/extra", "y", extra, ""},
      {"/w/other", "", "", "", "project folder is not registered"},
      {extra, "/w/extra", "", extra, ""},
      {extra + "/z/w", "/w/extra", "z/w", extra, ""},
      {extra + "0", "", "", "", "project folder is not registered"},
      {".quelt-folders/0123456789abcdef01234567", "", "", "", "project folder is not registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<ProjectPathRoot> got = projectPathRoot(c.path, p);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->Root, c.root);
    EXPECT_EQ(got->Rel, c.rel);
    EXPECT_EQ(got->Prefix, c.prefix);
  }
}

// The id "a/b?c;d,e" must stay one path segment, so its separators are escaped; in the query the
// space turns into a plus sign and "&" into %26.
TEST(ProjectPathRootTest, UrlsAndRemoteProjects) {
  EXPECT_EQ(projectFileURL("a/b?c;d,e", "dir/my file&x.txt"),
            "/api/projects/a%2Fb%3Fc%3Bd%2Ce/file?path=dir%2Fmy+file%26x.txt");
  EXPECT_EQ(projectDownloadURL("p", ""), "/api/projects/p/download?path=");
  EXPECT_EQ(projectPreviewURL("p", "a"), "/api/projects/p/preview?path=a");
  desktop::Project p;
  EXPECT_FALSE(projectIsRemote(p));
  p.Remote = desktop::RemoteProjectRef{};
  p.Remote->DeviceID = "dev";
  // A reference with a device but a blank project id does not make the project remote; both texts
  // have to hold something besides spaces.
  p.Remote->ProjectID = "  ";
  EXPECT_FALSE(projectIsRemote(p));
  p.Remote->ProjectID = "pid";
  EXPECT_TRUE(projectIsRemote(p));
}

}  // namespace
}  // namespace quelt::appserver
