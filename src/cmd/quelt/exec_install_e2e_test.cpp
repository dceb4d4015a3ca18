// The install tools in `quelt exec`: the real program against the scripted OpenAI-compatible
// fake, installing the npm server-everything peer with install_mcp and a skill archive from a
// loopback HTTPS code host with install_skill.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/zip_writer.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "mcp/peers_for_test.h"
#include "testutil/fake_openai.h"
#include "testutil/network_fakes.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using testutil::OpenAIStream;

// Each test queues the model's replies on fake_ with Enqueue before calling Run, because the
// program takes them in order while it works. Run blocks until the program has ended, so the
// checks that follow read a finished record of requests.
class ExecInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    home_ = root_->Join("home");
    cwd_ = root_->Join("cwd");
    tmp_ = root_->Join("tmp");
    // The folders must exist before the program starts, since one is its working directory and
    // another its TMPDIR. An Error converts to true when it holds a failure, so ASSERT_FALSE here
    // demands success.
    for (const std::string& dir : {home_, cwd_, tmp_, root_->Join("ws")}) {
      ASSERT_FALSE(MkdirAll(dir, 0755));
    }
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
  }

  // Runs the program to its end with the query. The result is the exit code, the negated signal
  // number if a signal ended it, or -100 when there is no status at all.
  int Run(const std::string& query, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {
        QUELT_BINARY,     "exec",        "--api-key",       "K",       "--api-base",
        fake_->BaseURL(), "--workspace", root_->Join("ws"), "--query", query};
    Command cmd(args);
    std::vector<std::string> vars = {"QUELT_HOME=" + home_,
                                     "HOME=" + root_->Path(),
                                     "TMPDIR=" + tmp_,
                                     "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "LANG=en_US.UTF-8",
                                     "QUELT_LANGUAGE=en-US",
                                     "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                                     "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
    // The caller's entries follow the common ones, so a test adds only what is special to it, such
    // as the code host for install_skill.
    vars.insert(vars.end(), env.begin(), env.end());
    cmd.SetEnv(vars);
    cmd.SetDir(cwd_);
    cmd.SetStdin(Stdio::Null());
    cmd.SetStdout(Stdio::Capture());
    cmd.SetStderr(Stdio::Capture());
    EXPECT_FALSE(cmd.Start());
    // A guard against a run that never ends, not a measure of its speed.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    Error err = cmd.Wait(ctx);
    cancel();
    // A non-zero exit arrives as an ExitError and is an ordinary result for the caller to compare;
    // any other error means the wait itself went wrong.
    EXPECT_TRUE(!err || As<ExitError>(err) != nullptr) << err.Message();
    // Kept in a member because Run returns only the status; a failing EXPECT_EQ evaluates its
    // streamed operand after Run, so it prints this run's output.
    stderr_ = cmd.CapturedStderr();
    auto status = cmd.Status();
    return status ? (status->signal ? -status->signal : status->code) : -100;
  }

  // A complete reply that asks for one tool call. The finish reason "tool_calls" marks it as a
  // request to run the tool, where Answer uses "stop" to end the turn.
  static OpenAIStream Call(std::string name, std::string args) {
    return OpenAIStream().ToolCall(0, "call_1", name, args).Finish("tool_calls").Done();
  }
  static OpenAIStream Answer(std::string text) {
    return OpenAIStream().Content(text).Finish("stop").Done();
  }

  // The content of the last tool message the model was sent in request i.
  std::string ToolMessage(size_t i) {
    auto requests = fake_->Requests();
    // An index past the recorded requests gives an empty string, so a run that stopped early fails
    // the text comparison instead of reading out of bounds.
    if (i >= requests.size()) return "";
    nlohmann::json body = nlohmann::json::parse(requests[i].body, nullptr, false);
    std::string out;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") != "tool") continue;
      // Each match overwrites the one before, because every request repeats the conversation so
      // far. With an install result followed by a sum result, request 2 yields the sum. Content
      // that is not a string is returned as its JSON text.
      out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return out;
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, cwd_, tmp_, stderr_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
};

// Three model requests make up the turn. Request 0 is answered with the install call, request 1
// carries the install result and is answered with a call to the new server's tool, and request 2
// carries the sum. The second call can only work if the server was connected in mid-turn.
TEST_F(ExecInstallTest, InstalledServerIsUsableInTheSameTurnAndNothingIsRecorded) {
  ASSERT_TRUE(mcp::testing::PeersInstalled()) << "run scripts/setup.sh to install tests/peers";
  const std::string install =
      nlohmann::json({{"name", "everything"},
                      {"command", "node"},
                      {"args", {mcp::testing::EverythingScript(), "stdio"}}})
          .dump();
  fake_->Enqueue(Call("install_mcp", install));
  // The tool name joins the prefix, the server name given to install_mcp and the server's own tool
  // name, so renaming the server above means changing this too.
  fake_->Enqueue(Call("mcp_everything_get-sum", R"({"a":2,"b":3})"));
  fake_->Enqueue(Answer("five"));
  EXPECT_EQ(Run("install the everything server and add 2 and 3"), 0) << stderr_;
  EXPECT_EQ(ToolMessage(1),
            "MCP server 'everything' installed and activated.\n- Type: stdio\n- Visible in "
            "Settings > MCP Servers and persisted in installed-halvikmcps.json.");
  EXPECT_NE(ToolMessage(2).find("The sum of 2 and 3 is 5"), std::string::npos) << ToolMessage(2);
  // Stat has to fail here: the run must leave no such file in its home.
  EXPECT_FALSE(Stat(home_ + "/installed-halvikmcps.json").ok());
}

TEST_F(ExecInstallTest, SkillArchiveIsUnpackedThenRefusedWithoutAnInstaller) {
  auto ca = testutil::TestCA::New({"localhost"});
  ASSERT_TRUE(ca.ok());
  auto server = testutil::NewHTTPSTestServer(**ca);
  ASSERT_TRUE(server.ok());
  std::string zip;
  // The writer hands over the archive in pieces, which are gathered in memory; returning an empty
  // Error tells it that the piece was accepted.
  archive::ZipWriter w([&zip](std::string_view piece) {
    zip.append(piece);
    return Error();
  });
  // The entry sits under a top folder named after the repository and branch, the layout a code
  // host gives its branch archives.
  ASSERT_FALSE(w.Create({"notes-main/SKILL.md", std::nullopt, 0}));
  ASSERT_FALSE(w.Write("---\nname: notes\ndescription: Notes\n---\nbody\n"));
  // Close must come before the bytes are served, since a zip's central directory is written at its
  // end.
  ASSERT_FALSE(w.Close());
  // The URL given to the tool names only the repository, so this route also fixes the archive
  // address that the tool must derive from it.
  server->http->Handle("GET", "/me/notes/archive/refs/heads/main.zip",
                       testutil::ResponseScript(200).Body(zip));
  // The port is chosen at run time, so the same host string goes into both the skill's URL and
  // QUELT_GITHUB_WEB_HOST; the two have to agree.
  const std::string host = Sprintf("127.0.0.1:%d", server->Port());

  fake_->Enqueue(Call("install_skill", Sprintf(R"({"url":"https://%s/me/notes"})", host)));
  fake_->Enqueue(Answer("done"));
  EXPECT_EQ(Run("install my skill", {"QUELT_GITHUB_WEB_HOST=" + host,
                                     "QUELT_SKILL_DOWNLOAD_CA_FILE=" + (*ca)->CAFile()}),
            0)
      << stderr_;
  // The refusal reaches the model as a tool message and the run still exits with 0, because a
  // failed tool call does not fail the turn.
  EXPECT_EQ(ToolMessage(1),
            "[tool_error]\ninstall Skill as v4 Component: v4 Skill installer is not configured");
  // Exactly one request shows that the archive was fetched before the refusal and that the
  // download was not repeated.
  EXPECT_EQ(server->http->Requests().size(), 1u);
  // The staging folder went with the call.
  auto left = ReadDir(tmp_);
  ASSERT_TRUE(left.ok());
  for (const DirEntry& e : *left) EXPECT_FALSE(e.name.starts_with("quelt-skill-")) << e.name;
  server->http->Stop();
  server->tls->Stop();
}

// Whether request i offered the tool, and whether its body holds text.
bool Offers(testutil::FakeOpenAI& fake, size_t i, const std::string& tool) {
  auto requests = fake.Requests();
  // A request that was never made counts as not offering the tool. A negative check therefore
  // needs a positive one on a later request beside it, as the last test has.
  if (i >= requests.size()) return false;
  nlohmann::json body = nlohmann::json::parse(requests[i].body, nullptr, false);
  for (const auto& t : body["tools"]) {
    if (t["function"].value("name", "") == tool) return true;
  }
  return false;
}
bool Holds(testutil::FakeOpenAI& fake, size_t i, const std::string& text) {
  auto requests = fake.Requests();
  // The search runs over the raw JSON body, so text containing quotes or line breaks would have to
  // be given in its escaped form.
  return i < requests.size() && requests[i].body.find(text) != std::string::npos;
}

// The skill's body names a tool that request 0 does not offer. Once load_skill has run, request 1
// must offer it, so the tool list is worked out again between two requests of one turn.
TEST_F(ExecInstallTest, LoadedSkillOffersTheToolsItNames) {
  ASSERT_FALSE(MkdirAll(cwd_ + "/.quelt/skills/notes", 0755));
  ASSERT_FALSE(WriteFile(cwd_ + "/.quelt/skills/notes/SKILL.md",
                         "---\nname: notes\ndescription: Keep notes\n---\nFirst call "
                         "`get_context_remaining`.\n"));
  fake_->Enqueue(Call("load_skill", R"({"name":"notes"})"));
  fake_->Enqueue(Answer("ok"));
  EXPECT_EQ(Run("take notes"), 0) << stderr_;
  EXPECT_FALSE(Offers(*fake_, 0, "get_context_remaining"));
  EXPECT_TRUE(Offers(*fake_, 1, "get_context_remaining"));
  // While the skill's own envelope is the latest message, no reminder repeats it.
  EXPECT_FALSE(Holds(*fake_, 1, "[ACTIVE SKILL: notes]"));
}

}  // namespace
}  // namespace quelt::cmdquelt
