/*
 * Checks finding an office installation from a PATH, storing the fontconfig text, and setting
 * FONTCONFIG_FILE in an environment through a Bundle. Each test builds its own folder tree in a
 * temporary home, so no real office suite is needed. The platform is passed to the bundle as a
 * string, which lets the macOS branch run on Linux. The test that alters real environment
 * variables does so in a separate process, while the others pass their environment as a map.
 */
#include "runtime/office_fonts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "runtime/bundle.h"
#include "runtime/runtime_test_util.h"
#include "testutil/temp_home.h"

namespace quelt::runtime {
namespace {

using testing::WriteAt;
using EnvMap = std::map<std::string, std::string>;

// A macOS-like application layout under base: App.app/Contents/{MacOS/soffice,Resources}.
std::string makeApp(const std::string& base, const std::string& name) {
  // Callers get the Contents folder and append /MacOS for a PATH element or /Resources for the
  // expected answer.
  const std::string contents = base + "/" + name + "/Contents";
  WriteAt(contents, "MacOS/soffice", "#!/bin/sh\n", 0755);
  WriteAt(contents, "Resources/fontconfig/fonts.conf", "<fontconfig/>");
  EXPECT_TRUE(MkdirAll(contents + "/Resources/fonts").ok());
  return contents;
}

// A folder that cannot be read gives an empty list, so a caller's count check fails instead of the
// helper.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = ReadDir(dir); entries.ok()) {
    for (const DirEntry& e : *entries) out.push_back(e.name);
  }
  return out;
}

// Lays out all the candidate folders first, then runs a table of PATH values against the same
// tree.
TEST(OfficeFontsTest, ResourcesFromPath) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string base = (*home)->Path();
  const std::string app = makeApp(base, "App.app");
  // A symbolic link to the application's soffice resolves to the application.
  ASSERT_TRUE(MkdirAll(base + "/linkbin").ok());
  ASSERT_TRUE(Symlink(app + "/MacOS/soffice", base + "/linkbin/soffice").ok());
  // An office application kept under native/libreoffice-headless two levels up.
  WriteAt(base, "bundle/dependencies/bin/soffice", "", 0755);
  const std::string kept =
      makeApp(base + "/bundle/native/libreoffice-headless/libreoffice", "LibreOffice.app");
  // A soffice without a resources folder, and one that is not executable.
  WriteAt(base, "plain/soffice", "", 0755);
  // Lacking the execute bits, this one must be passed over and the search must go on to the next
  // element.
  WriteAt(base, "noexec/soffice", "", 0644);

  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // An executable soffice ends the search even when it leads to no resources: "plain" before the
  // application gives "", while "noexec" before it still gives the application's folder.
  const Case cases[] = {
      {"application layout", app + "/MacOS", app + "/Resources"},
      {"through a link", base + "/linkbin", app + "/Resources"},
      {"kept two levels up", base + "/bundle/dependencies/bin", kept + "/Resources"},
      {"first soffice without resources wins", base + "/plain:" + app + "/MacOS", ""},
      {"not executable is skipped", base + "/noexec:" + app + "/MacOS", app + "/Resources"},
      {"relative element", "rel", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(officeFontResources(c.path), c.want);
  }
  // From inside Contents, "MacOS" names a real folder with an executable soffice, so an empty
  // answer shows that the element is rejected for being relative and not for being missing.
  ASSERT_EQ(::chdir(app.c_str()), 0);
  EXPECT_EQ(officeFontResources("MacOS"), "");  // relative, though it holds an soffice
  // The working folder belongs to the whole process, so it is moved out of the temporary tree
  // before other tests run.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(OfficeFontsTest, WriteIsContentAddressedAndEscaped) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string cache = (*home)->Join("c");
  Result<std::string> first = writeOfficeFontConfig(cache, {"/F & G", "/H"}, "/R/conf.d");
  ASSERT_TRUE(first.ok()) << first.err().Message();
  Result<std::string> data = ReadFile(*first);
  ASSERT_TRUE(data.ok());
  // The whole text is compared because the file name depends on every byte of it. A bare "&" in a
  // folder name would make the XML malformed, hence "&amp;".
  EXPECT_EQ(*data,
            "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>/F &amp; G</dir>\n  <dir>/H</dir>\n"
            "  <include ignore_missing=\"yes\">/R/conf.d</include>\n  <cachedir>" +
                cache + "/cache</cachedir>\n</fontconfig>\n");
  // The name takes the first 24 hexadecimal digits of the SHA-256 of the text, so any reader can
  // recompute it from the file.
  EXPECT_EQ(*first, cache + "/fonts-" + Sha256Hex(*data).substr(0, 24) + ".conf");
  Result<FileInfo> cache_dir = Stat(cache + "/cache");
  ASSERT_TRUE(cache_dir.ok());
  // Writing the configuration also creates the folder that its cachedir element names, open to the
  // owner alone.
  EXPECT_EQ(cache_dir->Perm(), 0700u);

  // The same folders again: the same file, not written again (same inode and time).
  Result<FileInfo> before = Stat(*first);
  Result<std::string> again = writeOfficeFontConfig(cache, {"/F & G", "/H"}, "/R/conf.d");
  ASSERT_TRUE(again.ok()) << again.err().Message();
  EXPECT_EQ(*again, *first);
  Result<FileInfo> after = Stat(*first);
  ASSERT_TRUE(before.ok() && after.ok());
  // Replacing the file by a rename would change its inode, and rewriting it in place would change
  // its time, so both are compared.
  EXPECT_EQ(after->ino, before->ino);
  EXPECT_EQ(after->mtime_nsec, before->mtime_nsec);

  // Other content, another name; the earlier file stays, and no temporary file is left.
  Result<std::string> other = writeOfficeFontConfig(cache, {"/F"}, "/R/conf.d");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);
  EXPECT_EQ(filesIn(cache).size(), 3u);  // cache/ and two configurations
}

// Follows one bundle through the platform check, the normal case, a preset fontconfig and a PATH
// without an office suite.
TEST(OfficeFontsTest, StepOnDarwin) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string base = (*home)->Path();
  const std::string app = makeApp(base, "App.app");
  ASSERT_TRUE(MkdirAll(base + "/user/.fonts").ok());
  ASSERT_TRUE(MkdirAll(base + "/data/fonts").ok());
  Bundle b;
  b.Root = base + "/root";
  b.UseInExec = true;
  b.NativeBin = app + "/MacOS";

  // The application comes before /usr/bin, so an office suite installed on the test machine cannot
  // be found first.
  const EnvMap env = {{"PATH", app + "/MacOS:/usr/bin"},
                      {"HOME", base + "/user"},
                      {"XDG_DATA_HOME", base + "/data"}};
  EnvMap got = env;
  b.applyOfficeFontEnvForPlatform(got, "linux");
  EXPECT_EQ(got, env);  // only macOS reads fonts this way

  b.applyOfficeFontEnvForPlatform(got, "darwin");
  ASSERT_EQ(got.count("FONTCONFIG_FILE"), 1u);
  const std::string file = got["FONTCONFIG_FILE"];
  // With a writable root the configuration stays inside the bundle's own cache folder.
  EXPECT_EQ(filepath::Dir(file), b.Root + "/cache/office-fonts");
  Result<std::string> text = ReadFile(file);
  ASSERT_TRUE(text.ok());
  // Only existing folders are listed; on this machine the system's macOS folders are absent.
  for (const std::string& dir :
       {app + "/Resources/fonts", base + "/user/.fonts", base + "/data/fonts"}) {
    EXPECT_NE(text->find("<dir>" + dir + "</dir>"), std::string::npos) << dir;
  }
  EXPECT_EQ(text->find("Library/Fonts"), std::string::npos);
  // makeApp creates no conf.d, so the rule folder is named even when absent; ignore_missing in the
  // written text lets fontconfig accept that.
  EXPECT_NE(text->find(app + "/Resources/fontconfig/conf.d</include>"), std::string::npos);

  // fontconfig already set up: nothing changes; a blank FONTCONFIG_FILE is replaced.
  for (const char* name : {"FONTCONFIG_FILE", "FONTCONFIG_PATH"}) {
    EnvMap set = env;
    set[name] = "/mine";
    b.applyOfficeFontEnvForPlatform(set, "darwin");
    // One entry more than env is the preset itself, so a set FONTCONFIG_PATH must also keep
    // FONTCONFIG_FILE from being added.
    EXPECT_EQ(set.size(), env.size() + 1) << name;
    EXPECT_EQ(set[name], "/mine");
  }
  EnvMap blank = env;
  blank["FONTCONFIG_FILE"] = "  ";
  b.applyOfficeFontEnvForPlatform(blank, "darwin");
  // The same folders give the same text and digest, so the path equals the one from the first
  // call.
  EXPECT_EQ(blank["FONTCONFIG_FILE"], file);

  // No soffice on PATH: nothing.
  EnvMap none = {{"PATH", "/usr/bin"}};
  // This relies on the test machine having no soffice in /usr/bin that leads to a resources
  // folder.
  b.applyOfficeFontEnvForPlatform(none, "darwin");
  EXPECT_EQ(none.count("FONTCONFIG_FILE"), 0u);
}

// The body runs in a child process because it changes XDG_CACHE_HOME and HOME for real. Problems
// are gathered as text and returned, since the child reports through its exit code and not through
// failed expectations.
TEST(OfficeFontsTest, UnwritableRootFallsBackUnlessIsolated) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string base = (*home)->Path();
  testing::InFreshProcess([base] {
    std::string problems;
    const std::string app = makeApp(base, "App.app");
    // A file where the cache folder would go makes the bundle root unusable for it.
    (void)MkdirAll(base + "/root");
    (void)WriteFile(base + "/root/cache", "");
    // The map passed below has no XDG_CACHE_HOME, so the fallback folder can only come from the
    // process environment.
    setenv("XDG_CACHE_HOME", (base + "/xdg").c_str(), 1);
    unsetenv("HOME");
    Bundle b;
    b.Root = base + "/root";
    EnvMap env = {{"PATH", app + "/MacOS"}};
    b.applyOfficeFontEnvForPlatform(env, "darwin");
    // The fallback folder carries a digest of the bundle root, which keeps bundles with different
    // roots in separate folders.
    const std::string want_dir =
        base + "/xdg/quelt-office-fonts/" + Sha256Hex(b.Root).substr(0, 24);
    if (filepath::Dir(env["FONTCONFIG_FILE"]) != want_dir) {
      problems += Sprintf("fallback file %q, want it in %q\n", env["FONTCONFIG_FILE"], want_dir);
    }
    // Without a home and XDG_DATA_HOME only the office fonts are listed.
    Result<std::string> text = ReadFile(env["FONTCONFIG_FILE"]);
    // The include element must follow the office folder directly, so a folder listed after it
    // fails the check.
    if (!text.ok() ||
        text->find("<dir>" + app + "/Resources/fonts</dir>\n  <include") == std::string::npos) {
      problems += "unexpected folders listed\n";
    }
    // The root is still unusable, but an isolated bundle must leave the variable unset rather than
    // write outside its root.
    b.IsolatedCache = true;
    EnvMap isolated = {{"PATH", app + "/MacOS"}};
    b.applyOfficeFontEnvForPlatform(isolated, "darwin");
    if (isolated.count("FONTCONFIG_FILE") != 0) problems += "isolated cache fell back\n";
    return problems;
  });
}

}  // namespace
}  // namespace quelt::runtime
