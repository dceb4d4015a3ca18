/*
 * Drives the installer against a local HTTP server and real tar archives inside a temporary home.
 * The fixture packs a small bundle, serves its bytes and builds settings and a manifest that point
 * at them; each test then changes the settings, the server's answers or the files around the
 * install root. Checks look at three things together: the returned error or bundle, the names left
 * in the root's parent folder, and the number of requests the server saw. The request count proves
 * that a refusal came before the download or that a waiting installer reused another's work.
 * Settings and manifests copy the server's address, so they have to be built after the server they
 * are meant for.
 */
#include "runtime/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "runtime/discover.h"
#include "runtime/platform.h"
#include "runtime/runtime_test_util.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_home.h"

namespace quelt::runtime {
namespace {

using testing::WriteAt;
using testutil::ResponseScript;

// Keeps the order ReadDir gives, and callers compare whole vectors, so their expected lists must
// be in that order. A folder that can't be read gives an empty list, the same as an empty folder.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = ReadDir(dir); entries.ok()) {
    for (const DirEntry& e : *entries) out.push_back(e.name);
  }
  return out;
}

// A runtime bundle as GNU tar packs it: runtime.json, a Python that execs Debian's and a folder
// of native programs, under top (or at the top level when top is "").
std::string makeBundleArchive(const std::string& work, const std::string& top,
                              const std::string& version) {
  // The version is part of the tree's name, so a second archive built in the same work folder
  // doesn't pick up the files of the first.
  const std::string tree = work + "/tree-" + version;
  const std::string root = top.empty() ? tree : tree + "/" + top;
  WriteAt(root, "runtime.json", R"({"bundleVersion":")" + version + R"("})");
  WriteAt(root, "dependencies/python/bin/python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n",
          0755);
  WriteAt(root, "dependencies/bin/hello", "#!/bin/sh\necho hello\n", 0755);
  const std::string archive = work + "/bundle-" + version + ".tar.gz";
  // Packing "." from inside the tree gives members such as "./quelt-primary-runtime/runtime.json",
  // or "./runtime.json" when top is empty, so extraction has to cope with the leading "./".
  Command tar({"/usr/bin/tar", "-czf", archive, "-C", tree, "."});
  Result<std::string> out = tar.CombinedOutput(Background());
  // EXPECT, because ASSERT can't be used in a function that returns a value. When tar fails the
  // path is still returned, and the caller's ReadFile check ends the test.
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return archive;
}

// Everything is public because the case table in Failures reaches the members through an
// InstallTest reference, which protected access would not allow from a derived test class.
class InstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    auto server = testutil::NewHTTPTestServer();
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    // The parent folders are not created here, so an installation has to make them itself.
    root_ = home_->Join("cache/quelt-runtimes/quelt-primary-runtime");
    archive_ = makeBundleArchive(home_->Path(), "quelt-primary-runtime", "1.0");
    Result<std::string> bytes = ReadFile(archive_);
    ASSERT_TRUE(bytes.ok());
    // The archive is kept in memory because the manifest's digest and size are computed from the
    // same bytes that the server sends.
    bytes_ = *bytes;
    ServeArchive(bytes_);
  }

  void ServeArchive(const std::string& bytes) {
    server_->Handle("GET", "/bundle.tar.gz", ResponseScript(200).Body(bytes));
  }
  // A manifest with one package for this build and one for another platform before it.
  std::string ManifestJSON(std::string_view format = "", std::string sha = "",
                           int64_t size = -1) const {
    // An empty sha and a negative size stand for the true values. Size 0 is passed on as it is,
    // since a case below needs a manifest that really says 0.
    if (sha.empty()) sha = Sha256Hex(bytes_);
    if (size < 0) size = static_cast<int64_t>(bytes_.size());
    // The first package shares this build's arch, so matching on arch alone would pick
    // /other.tar.gz. The second spells platform and arch in upper case, so it is found only if the
    // comparison ignores case.
    return Sprintf(R"({"schemaVersion":"1","packages":[)"
                   R"({"platform":"darwin","arch":"%s","url":"%s/other.tar.gz","sha256":"00"},)"
                   R"({"platform":"%s","arch":"%s","url":"%s/bundle.tar.gz","format":"%s",)"
                   R"("sha256":"%s","sizeBytes":%d}]} trailing text is ignored)",
                   buildArch(), server_->URL(), AsciiUpper(buildPlatform()),
                   AsciiUpper(buildArch()), server_->URL(), format, sha, size);
  }
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  static std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  // Enabled and AutoInstall keep their defaults, which the Ensure tests rely on to start an
  // installation. ArchiveURL stays empty, so the package comes from the manifest.
  config::RuntimeConfig Settings() const {
    config::RuntimeConfig c;
    c.Root = root_;
    c.ManifestURL = server_->URL() + "/manifest.json";
    return c;
  }
  // Counts exact path matches, including requests answered with an error: the 404 archive case
  // expects 1.
  size_t RequestsFor(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::unique_ptr<testutil::HTTPTestServer> server_;
  std::string root_, archive_, bytes_;
};

// The accepted list covers an IPv6 loopback in brackets and upper-case scheme and host. The
// refused list holds near misses: a private address that isn't loopback, a loopback host with the
// wrong scheme, an address without a scheme, and a host that merely begins with "localhost".
TEST(ManifestURLTest, Rule) {
  for (const char* ok :
       {"https://objects.example/m.json", "http://127.0.0.1:8080/m.json", "http://[::1]:9/m.json",
        "http://localhost/m.json", "HTTP://LOCALHOST/m.json"}) {
    EXPECT_TRUE(checkManifestURL(ok).ok()) << ok;
  }
  for (const char* bad :
       {"http://example.invalid/manifest.json", "http://10.0.0.1/m.json", "ftp://127.0.0.1/m.json",
        "file:///etc/m.json", "127.0.0.1/m.json", "http://localhost.example/m.json", ""}) {
    EXPECT_EQ(checkManifestURL(bad).Message(),
              std::string("runtime manifest URL must use https (plain http only on a loopback "
                          "host): ") +
                  bad);
  }
}

TEST_F(InstallTest, InstallsAndReplaces) {
  server_->Handle("GET", "/manifest.json", ResponseScript(200).Body(ManifestJSON()));
  // An older root is there; it is replaced as a whole.
  WriteAt(root_, "old-file", "old");
  auto [bundle, err] = Ensure(Background(), Settings());
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_NE(bundle, nullptr);
  // The source is "config" because the root came from the Root setting; the paths below must lie
  // under the final root, not under the folder the archive was extracted to.
  EXPECT_EQ(bundle->Source, "config");
  EXPECT_EQ(bundle->Root, root_);
  EXPECT_EQ(bundle->Python, root_ + "/dependencies/python/bin/python3");
  EXPECT_EQ(bundle->NativeBin, root_ + "/dependencies/bin");
  EXPECT_EQ(bundle->Metadata.bundleVersion, "1.0");
  EXPECT_FALSE(Lstat(root_ + "/old-file").ok());
  // The execute bits set before packing must survive both extraction and the move into place, or
  // the bundle's Python could not be started.
  EXPECT_EQ(Stat(bundle->Python)->Perm(), 0755u);
  // The lock file stays after a successful installation; the downloaded archive, the staging
  // folders and the aside with the old root must be gone.
  EXPECT_EQ(
      namesIn(filepath::Dir(root_)),
      (std::vector<std::string>{".quelt-primary-runtime.install.lock", "quelt-primary-runtime"}));
  EXPECT_EQ(RequestsFor("/manifest.json"), 1u);
  EXPECT_EQ(RequestsFor("/bundle.tar.gz"), 1u);

  // Usable now: a second Ensure asks nothing.
  auto [again, err2] = Ensure(Background(), Settings());
  EXPECT_TRUE(err2.ok());
  EXPECT_TRUE(again && again->Available());
  // Still the two requests of the first call, one for the manifest and one for the archive.
  EXPECT_EQ(server_->Requests().size(), 2u);
}

TEST_F(InstallTest, RuntimeAtTheTopLevel) {
  const std::string flat = makeBundleArchive(home_->Path(), "", "2.0");
  Result<std::string> bytes = ReadFile(flat);
  ASSERT_TRUE(bytes.ok());
  server_->Handle("GET", "/flat.tar.gz", ResponseScript(200).Body(*bytes));
  config::RuntimeConfig c = Settings();
  // The spaces around the address, and the padding, newline and upper-case hex of the digest
  // below, must not matter: values pasted into settings often carry them.
  c.ArchiveURL = " " + server_->URL() + "/flat.tar.gz ";
  c.ArchiveSHA256 = "  " + AsciiUpper(Sha256Hex(*bytes)) + "\n";
  ASSERT_TRUE(Install(Background(), root_, c).ok());
  // Version 2.0 shows that the flat archive was installed, since the fixture's own archive says
  // 1.0.
  EXPECT_EQ(readMetadata(root_).bundleVersion, "2.0");
  EXPECT_EQ(RequestsFor("/manifest.json"), 0u);  // the archive setting needs no manifest
}

// Each case changes the server or the settings, runs one installation and compares the error, the
// number of archive requests and the names left on disk. The cases are independent of each other,
// so one can be added anywhere in the table.
TEST_F(InstallTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(InstallTest&, config::RuntimeConfig&)> setup;
    std::string want;  // the error; "" for success
    // Tells how far the installation got: 0 means it stopped before asking for the archive, 1 that
    // it failed, or succeeded, after asking.
    size_t archive_requests;
  };
  // A placeholder, because each case starts its own server after this table is built and the
  // address isn't known yet; the loop below fills it in.
  const std::string url = "{URL}";  // the case's own server
  const std::string platform = std::string(buildPlatform()) + "/" + std::string(buildArch());
  const Case cases[] = {
      {"format in upper case",
       [](InstallTest& t, config::RuntimeConfig&) {
         // The format is matched exactly, unlike platform and arch, and is refused before the
         // archive is requested.
         t.server_->Handle("GET", "/manifest.json",
                           ResponseScript(200).Body(t.ManifestJSON("TAR.GZ")));
       },
       "unsupported runtime package format: TAR.GZ", 0},
      {"tgz",
       [](InstallTest& t, config::RuntimeConfig&) {
         t.server_->Handle("GET", "/manifest.json",
                           ResponseScript(200).Body(t.ManifestJSON("tgz")));
       },
       "", 1},
      {"no digest",
       [](InstallTest& t, config::RuntimeConfig& c) {
         c.ArchiveURL = t.server_->URL() + "/bundle.tar.gz";
       },
       "runtime package has no sha256 digest: " + url + "/bundle.tar.gz", 0},
      {"digest mismatch",
       [](InstallTest& t, config::RuntimeConfig&) {
         // The digest is well formed but wrong, so the mismatch can show only after the whole body
         // has been hashed; hence one archive request.
         t.server_->Handle("GET", "/manifest.json",
                           ResponseScript(200).Body(t.ManifestJSON("", std::string(64, 'a'))));
       },
       "runtime archive sha256 mismatch: got " + Sha256Hex(bytes_) + ", want " +
           std::string(64, 'a'),
       1},
      {"announced size differs",
       [](InstallTest& t, config::RuntimeConfig&) {
         // The length in the response headers already contradicts the manifest's 12, so the error
         // comes after the request but before the body is read.
         t.server_->Handle("GET", "/manifest.json",
                           ResponseScript(200).Body(t.ManifestJSON("", "", 12)));
       },
       Sprintf("runtime archive size mismatch before download: got %d, want 12", bytes_.size()), 1},
      {"size differs without an announced length",
       [](InstallTest& t, config::RuntimeConfig&) {
         t.server_->Handle("GET", "/manifest.json",
                           ResponseScript(200).Body(t.ManifestJSON("", "", 12)));
         // A chunked response announces no length, so the header check has nothing to compare and
         // the size must be caught from the bytes received.
         t.server_->Handle("GET", "/bundle.tar.gz", ResponseScript(200).Chunked().Body(t.bytes_));
       },
       Sprintf("runtime archive size mismatch: got %d, want 12", bytes_.size()), 1},
      {"size 0 is no size check",
       [](InstallTest& t, config::RuntimeConfig&) {
         t.server_->Handle("GET", "/manifest.json",
                           ResponseScript(200).Body(t.ManifestJSON("", "", 0)));
       },
       "", 1},
      {"archive missing",
       [](InstallTest& t, config::RuntimeConfig&) {
         t.server_->Handle("GET", "/manifest.json", ResponseScript(200).Body(t.ManifestJSON()));
         t.server_->Handle("GET", "/bundle.tar.gz", ResponseScript(404));
       },
       "download runtime archive: HTTP 404 from " + url + "/bundle.tar.gz", 1},
      {"manifest missing", [](InstallTest&, config::RuntimeConfig&) {},
       "download runtime manifest: HTTP 404 from " + url + "/manifest.json", 0},
      {"manifest without this platform",
       [](InstallTest& t, config::RuntimeConfig&) {
         t.server_->Handle(
             "GET", "/manifest.json",
             ResponseScript(200).Body(R"({"packages":[{"platform":"darwin","arch":"arm64",)"
                                      R"("url":"x","sha256":"00"}]})"));
       },
       "runtime manifest has no package for " + platform, 0},
      {"manifest without packages",
       [](InstallTest& t, config::RuntimeConfig&) {
         t.server_->Handle("GET", "/manifest.json", ResponseScript(200).Body(R"({"name":"x"})"));
       },
       "runtime manifest has no packages", 0},
      {"manifest not JSON",
       [](InstallTest& t, config::RuntimeConfig&) {
         t.server_->Handle("GET", "/manifest.json", ResponseScript(200).Body("{\"packages\":"));
       },
       "parse runtime manifest: unexpected end of JSON input", 0},
      {"manifest redirected to plain http elsewhere",
       [](InstallTest& t, config::RuntimeConfig&) {
         // The address rule applies to redirect targets too; otherwise an accepted address could
         // lead on to plain http elsewhere. The ".invalid" name never resolves, so this exact
         // message can't come from a network failure.
         t.server_->Handle(
             "GET", "/manifest.json",
             ResponseScript(302).SetHeader("Location", "http://example.invalid/m.json"));
       },
       "runtime manifest URL must use https (plain http only on a loopback host): "
       "http://example.invalid/m.json",
       0},
      {"manifest redirected on loopback",
       [](InstallTest& t, config::RuntimeConfig&) {
         // The relative Location is resolved against the manifest's address, so the target stays
         // on loopback and passes the rule.
         t.server_->Handle("GET", "/manifest.json",
                           ResponseScript(302).SetHeader("Location", "/moved.json"));
         t.server_->Handle("GET", "/moved.json", ResponseScript(200).Body(t.ManifestJSON()));
       },
       "", 1},
      {"manifest address refused before any request",
       [](InstallTest&, config::RuntimeConfig& c) {
         c.ManifestURL = "http://example.invalid/manifest.json";
       },
       "runtime manifest URL must use https (plain http only on a loopback host): "
       "http://example.invalid/manifest.json",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testutil::NewHTTPTestServer();
    ASSERT_TRUE(server.ok());
    // Each case gets a fresh server on the same address scheme, and a fresh parent folder.
    server_ = std::move(*server);
    // Registered before the case's setup runs, so that a case can replace it with a 404 or a
    // chunked response.
    ServeArchive(bytes_);
    // c is a reference into the array, so the pointer difference is its index: the first case uses
    // "case-0", the second "case-1".
    root_ =
        home_->Join(std::string("case-") + std::to_string(&c - cases) + "/quelt-primary-runtime");
    // Has to follow the change of server_ and root_, because Settings copies both values.
    config::RuntimeConfig settings = Settings();
    c.setup(*this, settings);
    Error err = Install(Background(), root_, settings);
    // A successful Error prints as "<nil>", so success and failure can be compared as text in the
    // same way.
    std::string want = c.want.empty() ? "<nil>" : c.want;
    for (size_t at; (at = want.find(url)) != std::string::npos;) {
      want.replace(at, url.size(), server_->URL());
    }
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(RequestsFor("/bundle.tar.gz"), c.archive_requests);
    // No archive, staging or next folder stays behind, whatever happened.
    std::vector<std::string> want_names = {".quelt-primary-runtime.install.lock"};
    // The lock file is expected even where the settings are refused without a request, so the lock
    // is taken before they are checked. The root itself appears only after success.
    if (c.want.empty()) want_names.push_back("quelt-primary-runtime");
    EXPECT_EQ(namesIn(filepath::Dir(root_)), want_names);
  }
}

TEST_F(InstallTest, LeftoversOfKilledInstallations) {
  const std::string parent = home_->Join("p");
  const std::string root = parent + "/rt";
  // Makes a leftover folder with one file in it; the file's name later tells which folder was
  // moved.
  auto mk = [&](const std::string& name, const std::string& file = "x") {
    WriteAt(parent + "/" + name, file, name);
  };
  // Leftovers of this root, in the current and the older naming, and of another root.
  mk(".quelt-runtime-next-rt-20250101000000.000000001");
  mk(".quelt-runtime-extract-rt-20250101000000.000000001");
  ASSERT_TRUE(WriteFile(parent + "/.quelt-runtime-rt-20250101000000.000000001.tar.gz", "").ok());
  // The older naming has no root name in it, and this root's recovery clears such a folder as
  // well.
  mk(".quelt-runtime-next-20250101000000");
  mk(".quelt-runtime-next-other-20250101000000.1");
  mk(".quelt-runtime-extract-other-20250101000000.1");
  ASSERT_TRUE(WriteFile(parent + "/.quelt-runtime-other-20250101000000.1.tar.gz", "").ok());
  mk(".quelt-runtime-next-rt-x-y");  // "-" in the stamp: not this root's
  // No root and two asides: the newer comes back, the older goes.
  mk(".quelt-runtime-old-rt-20250101000000.1", "older");
  mk(".quelt-runtime-old-rt-20250102000000.1", "newer");
  mk(".quelt-runtime-old-other-20250101000000.1");
  recoverRuntimeLeftovers(root);
  EXPECT_EQ(namesIn(parent),
            (std::vector<std::string>{".quelt-runtime-extract-other-20250101000000.1",
                                      ".quelt-runtime-next-other-20250101000000.1",
                                      ".quelt-runtime-next-rt-x-y",
                                      ".quelt-runtime-old-other-20250101000000.1",
                                      ".quelt-runtime-other-20250101000000.1.tar.gz", "rt"}));
  // The file "newer" proves that the aside stamped 20250102 became the root, and not the one
  // stamped 20250101.
  EXPECT_EQ(namesIn(root), std::vector<std::string>{"newer"});

  // A root that is a symbolic link keeps the asides for later.
  const std::string parent2 = home_->Join("q");
  WriteAt(parent2 + "/real", "f", "");
  // The link exists, so the root isn't missing and nothing may be restored over it; the aside may
  // hold the only copy of the earlier root, so it must survive.
  ASSERT_TRUE(Symlink(parent2 + "/real", parent2 + "/rt").ok());
  WriteAt(parent2 + "/.quelt-runtime-old-rt-20250101000000.1", "f", "");
  recoverRuntimeLeftovers(parent2 + "/rt");
  EXPECT_TRUE(Lstat(parent2 + "/.quelt-runtime-old-rt-20250101000000.1").ok());
}

TEST_F(InstallTest, Activation) {
  const std::string parent = home_->Join("a");
  WriteAt(parent + "/next", "new", "");
  WriteAt(parent + "/rt", "old", "");
  ASSERT_TRUE(activateRuntime(parent + "/next", parent + "/rt", parent + "/aside").ok());
  // Only "rt" is left: next was renamed away and the aside was deleted once the new root stood in
  // place.
  EXPECT_EQ(namesIn(parent), std::vector<std::string>{"rt"});
  EXPECT_EQ(namesIn(parent + "/rt"), std::vector<std::string>{"new"});
  // A next folder that is missing: the previous root is put back.
  Error err = activateRuntime(parent + "/missing", parent + "/rt", parent + "/aside");
  // rfind with position 0 is a prefix test; the rest of the message holds paths and the system's
  // error text.
  EXPECT_EQ(err.Message().rfind("activate installed runtime: rename ", 0), 0u) << err.Message();
  EXPECT_EQ(namesIn(parent + "/rt"), std::vector<std::string>{"new"});
}

TEST_F(InstallTest, LockSerialisesInstallations) {
  server_->Handle("GET", "/manifest.json", ResponseScript(200).Body(ManifestJSON()));
  // The lock file lies beside the root, in its parent folder, which must exist because this test
  // takes the lock directly and not through Install.
  ASSERT_TRUE(MkdirAll(filepath::Dir(root_)).ok());
  // A context that ends while the lock is held elsewhere gives the context's error.
  Result<installLock> held = lockRuntimeInstall(Background(), root_);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(held->waited);
  {
    // The lock is held by this same thread's earlier call, so it must exclude holders within one
    // process too, and waiting for it must end with the context.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
    Error err = Install(ctx, root_, Settings());
    cancel();
    EXPECT_TRUE(Is(err, DeadlineExceeded)) << err.Message();
  }
  // Two installations while the lock is held: both wait; the first to get it installs, the
  // other finds its bundle and returns without a download.
  std::atomic<int> failures{0};
  std::vector<std::thread> installers;
  for (int i = 0; i < 2; ++i) {
    installers.emplace_back([&] {
      // An Error converts to true when it holds a failure. The threads only count, and the main
      // thread checks the total after joining them.
      if (Install(Background(), root_, Settings())) failures++;
    });
  }
  // Gives both threads time to be waiting at the lock before it is released, the situation that
  // the single download below is about.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Must come before the joins: the installers use a context without a deadline and would wait for
  // ever.
  held->release();
  for (std::thread& t : installers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // One archive request across all three installations: the one that timed out never got that far,
  // and one of the two waiters reused the other's bundle.
  EXPECT_EQ(RequestsFor("/bundle.tar.gz"), 1u);
  EXPECT_TRUE(runtimeRootLooksUsable(root_));
}

TEST_F(InstallTest, EnsureCases) {
  config::RuntimeConfig off = Settings();
  off.Enabled = false;
  auto [none, err] = Ensure(Background(), off);
  // Disabled gives no bundle and no error, whereas auto-install off, below, gives a bundle that
  // reports itself unavailable; callers have to handle both.
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(err.ok());

  config::RuntimeConfig manual = Settings();
  manual.AutoInstall = false;
  auto [unusable, err2] = Ensure(Background(), manual);
  ASSERT_NE(unusable, nullptr);
  EXPECT_FALSE(unusable->Available());
  EXPECT_TRUE(err2.ok());
  EXPECT_TRUE(server_->Requests().empty());

  // A failing installation returns what the settings give, with the error.
  auto [kept, err3] = Ensure(Background(), Settings());
  ASSERT_NE(kept, nullptr);
  // No manifest is registered on the server, so the download fails with 404, yet the caller still
  // gets a bundle to inspect beside the error.
  EXPECT_FALSE(kept->Available());
  EXPECT_EQ(err3.Message(),
            "download runtime manifest: HTTP 404 from " + server_->URL() + "/manifest.json");
}

}  // namespace
}  // namespace quelt::runtime
