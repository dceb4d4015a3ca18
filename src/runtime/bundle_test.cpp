/*
 * Checks how a Bundle becomes a child process's environment and a text for the model, and how the
 * package index lists are ordered. Bundles are filled in by hand rather than discovered, with
 * made-up paths except in the PathEntries test, which needs a real folder on disk. The environment
 * tests hand a list of entries to ApplyToEnv and compare what comes back, either as a whole or by
 * looking for wanted entries.
 */
#include "runtime/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "runtime/pip_index.h"
#include "testutil/temp_home.h"

namespace quelt::runtime {
namespace {

using Env = std::vector<std::string>;

// With no Python, Node.js, index or version set, ApplyToEnv has just PATH and two variables to
// add, so callers can compare its whole output.
Bundle nativeOnly(std::string bin) {
  Bundle b;
  b.Root = "/r";
  b.UseInExec = true;
  b.NativeBin = std::move(bin);
  return b;
}

// The input is unsorted, has an entry without "=" and repeats A, so equality shows that none of
// the sorting, merging and dropping done for an enabled bundle takes place.
TEST(BundleTest, ApplyToEnvLeavesInputAloneWhenNothingApplies) {
  const Env input = {"Z=1", "broken", "A=2", "A=3"};
  Bundle missing;  // a configured root without executables
  missing.Root = "/nowhere";
  missing.UseInExec = true;
  EXPECT_FALSE(missing.Available());
  EXPECT_EQ(missing.ApplyToEnv(input), input);

  // The native folder makes this bundle Available, so UseInExec alone is what keeps the
  // environment unchanged.
  Bundle off = nativeOnly("/r/d/bin");
  off.UseInExec = false;
  EXPECT_EQ(off.ApplyToEnv(input), input);
}

TEST(BundleTest, ApplyToEnvPathFrontAndSortedUniqueNames) {
  struct Case {
    const char* name;
    Env input;
    std::string want_path;
  };
  // In the first case the empty part between the two colons is dropped, and the later /r/d/bin
  // goes because it now stands in front, which leaves /r/d/bin:/usr/bin:/opt/x. Repeats that
  // aren't the bundle's own entries are kept, as /a:/a shows.
  const Case cases[] = {
      {"empty parts and the entry's copy go",
       {"PATH=/usr/bin::/opt/x:/r/d/bin"},
       "PATH=/r/d/bin:/usr/bin:/opt/x"},
      {"repeated other parts stay", {"PATH=/a:/a"}, "PATH=/r/d/bin:/a:/a"},
      {"no PATH", {}, "PATH=/r/d/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Env out = nativeOnly("/r/d/bin").ApplyToEnv(c.input);
    EXPECT_EQ(out, (Env{c.want_path, "QUELT_NATIVE_BIN=/r/d/bin", "QUELT_RUNTIME_ROOT=/r"}));
  }
  // A repeated name keeps its later value; the output is sorted by name.
  const Env out = nativeOnly("/r/d/bin").ApplyToEnv({"HOME=/a", "B=1", "HOME=/b", "=x", "junk"});
  // The entry with an empty name and the one without "=" are dropped, and HOME=/b replaces
  // HOME=/a.
  EXPECT_EQ(out, (Env{"B=1", "HOME=/b", "PATH=/r/d/bin", "QUELT_NATIVE_BIN=/r/d/bin",
                      "QUELT_RUNTIME_ROOT=/r"}));
}

TEST(BundleTest, ApplyToEnvPackageSettings) {
  Bundle b;
  b.Root = "/r";
  b.UseInExec = true;
  b.Python = "/r/dependencies/python/bin/python3";
  b.Node = "/r/dependencies/node/bin/node";
  b.NodeModules = "/r/dependencies/node/node_modules";
  b.PipIndexURL = "https://idx/simple";
  b.NPMRegistry = "https://npm";
  b.Metadata.bundleVersion = "7";

  struct Case {
    const char* name;
    bool isolated;
    Env input;
    std::vector<std::string> want;  // entries that must be present
  };
  // The wanted entries are a subset of the output, so a variable added later doesn't break a case.
  // In the second case the blank UV_INDEX_URL takes the bundle's index and not the user's
  // PIP_INDEX_URL: the two are decided separately. In the third, both spellings of the npm cache
  // variable are set, so the user's /n doesn't survive under the lower-case name.
  const Case cases[] = {
      {"defaults",
       false,
       {},
       {"PIP_INDEX_URL=https://idx/simple", "UV_INDEX_URL=https://idx/simple",
        "PIP_DISABLE_PIP_VERSION_CHECK=1", "PIP_CACHE_DIR=/r/cache/pip", "PYTHONNOUSERSITE=1",
        "NPM_CONFIG_REGISTRY=https://npm", "npm_config_registry=https://npm",
        "NPM_CONFIG_CACHE=/r/cache/npm", "QUELT_PYTHON=/r/dependencies/python/bin/python3",
        "QUELT_NODE=/r/dependencies/node/bin/node",
        "QUELT_NODE_MODULES=/r/dependencies/node/node_modules", "QUELT_RUNTIME_BUNDLE_VERSION=7",
        "PATH=/r/dependencies/python/bin:/r/dependencies/node/bin"}},
      {"the user's values stay, trimmed; blank ones are replaced",
       false,
       {"PIP_INDEX_URL= https://mine ", "UV_INDEX_URL=", "PIP_CACHE_DIR=/c", "PYTHONNOUSERSITE= 0"},
       {"PIP_INDEX_URL=https://mine", "UV_INDEX_URL=https://idx/simple", "PIP_CACHE_DIR=/c",
        "PYTHONNOUSERSITE=0"}},
      {"isolated caches win over the user's",
       true,
       {"PIP_CACHE_DIR=/c", "npm_config_cache=/n"},
       {"PIP_CACHE_DIR=/r/cache/pip", "UV_CACHE_DIR=/r/cache/uv", "NPM_CONFIG_CACHE=/r/cache/npm",
        "npm_config_cache=/r/cache/npm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle bundle = b;
    bundle.IsolatedCache = c.isolated;
    const Env out = bundle.ApplyToEnv(c.input);
    for (const std::string& entry : c.want) {
      EXPECT_NE(std::find(out.begin(), out.end(), entry), out.end()) << entry;
    }
  }
}

// A real folder is needed because the Scripts entry depends on existence. The bin and native
// folders are not created and still appear, since their entries come from the stored paths alone.
TEST(BundleTest, PathEntriesIncludeExistingScriptsFolder) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string root = (*home)->Path();
  ASSERT_FALSE(MkdirAll(root + "/py/Scripts"));
  Bundle b;
  b.Python = root + "/py/bin/python3";
  b.Node = root + "/py/bin/node";  // same folder: listed once
  b.NativeBin = root + "/native";
  EXPECT_EQ(b.PathEntries(),
            (std::vector<std::string>{root + "/py/bin", root + "/py/Scripts", root + "/native"}));
  // SCRIPTS matches despite its letter case, so its parent is the root; the folder /x has neither
  // special name and is the root itself.
  EXPECT_EQ(pythonRootFromExecutable("/x/SCRIPTS/python.exe"), "/x");
  EXPECT_EQ(pythonRootFromExecutable("/x/python3"), "/x");
}

TEST(BundleTest, ToolOutput) {
  // Discover gives a null pointer when there is no bundle, so the free function has to accept one.
  EXPECT_EQ(ToolOutput(nullptr),
            "Workspace dependencies are not configured for this Quelt runtime.");

  Bundle missing;
  missing.Root = "/nowhere";
  EXPECT_EQ(ToolOutput(&missing),
            "Workspace dependencies root is configured, but no usable runtime executables were "
            "found.\n\n### Workspace Dependencies\n- Runtime root: `/nowhere`\n");

  Bundle b;
  b.Root = "/r";
  b.UseInExec = true;
  b.Python = "/r/python/bin/python3";
  b.Node = "/r/node/bin/node";
  b.NodeModules = "/r/node/node_modules";
  b.NativeBin = "/r/bin";
  b.PipIndexURL = "https://pypi.org/simple";
  b.NPMRegistry = "https://npm";
  b.Metadata.bundleVersion = "1.2";
  b.Metadata.nativeDependencies = {"soffice", "pandoc"};
  // The whole text is compared, so a change in wording or line order shows up here. The Python
  // root is derived: /r/python/bin/python3 lies in "bin", which gives /r/python. With pypi.org
  // configured, the retry line names just the other index.
  EXPECT_EQ(b.ToolOutput(),
            "Workspace dependencies are available for this Quelt runtime.\n"
            "\n### Workspace Dependencies\n"
            "- Bundle version: `1.2`\n"
            "- Runtime root: `/r`\n"
            "- Python executable: `/r/python/bin/python3`\n"
            "- Python root: `/r/python`\n"
            "- Node.js executable: `/r/node/bin/node`\n"
            "- Node.js packages: `/r/node/node_modules`\n"
            "- Native binaries: `/r/bin`\n"
            "- Python package index: `https://pypi.org/simple`\n"
            "- When pip reports the index refusing or failing a download (HTTP 403/404, "
            "connection errors), rerun with `--index-url` set to each of these in order: "
            "`https://mirrors.aliyun.com/pypi/simple/`\n"
            "- npm registry: `https://npm`\n"
            "- Native dependencies: `soffice`, `pandoc`\n"
            "\n`exec` automatically prepends these runtime paths to `PATH`. A project `.venv` "
            "still takes precedence when present.\n"
            "For Python tasks, prefer the absolute Python executable above instead of assuming "
            "`python` exists on PATH. Check task-specific imports with that interpreter before "
            "relying on packages.\n");
}

// PipIndexURLs puts the trimmed configured index first, in its own spelling, and the fallbacks
// after it; fallbackPipIndexURLs gives the fallbacks alone. Both leave out a fallback that equals
// the configured index, here despite different letter case, and a blank setting adds no entry.
TEST(PipIndexTest, OrderAndDuplicates) {
  const std::string aliyun = FallbackPipIndexURLs()[0];
  const std::string pypi = FallbackPipIndexURLs()[1];
  EXPECT_EQ(PipIndexURLs("  "), (std::vector<std::string>{aliyun, pypi}));
  EXPECT_EQ(fallbackPipIndexURLs(""), (std::vector<std::string>{aliyun, pypi}));
  EXPECT_EQ(PipIndexURLs(" HTTPS://PYPI.ORG/simple "),
            (std::vector<std::string>{"HTTPS://PYPI.ORG/simple", aliyun}));
  EXPECT_EQ(fallbackPipIndexURLs("HTTPS://PYPI.ORG/simple"), (std::vector<std::string>{aliyun}));
  EXPECT_EQ(fallbackPipIndexURLs("https://mine"), (std::vector<std::string>{aliyun, pypi}));
}

}  // namespace
}  // namespace quelt::runtime
