/*
 * Checks the path from settings to a finished Bundle: cleaning paths, listing candidate roots,
 * judging a root, reading its description and resolving its parts. Layouts are built in temporary
 * folders and compared with what Discover and its helpers report. Tests that change HOME, other
 * variables or the working folder run through InFreshProcess, because such changes affect the
 * whole process. Their callbacks collect mismatches in a string and return it, empty when all went
 * well.
 */
#include "runtime/discover.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "runtime/runtime_test_util.h"
#include "testutil/temp_home.h"

namespace quelt::runtime {
namespace {

using testing::InFreshProcess;
using testing::WriteAt;

// The spaces around the index address are there to show that newBundle trims it. An empty root
// leaves the choice to discovery.
config::RuntimeConfig settings(std::string root = "") {
  config::RuntimeConfig c;
  c.Root = std::move(root);
  c.PipIndexURL = " https://index/simple ";
  c.NPMRegistry = "";
  return c;
}

TEST(DiscoverTest, ConfiguredRoot) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string root = (*home)->Path();

  // Turned off: no bundle, even with a root.
  config::RuntimeConfig off = settings(root);
  off.Enabled = false;
  EXPECT_EQ(Discover(off), nullptr);

  // A configured root that does not exist still gives a bundle, which offers nothing.
  auto missing = Discover(settings(" " + root + "/nowhere/./ "));
  // The given root has outer spaces and a "/./" at its end; trimming and cleaning reduce it to
  // root/nowhere.
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Root, root + "/nowhere");
  EXPECT_EQ(missing->Source, "config");
  EXPECT_FALSE(missing->Available());
  EXPECT_EQ(missing->PipIndexURL, "https://index/simple");
  const std::string text = missing->ToolOutput();
  // A search limited to position 0 makes this a prefix test, as the rest of the text depends on
  // the temporary folder.
  EXPECT_EQ(text.rfind("Workspace dependencies root is configured, but no usable runtime "
                       "executables were found.\n",
                       0),
            0u);
  EXPECT_NE(text.find("- Runtime root: `" + root + "/nowhere`"), std::string::npos);
  // B stands before A in the input, so a result that had been sorted would fail here.
  EXPECT_EQ(missing->ApplyToEnv({"B=1", "A=2"}), (std::vector<std::string>{"B=1", "A=2"}));

  // The layout without "dependencies" is resolved in full for a configured root; a configured
  // Python that does not exist gives way to the bundle's own.
  WriteAt(root, "flat/python/bin/python3", "#!/bin/sh\n", 0755);
  WriteAt(root, "flat/node/node", "", 0755);
  ASSERT_TRUE(MkdirAll(root + "/flat/node/node_modules").ok());
  ASSERT_TRUE(MkdirAll(root + "/flat/bin").ok());
  config::RuntimeConfig flat = settings(root + "/flat");
  // The lookup passes over this missing file, then over the places under "dependencies", and stops
  // at flat/python/bin/python3.
  flat.Python = root + "/absent/python3";
  flat.IsolatedCache = true;
  auto b = Discover(flat);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Python, root + "/flat/python/bin/python3");
  EXPECT_EQ(b->Node, root + "/flat/node/node");
  EXPECT_EQ(b->NodeModules, root + "/flat/node/node_modules");
  EXPECT_EQ(b->NativeBin, root + "/flat/bin");
  EXPECT_TRUE(b->IsolatedCache);
  EXPECT_TRUE(b->Available());
  // ... but does not make a root usable for discovery.
  EXPECT_FALSE(runtimeRootLooksUsable(root + "/flat"));

  // Configured parts that exist win over the bundle's.
  WriteAt(root, "own/python3", "", 0755);
  flat.Python = root + "/own/python3";
  // The native setting names a folder, not a file, and takes precedence over flat/bin, which still
  // exists.
  flat.NativeBin = root + "/own";
  b = Discover(flat);
  EXPECT_EQ(b->Python, root + "/own/python3");
  EXPECT_EQ(b->NativeBin, root + "/own");
}

// Each case puts at most one entry under a new root, so the result depends on that entry alone.
TEST(DiscoverTest, UsabilityTest) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string base = (*home)->Path();
  struct Case {
    const char* name;
    const char* file;  // written under the root; "" writes nothing
    bool dir;          // file names a folder
    bool want;
  };
  // Kind matters as well as name: "dependencies/bin" has to be a folder and "runtime.json" a file,
  // and swapping them makes the root unusable. The last case has a Python that newBundle would
  // resolve for a configured root but that doesn't count for discovery.
  const Case cases[] = {
      {"empty folder", "", false, false},
      {"description file", "runtime.json", false, true},
      {"python in bin", "dependencies/python/bin/python3", false, true},
      {"python flat", "dependencies/python/python3", false, true},
      {"node in bin", "dependencies/node/bin/node", false, true},
      {"node flat", "dependencies/node/node", false, true},
      {"native folder", "dependencies/bin", true, true},
      {"native folder is a file", "dependencies/bin", false, false},
      {"description file is a folder", "runtime.json", true, false},
      {"flat layout", "python/bin/python3", false, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives every case its own folder; in a shared one, an entry from an earlier case
    // would make later ones look usable.
    const std::string root = base + "/" + std::to_string(i++);
    ASSERT_TRUE(MkdirAll(root).ok());
    if (*c.file != 0) {
      if (c.dir) {
        ASSERT_TRUE(MkdirAll(root + "/" + c.file).ok());
      } else {
        // The content is empty because the check asks for existence, not for a valid description
        // or a working program.
        WriteAt(root, c.file, "");
      }
    }
    EXPECT_EQ(runtimeRootLooksUsable(root), c.want);
  }
  EXPECT_FALSE(runtimeRootLooksUsable(""));
  EXPECT_FALSE(runtimeRootLooksUsable(base + "/absent"));
}

TEST(DiscoverTest, Metadata) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string root = (*home)->Path();
  EXPECT_EQ(readMetadata(root).bundleVersion, "");  // missing
  WriteAt(root, "runtime.json",
          R"({"bundleFormatVersion":2,"bundleVersion":"2025.1","nativeDependencies":["soffice"],)"
          R"("nodeVersion":"22","pythonVersion":"3.12","targetArch":"arm64",)"
          R"("targetPlatform":"darwin","extra":1})");
  // The "extra" key in the file has no field and must not make the reading fail.
  Metadata m = readMetadata(root);
  EXPECT_EQ(m.bundleFormatVersion, 2);
  EXPECT_EQ(m.bundleVersion, "2025.1");
  EXPECT_EQ(m.nativeDependencies, std::vector<std::string>{"soffice"});
  EXPECT_EQ(m.nodeVersion, "22");
  EXPECT_EQ(m.pythonVersion, "3.12");
  EXPECT_EQ(m.targetArch, "arm64");
  EXPECT_EQ(m.targetPlatform, "darwin");
  // In turn: cut-off JSON, an array instead of an object, a number where a string belongs, and an
  // empty file. Each replaces the valid file from above, so an empty version shows that the bad
  // content was rejected as a whole.
  for (const char* bad : {"{", "[1]", R"({"bundleVersion":7})", ""}) {
    WriteAt(root, "runtime.json", bad);
    EXPECT_EQ(readMetadata(root).bundleVersion, "") << bad;
  }
}

TEST(DiscoverTest, CleanPath) {
  InFreshProcess([] {
    setenv("HOME", "/home/u", 1);
    std::string problems;
    // In the second case the outer spaces go, the double slash and "." collapse, "c/.." cancels
    // out and the final slash is dropped, which leaves /a/b/d. The "~" and "~other/x" cases show
    // that expansion needs the exact prefix "~/".
    const std::pair<const char*, const char*> cases[] = {
        {"  ", ""}, {" /a//b/./c/../d/ ", "/a/b/d"}, {"~/x/../y", "/home/u/y"},
        {"~", "~"}, {"~other/x", "~other/x"},        {"rel/./p", "rel/p"},
    };
    for (const auto& [in, want] : cases) {
      if (cleanPath(in) != want) problems += Sprintf("cleanPath(%q) = %q\n", in, cleanPath(in));
    }
    if (cleanPaths({"", " a/ ", "  "}) != std::vector<std::string>{"a"}) problems += "cleanPaths\n";
    // Comes after the table because its "~/x/../y" case needs HOME.
    unsetenv("HOME");
    if (cleanPath("~/x") != "~/x") problems += "no home: ~/x expanded\n";
    return problems;
  });
}

// The steps build on each other: each changes the environment or adds folders for the checks that
// follow, so their order matters.
TEST(DiscoverTest, CandidateRootsAndCacheRoot) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string base = (*home)->Path();
  InFreshProcess([base] {
    std::string problems;
    auto expect = [&problems](const std::string& what, const std::string& got,
                              const std::string& want) {
      if (got != want) problems += Sprintf("%s: got %q, want %q\n", what, got, want);
    };
    // The expected places beside the program are worked out from the same link that the code
    // reads, since the test program's location isn't fixed.
    Result<std::string> exe = Readlink("/proc/self/exe");
    const std::string e = filepath::Dir(*exe);
    const std::string p = filepath::Dir(e);
    const std::string w = base + "/work";
    (void)MkdirAll(w);
    // Without the working folder the later comparisons would mean nothing, so the callback stops
    // here.
    if (::chdir(w.c_str()) != 0) return std::string("chdir failed\n");
    setenv("HOME", (base + "/home").c_str(), 1);
    setenv("XDG_CACHE_HOME", (base + "/xdg").c_str(), 1);
    const std::string name = "quelt-primary-runtime";
    // The order is part of the check: beside the program first, then the working folder, then the
    // cache.
    std::vector<std::string> want = {p + "/runtimes/" + name,
                                     p + "/" + name,
                                     e + "/runtimes/" + name,
                                     w + "/runtimes/" + name,
                                     w + "/runtime/" + name,
                                     w + "/desktop/resources/runtimes/" + name,
                                     base + "/xdg/quelt-runtimes/" + name};
    std::vector<std::string> got = candidateRoots();
    if (got != want) {
      problems += "candidate roots:\n";
      for (const std::string& g : got) problems += "  " + g + "\n";
    }
    expect("cache root with XDG_CACHE_HOME", DefaultCacheRoot(),
           base + "/xdg/quelt-runtimes/" + name);
    // A relative XDG_CACHE_HOME is not a cache folder: the home's .cache is.
    setenv("XDG_CACHE_HOME", "rel", 1);
    expect("cache root with a relative XDG_CACHE_HOME", DefaultCacheRoot(),
           base + "/home/.cache/quelt-runtimes/" + name);
    unsetenv("XDG_CACHE_HOME");
    expect("cache root from HOME", DefaultCacheRoot(),
           base + "/home/.cache/quelt-runtimes/" + name);
    expect("last candidate from HOME", candidateRoots().back(),
           base + "/home/.cache/quelt-runtimes/" + name);
    // XDG_CACHE_HOME is already unset, so no cache folder can be found and DefaultCacheRoot has to
    // fall back to TMPDIR.
    unsetenv("HOME");
    setenv("TMPDIR", (base + "/tmp").c_str(), 1);
    expect("cache root without a home", DefaultCacheRoot(), base + "/tmp/quelt-runtimes/" + name);
    // Seven places less the one in the cache folder; the temporary folder is not added in its
    // stead.
    if (candidateRoots().size() != 6) problems += "no home: the cache candidate stays\n";

    // Discovery takes the first usable candidate, in the working folder before the cache.
    setenv("HOME", (base + "/home").c_str(), 1);
    // Default settings leave discovery on with no root. The places beside the test program are
    // searched too, so this check and those below rely on no bundle lying there.
    if (Discover(config::RuntimeConfig{}) != nullptr) problems += "found a bundle in nothing\n";
    const std::string cached = base + "/home/.cache/quelt-runtimes/" + name;
    (void)MkdirAll(cached + "/dependencies/bin");
    // An empty "dependencies/bin" folder is enough to make the cached root usable and its bundle
    // Available.
    auto b = Discover(config::RuntimeConfig{});
    if (b == nullptr) return problems + "cache bundle not discovered\n";
    expect("discovered root", b->Root, cached);
    expect("source", b->Source, "discovered");
    expect("native bin", b->NativeBin, cached + "/dependencies/bin");
    (void)MkdirAll(w + "/runtime/" + name);
    (void)WriteFile(w + "/runtime/" + name + "/runtime.json", R"({"bundleVersion":"9"})");
    // Both roots are usable now. The one in the working folder is fifth in the list and the cached
    // one seventh, so the search ends before reaching the cache.
    b = Discover(config::RuntimeConfig{});
    expect("working folder first", b->Root, w + "/runtime/" + name);
    expect("version", b->Metadata.bundleVersion, "9");
    // The chosen root holds just runtime.json, and the native folder of the cached root isn't
    // borrowed, so the bundle has a version but no tools.
    expect("not Available without executables", b->Available() ? "yes" : "no", "no");
    return problems;
  });
}

}  // namespace
}  // namespace quelt::runtime
