// The runtime bundle through `quelt exec`: a run that finds no bundle installs one from the
// manifest at a loopback server, and its commands run with it; failures of the installation
// leave the run going and nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using Strings = std::vector<std::string>;
using testutil::OpenAIStream;
using testutil::ResponseScript;

#if defined(__x86_64__)
// Used both for the manifest's "arch" and in the log text expected for a missing package, so the
// two stay in step on either architecture.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#endif

// A folder that can't be read gives an empty list, which differs from the lists expected below, so
// a missing cache folder shows up as a failed comparison. The order is that of ReadDir, and the
// comparisons depend on it.
Strings namesIn(const std::string& dir) {
  Strings out;
  if (auto entries = ReadDir(dir); entries.ok()) {
    for (const DirEntry& e : *entries) out.push_back(e.name);
  }
  return out;
}

// The home, workspace and cache folders belong to the fixture and not to a single run, so a second
// Run() in the same test meets whatever the first one installed or left behind.
class RuntimeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    for (const char* dir :
         {"home", "ws", "cwd", "xdg", "tree/dependencies/python/bin", "tree/dependencies/bin"}) {
      ASSERT_FALSE(MkdirAll(root_->Join(dir), 0755));
    }
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    auto server = testutil::NewHTTPTestServer();
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);

    // The bundle: its Python execs Debian's, and one native program.
    const std::string tree = root_->Join("tree");
    ASSERT_FALSE(WriteFile(tree + "/runtime.json", R"({"bundleVersion":"e2e-1"})"));
    ASSERT_FALSE(WriteFile(tree + "/dependencies/python/bin/python3",
                           "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755));
    ASSERT_FALSE(WriteFile(tree + "/dependencies/bin/hello", "#!/bin/sh\necho hi\n", 0755));
    Command tar({"/usr/bin/tar", "-czf", root_->Join("bundle.tar.gz"), "-C", tree, "."});
    ASSERT_TRUE(tar.CombinedOutput(Background()).ok());
    archive_ = *ReadFile(root_->Join("bundle.tar.gz"));
    server_->Handle("GET", "/bundle.tar.gz", ResponseScript(200).Body(archive_));
    // This must stay in step with the XDG_CACHE_HOME that Run() passes, since the program derives
    // its install root from that variable.
    install_root_ = root_->Join("xdg/quelt-runtimes/quelt-primary-runtime");
  }

  // Platform and digest are parameters so that a test can make just one of them wrong. The
  // address, size and architecture remain true, so a refusal can be traced to the changed field.
  std::string Manifest(const std::string& platform, const std::string& sha) const {
    return Sprintf(R"({"packages":[{"platform":"%s","arch":"%s","url":"%s/bundle.tar.gz",)"
                   R"("sha256":"%s","sizeBytes":%d}]})",
                   platform, kArch, server_->URL(), sha, archive_.size());
  }

  struct Outcome {
    // The value -1 remains when the process has no exit status, so a run that never started can't
    // pass for a success.
    int status = -1;
    std::string out, err;
  };

  Outcome Run(const std::string& manifest_url) {
    Strings args = {QUELT_BINARY,     "exec",        "--api-key",       "K",       "--api-base",
                    fake_->BaseURL(), "--workspace", root_->Join("ws"), "--query", "go"};
    Command cmd(args);
    // PATH names system folders only. A python3 that resolves inside the install root therefore
    // shows that the program added the bundle's folder for its commands.
    cmd.SetEnv({"QUELT_HOME=" + root_->Join("home"), "HOME=" + root_->Path(),
                "XDG_CACHE_HOME=" + root_->Join("xdg"), "PATH=/usr/local/bin:/usr/bin:/bin",
                "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US",
                "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                "QUELT_RUNTIME_MANIFEST_URL=" + manifest_url});
    cmd.SetDir(root_->Join("cwd"));
    cmd.SetStdin(Stdio::Null());
    cmd.SetStdout(Stdio::Capture());
    cmd.SetStderr(Stdio::Capture());
    // A guard against a run that never ends, not a measure of its speed.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    Error err = cmd.Run(ctx);
    cancel();
    // A non-zero exit arrives as an ExitError and is let through, because the callers check the
    // status themselves. Any other error, such as a failure to start, fails here.
    EXPECT_TRUE(!err || As<ExitError>(err) != nullptr) << err.Message();
    Outcome o;
    if (std::optional<ExitStatus> status = cmd.Status()) o.status = status->code;
    o.out = cmd.CapturedStdout();
    o.err = cmd.CapturedStderr();
    return o;
  }

  // A complete final answer with no tool call, so one of these ends a run.
  static OpenAIStream Answer(std::string_view text) {
    return OpenAIStream().Content(text).Finish("stop").Usage(10, 5).Done();
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::HTTPTestServer> server_;
  std::string archive_, install_root_;
};

TEST_F(RuntimeE2ETest, InstallsOnceAndCommandsUseIt) {
  server_->Handle("GET", "/manifest.json",
                  ResponseScript(200).Body(Manifest("linux", Sha256Hex(archive_))));
  // The command prints the variable and then the first python3 on its PATH, one per line. In the
  // raw string the \n stays two characters, which the shell's printf turns into a line feed.
  const std::string command = R"(printf '%s\n' "$QUELT_RUNTIME_ROOT"; command -v python3)";
  // Marshal returns the command as a JSON string with its own quotes and escapes, so none are
  // added around it.
  fake_->Enqueue(OpenAIStream()
                     .ToolCall(0, "call_0", "exec", "{\"command\":" + *json::Marshal(command) + "}")
                     .Finish("tool_calls")
                     .Usage(10, 5)
                     .Done());
  fake_->Enqueue(Answer("done"));
  Outcome o = Run(server_->URL() + "/manifest.json");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "done\n");
  // One request brings back the tool call, and the second carries the command's output to the
  // model.
  ASSERT_EQ(fake_->Requests().size(), 2u);
  // The command's output, as the model received it.
  const std::string sent = fake_->Requests()[1].body;
  // The body is JSON text, so the line feed between the two printed lines appears as a backslash
  // and an n; hence the doubled backslash here.
  EXPECT_NE(sent.find(install_root_ + "\\n" + install_root_ + "/dependencies/python/bin/python3"),
            std::string::npos)
      << sent;
  // The lock file stays after a successful installation; the archive and the working folders must
  // be gone.
  EXPECT_EQ(namesIn(filepath::Dir(install_root_)),
            (Strings{".quelt-primary-runtime.install.lock", "quelt-primary-runtime"}));
  // One request for the manifest and one for the archive. The count must still be 2 after the
  // second run.
  EXPECT_EQ(server_->Requests().size(), 2u);

  // The next run finds the bundle and asks the server nothing.
  fake_->Enqueue(Answer("again"));
  Outcome second = Run(server_->URL() + "/manifest.json");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "again\n");
  EXPECT_EQ(server_->Requests().size(), 2u);
}

TEST_F(RuntimeE2ETest, FailedInstallationsLeaveTheRunGoing) {
  struct Case {
    const char* name;
    std::string manifest;  // served at /manifest.json
    std::string url;       // the manifest setting; "" for the server's
    std::string want_log;
  };
  // Each case stops the installation at a different point: choosing the package, checking the
  // downloaded archive, and checking the manifest address before any fetch. The false digest has
  // the 64 digits of a SHA-256, so it is the comparison that fails. The host in the last case ends
  // in .invalid, a reserved name that never resolves.
  const Case cases[] = {
      {"no package for this platform", Manifest("darwin", Sha256Hex(archive_)), "",
       Sprintf("runtime manifest has no package for linux/%s", kArch)},
      {"digest mismatch", Manifest("linux", std::string(64, '0')), "",
       "runtime archive sha256 mismatch: got " + Sha256Hex(archive_)},
      {"plain http elsewhere", "", "http://example.invalid/manifest.json",
       "runtime manifest URL must use https (plain http only on a loopback host): "
       "http://example.invalid/manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The route is set again for each case because each has its own manifest. In the last case the
    // body is empty and plays no part, since the run is given another address.
    server_->Handle("GET", "/manifest.json", ResponseScript(200).Body(c.manifest));
    fake_->Enqueue(Answer("still answered"));
    Outcome o = Run(c.url.empty() ? server_->URL() + "/manifest.json" : c.url);
    // A failed installation must not change the exit status or standard output; it is reported on
    // standard error alone, with the reason.
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "still answered\n");
    EXPECT_NE(o.err.find("bundled runtime auto-install failed"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.want_log), std::string::npos) << o.err;
    // No archive, staging or next folder stays beside the install root.
    EXPECT_EQ(namesIn(filepath::Dir(install_root_)),
              (Strings{".quelt-primary-runtime.install.lock"}));
  }
}

}  // namespace
}  // namespace quelt::cmdquelt
