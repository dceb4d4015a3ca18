/*
 * Pins down the helpers of the exec command that hold no run state: comma lists, the repeatable
 * flag, the choice of trace folder and status file, the time format and the copy of a folder tree.
 * The resolvers are handed a map as their environment, and the file tests work in a temporary
 * folder of their own. An Error is true when something failed, so ASSERT_FALSE around a call means
 * that it must succeed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/path.h"
#include "cmd/quelt/exec_command.h"
#include "testutil/map_env.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using Strings = std::vector<std::string>;

std::unique_ptr<testutil::TempHome> Dir() {
  auto home = testutil::NewTempHome();
  EXPECT_TRUE(home.ok());
  return std::move(home).value();
}

TEST(CommaListTest, SplitKeepsOrderAndRepeatsNormalizeSortsAndDedupes) {
  // The pieces are b, a, an empty one, a and a lone tab; after trimming, the blank ones are
  // dropped, which leaves b, a, a.
  EXPECT_EQ(splitCommaList(" b, a,,a ,\t"), (Strings{"b", "a", "a"}));
  EXPECT_EQ(normalizeCommaList(" b, a,,a ,\t"), (Strings{"a", "b"}));
  EXPECT_EQ(splitCommaList(""), Strings{});
  EXPECT_EQ(splitCommaList(" , ,"), Strings{});
  // Sorting and comparing go by byte, so Exec comes before exec and both stay.
  EXPECT_EQ(normalizeCommaList("read_file,Exec,exec"), (Strings{"Exec", "exec", "read_file"}));
}

TEST(RepeatedStringFlagTest, TrimsRefusesBlanksAndListsUniqueValues) {
  Strings values;
  FlagSet set("exec");
  std::FILE* sink = std::tmpfile();
  set.SetOutput(sink);
  // The flag set owns the flag object, which only points at values, so the vector must outlive the
  // set.
  set.Var(std::make_unique<repeatedStringFlag>(&values), "plugin", "plugins");
  ASSERT_FALSE(set.Parse({"--plugin", " p1 ", "-plugin=p2", "--plugin", "p1"}));
  EXPECT_EQ(values, (Strings{"p1", "p2", "p1"}));
  // The collected values live in the vector, so a second flag over it sees what the parse stored.
  repeatedStringFlag flag(&values);
  EXPECT_EQ(flag.String(), "p1,p2,p1");
  EXPECT_EQ(flag.Unique(), (Strings{"p1", "p2"}));

  Strings other;
  FlagSet refusing("exec");
  refusing.SetOutput(sink);
  refusing.Var(std::make_unique<repeatedStringFlag>(&other), "plugin", "plugins");
  Error err = refusing.Parse({"--plugin", "  "});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("value cannot be empty"), std::string::npos) << err.Message();
  std::fclose(sink);
}

TEST(ExecTraceOutputTest, FirstMatchWins) {
  auto dir = Dir();
  std::string artifacts = dir->Join("artifacts");
  ASSERT_FALSE(Mkdir(artifacts, 0755));
  std::string missing = dir->Join("no-artifacts");
  struct Case {
    const char* name;
    std::string workspace, flag;
    std::map<std::string, std::string, std::less<>> env;
    std::string artifacts;
    std::string want;
  };
  // The rows go down the order of precedence: flag, environment, artifacts folder, workspace,
  // nothing. Values of blanks count as unset, as in the workspace row, where the variable holds
  // two spaces.
  const Case cases[] = {
      {"flag", "/w", " /t ", {{"QUELT_EXEC_TRACE_OUTPUT", "/e"}}, artifacts, "/t"},
      {"environment", "/w", " ", {{"QUELT_EXEC_TRACE_OUTPUT", " /e "}}, artifacts, "/e"},
      {"artifacts folder", "/w", "", {}, artifacts, artifacts + "/.quelt_exec"},
      {"workspace", " /w ", "", {{"QUELT_EXEC_TRACE_OUTPUT", "  "}}, missing, "/w/.quelt_exec"},
      {"artifacts is a file", "/w", "", {}, dir->Join("file"), "/w/.quelt_exec"},
      {"none", "", "", {}, missing, ""},
  };
  // The table holds only the path; the file must exist before the loop so that the folder check,
  // not a missing path, turns it down.
  ASSERT_FALSE(WriteFile(dir->Join("file"), "x"));
  for (const Case& c : cases) {
    EXPECT_EQ(resolveExecTraceOutput(c.workspace, c.flag, testutil::MapEnv(c.env), c.artifacts),
              c.want)
        << c.name;
  }
}

TEST(ExecStatusFileTest, FlagThenEnvironmentThenTraceFolder) {
  using Env = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(resolveExecStatusFile(" /s.json ", "/t",
                                  testutil::MapEnv(Env{{"QUELT_EXEC_STATUS_FILE", "/e"}})),
            "/s.json");
  EXPECT_EQ(
      resolveExecStatusFile("", "/t", testutil::MapEnv(Env{{"QUELT_EXEC_STATUS_FILE", " /e "}})),
      "/e");
  EXPECT_EQ(resolveExecStatusFile("", "/t", testutil::MapEnv(Env{})), "/t/status.json");
  // With no source left the answer is empty; no default path is made up.
  EXPECT_EQ(resolveExecStatusFile("", "", testutil::MapEnv(Env{})), "");
}

TEST(ExecStatusTimeTest, LocalRFC3339WithTrimmedFraction) {
  // Shown in Local whatever location the time carries.
  Time t = Time::Unix(1700000000, 120000000);
  EXPECT_EQ(execStatusTime(t.In(FixedZone("X", 8 * 3600))), t.Local().Format(kRFC3339Nano));
  std::string text = execStatusTime(t);
  // 1700000000 leaves 20 when divided by 60, so the seconds read 20 in zones offset by whole
  // minutes; 120000000 ns prints as .12, its trailing zeros dropped.
  EXPECT_NE(text.find(":20.12"), std::string::npos) << text;
  EXPECT_EQ(text.find(".120"), std::string::npos) << text;
  EXPECT_EQ(execStatusTime(Time::Unix(1700000000, 0)).find('.'), std::string::npos);
}

TEST(CopyDirTest, CopiesFilesAndFoldersAndKeepsLinksAsLinks) {
  auto dir = Dir();
  std::string src = dir->Join("src"), dst = dir->Join("out");
  ASSERT_FALSE(MkdirAll(src + "/code/deep", 0755));
  ASSERT_FALSE(WriteFile(src + "/code/deep/a.txt", "alpha"));
  ASSERT_FALSE(WriteFile(src + "/.hidden", "h"));
  ASSERT_FALSE(WriteFile(dir->Join("secret"), "private"));
  ASSERT_FALSE(Chmod(dir->Join("secret"), 0600));
  // A link to the parent folder (would loop if followed) and one to a private file outside.
  ASSERT_FALSE(Symlink("..", src + "/code/up"));
  ASSERT_FALSE(Symlink(dir->Join("secret"), src + "/secret-link"));
  ASSERT_FALSE(Symlink("deep/a.txt", src + "/code/rel"));

  std::vector<Error> failed = copyDir(src, dst);
  // front() is evaluated only when the check fails, so an empty list is never asked for its first
  // element.
  EXPECT_TRUE(failed.empty()) << failed.front().Message();

  EXPECT_EQ(*ReadFile(dst + "/code/deep/a.txt"), "alpha");
  EXPECT_EQ(*ReadFile(dst + "/.hidden"), "h");
  // copyDir sets the mode itself after writing, so the result does not depend on the umask.
  EXPECT_EQ(Stat(dst + "/code/deep/a.txt")->Perm(), 0644u);
  for (auto [link, target] :
       std::map<std::string, std::string>{{"/code/up", ".."},
                                          {"/secret-link", dir->Join("secret")},
                                          {"/code/rel", "deep/a.txt"}}) {
    // Lstat looks at the link itself; Stat would follow it and report the target.
    Result<FileInfo> info = Lstat(dst + link);
    ASSERT_TRUE(info.ok()) << link;
    EXPECT_TRUE(info->IsSymlink()) << link;
    EXPECT_EQ(*Readlink(dst + link), target) << link;
  }
  // Nothing beyond the tree was copied in through the parent link.
  EXPECT_FALSE(Lstat(dst + "/code/up/code").ok() && Lstat(dst + "/code/code").ok());
}

TEST(CopyDirTest, RecopyReplacesLinksInsteadOfWritingThroughThem) {
  auto dir = Dir();
  std::string src = dir->Join("src"), dst = dir->Join("out");
  ASSERT_FALSE(MkdirAll(src + "/sub", 0755));
  ASSERT_FALSE(WriteFile(src + "/f", "new"));
  ASSERT_FALSE(WriteFile(src + "/sub/g", "g"));
  ASSERT_FALSE(MkdirAll(dst, 0755));
  ASSERT_FALSE(WriteFile(dir->Join("outside"), "keep"));
  ASSERT_FALSE(MkdirAll(dir->Join("outside-dir"), 0755));
  // The copy-out folder holds links where the tree has a file and a folder.
  ASSERT_FALSE(Symlink(dir->Join("outside"), dst + "/f"));
  ASSERT_FALSE(Symlink(dir->Join("outside-dir"), dst + "/sub"));

  EXPECT_TRUE(copyDir(src, dst).empty());
  EXPECT_EQ(*ReadFile(dir->Join("outside")), "keep");
  // Had the link at out/sub stayed, g would have been written through it into outside-dir.
  EXPECT_FALSE(Lstat(dir->Join("outside-dir/g")).ok());
  EXPECT_EQ(*ReadFile(dst + "/f"), "new");
  EXPECT_TRUE(Lstat(dst + "/sub")->IsDir());
}

TEST(CopyDirTest, FailuresAreReturnedAndTheRestIsCopied) {
  auto dir = Dir();
  std::string src = dir->Join("src"), dst = dir->Join("out");
  ASSERT_FALSE(MkdirAll(src, 0755));
  ASSERT_FALSE(WriteFile(src + "/ok", "fine"));
  // A pipe is neither file, folder nor link. It has to be turned down by type, since opening one
  // for reading waits for a writer.
  ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0600), 0);
  std::vector<Error> failed = copyDir(src, dst);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].Message().find("pipe"), std::string::npos) << failed[0].Message();
  EXPECT_EQ(*ReadFile(dst + "/ok"), "fine");

  std::vector<Error> missing = copyDir(dir->Join("absent"), dir->Join("out2"));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(Is(missing[0], ErrNotExist));
  // The source is listed before the target is created, so a missing source leaves no empty folder
  // behind.
  EXPECT_FALSE(Lstat(dir->Join("out2")).ok());
}

}  // namespace
}  // namespace quelt::cmdquelt
