/*
 * Checks both halves of path handling. The fixture builds a real tree with symbolic links, because
 * canonical keys depend on what exists on disk. The resolvePathCtx cases compare plain strings and
 * need none of their folders to exist.
 */
#include "tools/file_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

// Each test gets its own temporary folder. dir_ holds its realpath, since the temporary folder may
// itself lie behind a link and the expected keys are built from dir_.
class FilePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = *MkdirTemp("", "file-paths-test-*");
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(dir.c_str(), buf), nullptr);
    dir_ = buf;
  }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }
  std::string P(std::string_view rel) const { return filepath::Join(dir_, rel); }
  std::string dir_;
};

TEST_F(FilePathsTest, CanonicalKeyResolvesLinksOfTheExistingPart) {
  ASSERT_FALSE(MkdirAll(P("srv/work")));
  ASSERT_FALSE(Symlink(P("srv/work"), P("work")));
  ASSERT_FALSE(WriteFile(P("srv/work/Real.txt"), "x"));
  // The link text is relative, so it is taken from the folder holding the link, srv/work.
  ASSERT_FALSE(Symlink("Real.txt", P("srv/work/alias.txt")));
  const std::string want = ToLower(P("srv/work/new/a.txt"));
  // Neither "new" nor "x" is ever created, so the first three spellings must agree through the
  // missing tail alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {P("work/New/A.TXT"), want},
      {P("work/new/a.txt"), want},
      {P("work/./x/../New//A.TXT/"), want},
      {P("srv/work/alias.txt"), ToLower(P("srv/work/Real.txt"))},
      {P("work"), ToLower(P("srv/work"))},
  };
  for (const auto& [path, key] : cases) {
    quelt::Result<std::string> got = canonicalFileTargetPath(path);
    ASSERT_TRUE(got.ok()) << path << ": " << got.err().Message();
    EXPECT_EQ(*got, key) << path;
  }
  // A relative path is taken against the working folder.
  quelt::Result<std::string> cwd = Getwd();
  ASSERT_TRUE(cwd.ok());
  char real_cwd[PATH_MAX];
  ASSERT_NE(::realpath(cwd->c_str(), real_cwd), nullptr);
  EXPECT_EQ(*canonicalFileTargetPath("No/Such.txt"),
            ToLower(filepath::Join(real_cwd, "No/Such.txt")));

  // A file in the way of the path is not a missing element.
  quelt::Result<std::string> blocked = canonicalFileTargetPath(P("srv/work/Real.txt/x"));
  // Lstat below a regular file fails with "not a directory", which must end the climb instead of
  // counting as missing.
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.err().Message().starts_with("inspect path: ")) << blocked.err().Message();
  // A dangling link cannot be resolved.
  ASSERT_FALSE(Symlink(P("nowhere"), P("dangling")));
  // The link itself exists, so only x is missing; realpath then fails on the link's absent target.
  quelt::Result<std::string> dangling = canonicalFileTargetPath(P("dangling/x"));
  ASSERT_FALSE(dangling.ok());
  EXPECT_TRUE(dangling.err().Message().starts_with("resolve symlinks: "));
}

TEST(ResolvePathCtxTest, HomeWorkspaceAndSessionFolder) {
  auto registry = NewRegistry("/home/q", "/ws", {WithoutHostPersistence()});
  const Context plain = Background();
  const Context session = WithSessionWorkspace(Background(), "/sessions/s1");
  struct Case {
    const Context* ctx;
    std::string path;
    std::string want;
  };
  // An absolute path comes back uncleaned, while joined ones are cleaned, so ".." from /ws gives
  // "/". The two home names match by exact case and win over the session folder.
  const std::vector<Case> cases = {
      {&plain, "/abs//x/../MEMORY.md", "/abs//x/../MEMORY.md"},
      {&plain, "MEMORY.md", "/home/q/MEMORY.md"},
      {&plain, "USER.md", "/home/q/USER.md"},
      {&plain, "user.md", "/ws/user.md"},
      {&plain, "notes/MEMORY.md", "/ws/notes/MEMORY.md"},
      {&plain, "./MEMORY.md", "/ws/MEMORY.md"},
      {&plain, "a/../b.txt", "/ws/b.txt"},
      {&plain, ".", "/ws"},
      {&plain, "..", "/"},
      {&session, "src/main.c", "/sessions/s1/src/main.c"},
      {&session, "MEMORY.md", "/home/q/MEMORY.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(registry->resolvePathCtx(*c.ctx, c.path), c.want) << c.path;
  // The absolute path ignores the session folder, and its capitals are folded in the key.
  EXPECT_EQ(*registry->CanonicalFileTarget(session, "/No/Such/Dir/F.txt"), "/no/such/dir/f.txt");
}

}  // namespace
}  // namespace quelt::tools
