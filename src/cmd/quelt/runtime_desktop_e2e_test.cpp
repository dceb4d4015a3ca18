// The runtime bundle through `quelt desktop`: the installer finds no bundle, installs one from
// the manifest at a loopback server in the background, and the runtime routes show, switch and
// prepare it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/http_test_server.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using testutil::ResponseScript;

#if defined(__x86_64__)
// The value goes into the manifest's "arch", so the package matches the machine the test was built
// for. On any other architecture neither branch defines it, and its use in Manifest() fails to
// compile.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#endif

// Each test gets its own temporary home, model fake and file server. A test must register
// /manifest.json before it calls Start(), because the desktop begins installing by itself once it
// is up.
class RuntimeDesktopE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    auto server = testutil::NewHTTPTestServer();
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    const std::string tree = root_->Join("tree");
    ASSERT_FALSE(MkdirAll(tree + "/dependencies/python/bin", 0755));
    ASSERT_FALSE(MkdirAll(tree + "/dependencies/bin", 0755));
    ASSERT_FALSE(WriteFile(tree + "/runtime.json", R"({"bundleVersion":"desk-1"})"));
    // The bundle's interpreter is a small script that hands over to the system Python, which keeps
    // the archive tiny. Mode 0755 matters because tar records it and the installed file has to be
    // executable.
    ASSERT_FALSE(WriteFile(tree + "/dependencies/python/bin/python3",
                           "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755));
    ASSERT_FALSE(WriteFile(tree + "/dependencies/bin/hello", "#!/bin/sh\necho hi\n", 0755));
    // "-C tree ." packs the entries relative to the tree, so runtime.json sits at the top of the
    // archive and not under a "tree" folder.
    Command tar({"/usr/bin/tar", "-czf", root_->Join("bundle.tar.gz"), "-C", tree, "."});
    ASSERT_TRUE(tar.CombinedOutput(Background()).ok());
    // The same bytes are served and measured: Manifest() takes the digest and the size from this
    // copy, so both agree with what the server sends.
    archive_ = *ReadFile(root_->Join("bundle.tar.gz"));
    server_->Handle("GET", "/bundle.tar.gz", ResponseScript(200).Body(archive_));
  }

  void Start(std::vector<std::string> env = {}) {
    env.push_back("QUELT_RUNTIME_MANIFEST_URL=" + server_->URL() + "/manifest.json");
    // This puts the cache inside the temporary home. The install root expected in the tests,
    // xdg/quelt-runtimes/quelt-primary-runtime, follows from it.
    env.push_back("XDG_CACHE_HOME=" + root_->Join("xdg"));
    auto serve = testutil::QueltServe::Start(
        {QUELT_BINARY, "desktop", root_->Join("app"), fake_->BaseURL(), std::move(env)});
    ASSERT_TRUE(serve.ok()) << serve.err().Message();
    serve_ = std::move(*serve);
  }

  std::string Manifest() const {
    return Sprintf(R"({"packages":[{"platform":"linux","arch":"%s","url":"%s/bundle.tar.gz",)"
                   R"("sha256":"%s","sizeBytes":%d}]})",
                   kArch, server_->URL(), Sha256Hex(archive_), archive_.size());
  }

  // Parsing runs without exceptions, so a reply that is not JSON, or has no "runtime" key, gives a
  // null value instead of ending the test with a throw.
  json::Value Runtime(const testutil::CurlReply& reply) {
    json::Value body = json::Value::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("runtime") ? body["runtime"] : json::Value();
  }

  // Polls the status until it leaves the given states; a guard against a hang, not a timing.
  json::Value WaitBeyond(std::initializer_list<std::string_view> states) {
    // 600 rounds with a pause of 100 ms make about a minute, plus the time of the requests. When
    // the rounds run out the last answer is returned without a failure, so the caller must check
    // the status itself.
    json::Value runtime;
    for (int i = 0; i < 600; ++i) {
      runtime = Runtime(serve_->Curl("GET", "/api/desktop/runtime"));
      const std::string status = runtime.value("status", "");
      if (std::find(states.begin(), states.end(), status) == states.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return runtime;
  }

  // One chat turn that activates and calls load_workspace_dependencies; what the tool answered.
  std::string DependenciesTurn(const std::string& session) {
    // Requests pile up in the fake over the whole test, so the turn is located by the count before
    // it. With 3 earlier requests, this turn's are at indexes 3, 4 and 5, and the one returned is
    // index 5.
    const size_t before = fake_->Requests().size();
    // Three answers are queued before the chat starts, one for each model request of the turn:
    // find the tool, call it, then finish with plain text. The third request is the first to carry
    // the tool's result.
    fake_->Enqueue(
        testutil::OpenAIStream()
            .ToolCall(0, "call_f", "find_tools", R"({"names":["load_workspace_dependencies"]})")
            .Finish("tool_calls")
            .Done());
    fake_->Enqueue(testutil::OpenAIStream()
                       .ToolCall(0, "call_l", "load_workspace_dependencies", "{}")
                       .Finish("tool_calls")
                       .Done());
    fake_->Enqueue(testutil::OpenAIStream().Content("ok").Finish("stop").Done());
    testutil::CurlReply chat = serve_->Curl(
        "POST", "/api/chat",
        json::Value{{"message", "deps"}, {"session_id", session}, {"op_id", "op-" + session}}
            .dump());
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns a string.
    EXPECT_EQ(chat.status, 200) << chat.body;
    const std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
    // A turn that made fewer than three requests gives an empty string, in which the callers'
    // searches find nothing, so their expectations fail.
    return reqs.size() >= before + 3 ? reqs[before + 2].body : std::string();
  }

  // Members are destroyed in reverse order, so the desktop handle goes before the two servers it
  // talks to, and the temporary home goes last.
  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::HTTPTestServer> server_;
  std::unique_ptr<testutil::QueltServe> serve_;
  std::string archive_;
};

TEST_F(RuntimeDesktopE2ETest, InstallsInTheBackgroundAndTheRoutesSwitchIt) {
  server_->Handle("GET", "/manifest.json", ResponseScript(200).Body(Manifest()));
  Start();
  const std::string first =
      Runtime(serve_->Curl("GET", "/api/desktop/runtime")).value("status", "");
  // The installation runs beside the routes, so the first answer may come before or after it has
  // begun; both states are accepted.
  EXPECT_TRUE(first == "pending" || first == "installing") << first;
  json::Value runtime = WaitBeyond({"pending", "installing"});
  ASSERT_EQ(runtime.value("status", ""), "available") << runtime.dump() << serve_->Stderr();
  const std::string root = root_->Join("xdg/quelt-runtimes/quelt-primary-runtime");
  EXPECT_EQ(runtime.value("root", ""), root);
  EXPECT_EQ(runtime.value("python", ""), root + "/dependencies/python/bin/python3");
  EXPECT_EQ(runtime.value("native_bin", ""), root + "/dependencies/bin");
  EXPECT_EQ(runtime.value("bundle_version", ""), "desk-1");
  EXPECT_FALSE(runtime.value("source", "").empty());
  EXPECT_TRUE(runtime.value("available", false));
  json::Value status = json::Value::parse(serve_->Curl("GET", "/api/desktop/status").body);
  EXPECT_EQ(status["runtime"]["root"], root);
  // This count is taken once the bundle is installed. The last line of the test compares it again
  // to show that switching and preparing fetched nothing more.
  const size_t requests = server_->Requests().size();
  // A chat turn's tools see the installed bundle.
  EXPECT_NE(DependenciesTurn("s1").find("Runtime root: `" + root + "`"), std::string::npos);

  // Off: saved and in force at once.
  testutil::CurlReply off = serve_->Curl("PATCH", "/api/desktop/runtime", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(Runtime(off).value("status", ""), "disabled");
  // A disabled runtime reports no root, although the bundle stays on disk, as the later ensure
  // shows.
  EXPECT_FALSE(Runtime(off).contains("root"));
  // Reading the file proves that the switch was saved and not just held in memory. The patch named
  // "enabled" alone, yet "auto_install" must be there as true.
  json::Value saved = json::Value::parse(*ReadFile(serve_->Home() + "/config.json"));
  EXPECT_EQ(saved["desktop"]["runtime"]["enabled"], false);
  EXPECT_EQ(saved["desktop"]["runtime"]["auto_install"], true);
  EXPECT_NE(DependenciesTurn("s2").find("Workspace dependencies are not configured"),
            std::string::npos);
  // On again: pending, and nothing is installed by the switch.
  testutil::CurlReply on = serve_->Curl("PATCH", "/api/desktop/runtime", R"({"enabled":true})");
  // Switching on does not look for the bundle at once: the state stays "pending" until something
  // prepares it, here the ensure request below.
  EXPECT_EQ(Runtime(on).value("status", ""), "pending");
  EXPECT_EQ(serve_->Curl("PATCH", "/api/desktop/runtime", "not json").status, 400);
  // Preparing finds the installed bundle.
  testutil::CurlReply ensured = serve_->Curl("POST", "/api/desktop/runtime/ensure");
  EXPECT_EQ(ensured.status, 200) << ensured.body;
  EXPECT_EQ(Runtime(ensured).value("status", ""), "available");
  EXPECT_EQ(Runtime(ensured).value("root", ""), root);
  EXPECT_EQ(server_->Requests().size(), requests);
}

// A 404 for the manifest ends the installation before there is any archive address to fetch, which
// leads to "failed".
TEST_F(RuntimeDesktopE2ETest, FailedAndMissingPreparations) {
  server_->Handle("GET", "/manifest.json", ResponseScript(404));
  Start();
  json::Value runtime = WaitBeyond({"pending", "installing"});
  EXPECT_EQ(runtime.value("status", ""), "failed") << runtime.dump();
  testutil::CurlReply failed = serve_->Curl("POST", "/api/desktop/runtime/ensure");
  EXPECT_EQ(failed.status, 500);
  json::Value body = json::Value::parse(failed.body);
  // The server's status code must reach the user in the error text, and the reply carries the same
  // text twice: at the top level and inside "runtime".
  EXPECT_NE(body.value("error", "").find("404"), std::string::npos) << failed.body;
  EXPECT_EQ(body["runtime"]["status"], "failed");
  EXPECT_EQ(body["runtime"]["error"], body["error"]);
  // Without installing, preparing answers "missing".
  EXPECT_EQ(serve_->Curl("PATCH", "/api/desktop/runtime", R"({"auto_install":false})").status, 200);
  // With automatic installation off, the same absent bundle is no longer an error: the answer is
  // 200, and the message of the earlier failure is gone from the reply.
  testutil::CurlReply missing = serve_->Curl("POST", "/api/desktop/runtime/ensure");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(Runtime(missing).value("status", ""), "missing");
  EXPECT_FALSE(Runtime(missing).contains("error"));
}

}  // namespace
}  // namespace quelt::cmdquelt
