// Approvals over HTTP end to end: the real `quelt desktop` in confirm mode runs a turn whose
// model asks for three tool calls, a follower reads the approval frames from the event stream,
// the sqlite3 CLI reads the durable records, and curl posts the decisions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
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

// Runs the daemon, its event followers and short helper commands as real processes against a fake
// model server. A test queues the model's replies first, then starts the daemon, posts a chat
// message, and watches three places: the follower's output file, the session database and the
// requests the fake model received. The paths for ran.log, the hold file and the pid file are
// shared between the test and the shell script it has the exec tool run.
class DesktopApprovalsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testutil::NewTempHome().value();
    user_home_ = root_->Join("user");
    work_ = root_->Join("work");
    ASSERT_FALSE(MkdirAll(user_home_, 0755));
    ASSERT_FALSE(MkdirAll(work_, 0755));
    fake_ = testutil::NewFakeOpenAI().value();
    ran_ = root_->Join("ran.log");
    hold_ = root_->Join("hold");
    pid_ = root_->Join("exec.pid");
  }
  // Kills and reaps the processes still listed, followers included, since a follower would
  // otherwise wait on its stream. Errors are ignored because some of them have already been killed
  // by the test or have ended.
  void TearDown() override {
    for (auto& c : running_) {
      c->Signal(SIGKILL).IgnoreError();
      c->Wait(Background()).IgnoreError();
    }
  }

  // Starts a process with an explicit environment. The daemon's settings are added only when
  // daemon_env is set, so curl and sqlite3 run with just a path and a locale.
  std::unique_ptr<Command> Spawn(Strings argv, bool daemon_env) {
    auto cmd = std::make_unique<Command>(std::move(argv));
    Strings env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8"};
    if (daemon_env) {
      // QUELT_HOME names a different folder from the one passed with --home. The tests look for
      // the database under the latter, so they also depend on the flag winning over the variable.
      // The gateway and manifest addresses are on the loopback interface, which keeps such
      // requests on this machine.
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
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(cmd->Start());
    return cmd;
  }

  // Starts the daemon and reads its address and token from the ready file.
  void StartDaemon() {
    const std::string ready = root_->Join("ready.json");
    running_.push_back(Spawn(
        {QUELT_BINARY, "desktop", "--home", root_->Join("home"), "--ready-file", ready}, true));
    // A plain pointer to the newest daemon. It stays valid while running_ grows, because the
    // vector moves the owning pointers and not the commands, and it is still right after followers
    // have been added behind it.
    daemon_ = running_.back().get();
    // 1200 tries with 50 ms between them allow about 60 seconds for the start.
    for (int i = 0; i < 1200; ++i) {
      // The first successful read is taken as final, so the daemon has to put the file in place
      // complete.
      if (Result<std::string> text = ReadFile(ready); text.ok()) {
        json::Value r = json::Value::parse(*text, nullptr, false);
        addr_ = r.value("addr", "");
        token_ = r.value("token", "");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // FAIL returns from this method alone. The calling test goes on, which is why a test may check
    // addr_ itself.
    FAIL() << "no ready file: " << running_.back()->CapturedStderr();
  }

  // A status of 0 means no HTTP answer arrived: curl then prints 000 as the code.
  struct Reply {
    int status = 0;
    std::string body;
  };
  // Sends the body from a file, since a body of over a megabyte would not fit in one command-line
  // argument. The file is reused by each call, so the wait for curl has to come before the next
  // Post.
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
    // curl appends a newline and the status code after the body, so the last newline is the split:
    // "{}\n200" gives the body {} and the status 200. Newlines inside the body do no harm. With no
    // output at all, rfind returns npos, and adding 1 wraps to 0, so the whole empty string is
    // read as status 0.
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
  // Returns what sqlite3 prints, including the final newline, so a count is compared with "1\n". A
  // failed query, for instance on a table that does not exist yet, prints no rows and simply fails
  // to match, which lets WaitUntil try again.
  std::string SQL(const std::string& query) {
    std::unique_ptr<Command> c =
        Spawn({"sqlite3", root_->Join("home/sessions/sessions.db"), query}, false);
    c->Wait(Background()).IgnoreError();
    return c->CapturedStdout();
  }

  // The frames of one kind the follower has written so far.
  std::vector<json::Value> Frames(std::string_view kind) {
    // Parses the whole output file again on each call, so a caller may poll it while curl is still
    // writing. A file that does not exist yet gives an empty list.
    std::vector<json::Value> out;
    Result<std::string> text = ReadFile(events_);
    if (!text.ok()) return out;
    size_t pos = 0;
    while ((pos = text->find("data: ", pos)) != std::string::npos) {
      size_t end = text->find('\n', pos);
      // A last line without its newline is still being written. It is left for the next call.
      if (end == std::string::npos) break;
      // The prefix "data: " is 6 characters long. Text that is not JSON becomes a discarded value
      // instead of an exception and fails the object checks below.
      json::Value v = json::Value::parse(text->substr(pos + 6, end - pos - 6), nullptr, false);
      pos = end;
      const json::Value* ev = &v;
      // A frame comes either flat, with its kind as a string under event, or wrapped, with the
      // whole frame as an object under event. The wrapper is peeled off before the kind is
      // compared.
      if (v.contains("event") && v["event"].is_object()) ev = &v["event"];
      if (ev->is_object() && ev->value("event", "") == kind) {
        // The payload is under data when that member exists. Otherwise the frame itself is taken
        // as the payload.
        out.push_back(ev->contains("data") ? (*ev)["data"] : *ev);
      }
    }
    return out;
  }
  // Polls for about 60 seconds plus the time done itself takes. The condition may run many times,
  // so anything it does besides looking has to stand being repeated.
  template <class F>
  bool WaitUntil(F done) {
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // SIGKILL of the daemon and of the exec call's process group it left behind (its pid is in
  // pid_file when given), then a start on the same home with a new address and token.
  void KillAndRestart(const std::string& pid_file = "") {
    ASSERT_TRUE(daemon_->Signal(SIGKILL).ok());
    daemon_->Wait(Background()).IgnoreError();
    if (!pid_file.empty()) {
      if (Result<std::string> pid = ReadFile(pid_file); pid.ok()) {
        // The exec call runs in a process group of its own, so killing the daemon does not end it.
        // getpgid returns -1 when the process is already gone, and the check keeps that value away
        // from killpg, where small numbers have special meanings.
        const pid_t group = getpgid(static_cast<pid_t>(std::atoi(pid->c_str())));
        if (group > 1) killpg(group, SIGKILL);
      }
    }
    // The old ready file has to go first. StartDaemon would otherwise read it at once and use the
    // address and token of the dead process.
    ASSERT_FALSE(Remove(root_->Join("ready.json")));
    StartDaemon();
  }
  // The tool results of one model request, by call id.
  std::map<std::string, std::vector<std::string>> ToolResults(size_t request) {
    std::map<std::string, std::vector<std::string>> out;
    json::Value body = json::Value::parse(fake_->Requests().at(request).body, nullptr, false);
    for (const json::Value& m : body["messages"]) {
      if (m.value("role", "") == "tool") {
        out[m.value("tool_call_id", "")].push_back(m.value("content", ""));
      }
    }
    return out;
  }
  // Follows the live stream of the current daemon into file.
  void FollowLive(const std::string& file) {
    running_.push_back(Spawn({"curl", "-sN", "-o", file,
                              "http://" + addr_ + "/api/chat/events?quelt_api_token=" + token_},
                             false));
  }
  // The first turn of the crash scenarios: exec (which records its pid, appends to ran.log and
  // holds while the hold file exists), write_file of a new file, and read_file; the model's answer
  // after them waits for gate.
  void ScriptBatchTurn(const testutil::Gate& gate) {
    // The hold file exists before the script can run. The tests that use this batch leave it in
    // place, so the exec call ends when its process group is killed and not by itself.
    ASSERT_FALSE(WriteFile(hold_, ""));
    // The shell writes its own pid first and then appends to ran.log. Appending matters: a second
    // execution would leave two lines, which is how the tests prove that exec ran once.
    const std::string script = "echo $$ > " + pid_ + "; echo ran >> " + ran_ + "; while [ -f " +
                               hold_ + " ]; do sleep 0.05; done";
    ASSERT_FALSE(WriteFile(root_->Join("seen.txt"), "seen\n"));
    testutil::OpenAIStream first;
    // exec and write_file need an approval while read_file does not, so this batch of three calls
    // produces two approval requests.
    first
        .ToolCall(0, "tc_exec", "exec",
                  json::Value{{"command", script}, {"timeout_ms", 600000}}.dump())
        .ToolCall(1, "tc_write", "write_file",
                  json::Value{{"path", "created.txt"}, {"content", "new\n"}}.dump())
        .ToolCall(2, "tc_read", "read_file", json::Value{{"path", root_->Join("seen.txt")}}.dump())
        .Finish("tool_calls")
        .Done();
    fake_->Enqueue(first);
    testutil::OpenAIStream last;
    // The second answer is held back until the test opens the gate, so a test can inspect the
    // recovered request before the run is able to finish.
    last.WaitFor(gate).Content("all done").Finish("stop").Done();
    fake_->Enqueue(last);
  }
  // The two approval frames of the batch by tool call id.
  std::map<std::string, json::Value> ApprovalFrames(const std::string& op_id) {
    // Each run's frames go to a file of their own, and events_ is switched to it because Frames
    // reads whichever file that names.
    events_ = root_->Join("events-" + op_id + ".txt");
    running_.push_back(Spawn(
        {"curl", "-sN", "-o", events_,
         "http://" + addr_ + "/api/chat/events?op_id=" + op_id + "&quelt_api_token=" + token_},
        false));
    std::map<std::string, json::Value> by_tool;
    // A timeout is recorded without stopping the method, so callers check that they got two frames
    // before using them.
    EXPECT_TRUE(WaitUntil([&] { return Frames("tool_approval_request").size() >= 2; }))
        << ReadFile(events_).value_or("");
    for (const json::Value& f : Frames("tool_approval_request")) {
      by_tool[f.value("tool_call_id", "")] = f;
    }
    return by_tool;
  }
  // Approves both calls in one request. The batch ID is the same in either frame, while each call
  // carries its own response token. The map lookup would insert an empty entry for an absent call,
  // so the frames must have been checked beforehand.
  Reply ApproveBatch(const std::string& session, const std::string& op,
                     std::map<std::string, json::Value>& by_tool) {
    json::Value& ex = by_tool["tc_exec"];
    json::Value& wr = by_tool["tc_write"];
    return Post(
        "/api/tool-approval/batch",
        json::Value{{"session_id", session},
                    {"run_id", op},
                    {"batch_id", ex["batch_id"]},
                    {"approved", true},
                    {"approvals",
                     {{{"call_id", ex["call_id"]}, {"response_token", ex["response_token"]}},
                      {{"call_id", wr["call_id"]}, {"response_token", wr["response_token"]}}}}}
            .dump());
  }

  // Members are destroyed in reverse order, so the processes in running_ go before the fake model
  // server they talk to, and the temporary home goes last.
  std::unique_ptr<testutil::TempHome> root_;
  std::string user_home_, work_, addr_, token_, events_;
  std::string ran_, hold_, pid_;
  Command* daemon_ = nullptr;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::vector<std::unique_ptr<Command>> running_;
};

// Checks the exact length and the digits, and rejects capital letters.
bool LowerHex(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Follows one batch through its approvals: the records and frames appear, single decisions are
// accepted or refused, the batch route decides the rest, and the model gets the results.
TEST_F(DesktopApprovalsE2ETest, ConfirmModeTurnIsDecidedOverHTTP) {
  const std::string ran = root_->Join("ran.log");
  const std::string hold = root_->Join("hold");
  ASSERT_FALSE(WriteFile(hold, ""));
  // The command keeps running while the hold file exists, which gives the test a period in which
  // exec has started and write_file must still be waiting.
  const std::string script =
      "echo ran >> " + ran + "; while [ -f " + hold + " ]; do sleep 0.05; done";
  // The tool's own limit is 600 seconds, well above the test's waits of about 60, so it is not
  // what ends the command.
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
  // This is the answer to the second request, which is sent after the tool results are in. Replies
  // are queued before the daemon starts so the model can answer as soon as it is asked.
  testutil::OpenAIStream last;
  last.Content("all done").Finish("stop").Done();
  fake_->Enqueue(last);

  StartDaemon();
  ASSERT_FALSE(addr_.empty());
  Reply chat =
      Post("/api/chat", R"({"op_id":"op_gate","session_id":"session_gate","message":"go"})");
  ASSERT_EQ(chat.status, 200) << chat.body;

  // The follower connects after the chat was posted, so a request frame that was sent before then
  // still has to reach it.
  events_ = root_->Join("events.txt");
  running_.push_back(
      Spawn({"curl", "-sN", "-o", events_,
             "http://" + addr_ + "/api/chat/events?op_id=op_gate&quelt_api_token=" + token_},
            false));
  ASSERT_TRUE(WaitUntil([&] { return !Frames("tool_approval_request").empty(); }))
      << ReadFile(events_).value_or("") << running_.front()->CapturedStderr();
  // The whole batch is durable before the first frame.
  EXPECT_EQ(SQL("SELECT count(*) FROM pending_approvals WHERE session_id='session_gate';"), "2\n");
  // The first wait ended at one frame, so the second one needs its own wait before both are
  // examined.
  ASSERT_TRUE(WaitUntil([&] { return Frames("tool_approval_request").size() >= 2; }));
  std::map<std::string, json::Value> by_tool;
  // The prefix "approval_" has 9 characters, and 32 hex digits follow it, which is 128 bits. The
  // response token has 64 digits, or 256 bits. batch_size is 2 because read_file is not counted.
  for (const json::Value& f : Frames("tool_approval_request")) {
    EXPECT_EQ(f.value("batch_size", 0), 2);
    EXPECT_TRUE(f.value("call_id", "").rfind("approval_", 0) == 0);
    EXPECT_TRUE(LowerHex(f.value("call_id", "").substr(9), 32));
    EXPECT_TRUE(LowerHex(f.value("response_token", ""), 64));
    by_tool[f.value("tool_call_id", "")] = f;
  }
  ASSERT_EQ(by_tool.size(), 2u);
  ASSERT_TRUE(by_tool.count("tc_exec") && by_tool.count("tc_write"));  // read_file asks nothing

  // The token is a separate argument so that the same frame can also be sent with a wrong one.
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
  // The order of the cases matters. The first one records the approval, the second shows that
  // repeating it is accepted, and the third can conflict only because a decision already exists.
  // The wrong token is refused although its decision agrees with the stored one. The oversized
  // body is 1,048,577 bytes, one more than 1 MiB. The last case names one call of a batch that has
  // two.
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
  // write_file has been approved by now, yet its file must not exist while exec holds. Removing
  // the hold file afterwards lets exec end and the batch move on.
  EXPECT_FALSE(Stat(created).ok());
  ASSERT_FALSE(Remove(hold));

  // The model gets one result per call of the batch and answers once.
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 2; }));
  // The second request carries the tool results, so its raw body is searched for the three call
  // IDs.
  const std::string second = fake_->Requests()[1].body;
  for (std::string id : {"tc_exec", "tc_write", "tc_read"}) {
    EXPECT_NE(second.find("\"tool_call_id\":\"" + id + "\""), std::string::npos) << id;
  }
  // A single line proves that approving exec three times, twice alone and once in the batch,
  // started it once.
  EXPECT_EQ(ReadFile(ran).value(), "ran\n");
  EXPECT_EQ(ReadFile(created).value_or(""), "new\n");
  EXPECT_NE(second.find("\\tseen"), std::string::npos);  // read_file ran: "1<tab>seen"
}

// Stops a run that is parked on an approval. The record must stay in the database with a
// cancellation time instead of being deleted, and requests that arrive after the end must be
// refused.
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
    // Entries of other runs or without pending approvals are passed over. The listing counts as
    // right when the call ID from the event stream appears together with the tool's name.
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
  // Either state is valid, because the run may still be winding down when the answer is written or
  // may already have ended.
  EXPECT_TRUE(committed == "stopping" || committed == "cancelled") << stop.body;
  // The waiting approval is a tombstone now, and the run ends cancelled.
  EXPECT_EQ(SQL("SELECT count(*) FROM pending_approvals WHERE session_id='session_stop' AND "
                "json_extract(payload_json,'$.cancelled_at') > 0;"),
            "1\n");
  // The end of the run is looked for in the raw stream text, so the frame's exact shape does not
  // matter here.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(events_).value_or("").find("\"cancelled\"") != std::string::npos;
  })) << ReadFile(events_).value_or("");

  // The run has ended: its permission cannot change any more.
  Reply late = Post("/api/chat/permission",
                    R"({"session_id":"session_stop","run_id":"op_stop","permission_mode":"full"})");
  EXPECT_EQ(late.status, 409) << late.body;
  // A session ID that looks like a path and a body with an unknown key are both refused as bad
  // requests.
  EXPECT_EQ(Post("/api/chat/interrupt", R"({"session_id":"../x"})").status, 400);
  EXPECT_EQ(Post("/api/chat/interrupt", R"({"session_id":"session_stop","extra":1})").status, 400);
}

// Restarts the daemon while an approval is waiting and expects the listing to show the same call
// under the same run.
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
  // Waits on the database instead of a frame, because this test has no follower. The daemon is
  // therefore still the last entry of running_, which the kill below depends on.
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
  // sqlite3 ended the ID with a newline, so its last character is cut off before it is placed
  // between quotes.
  EXPECT_NE(listed.body.find("\"call_id\":\"" + call_id.substr(0, call_id.size() - 1) + "\""),
            std::string::npos)
      << listed.body;
  EXPECT_NE(listed.body.find("\"op_id\":\"op_kill\""), std::string::npos) << listed.body;
}

// A parked run whose schedule has been disabled is found through its stored approval and cancelled
// when the runs are listed.
TEST_F(DesktopApprovalsE2ETest, AClosedSchedulesRunWaitingForAnApprovalIsStopped) {
  testutil::OpenAIStream first;
  first.ToolCall(0, "tc_exec", "exec", json::Value{{"command", "true"}}.dump())
      .Finish("tool_calls")
      .Done();
  fake_->Enqueue(first);
  StartDaemon();
  // The ID contains the schedule's own ID, nightly, and is repeated in the schedule's last run and
  // history below.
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
  // last_run_at lies one second before stopped_at, so the run began before the schedule was
  // stopped. The history still calls it running, while the schedule itself is idle.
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
  // The schedule file is written while the daemon is running, so the listing that follows has to
  // work from this new content.
  ASSERT_FALSE(MkdirAll(root_->Join("home/desktop"), 0755));
  ASSERT_FALSE(WriteFile(root_->Join("home/desktop/schedules.json"),
                         json::Value::array({schedule}).dump() + "\n", 0600));

  // The request is made for its effect: once it has returned, the approval must already carry a
  // cancellation time, which is why the query after it does not poll.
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

// Compares two sessions that differ in one stored value: the mirrored one is refused, and the
// plain one shows that steering otherwise works.
TEST_F(DesktopApprovalsE2ETest, SteerIsRefusedForAMirrorOutsideTheVerifiedServerSpace) {
  // One reply for each of the two sessions. They are identical, so it does not matter which
  // session asks first.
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
  // Both model calls have to have arrived before the kill, so neither session is cut off before
  // its turn reached the model.
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 2; }));
  // No follower was started, so the last entry of running_ is the daemon. It is stopped before the
  // metadata is edited, and the new process then reads the changed row.
  running_.back()->Signal(SIGKILL).IgnoreError();
  running_.back()->Wait(Background()).IgnoreError();
  ASSERT_FALSE(Remove(root_->Join("ready.json")));
  // A conversation mirrored from an SSH server: no SSH server space is verified here.
  SQL("UPDATE sessions SET metadata_json = json_set(coalesce(metadata_json,'{}'), '$.remote', "
      "json('{\"device_id\":\"ssh:aG9zdA\"}')) WHERE id='session_mirror';");
  StartDaemon();

  // The refusal is checked by its code in the body as well as by the status, since 403 is also the
  // answer to a wrong response token.
  Reply mirror = Post("/api/chat/steer", R"({"session_id":"session_mirror","message":"more"})");
  EXPECT_EQ(mirror.status, 403) << mirror.body;
  EXPECT_NE(mirror.body.find("REMOTE_MIRROR_SCOPE_CHANGED"), std::string::npos) << mirror.body;
  Reply plain = Post("/api/chat/steer", R"({"session_id":"session_plain","message":"more"})");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_NE(plain.body.find("\"folded\":false"), std::string::npos) << plain.body;
}

// Changes the permission while the first approval is waiting. That approval still has to be given,
// and the batch after it runs without asking.
TEST_F(DesktopApprovalsE2ETest, PermissionOfARunningRunChangesItsNextBatch) {
  const std::string ran = root_->Join("ran.log");
  // Each exec call is in a reply of its own, so they form two batches with a model request between
  // them. Both append to one file, which records their order.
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
  // The mode is matched by exact case, so FULL is a bad request.
  EXPECT_EQ(Post("/api/chat/permission",
                 R"({"session_id":"session_perm","run_id":"op_perm","permission_mode":"FULL"})")
                .status,
            400);
  // Taken as a copy, because Frames returns a temporary list that is gone after this statement.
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
  // The count is still 1 after the run went through its second exec call, which shows that this
  // call did not ask.
  EXPECT_EQ(Frames("tool_approval_request").size(), 1u);
}

// A question follows the same path as an approval: a stored record, a frame with a token, a posted
// answer, and then a tool result for the model.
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
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(q.value("call_id", "").rfind("askuser_", 0), 0u);
  EXPECT_EQ(SQL("SELECT count(*) FROM pending_questions WHERE session_id='session_ask';"), "1\n");
  // The answers are keyed by the text of the question, so it must be the same string as in ask.
  auto answer = [&](std::string token) {
    return json::Value{{"session_id", "session_ask"},
                       {"run_id", "op_ask"},
                       {"call_id", q["call_id"]},
                       {"response_token", token},
                       {"answers", {{"Which colour?", "blue"}}}}
        .dump();
  };
  // A wrong token must leave the question open: the right token is accepted straight afterwards.
  EXPECT_EQ(Post("/api/chat/ask-user/response", answer(std::string(64, '0'))).status, 403);
  Reply got = Post("/api/chat/ask-user/response", answer(q.value("response_token", "")));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("\"answer_recorded\":true"), std::string::npos);
  // The waiting ask_user call takes the stored answer and the model receives it.
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 2; }));
  // The stored answer is checked where it matters, in the tool message of the second model
  // request. The question and the chosen label are joined by an arrow.
  json::Value second = json::Value::parse(fake_->Requests()[1].body, nullptr, false);
  std::string result;
  for (const json::Value& m : second["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "tc_ask") {
      result = m.value("content", "");
    }
  }
  EXPECT_NE(result.find("\"Which colour?\" \u2192 blue"), std::string::npos) << result;
}

// The texts the model reads for the calls of a batch continued after a restart.
const char kStartedExec[] =
    "[tool_error]\n工具 \"exec\" "
    "在进程重启前已经开始执行，但没有记录结果；执行结果未知。为避免重复副作用，未自动重新执行。";
// For a call that has neither an approval record nor a stored result, unlike the text above, which
// is for a call known to have started. The expected texts are Chinese although the daemon runs
// with QUELT_LANGUAGE set to en-US.
const char kSameBatchRead[] =
    "[tool_error]\n工具 \"read_file\" "
    "属于同一批次，但没有可恢复的审批状态或已记录结果；执行结果未知，未自动重新执行。";

// Kills the daemon while an approved exec is running. After the restart exec must be reported as
// unknown and not run again, write_file must run for the first time, and read_file must be
// reported as unknown too. The results go to the model once, and a further restart adds nothing.
TEST_F(DesktopApprovalsE2ETest, ADecidedBatchContinuesOnceAfterTheDesktopWasKilled) {
  testutil::Gate answer;
  ScriptBatchTurn(answer);
  StartDaemon();
  ASSERT_EQ(Post("/api/chat", R"({"op_id":"op_crash","session_id":"session_crash","message":"go"})")
                .status,
            200);
  std::map<std::string, json::Value> frames = ApprovalFrames("op_crash");
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(ApproveBatch("session_crash", "op_crash", frames).status, 200);
  // exec has started and holds; write_file waits for it.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(pid_).ok() && ReadFile(ran_).ok(); }));
  // Passing the pid file kills the held exec as well, so it ends without a recorded result.
  KillAndRestart(pid_);
  FollowLive(root_->Join("live.txt"));

  // The recovery continues the batch on its own and the model is called once more.
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 2; }))
      << daemon_->CapturedStderr();
  // Opened after the second request was seen. Until then the answer is held back, which gives the
  // live follower time to attach before the run ends.
  answer.Open();
  std::map<std::string, std::vector<std::string>> results = ToolResults(1);
  ASSERT_EQ(results["tc_exec"].size(), 1u);
  EXPECT_EQ(results["tc_exec"][0], kStartedExec);
  ASSERT_EQ(results["tc_read"].size(), 1u);
  EXPECT_EQ(results["tc_read"][0], kSameBatchRead);
  // This call was approved but had not started, so it is executed now and its result must not be
  // an error.
  ASSERT_EQ(results["tc_write"].size(), 1u);
  EXPECT_EQ(results["tc_write"][0].find("[tool_error]"), std::string::npos)
      << results["tc_write"][0];
  EXPECT_EQ(ReadFile(ran_).value_or(""), "ran\n");
  EXPECT_EQ(ReadFile(root_->Join("home/sessions/session_crash/workspace/created.txt")).value_or(""),
            "new\n");

  // The follower on the new address sees the continuation to its end.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string live = ReadFile(root_->Join("live.txt")).value_or("");
    return live.find("\"origin\":\"approval\"") != std::string::npos &&
           live.find("\"event\":\"result\"") != std::string::npos;
  })) << ReadFile(root_->Join("live.txt")).value_or("");
  // Two assistant messages are expected: the one with the tool calls and the final answer.
  ASSERT_TRUE(WaitUntil([&] {
    return SQL("SELECT count(*) FROM messages WHERE session_id='session_crash' AND "
               "role='assistant';") == "2\n";
  }));
  // Prints each call ID with its number of stored results, for example tc_exec:1. A recovery that
  // stored a result twice would show 2.
  EXPECT_EQ(SQL("SELECT tool_call_id || ':' || count(*) FROM messages WHERE "
                "session_id='session_crash' AND role='tool' GROUP BY tool_call_id ORDER BY 1;"),
            "tc_exec:1\ntc_read:1\ntc_write:1\n");
  EXPECT_EQ(SQL("SELECT role FROM messages WHERE session_id='session_crash' ORDER BY seq DESC "
                "LIMIT 1;"),
            "assistant\n");
  ASSERT_TRUE(WaitUntil([&] {
    return SQL("SELECT count(*) FROM pending_approvals WHERE session_id='session_crash';") == "0\n";
  }));
  // The old op id's journal cannot be replayed after the restart.
  Reply old = Get("/api/chat/events?op_id=op_crash");
  // The follower must be told to start afresh instead of getting an incomplete replay of the dead
  // run.
  EXPECT_NE(old.body.find("resync_required"), std::string::npos) << old.body;
  EXPECT_NE(old.body.find("run_not_resumable"), std::string::npos) << old.body;

  // A second restart changes nothing.
  KillAndRestart();
  Reply listed = Get("/api/chat/runs?session_id=session_crash");
  EXPECT_EQ(listed.status, 200) << listed.body;
  // The count would rise to 3 if the restart had continued the finished batch again.
  EXPECT_EQ(fake_->Requests().size(), 2u);
  EXPECT_EQ(ReadFile(ran_).value_or(""), "ran\n");
  EXPECT_EQ(SQL("SELECT count(*) FROM messages WHERE session_id='session_crash' AND "
                "role='assistant';"),
            "2\n");
}

// The first kill comes before a decision and the second during the execution that the decision
// started, so the batch is carried by three daemon processes in turn.
TEST_F(DesktopApprovalsE2ETest, ABatchDecidedAfterARestartContinuesOnceAcrossASecondKill) {
  testutil::Gate answer;
  ScriptBatchTurn(answer);
  StartDaemon();
  ASSERT_EQ(
      Post("/api/chat", R"({"op_id":"op_wait","session_id":"session_wait","message":"go"})").status,
      200);
  std::map<std::string, json::Value> frames = ApprovalFrames("op_wait");
  ASSERT_EQ(frames.size(), 2u);
  // Killed before any decision: the records in sessions.db are all that is left.
  KillAndRestart();
  // The frames were read from the first process, so their batch ID and response tokens must still
  // be valid in the second one. Only the address and the API token are new.
  ASSERT_EQ(ApproveBatch("session_wait", "op_wait", frames).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(pid_).ok() && ReadFile(ran_).ok(); }))
      << daemon_->CapturedStderr();
  // Both calls are approved, but exec alone has a start time because write_file waits for it. This
  // mark is what separates a call that may have had effects from one that can still be run.
  EXPECT_EQ(SQL("SELECT count(*) FROM pending_approvals WHERE session_id='session_wait' AND "
                "json_extract(payload_json,'$.execution_started_at') > 0;"),
            "1\n");
  // Killed again while the continued exec holds.
  KillAndRestart(pid_);
  // Nothing more is posted after the second kill, so this request comes from the recovery itself.
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 2; }))
      << daemon_->CapturedStderr();
  answer.Open();
  std::map<std::string, std::vector<std::string>> results = ToolResults(1);
  ASSERT_EQ(results["tc_exec"].size(), 1u);
  EXPECT_EQ(results["tc_exec"][0], kStartedExec);
  ASSERT_EQ(results["tc_write"].size(), 1u);
  // The line was written by the second process. A repeat in the third one would have added
  // another.
  EXPECT_EQ(ReadFile(ran_).value_or(""), "ran\n");
  ASSERT_TRUE(WaitUntil([&] {
    return SQL("SELECT count(*) FROM messages WHERE session_id='session_wait' AND "
               "role='assistant';") == "2\n";
  }));
  EXPECT_EQ(SQL("SELECT tool_call_id || ':' || count(*) FROM messages WHERE "
                "session_id='session_wait' AND role='tool' GROUP BY tool_call_id ORDER BY 1;"),
            "tc_exec:1\ntc_read:1\ntc_write:1\n");
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

// The daemon is killed while a question is open. The answer given to the new process must resume
// the run once, and giving it again must have no effect.
TEST_F(DesktopApprovalsE2ETest, AQuestionAnsweredAfterARestartResumesTheRunOnce) {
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
      Post("/api/chat", R"({"op_id":"op_q","session_id":"session_q","message":"ask"})").status,
      200);
  events_ = root_->Join("events.txt");
  running_.push_back(
      Spawn({"curl", "-sN", "-o", events_,
             "http://" + addr_ + "/api/chat/events?op_id=op_q&quelt_api_token=" + token_},
            false));
  ASSERT_TRUE(WaitUntil([&] { return !Frames("ask_user_request").empty(); }));
  const json::Value q = Frames("ask_user_request").front();
  KillAndRestart();

  // Kept as a string because exactly the same answer is posted a second time at the end.
  const std::string body = json::Value{{"session_id", "session_q"},
                                       {"run_id", "op_q"},
                                       {"call_id", q["call_id"]},
                                       {"response_token", q["response_token"]},
                                       {"answers", {{"Which colour?", "blue"}}}}
                               .dump();
  Reply got = Post("/api/chat/ask-user/response", body);
  ASSERT_EQ(got.status, 200) << got.body;
  ASSERT_TRUE(WaitUntil([&] { return fake_->Requests().size() >= 2; }))
      << daemon_->CapturedStderr();
  std::map<std::string, std::vector<std::string>> results = ToolResults(1);
  ASSERT_EQ(results["tc_ask"].size(), 1u);
  EXPECT_NE(results["tc_ask"][0].find("blue"), std::string::npos) << results["tc_ask"][0];
  // The message with the ask_user call and the final answer make two. Waiting for the second
  // ensures that the resumed run has stored its end.
  ASSERT_TRUE(WaitUntil([&] {
    return SQL("SELECT count(*) FROM messages WHERE session_id='session_q' AND "
               "role='assistant';") == "2\n";
  }));
  // Once the resume stored the result the record is gone, and the same answer finds nothing.
  ASSERT_TRUE(WaitUntil([&] {
    return SQL("SELECT count(*) FROM pending_questions WHERE session_id='session_q';") == "0\n";
  }));
  Reply again = Post("/api/chat/ask-user/response", body);
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_NE(again.body.find("interaction_not_found"), std::string::npos) << again.body;
  EXPECT_EQ(SQL("SELECT count(*) FROM messages WHERE session_id='session_q' AND role='tool';"),
            "1\n");
  // The repeated answer was refused without another model call.
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

// A question whose run has already completed must disappear from the listing and be marked as
// cancelled in the database.
TEST_F(DesktopApprovalsE2ETest, TheRunListingWithdrawsAQuestionLeftByAnEndedRun) {
  testutil::OpenAIStream reply;
  reply.Content("hello").Finish("stop").Done();
  fake_->Enqueue(reply);
  StartDaemon();
  ASSERT_EQ(
      Post("/api/chat", R"({"op_id":"op_done","session_id":"session_done","message":"hi"})").status,
      200);
  // The run must be stored as completed first, so that the question added next belongs to a run
  // that has ended.
  ASSERT_TRUE(WaitUntil([&] {
    return SQL("SELECT state FROM runs WHERE session_id='session_done';") == "completed\n";
  })) << SQL("SELECT state FROM runs;");
  // A question of the finished run that nothing withdrew (as a crash between the run's end and
  // its clean-up leaves it).
  const std::string insert =
      "INSERT INTO pending_questions(session_id,call_id,position,op_id,payload_json) VALUES("
      "'session_done','askuser_left',0,'op_done','{\"call_id\":\"askuser_left\",\"session_id\":"
      "\"session_done\",\"op_id\":\"op_done\",\"tool_call_id\":\"tc_gone\",\"questions\":[],"
      "\"created_at\":1}');";
  // The insert is tried again on each poll, because sqlite3 can fail while the daemon holds the
  // database. The wait ends as soon as one record is there.
  ASSERT_TRUE(WaitUntil([&] {
    SQL(insert);
    return SQL("SELECT count(*) FROM pending_questions;") == "1\n";
  }));
  Reply listed = Get("/api/chat/runs?session_id=session_done");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find("askuser_left"), std::string::npos) << listed.body;
  // The record is kept with a cancellation time instead of being deleted. The request for the
  // listing was enough to set it.
  EXPECT_EQ(SQL("SELECT count(*) FROM pending_questions WHERE "
                "json_extract(payload_json,'$.cancelled_at') > 0;"),
            "1\n");
}

}  // namespace
}  // namespace quelt::cmdquelt
