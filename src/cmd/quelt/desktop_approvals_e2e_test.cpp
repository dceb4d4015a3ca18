// Approvals over HTTP end to end: the real `quelt desktop` in confirm mode runs a turn whose
// model asks for three tool calls, a follower reads the approval frames from the event stream,
// the sqlite3 CLI reads the durable records, and curl posts the decisions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/time.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using Strings = std::vector<std::string>;

class DesktopApprovalsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testutil::NewTempHome().value();
    user_home_ = root_->Join("user");
    work_ = root_->Join("work");
    ASSERT_FALSE(MkdirAll(user_home_, 0755));
    ASSERT_FALSE(MkdirAll(work_, 0755));
    fake_ = testutil::NewFakeOpenAI().value();
  }
  void TearDown() override {
    for (auto& c : running_) {
      c->Signal(SIGKILL).IgnoreError();
      c->Wait(Background()).IgnoreError();
    }
  }

  std::unique_ptr<Command> Spawn(Strings argv, bool daemon_env) {
    auto cmd = std::make_unique<Command>(std::move(argv));
    Strings env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8"};
    if (daemon_env) {
      for (std::string v :
           Strings{"QUELT_HOME=" + root_->Join("env-home"), "HOME=" + user_home_,
                   "QUELT_LANGUAGE=en-US", "QUELT_API_KEY=K", "QUELT_API_BASE=" + fake_->BaseURL(),
                   "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                   "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"}) {
        env.push_back(v);
      }
    }
    cmd->SetEnv(env);
    cmd->SetDir(work_);
    cmd->SetStdin(Stdio::Null());
    cmd->SetStdout(Stdio::Capture());
    cmd->SetStderr(Stdio::Capture());
    EXPECT_FALSE(cmd->Start());
    return cmd;
  }

  // Starts the daemon and reads its address and token from the ready file.
  void StartDaemon() {
    const std::string ready = root_->Join("ready.json");
    running_.push_back(Spawn(
        {QUELT_BINARY, "desktop", "--home", root_->Join("home"), "--ready-file", ready}, true));
    for (int i = 0; i < 1200; ++i) {
      if (Result<std::string> text = ReadFile(ready); text.ok()) {
        json::Value r = json::Value::parse(*text, nullptr, false);
        addr_ = r.value("addr", "");
        token_ = r.value("token", "");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "no ready file: " << running_.back()->CapturedStderr();
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply Post(std::string_view path, const std::string& body) {
    const std::string file = root_->Join("body.json");
    EXPECT_FALSE(WriteFile(file, body));
    std::unique_ptr<Command> c =
        Spawn({"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-H",
               "X-Quelt-API-Token: " + token_, "-H", "Content-Type: application/json", "-H",
               "X-Quelt-Chat-Ack: json", "--data-binary", "@" + file,
               "http://" + addr_ + std::string(path)},
              false);
    c->Wait(Background()).IgnoreError();
    std::string out = c->CapturedStdout();
    size_t nl = out.rfind('\n');
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  Reply Get(const std::string& path_and_query) {
    std::unique_ptr<Command> c =
        Spawn({"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-H",
               "X-Quelt-API-Token: " + token_, "http://" + addr_ + path_and_query},
              false);
    c->Wait(Background()).IgnoreError();
    std::string out = c->CapturedStdout();
    size_t nl = out.rfind('\n');
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  std::string SQL(const std::string& query) {
    std::unique_ptr<Command> c =
        Spawn({"sqlite3", root_->Join("home/sessions/sessions.db"), query}, false);
    c->Wait(Background()).IgnoreError();
    return c->CapturedStdout();
  }

  // The frames of one kind the follower has written so far.
  std::vector<json::Value> Frames(std::string_view kind) {
    std::vector<json::Value> out;
    Result<std::string> text = ReadFile(events_);
    if (!text.ok()) return out;
    size_t pos = 0;
    while ((pos = text->find("data: ", pos)) != std::string::npos) {
      size_t end = text->find('\n', pos);
      if (end == std::string::npos) break;
      json::Value v = json::Value::parse(text->substr(pos + 6, end - pos - 6), nullptr, false);
      pos = end;
      const json::Value* ev = &v;
      if (v.contains("event") && v["event"].is_object()) ev = &v["event"];
      if (ev->is_object() && ev->value("event", "") == kind) {
        out.push_back(ev->contains("data") ? (*ev)["data"] : *ev);
      }
    }
    return out;
  }
  template <class F>
  bool WaitUntil(F done) {
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::string user_home_, work_, addr_, token_, events_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::vector<std::unique_ptr<Command>> running_;
};

bool LowerHex(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST_F(DesktopApprovalsE2ETest, ConfirmModeTurnIsDecidedOverHTTP) {
  const std::string ran = root_->Join("ran.log");
  const std::string hold = root_->Join("hold");
  ASSERT_FALSE(WriteFile(hold, ""));
  const std::string script =
      "echo ran >> " + ran + "; while [ -f " + hold + " ]; do sleep 0.05; done";
  json::Value exec_args = {{"command", script}, {"timeout_ms", 600000}};
  json::Value write_args = {{"path", "created.txt"}, {"content", "new\n"}};
  ASSERT_FALSE(WriteFile(root_->Join("seen.txt"), "seen\n"));
  json::Value read_args = {{"path", root_->Join("seen.txt")}};
  // Relative paths of the tools resolve in the conversation's own workspace.
  const std::string created = root_->Join("home/sessions/session_gate/workspace/created.txt");
  testutil::OpenAIStream first;
  first.ToolCall(0, "tc_exec", "exec", exec_args.dump())
      .ToolCall(1, "tc_write", "write_file", write_args.dump())
      .ToolCall(2, "tc_read", "read_file", read_args.dump())
      .Finish("tool_calls")
      .Done();
  fake_->Enqueue(first);
  testutil::OpenAIStream last;
  last.Content("all done").Finish("stop").Done();
  fake_->Enqueue(last);

  StartDaemon();
  ASSERT_FALSE(addr_.empty());
  Reply chat =
      Post("/api/chat", R"({"op_id":"op_gate","session_id":"session_gate","message":"go"})");
  ASSERT_EQ(chat.status, 200) << chat.body;

  events_ = root_->Join("events.txt");
  running_.push_back(
      Spawn({"curl", "-sN", "-o", events_,
             "http://" + addr_ + "/api/chat/events?op_id=op_gate&quelt_api_token=" + token_},
            false));
  ASSERT_TRUE(WaitUntil([&] { return !Frames("tool_approval_request").empty(); }))
      << ReadFile(events_).value_or("") << running_.front()->CapturedStderr();
  // The whole batch is durable before the first frame.
  EXPECT_EQ(SQL("SELECT count(*) FROM pending_approvals WHERE session_id='session_gate';"), "2\n");
  ASSERT_TRUE(WaitUntil([&] { return Frames("tool_approval_request").size() >= 2; }));
  std::map<std::string, json::Value> by_tool;
  for (const json::Value& f : Frames("tool_approval_request")) {
    EXPECT_EQ(f.value("batch_size", 0), 2);
    EXPECT_TRUE(f.value("call_id", "").rfind("approval_", 0) == 0);
    EXPECT_TRUE(LowerHex(f.value("call_id", "").substr(9), 32));
    EXPECT_TRUE(LowerHex(f.value("response_token", ""), 64));
    by_tool[f.value("tool_call_id", "")] = f;
  }
  ASSERT_EQ(by_tool.size(), 2u);
  ASSERT_TRUE(by_tool.count("tc_exec") && by_tool.count("tc_write"));  // read_file asks nothing

  auto decision = [](const json::Value& f, bool approved, std::string token) {
    return json::Value{{"session_id", "session_gate"},
                       {"run_id", "op_gate"},
                       {"call_id", f["call_id"]},
                       {"approved", approved},
                       {"response_token", token}}
        .dump();
  };
  const json::Value& ex = by_tool["tc_exec"];
  const std::string ex_token = ex.value("response_token", "");
  struct Case {
    std::string name, path, body;
    int status;
    std::string needle;
  } cases[] = {
      {"first decision", "/api/tool-approval", decision(ex, true, ex_token), 200,
       "\"decision_recorded\":true"},
      {"same again", "/api/tool-approval", decision(ex, true, ex_token), 200, "decision_recorded"},
      {"opposite", "/api/tool-approval", decision(ex, false, ex_token), 409,
       "interaction_conflict"},
      {"wrong token", "/api/tool-approval", decision(ex, true, std::string(64, '0')), 403,
       "invalid_response_token"},
      {"too large", "/api/tool-approval", std::string((1 << 20) + 1, ' '), 400,
       "invalid_interaction"},
      {"unknown key", "/api/tool-approval", R"({"session_id":"session_gate","nope":1})", 400,
       "invalid_interaction"},
      {"two values", "/api/tool-approval", decision(ex, true, ex_token) + "{}", 400,
       "invalid_interaction"},
      {"batch of one", "/api/tool-approval/batch",
       json::Value{{"session_id", "session_gate"},
                   {"run_id", "op_gate"},
                   {"batch_id", ex["batch_id"]},
                   {"approved", true},
                   {"approvals", {{{"call_id", ex["call_id"]}, {"response_token", ex_token}}}}}
           .dump(),
       400, "invalid_interaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply got = Post(c.path, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_NE(got.body.find(c.needle), std::string::npos) << got.body;
  }
  // exec starts; write_file waits for it, as the calls of this batch run in order.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(ran).ok(); }));

  // The batch route decides both members at once (the exec one the same way again).
  const json::Value& wr = by_tool["tc_write"];
  Reply both =
      Post("/api/tool-approval/batch",
           json::Value{{"session_id", "session_gate"},
                       {"run_id", "op_gate"},
                       {"batch_id", ex["batch_id"]},
                       {"approved", true},
                       {"approvals",
                        {{{"call_id", ex["call_id"]}, {"response_token", ex_token}},
                         {{"call_id", wr["call_id"]}, {"response_token", wr["response_token"]}}}}}
               .dump());
  EXPECT_EQ(both.status, 200) << both.body;
  EXPECT_FALSE(Stat(created).ok());
  ASSERT_FALSE(Remove(hold));

  // The model gets one result per call of the batch and answers once.
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 2; }));
  const std::string second = fake_->Requests()[1].body;
  for (std::string id : {"tc_exec", "tc_write", "tc_read"}) {
    EXPECT_NE(second.find("\"tool_call_id\":\"" + id + "\""), std::string::npos) << id;
  }
  EXPECT_EQ(ReadFile(ran).value(), "ran\n");
  EXPECT_EQ(ReadFile(created).value_or(""), "new\n");
  EXPECT_NE(second.find("\\tseen"), std::string::npos);  // read_file ran: "1<tab>seen"
}

TEST_F(DesktopApprovalsE2ETest, InterruptTombstonesTheWaitingApprovalAndEndsTheRun) {
  testutil::OpenAIStream first;
  first.ToolCall(0, "tc_exec", "exec", json::Value{{"command", "true"}}.dump())
      .Finish("tool_calls")
      .Done();
  fake_->Enqueue(first);
  StartDaemon();
  ASSERT_EQ(
      Post("/api/chat", R"({"op_id":"op_stop","session_id":"session_stop","message":"go"})").status,
      200);
  events_ = root_->Join("events.txt");
  running_.push_back(
      Spawn({"curl", "-sN", "-o", events_,
             "http://" + addr_ + "/api/chat/events?op_id=op_stop&quelt_api_token=" + token_},
            false));
  ASSERT_TRUE(WaitUntil([&] { return !Frames("tool_approval_request").empty(); }));
  const std::string call_id = Frames("tool_approval_request")[0].value("call_id", "");

  // The run listing shows the run with the approval it waits for, as stored.
  Reply listed = Get("/api/chat/runs?session_id=session_stop&run_id=op_stop");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json::Value runs = json::Value::parse(listed.body, nullptr, false);
  ASSERT_TRUE(runs.contains("runs") && runs["runs"].is_array()) << listed.body;
  bool shown = false;
  for (const json::Value& run : runs["runs"]) {
    if (run.value("op_id", "") != "op_stop" || !run.contains("pending_approvals")) continue;
    for (const json::Value& a : run["pending_approvals"]) {
      shown = shown || (a.value("call_id", "") == call_id && a.value("tool_name", "") == "exec");
    }
  }
  EXPECT_TRUE(shown) << listed.body;

  Reply stop = Post("/api/chat/interrupt", R"({"session_id":"session_stop","run_id":"op_stop"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  json::Value state = json::Value::parse(stop.body, nullptr, false);
  const std::string committed = state["run"].value("state", "");
  EXPECT_TRUE(committed == "stopping" || committed == "cancelled") << stop.body;
  // The waiting approval is a tombstone now, and the run ends cancelled.
  EXPECT_EQ(SQL("SELECT count(*) FROM pending_approvals WHERE session_id='session_stop' AND "
                "json_extract(payload_json,'$.cancelled_at') > 0;"),
            "1\n");
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(events_).value_or("").find("\"cancelled\"") != std::string::npos;
  })) << ReadFile(events_).value_or("");

  // The run has ended: its permission cannot change any more.
  Reply late = Post("/api/chat/permission",
                    R"({"session_id":"session_stop","run_id":"op_stop","permission_mode":"full"})");
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(Post("/api/chat/interrupt", R"({"session_id":"../x"})").status, 400);
  EXPECT_EQ(Post("/api/chat/interrupt", R"({"session_id":"session_stop","extra":1})").status, 400);
}

TEST_F(DesktopApprovalsE2ETest, AStoredApprovalIsListedAfterTheDesktopWasKilled) {
  testutil::OpenAIStream first;
  first.ToolCall(0, "tc_exec", "exec", json::Value{{"command", "true"}}.dump())
      .Finish("tool_calls")
      .Done();
  fake_->Enqueue(first);
  StartDaemon();
  ASSERT_EQ(
      Post("/api/chat", R"({"op_id":"op_kill","session_id":"session_kill","message":"go"})").status,
      200);
  ASSERT_TRUE(WaitUntil([&] {
    return SQL("SELECT count(*) FROM pending_approvals WHERE session_id='session_kill';") == "1\n";
  }));
  const std::string call_id =
      SQL("SELECT json_extract(payload_json,'$.call_id') FROM pending_approvals;");
  ASSERT_TRUE(running_.back()->Signal(SIGKILL).ok());
  running_.back()->Wait(Background()).IgnoreError();
  ASSERT_FALSE(Remove(root_->Join("ready.json")));

  // Nothing waits in memory now: what the listing shows comes from sessions.db.
  StartDaemon();
  Reply listed = Get("/api/chat/runs?session_id=session_kill");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("\"call_id\":\"" + call_id.substr(0, call_id.size() - 1) + "\""),
            std::string::npos)
      << listed.body;
  EXPECT_NE(listed.body.find("\"op_id\":\"op_kill\""), std::string::npos) << listed.body;
}

TEST_F(DesktopApprovalsE2ETest, AClosedSchedulesRunWaitingForAnApprovalIsStopped) {
  testutil::OpenAIStream first;
  first.ToolCall(0, "tc_exec", "exec", json::Value{{"command", "true"}}.dump())
      .Finish("tool_calls")
      .Done();
  fake_->Enqueue(first);
  StartDaemon();
  const std::string session = "schedule_nightly_1";
  ASSERT_EQ(
      Post("/api/chat",
           json::Value{{"op_id", "op_nightly"}, {"session_id", session}, {"message", "go"}}.dump())
          .status,
      200);
  events_ = root_->Join("events.txt");
  running_.push_back(
      Spawn({"curl", "-sN", "-o", events_,
             "http://" + addr_ + "/api/chat/events?op_id=op_nightly&quelt_api_token=" + token_},
            false));
  ASSERT_TRUE(WaitUntil([&] { return !Frames("tool_approval_request").empty(); }));

  // The schedule that started the run is found disabled, its run in its history but no longer
  // its active one: only the stored approval leads to the parked run.
  const int64_t now = Time::Now().UnixMilli();
  json::Value schedule = {{"id", "nightly"},
                          {"title", "Nightly"},
                          {"cadence", "daily"},
                          {"time", "03:00"},
                          {"time_zone", "UTC"},
                          {"prompt", "go"},
                          {"enabled", false},
                          {"status", "idle"},
                          {"stopped_at", now},
                          {"last_run_session_id", session},
                          {"last_run_at", now - 1000},
                          {"run_history",
                           {{{"run_id", "op_nightly"},
                             {"session_id", session},
                             {"started_at", now - 1000},
                             {"status", "running"}}}},
                          {"created_at", 1},
                          {"updated_at", now}};
  ASSERT_FALSE(MkdirAll(root_->Join("home/desktop"), 0755));
  ASSERT_FALSE(WriteFile(root_->Join("home/desktop/schedules.json"),
                         json::Value::array({schedule}).dump() + "\n", 0600));

  Reply listed = Get("/api/chat/runs");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(SQL("SELECT count(*) FROM pending_approvals WHERE session_id='" + session +
                "' AND json_extract(payload_json,'$.cancelled_at') > 0;"),
            "1\n");
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(events_).value_or("").find("\"cancelled\"") != std::string::npos;
  })) << ReadFile(events_).value_or("");
  EXPECT_EQ(fake_->Requests().size(), 1u);  // the exec call never ran into a second turn
}

TEST_F(DesktopApprovalsE2ETest, SteerIsRefusedForAMirrorOutsideTheVerifiedServerSpace) {
  for (int i = 0; i < 2; ++i) {
    testutil::OpenAIStream reply;
    reply.Content("hi").Finish("stop").Done();
    fake_->Enqueue(reply);
  }
  StartDaemon();
  for (std::string id : {"session_plain", "session_mirror"}) {
    ASSERT_EQ(Post("/api/chat",
                   json::Value{{"op_id", "op_" + id}, {"session_id", id}, {"message", "go"}}.dump())
                  .status,
              200);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return SQL("SELECT count(*) FROM sessions WHERE id IN ('session_plain','session_mirror');") ==
           "2\n";
  }));
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 2; }));
  running_.back()->Signal(SIGKILL).IgnoreError();
  running_.back()->Wait(Background()).IgnoreError();
  ASSERT_FALSE(Remove(root_->Join("ready.json")));
  // A conversation mirrored from an SSH server: no SSH server space is verified here.
  SQL("UPDATE sessions SET metadata_json = json_set(coalesce(metadata_json,'{}'), '$.remote', "
      "json('{\"device_id\":\"ssh:aG9zdA\"}')) WHERE id='session_mirror';");
  StartDaemon();

  Reply mirror = Post("/api/chat/steer", R"({"session_id":"session_mirror","message":"more"})");
  EXPECT_EQ(mirror.status, 403) << mirror.body;
  EXPECT_NE(mirror.body.find("REMOTE_MIRROR_SCOPE_CHANGED"), std::string::npos) << mirror.body;
  Reply plain = Post("/api/chat/steer", R"({"session_id":"session_plain","message":"more"})");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_NE(plain.body.find("\"folded\":false"), std::string::npos) << plain.body;
}

TEST_F(DesktopApprovalsE2ETest, PermissionOfARunningRunChangesItsNextBatch) {
  const std::string ran = root_->Join("ran.log");
  for (std::string id : {"tc_one", "tc_two"}) {
    testutil::OpenAIStream s;
    s.ToolCall(0, id, "exec", json::Value{{"command", "echo " + id + " >> " + ran}}.dump())
        .Finish("tool_calls")
        .Done();
    fake_->Enqueue(s);
  }
  testutil::OpenAIStream last;
  last.Content("done").Finish("stop").Done();
  fake_->Enqueue(last);
  StartDaemon();
  ASSERT_EQ(
      Post("/api/chat", R"({"op_id":"op_perm","session_id":"session_perm","message":"go"})").status,
      200);
  events_ = root_->Join("events.txt");
  running_.push_back(
      Spawn({"curl", "-sN", "-o", events_,
             "http://" + addr_ + "/api/chat/events?op_id=op_perm&quelt_api_token=" + token_},
            false));
  ASSERT_TRUE(WaitUntil([&] { return !Frames("tool_approval_request").empty(); }));
  Reply full = Post("/api/chat/permission",
                    R"({"session_id":"session_perm","run_id":"op_perm","permission_mode":"full"})");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(json::Value::parse(full.body, nullptr, false)["run"].value("permission_mode", ""),
            "full");
  EXPECT_EQ(Post("/api/chat/permission",
                 R"({"session_id":"session_perm","run_id":"op_perm","permission_mode":"FULL"})")
                .status,
            400);
  const json::Value f = Frames("tool_approval_request").front();
  Reply ok = Post("/api/tool-approval", json::Value{{"session_id", "session_perm"},
                                                    {"run_id", "op_perm"},
                                                    {"call_id", f["call_id"]},
                                                    {"approved", true},
                                                    {"response_token", f["response_token"]}}
                                            .dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The second batch runs at once: no second request frame.
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 3; }));
  EXPECT_EQ(ReadFile(ran).value_or(""), "tc_one\ntc_two\n");
  EXPECT_EQ(Frames("tool_approval_request").size(), 1u);
}

TEST_F(DesktopApprovalsE2ETest, AQuestionIsAnsweredOverHTTP) {
  json::Value ask = {{"questions",
                      {{{"question", "Which colour?"},
                        {"header", "Colour"},
                        {"options", {{{"label", "red"}}, {{"label", "blue"}}}}}}}};
  testutil::OpenAIStream first;
  first.ToolCall(0, "tc_ask", "ask_user", ask.dump()).Finish("tool_calls").Done();
  fake_->Enqueue(first);
  testutil::OpenAIStream last;
  last.Content("noted").Finish("stop").Done();
  fake_->Enqueue(last);
  StartDaemon();
  ASSERT_EQ(
      Post("/api/chat", R"({"op_id":"op_ask","session_id":"session_ask","message":"ask"})").status,
      200);
  events_ = root_->Join("events.txt");
  running_.push_back(
      Spawn({"curl", "-sN", "-o", events_,
             "http://" + addr_ + "/api/chat/events?op_id=op_ask&quelt_api_token=" + token_},
            false));
  ASSERT_TRUE(WaitUntil([&] { return !Frames("ask_user_request").empty(); }))
      << ReadFile(events_).value_or("");
  const json::Value q = Frames("ask_user_request").front();
  EXPECT_EQ(q.value("call_id", "").rfind("askuser_", 0), 0u);
  EXPECT_EQ(SQL("SELECT count(*) FROM pending_questions WHERE session_id='session_ask';"), "1\n");
  auto answer = [&](std::string token) {
    return json::Value{{"session_id", "session_ask"},
                       {"run_id", "op_ask"},
                       {"call_id", q["call_id"]},
                       {"response_token", token},
                       {"answers", {{"Which colour?", "blue"}}}}
        .dump();
  };
  EXPECT_EQ(Post("/api/chat/ask-user/response", answer(std::string(64, '0'))).status, 403);
  Reply got = Post("/api/chat/ask-user/response", answer(q.value("response_token", "")));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("\"answer_recorded\":true"), std::string::npos);
  // The waiting ask_user call takes the stored answer and the model receives it.
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 2; }));
  json::Value second = json::Value::parse(fake_->Requests()[1].body, nullptr, false);
  std::string result;
  for (const json::Value& m : second["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "tc_ask") {
      result = m.value("content", "");
    }
  }
  EXPECT_NE(result.find("\"Which colour?\" \u2192 blue"), std::string::npos) << result;
}

}  // namespace
}  // namespace quelt::cmdquelt
