// `quelt exec` end to end: the real program as a child process with a home, a workspace and a
// trace folder of its own, against the scripted OpenAI-compatible fake on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"
#include "tools/process_tree.h"

namespace quelt::cmdquelt {
namespace {

using testutil::OpenAIStream;
using Strings = std::vector<std::string>;

struct ExecOutcome {
  int status = -1;
  int signal = 0;
  std::string out, err;
};

class ExecE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    home_ = root_->Join("home");
    workspace_ = root_->Join("ws");
    trace_ = root_->Join("trace");
    cwd_ = root_->Join("cwd");
    ASSERT_FALSE(MkdirAll(home_, 0755));
    ASSERT_FALSE(MkdirAll(workspace_, 0755));
    ASSERT_FALSE(MkdirAll(cwd_, 0755));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
  }

  std::vector<std::string> Env() const {
    return {"QUELT_HOME=" + home_, "HOME=" + root_->Path(), "PATH=/usr/local/bin:/usr/bin:/bin",
            "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US",
            // The maker's model gateway is a setting: point it where nothing listens, so no
            // run ever leaves the machine.
            "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
            // So is the runtime manifest: a run that finds no bundle asks a loopback port.
            "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
  }

  // The common flags of a run against the fake.
  Strings Flags(std::string query) const {
    return {"exec",     "--api-key",      "K",    "--api-base", fake_->BaseURL(), "--workspace",
            workspace_, "--trace-output", trace_, "--query",    std::move(query)};
  }

  std::unique_ptr<Command> Start(Strings args, std::string input = "") {
    args.insert(args.begin(), QUELT_BINARY);
    auto cmd = std::make_unique<Command>(args);
    cmd->SetEnv(Env());
    cmd->SetDir(cwd_);
    cmd->SetStdin(input.empty() ? Stdio::Null() : Stdio::FromString(input));
    cmd->SetStdout(Stdio::Capture());
    cmd->SetStderr(Stdio::Capture());
    EXPECT_FALSE(cmd->Start());
    return cmd;
  }

  static ExecOutcome Finish(Command& cmd) {
    // A guard against a run that never ends, not a measure of its speed.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    Error err = cmd.Wait(ctx);
    cancel();
    EXPECT_TRUE(!err || As<ExitError>(err) != nullptr) << err.Message();
    ExecOutcome o;
    if (std::optional<ExitStatus> status = cmd.Status()) {
      o.status = status->code;
      o.signal = status->signal;
    }
    o.out = cmd.CapturedStdout();
    o.err = cmd.CapturedStderr();
    return o;
  }

  ExecOutcome Run(Strings args, std::string input = "") {
    std::unique_ptr<Command> cmd = Start(std::move(args), std::move(input));
    return Finish(*cmd);
  }

  json::Value Status(const std::string& path) const {
    Result<std::string> text = ReadFile(path);
    EXPECT_TRUE(text.ok()) << path;
    if (!text.ok()) return json::Value();
    return json::Value::parse(*text, nullptr, false);
  }
  json::Value TraceStatus() const { return Status(trace_ + "/status.json"); }

  // The names in the trace folder.
  Strings TraceFiles() const {
    Strings names;
    if (Result<std::vector<DirEntry>> entries = ReadDir(trace_); entries.ok()) {
      for (const DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  static OpenAIStream Answer(std::string_view text) {
    return OpenAIStream().Content(text).Finish("stop").Usage(10, 5).Done();
  }
  static OpenAIStream Calls(std::vector<std::pair<std::string, std::string>> calls) {
    OpenAIStream s;
    int i = 0;
    for (auto& [name, args] : calls) {
      s.ToolCall(i, "call_" + std::to_string(i) + "_" + name, name, args);
      ++i;
    }
    return s.Finish("tool_calls").Usage(10, 5).Done();
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, workspace_, trace_, cwd_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
};

std::string JSONString(std::string_view s) { return *json::Marshal(std::string(s)); }

TEST_F(ExecE2ETest, ToolCallsThenAnswerLeaveStatusAndDiagnostics) {
  ASSERT_FALSE(WriteFile(workspace_ + "/notes.txt", "alpha\nbeta\n", 0644));
  const std::string patch =
      "*** Begin Patch\n*** Update File: notes.txt\n@@\n alpha\n-beta\n+gamma\n*** End Patch";
  fake_->Enqueue(Calls({{"exec", "{\"command\":\"echo made-by-shell > made.txt\"}"}}));
  fake_->Enqueue(Calls({{"read_file", "{\"path\":" + JSONString(workspace_ + "/made.txt") + "}"}}));
  fake_->Enqueue(Calls({{"apply_patch", "{\"patch\":" + JSONString(patch) + "}"}}));
  fake_->Enqueue(Answer("All done."));

  ExecOutcome o = Run(Flags("make the files"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "All done.\n");
  EXPECT_NE(o.err.find("msg=\"run mode\""), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("msg=done"), std::string::npos) << o.err;

  // The tools did their work, in the workspace given.
  EXPECT_EQ(*ReadFile(workspace_ + "/made.txt"), "made-by-shell\n");
  EXPECT_EQ(*ReadFile(workspace_ + "/notes.txt"), "alpha\ngamma\n");
  ASSERT_EQ(fake_->Requests().size(), 4u);
  EXPECT_NE(fake_->Requests()[2].body.find("made-by-shell"), std::string::npos);

  // The status record: success, with the keys in their order and the export results.
  Result<std::string> raw = ReadFile(trace_ + "/status.json");
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(raw->starts_with("{\n  \"ok\": true,\n  \"stage\": \"success\",\n")) << *raw;
  EXPECT_TRUE(raw->ends_with("}\n"));
  const char* order[] = {"\"ok\"",        "\"stage\"",     "\"session_id\"",   "\"session_dir\"",
                         "\"workspace\"", "\"output\"",    "\"trace_output\"", "\"status_file\"",
                         "\"model\"",     "\"query_len\"", "\"started_at\"",   "\"finished_at\"",
                         "\"log_files\""};
  size_t at = 0;
  for (const char* key : order) {
    size_t found = raw->find(std::string("\n  ") + key + ":");
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }
  EXPECT_EQ(raw->find("\"error\""), std::string::npos);
  EXPECT_EQ(raw->find("\"resumed\""), std::string::npos);

  json::Value status = json::Value::parse(*raw);
  const std::string session_id = status["session_id"];
  EXPECT_TRUE(session_id.starts_with("run_")) << session_id;
  EXPECT_EQ(status["session_dir"], home_ + "/sessions/" + session_id);
  EXPECT_EQ(status["workspace"], workspace_);
  EXPECT_EQ(status["output"], workspace_);
  EXPECT_EQ(status["query_len"], 14);
  EXPECT_NE(status["finished_at"], "");
  for (const char* name :
       {"chat.log", "full_output.log", "http_raw.log", "messages.jsonl", "metadata.json"}) {
    EXPECT_EQ(status["log_files"][name]["copied"], true) << name;
  }

  // The trace folder holds the diagnostics and no temporary file.
  for (const std::string& name : TraceFiles()) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
  Result<std::string> messages = ReadFile(trace_ + "/messages.jsonl");
  ASSERT_TRUE(messages.ok());
  EXPECT_NE(messages->find("All done."), std::string::npos);
  Result<std::string> full = ReadFile(trace_ + "/full_output.log");
  ASSERT_TRUE(full.ok());
  EXPECT_NE(full->find("msg=\"run mode\""), std::string::npos);
  // The session keeps its own log, beginning with the lines of the start-up.
  Result<std::string> session_log =
      ReadFile(home_ + "/sessions/" + session_id + "/full_output.log");
  ASSERT_TRUE(session_log.ok());
  EXPECT_NE(session_log->find("runtime initialized"), std::string::npos);
}

TEST_F(ExecE2ETest, RunIsTheSameCommandAndReadsTheQueryFromStandardInput) {
  fake_->Enqueue(Answer("from stdin"));
  Strings args = {"run",
                  "--api-key",
                  "K",
                  "--api-base",
                  fake_->BaseURL(),
                  "--workspace",
                  workspace_,
                  "--trace-output",
                  trace_,
                  "--query-file",
                  "-",
                  "--status-file",
                  root_->Join("s/status.json")};
  ExecOutcome o = Run(args, "  what is up?\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "from stdin\n");
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_NE(fake_->Requests()[0].body.find("what is up?"), std::string::npos);
  json::Value status = Status(root_->Join("s/status.json"));
  EXPECT_EQ(status["stage"], "success");
  EXPECT_EQ(status["query_len"], 11);
  EXPECT_FALSE(Lstat(trace_ + "/status.json").ok());
}

TEST_F(ExecE2ETest, ATurnThatStartsABackgroundTaskWaitsForItsContinuation) {
  fake_->Enqueue(Calls(
      {{"exec", "{\"command\":\"sleep 1; echo bg-finished > bg.txt\",\"background\":true}"}}));
  fake_->Enqueue(Answer("Started it in the background."));
  fake_->Enqueue(Answer("The background task finished."));

  ExecOutcome o = Run(Flags("run it in the background"));
  ASSERT_EQ(o.status, 0) << o.err;
  // The answer is the continuation's: the run waited for the task and the turn it woke.
  EXPECT_EQ(o.out, "The background task finished.\n");
  EXPECT_EQ(fake_->Requests().size(), 3u);
  EXPECT_EQ(*ReadFile(workspace_ + "/bg.txt"), "bg-finished\n");
  EXPECT_EQ(TraceStatus()["stage"], "success");
}

TEST_F(ExecE2ETest, EachStageFailureHasItsStageStatusAndExitCode) {
  struct Case {
    const char* stage;
    Strings extra;
    std::string error;  // the start of the recorded error
  };
  const Case cases[] = {
      {"domain_bootstrap", {"--domain", "genomics"}, "the skill market is not available"},
      {"plugin_bootstrap",
       {"--plugin", "p1", "--plugin", "p1"},
       "Plugin \"p1\": the skill market is not available in this build"},
      {"tool_allowlist",
       {"--allowed-tools", "read_file, no_such_tool,search_marketplace_plugins"},
       "unknown tools: no_such_tool, search_marketplace_plugins"},
      {"resume_session",
       {"--resume", "nothing-like-this"},
       "--resume: no session matches \"nothing-like-this\""},
      {"run_turn", {}, "frontend/exec: turn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    RemoveAll(trace_).IgnoreError();
    if (std::string_view(c.stage) == "run_turn") {
      fake_->Enqueue(testutil::OpenAIErrorAnswer(
          400, R"({"error":{"message":"bad request from the test","type":"invalid_request"}})"));
    }
    Strings args = Flags("hello");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ExecOutcome o = Run(args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(std::string(c.stage) + " error: " + c.error), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("quelt exec status_file: " + trace_ + "/status.json\n"), std::string::npos)
        << o.err;
    json::Value status = TraceStatus();
    EXPECT_EQ(status["ok"], false);
    EXPECT_EQ(status["stage"], c.stage);
    EXPECT_TRUE(status["error"].get<std::string>().starts_with(c.error)) << status["error"];
    EXPECT_NE(status["finished_at"], "");
  }
  // The allow-list is recorded normalised.
  RemoveAll(trace_).IgnoreError();
  Strings args = Flags("hello");
  args.insert(args.end(), {"--allowed-tools", " b, a,,a", "--domain", "x"});
  ExecOutcome o = Run(args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(TraceStatus()["allowed_tools"], (json::Value{"a", "b"}));
}

TEST_F(ExecE2ETest, AnAgentThatCannotBeBuiltFailsItsStage) {
  // A home that is a file: no session folder, no runtime directory.
  std::string file_home = root_->Join("home-file");
  ASSERT_FALSE(WriteFile(file_home, "x"));
  std::unique_ptr<Command> cmd;
  {
    Strings full = Flags("hello");
    full.insert(full.begin(), QUELT_BINARY);
    cmd = std::make_unique<Command>(full);
    std::vector<std::string> env = Env();
    env[0] = "QUELT_HOME=" + file_home;
    cmd->SetEnv(env);
    cmd->SetDir(cwd_);
    cmd->SetStdin(Stdio::Null());
    cmd->SetStdout(Stdio::Capture());
    cmd->SetStderr(Stdio::Capture());
    ASSERT_FALSE(cmd->Start());
  }
  ExecOutcome o = Finish(*cmd);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("build_agent error: "), std::string::npos) << o.err;
  EXPECT_EQ(TraceStatus()["stage"], "build_agent");
}

TEST_F(ExecE2ETest, UsageAndSetupErrorsLeaveNoStatus) {
  struct Case {
    const char* name;
    Strings args;
    int status;
    std::string err;  // a piece of standard error
  };
  Strings no_key = {"exec", "--workspace", workspace_, "--trace-output", trace_, "--query", "hi"};
  const Case cases[] = {
      {"both session flags",
       {"exec", "--resume", "a", "--session-id", "b", "--query", "x"},
       2,
       "error: use either --resume or --session-id\n"},
      {"unknown flag", {"exec", "--no-such-flag"}, 2, "flag provided but not defined"},
      {"help", {"exec", "-h"}, 0, "-background-timeout"},
      {"empty plugin", {"exec", "--plugin", " ", "--query", "x"}, 2, "value cannot be empty"},
      {"no query", {"exec", "--api-key", "K"}, 1, "error: --query or --query-file is required\n"},
      {"unreadable query file",
       {"exec", "--query-file", "/nonexistent/q.txt"},
       1,
       "error reading query: "},
      {"no credential", no_key, 1,
       "error: model provider is not configured (run quelt login, or quelt config set --api-key "
       "KEY)\n"},
      {"invalid session id",
       {"exec", "--api-key", "K", "--session-id", "../x", "--query", "hi"},
       1,
       "error: --session-id \"../x\": invalid session id"},
  };
  for (const Case& c : cases) {
    ExecOutcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << "\n" << o.err;
    EXPECT_FALSE(Lstat(trace_).ok()) << c.name;
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(ExecE2ETest, TakenSessionIDNamesResume) {
  fake_->Enqueue(Answer("first"));
  Strings args = Flags("one");
  args.insert(args.end(), {"--session-id", " run_fixed_1 "});
  ExecOutcome first = Run(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(TraceStatus()["session_id"], "run_fixed_1");
  ExecOutcome again = Run(args);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("error: --session-id \"run_fixed_1\": session already exists; use "
                           "--resume run_fixed_1 to continue it"),
            std::string::npos)
      << again.err;
}

TEST_F(ExecE2ETest, ResumeByUniquePrefixContinuesAndAnAmbiguousPrefixListsCandidates) {
  for (const char* id : {"run_alpha_1", "run_beta_1", "run_beta_2"}) {
    fake_->Enqueue(Answer(std::string("answer of ") + id));
    Strings args = Flags(std::string("question of ") + id);
    args.insert(args.end(), {"--session-id", id});
    ExecOutcome o = Run(args);
    ASSERT_EQ(o.status, 0) << o.err;
  }

  fake_->Enqueue(Answer("continued"));
  Strings args = {"exec", "--api-key", "K",      "--api-base", fake_->BaseURL(), "--trace-output",
                  trace_, "--resume",  "run_al", "--query",    "and then?"};
  ExecOutcome o = Run(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "continued\n");
  // The conversation carried over into the resumed turn's request.
  const std::string body = fake_->Requests().back().body;
  EXPECT_NE(body.find("question of run_alpha_1"), std::string::npos);
  EXPECT_NE(body.find("answer of run_alpha_1"), std::string::npos);
  EXPECT_NE(body.find("and then?"), std::string::npos);
  json::Value status = TraceStatus();
  EXPECT_EQ(status["session_id"], "run_alpha_1");
  EXPECT_EQ(status["resumed"], true);
  EXPECT_EQ(status["session_dir"], home_ + "/sessions/run_alpha_1");
  // The resumed session's log kept its first run and gained the second.
  Result<std::string> log = ReadFile(home_ + "/sessions/run_alpha_1/full_output.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("resuming session"), std::string::npos);
  EXPECT_LT(log->find("runtime initialized"), log->find("resuming session"));

  size_t before = fake_->Requests().size();
  args[8] = "run_be";
  ExecOutcome ambiguous = Run(args);
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_NE(ambiguous.err.find("resume_session error: --resume: more than one session matches "
                               "\"run_be\" (2 sessions: "),
            std::string::npos)
      << ambiguous.err;
  EXPECT_NE(ambiguous.err.find("run_beta_1"), std::string::npos);
  EXPECT_NE(ambiguous.err.find("run_beta_2"), std::string::npos);
  EXPECT_EQ(fake_->Requests().size(), before);
}

TEST_F(ExecE2ETest, ATerminationSignalWhileTheModelStallsEndsTheRunByThatSignal) {
  struct Case {
    int sig;
    const char* error;
  };
  const Case cases[] = {
      {SIGTERM, "received terminated"},
      {SIGINT, "received interrupt"},
      {SIGHUP, "received hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testutil::Gate release;
    fake_->Enqueue(OpenAIStream().Content("thinking...").WaitFor(release).Done());
    std::string status_file = root_->Join("status/status.json");
    Strings args = Flags("stall please");
    args.insert(args.end(), {"--status-file", status_file});
    const size_t before = fake_->Requests().size();
    std::unique_ptr<Command> cmd = Start(args);

    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    ASSERT_FALSE(fake_->WaitForRequests(ctx, before + 1));
    cancel();
    // The status file lies outside the workspace: the run's start record is there already.
    json::Value running = Status(status_file);
    EXPECT_EQ(running["stage"], "running");
    EXPECT_EQ(running["ok"], false);
    EXPECT_EQ(running["finished_at"], "");

    ASSERT_FALSE(cmd->Signal(c.sig));
    ExecOutcome o = Finish(*cmd);
    release.Open();
    EXPECT_EQ(o.signal, c.sig) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("quelt exec interrupted; exporting diagnostics"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("quelt exec status_file: " + status_file), std::string::npos);
    json::Value status = Status(status_file);
    EXPECT_EQ(status["ok"], false);
    EXPECT_EQ(status["stage"], "interrupted");
    EXPECT_EQ(status["error"], c.error);
    EXPECT_EQ(status["log_files"]["full_output.log"]["copied"], true);
    for (const std::string& name : TraceFiles()) {
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
}

TEST_F(ExecE2ETest, AHangupIgnoredAtStartStaysIgnored) {
  testutil::Gate release;
  fake_->Enqueue(OpenAIStream().Content("still here").WaitFor(release).Finish("stop").Done());
  Strings args = Flags("stall please");
  // nohup starts the program with SIGHUP ignored.
  args.insert(args.begin(), {"/usr/bin/nohup", QUELT_BINARY});
  auto cmd = std::make_unique<Command>(args);
  cmd->SetEnv(Env());
  cmd->SetDir(cwd_);
  cmd->SetStdin(Stdio::Null());
  cmd->SetStdout(Stdio::Capture());
  cmd->SetStderr(Stdio::Capture());
  ASSERT_FALSE(cmd->Start());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  ASSERT_FALSE(fake_->WaitForRequests(ctx, 1));
  cancel();
  ASSERT_FALSE(cmd->Signal(SIGHUP));
  release.Open();
  ExecOutcome o = Finish(*cmd);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "still here\n");
  EXPECT_EQ(o.err.find("interrupted"), std::string::npos) << o.err;
  EXPECT_EQ(TraceStatus()["stage"], "success");
}

TEST_F(ExecE2ETest, WithoutWorkspaceTheSessionWorkspaceIsCopiedIntoTheCurrentFolder) {
  fake_->Enqueue(Calls({{"exec",
                         "{\"command\":\"mkdir -p sub && echo out > sub/result.txt && "
                         "ln -s .. sub/up && mkfifo sub/pipe\"}"}}));
  fake_->Enqueue(Answer("copied"));
  Strings args = {"exec",           "--api-key", "K",       "--api-base",   fake_->BaseURL(),
                  "--trace-output", trace_,      "--query", "make a result"};
  ExecOutcome o = Run(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "copied\n");
  EXPECT_EQ(*ReadFile(cwd_ + "/sub/result.txt"), "out\n");
  // The link to the parent folder came across as a link, so the copy did not loop.
  Result<FileInfo> up = Lstat(cwd_ + "/sub/up");
  ASSERT_TRUE(up.ok());
  EXPECT_TRUE(up->IsSymlink());
  // What could not be copied is named on standard error; the run still succeeds.
  EXPECT_NE(o.err.find("entry not copied"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("sub/pipe"), std::string::npos) << o.err;
  EXPECT_FALSE(Lstat(cwd_ + "/sub/pipe").ok());
  json::Value status = TraceStatus();
  EXPECT_EQ(status["stage"], "success");
  EXPECT_EQ(status["output"], ".");
  EXPECT_EQ(status["workspace"], status["session_dir"].get<std::string>() + "/workspace");
}

// ---- A termination signal ends what the run's tools started ---------------------------------

// The process group a tool command wrote into path once it ran ("<id>\n"), or 0 while it has not.
int64_t WrittenGroup(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok() || !text->ends_with('\n')) return 0;
  return std::stoll(*text);
}

// The groups still holding a live process (a zombie waiting for init does not count) once they
// had the time to die; each one left is killed, so a failure leaves nothing running.
std::vector<int64_t> GroupsLeftAlive(const std::vector<int64_t>& groups) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  std::vector<int64_t> alive;
  for (int64_t pgid : groups) {
    if (tools::waitProcessGroupEmpty(ctx, pgid)) alive.push_back(pgid);
  }
  cancel();
  for (int64_t pgid : alive) ::kill(-static_cast<pid_t>(pgid), SIGKILL);
  return alive;
}

TEST_F(ExecE2ETest, ATerminationSignalKillsTheRunsForegroundAndBackgroundCommands) {
  struct Case {
    int sig;
    int second;  // a second signal right after the first, or 0
    const char* error;
  };
  const Case cases[] = {
      {SIGTERM, 0, "received terminated"},
      {SIGINT, 0, "received interrupt"},
      {SIGHUP, 0, "received hangup"},
      {SIGTERM, SIGINT, "received terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error) + (c.second ? " twice" : ""));
    // A fake of its own for each run, so no answer an earlier run left unread is served.
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
    const std::string bg_file = root_->Join("bg.pgid");
    const std::string fg_file = root_->Join("fg.pgid");
    RemoveAll(bg_file).IgnoreError();
    RemoveAll(fg_file).IgnoreError();
    // Each command writes the id of its process group ($$, the shell that leads it), then sleeps.
    const std::string bg = "echo $$ > " + bg_file + "; sleep 300";
    const std::string fg = "echo $$ > " + fg_file + "; sleep 300";
    fake_->Enqueue(Calls({{"exec", "{\"command\":" + JSONString(bg) + ",\"background\":true}"}}));
    fake_->Enqueue(Calls({{"exec", "{\"command\":" + JSONString(fg) + "}"}}));
    // Should the turn go on once the commands are gone, its next request waits here.
    testutil::Gate release;
    fake_->Enqueue(OpenAIStream().Content("...").WaitFor(release).Done());
    std::string status_file = root_->Join("status/status.json");
    Strings args = Flags("sleep in both ways");
    args.insert(args.end(), {"--status-file", status_file});
    std::unique_ptr<Command> cmd = Start(args);

    // Both commands run: the background task, and the foreground call the turn waits on.
    std::vector<int64_t> groups;
    {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
      while (!ctx.Done() && (!WrittenGroup(bg_file) || !WrittenGroup(fg_file))) {
        SleepFor(ctx, std::chrono::milliseconds(20)).IgnoreError();
      }
      cancel();
      for (const std::string& file : {bg_file, fg_file}) {
        const int64_t pgid = WrittenGroup(file);
        ASSERT_GT(pgid, 0) << file;
        groups.push_back(pgid);
      }
    }

    ASSERT_FALSE(cmd->Signal(c.sig));
    if (c.second) {
      ASSERT_FALSE(cmd->Signal(c.second));
    }
    ExecOutcome o = Finish(*cmd);
    release.Open();
    EXPECT_EQ(o.signal, c.sig) << o.err;
    EXPECT_EQ(GroupsLeftAlive(groups), std::vector<int64_t>{}) << o.err;
    if (c.second) {
      EXPECT_NE(o.err.find("quelt exec: second terminated, exiting without waiting for "
                           "diagnostics"),
                std::string::npos)
          << o.err;
    } else {
      // The run was cut off, not cancelled: the record is the interruption's.
      json::Value status = Status(status_file);
      EXPECT_EQ(status["ok"], false);
      EXPECT_EQ(status["stage"], "interrupted");
      EXPECT_EQ(status["error"], c.error);
    }
  }
}

// --- The session log and the trace copies: who may read them, what the log holds ----------------

// The lines of text, each with its line feed.
Strings LinesOf(std::string_view text) {
  Strings lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

// A record of the process logger (every one begins with its time).
bool IsLogLine(std::string_view line) { return line.starts_with("time="); }

TEST_F(ExecE2ETest, TheConversationsFilesAreReadableByTheirOwnerOnly) {
  const std::string key = "sk-e2e-secret-9f3c1d";
  fake_->Enqueue(Calls({{"exec", "{\"command\":\"echo private-output\"}"}}));
  fake_->Enqueue(Answer("Kept private."));
  Strings args = Flags("keep it private");
  args[2] = key;
  args.insert(args.end(), {"--session-id", "run_modes_1"});
  ExecOutcome o = Run(args);
  ASSERT_EQ(o.status, 0) << o.err;

  const std::string session_dir = home_ + "/sessions/run_modes_1";
  EXPECT_EQ(Stat(session_dir + "/full_output.log")->Perm(), 0600u);
  // The folder and the status stay readable, so a caller running as another user sees the
  // outcome; every file holding the conversation is the owner's alone.
  EXPECT_EQ(Stat(trace_)->Perm(), 0755u);
  EXPECT_EQ(Stat(trace_ + "/status.json")->Perm(), 0644u);
  for (const char* name : {"chat.log", "full_output.log", "http_raw.log", "usage.log",
                           "messages.jsonl", "metadata.json"}) {
    Result<FileInfo> info = Stat(trace_ + "/" + name);
    ASSERT_TRUE(info.ok()) << name;
    EXPECT_EQ(info->Perm(), 0600u) << name;
  }
  // The key is in no file the run exported, nor in the session's own.
  for (const std::string& dir : {trace_, session_dir}) {
    Result<std::vector<DirEntry>> entries = ReadDir(dir);
    ASSERT_TRUE(entries.ok()) << dir;
    for (const DirEntry& e : *entries) {
      Result<std::string> data = ReadFile(dir + "/" + e.name);
      if (!data.ok()) continue;  // a folder
      EXPECT_EQ(data->find(key), std::string::npos) << dir << "/" << e.name;
    }
  }
}

TEST_F(ExecE2ETest, TheSessionLogHoldsEveryLogLineAndEveryChatSectionInOrder) {
  fake_->Enqueue(Calls({{"exec", "{\"command\":\"echo from-the-tool\"}"}}));
  fake_->Enqueue(Answer("First answer."));
  fake_->Enqueue(Answer("Second answer."));
  Strings args = Flags("first question");
  args.insert(args.end(), {"--session-id", "run_full_1"});
  ExecOutcome first = Run(args);
  ASSERT_EQ(first.status, 0) << first.err;
  Strings resume = {"exec",     "--api-key",  "K",       "--api-base",     fake_->BaseURL(),
                    "--resume", "run_full_1", "--query", "second question"};
  ExecOutcome second = Run(resume);
  ASSERT_EQ(second.status, 0) << second.err;

  const std::string dir = home_ + "/sessions/run_full_1";
  Result<std::string> full = ReadFile(dir + "/full_output.log");
  Result<std::string> chat = ReadFile(dir + "/chat.log");
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE(chat.ok());
  // Without its log lines the session log is the chat log, byte for byte: every section whole,
  // in the order written.
  Strings logged;
  std::string rest;
  for (std::string& line : LinesOf(*full)) {
    if (IsLogLine(line)) {
      logged.push_back(std::move(line));
    } else {
      rest += line;
    }
  }
  EXPECT_EQ(rest, *chat);
  for (const char* section : {"======== USER ========", "TOOL_CALL: exec", "TOOL_RESULT: exec",
                              "First answer.", "second question", "Second answer."}) {
    EXPECT_NE(rest.find(section), std::string::npos) << section;
  }
  // The log lines are those of standard error, each whole and in order: of each run, its lines
  // up to the log's close.
  size_t at = 0;
  for (const ExecOutcome* run : {&first, &second}) {
    bool mode_logged = false;
    for (const std::string& line : LinesOf(run->err)) {
      if (!IsLogLine(line)) continue;
      if (at == logged.size() || logged[at] != line) break;
      mode_logged |= line.find("msg=\"run mode\"") != std::string::npos;
      ++at;
    }
    EXPECT_TRUE(mode_logged) << "the run's lines are missing from the session log";
  }
  if (at < logged.size()) ADD_FAILURE() << "a line neither run logged: " << logged[at];
}

// --- Under stress: tools that outlive their time-out, answers that outrun the event stream ------

class ExecStressE2ETest : public ExecE2ETest {
 protected:
  // Run with extra environment entries.
  ExecOutcome RunWith(Strings args, const std::vector<std::string>& extra_env) {
    args.insert(args.begin(), QUELT_BINARY);
    Command cmd(args);
    std::vector<std::string> env = Env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    cmd.SetEnv(env);
    cmd.SetDir(cwd_);
    cmd.SetStdin(Stdio::Null());
    cmd.SetStdout(Stdio::Capture());
    cmd.SetStderr(Stdio::Capture());
    EXPECT_FALSE(cmd.Start());
    return Finish(cmd);
  }
};

// The command's shell moves itself into the group of its parent, so the time-out's kill of the
// command's group misses it and the tool goes on after its call gave up. The turn still answers,
// and its run does not keep the session busy: the next run resumes it.
TEST_F(ExecStressE2ETest, AToolOutlivingItsTimeOutLeavesTheSessionFreeForTheNextRun) {
  const std::string command =
      "exec perl -e 'setpgrp(0, getpgrp(getppid())); open(my $f, \">\", \"stuck.pid\"); "
      "print $f $$; close($f); sleep 60'";
  fake_->Enqueue(Calls({{"exec", "{\"command\":" + JSONString(command) + "}"}}));
  fake_->Enqueue(Answer("answered anyway"));
  ExecOutcome first = RunWith(Flags("start it"), {"QUELT_TOOL_TIMEOUT_MS=1500"});
  // The command is ours to end, whatever the run did.
  Result<std::string> pid = ReadFile(workspace_ + "/stuck.pid");
  ASSERT_TRUE(pid.ok()) << first.err;
  ::kill(std::stoi(*pid), SIGKILL);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "answered anyway\n");
  ASSERT_EQ(fake_->Requests().size(), 2u);
  EXPECT_NE(fake_->Requests()[1].body.find("timed out after 1.5s"), std::string::npos);
  const std::string session_id = TraceStatus()["session_id"];

  fake_->Enqueue(Answer("resumed"));
  Strings args = {"exec", "--api-key", "K",        "--api-base", fake_->BaseURL(), "--trace-output",
                  trace_, "--resume",  session_id, "--query",    "and now?"};
  ExecOutcome resumed = RunWith(args, {"QUELT_TOOL_TIMEOUT_MS=1500"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "resumed\n");
  EXPECT_EQ(TraceStatus()["stage"], "success");
}

// An answer streamed in many tiny pieces makes more events than the runner's subscription holds
// while it is busy; lost events never fail the run nor cut its answer.
TEST_F(ExecStressE2ETest, ALongFastAnswerComesBackWholeEveryTime) {
  std::string answer;
  OpenAIStream stream;
  for (int i = 0; i < 20000; ++i) {
    const std::string piece(1, static_cast<char>('a' + i % 26));
    answer += piece;
    stream.Content(piece);
  }
  stream.Finish("stop").Usage(10, 20000).Done();
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    fake_->Enqueue(stream);
    RemoveAll(trace_).IgnoreError();
    ExecOutcome o = Run(Flags("say a lot"));
    ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
    EXPECT_EQ(o.out, answer + "\n");
    EXPECT_EQ(TraceStatus()["stage"], "success");
  }
}

}  // namespace
}  // namespace quelt::cmdquelt
