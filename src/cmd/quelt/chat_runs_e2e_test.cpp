// Chat runs over HTTP end to end: the real `quelt serve` as a child process with a home of its
// own against the OpenAI-compatible fake, driven with curl: the reply stream of POST /api/chat,
// the JSON acknowledgement followed by op id, the refusals, and exact replay; and followed the way
// a browser console follows them, with the npm `eventsource` client and `eventsource-parser`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/gtest/source_paths.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// What one curl run brought back. The status stays 0 when curl could not be run, failed or timed
// out, so a comparison with a real HTTP code fails by itself. The headers are the raw text curl
// dumped, not split into fields.
struct Reply {
  int status = 0;
  std::string headers, body;
};

// The data objects of an SSE body, in order.
std::vector<json::Value> Frames(const std::string& body) {
  // A data line that is not valid JSON comes out as a discarded value instead of an exception, so
  // it still counts as a frame.
  std::vector<json::Value> out;
  size_t pos = 0;
  // The search resumes at the blank line that ended the last frame, so the text "data: " inside a
  // payload is not taken for a new frame. JSON escapes line breaks, hence a blank line can only be
  // a frame's end.
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    // For "data: {}" and a blank line, pos is 0 and end is 8, so 8 - 0 - 6 = 2 characters are cut
    // from offset 6. Without a closing blank line end is npos: the rest of the text is taken and
    // the next search finds nothing, which ends the loop.
    size_t end = body.find("\n\n", pos);
    out.push_back(json::Value::parse(body.substr(pos + 6, end - pos - 6), nullptr, false));
    pos = end;
  }
  return out;
}

// Whether the frame's keys, and the keys of its map-valued data (every event's but the two whose
// data is a usage record), are in ascending byte order as written (a parsed json::Value sorts
// its keys, so the order is read from the text).
bool KeysAscendOnTheWire(const std::string& frame) {
  // ordered_json keeps the keys in the order they were read, which json::Value would lose. Text
  // that is not a JSON object fails the check.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(frame, nullptr, false);
  if (!v.is_object()) return false;
  auto ascends = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    return std::is_sorted(keys.begin(), keys.end());
  };
  // Usage records keep an order of their own, so for these two events only the outer keys are
  // checked. Objects nested deeper than data are not checked for any event.
  const bool record = v["event"] == "context_usage" || v["event"] == "result";
  return ascends(v) &&
         (record || !v.contains("data") || !v["data"].is_object() || ascends(v["data"]));
}

// The keys come back in the sorted order of json::Value, not in wire order, so an expected list
// must be written alphabetically.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string PeerScript(const std::string& name) {
  return testutil::SourceDir() + "/tests/peers/fakes/" + name;
}
// Looks for the installed package files of both npm clients. The tests that need them assert on
// this first, so a missing install shows up as a setup message and not as a failing node script.
bool EventSourcePeersInstalled() {
  return ReadFile(testutil::SourceDir() + "/tests/peers/node_modules/eventsource/package.json")
             .ok() &&
         ReadFile(testutil::SourceDir() +
                  "/tests/peers/node_modules/eventsource-parser/package.json")
             .ok();
}

// The lines a follower has written so far.
std::vector<std::string> Lines(const std::string& path) {
  // Only lines closed by a newline are returned: "a\nb" gives just "a". The file is read while a
  // follower is still writing it, and a half-written line must not be counted or parsed. A file
  // that does not exist yet gives no lines.
  std::vector<std::string> out;
  std::string text = ReadFile(path).value_or("");
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Gives each test its own temporary home, fake model API and server process, so queued answers,
// sessions and op ids never carry over from one test to another. Tests queue the fake's answers
// first and then talk to the server through Curl, Chat or Follow.
class ChatRunsE2ETest : public ::testing::Test {
 protected:
  // The fake has to be up before the server starts, because its address goes into the child's
  // environment. A failed assertion here skips the test body, but TearDown still runs. Calls such
  // as MkdirAll and Start yield a true value on error, hence ASSERT_FALSE for success.
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    home_ = root_->Join("home");
    cwd_ = root_->Join("cwd");
    ready_ = root_->Join("state/run/ready.json");
    ASSERT_FALSE(MkdirAll(home_, 0755));
    ASSERT_FALSE(MkdirAll(cwd_, 0755));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
    cmd_ = std::make_unique<Command>(Strings{QUELT_BINARY, "serve"});
    // Port 0 lets the system pick a free port, so tests can run side by side; the real address is
    // learned from the ready file. The gateway and manifest URLs point at loopback, which keeps
    // those requests on this machine. The API token must be the same one that Curl and Follow
    // send.
    cmd_->SetEnv({"QUELT_HOME=" + home_, "HOME=" + root_->Path(),
                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US",
                  "QUELT_API_KEY=K", "QUELT_API_BASE=" + fake_->BaseURL(),
                  "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                  "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json", "QUELT_PORT=0",
                  "QUELT_READY_FILE=" + ready_, "QUELT_API_TOKEN=tok"});
    cmd_->SetDir(cwd_);
    cmd_->SetStdin(Stdio::Null());
    cmd_->SetStdout(Stdio::Capture());
    cmd_->SetStderr(Stdio::Capture());
    ASSERT_FALSE(cmd_->Start());
    // Waits up to 1200 * 50 ms, one minute, for the ready file and takes the base URL from it. If
    // the child exits first, the loop stops early and the assertion below reports it.
    for (int i = 0; i < 1200 && base_.empty(); ++i) {
      if (Result<std::string> text = ReadFile(ready_); text.ok()) {
        base_ = json::Value::parse(*text, nullptr, false)["url"];
        break;
      }
      if (cmd_->Status()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(base_.empty()) << "no ready file";
  }

  void TearDown() override {
    // The command is missing when SetUp failed before creating it.
    if (!cmd_) return;
    // Stopping the server is part of what each test checks: after SIGTERM it has two minutes to
    // exit with code 0, even when a run is still stalled, as in Refusals. A server that has not
    // ended has no status and fails as well, with its stderr printed.
    cmd_->Signal(SIGTERM).IgnoreError();
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    cmd_->Wait(ctx).IgnoreError();
    cancel();
    std::optional<ExitStatus> status = cmd_->Status();
    EXPECT_TRUE(status && status->code == 0) << cmd_->CapturedStderr();
  }

  // Runs curl to its end, so for an event stream it returns only once the server has closed the
  // stream, or after the one-minute limit. Headers and body go to two fixed files, which leaves
  // only the -w status code on stdout. Since every call reuses those files, two calls must not
  // overlap.
  Reply Curl(Strings args) const {
    std::string head = root_->Join("head.txt"), body = root_->Join("body.txt");
    Strings argv = {"curl",
                    "-s",
                    "-N",
                    "-D",
                    head,
                    "-o",
                    body,
                    "-w",
                    "%{http_code}",
                    "-H",
                    "X-Quelt-API-Token: tok"};
    for (std::string& a : args) argv.push_back(std::move(a));
    Command curl(argv);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    Result<std::string> out = curl.Output(ctx);
    cancel();
    Reply r;
    // Without -f curl exits with 0 for 4xx answers too, so refusals also arrive here with their
    // status. The output is the bare number, such as "409".
    if (out.ok()) r.status = std::atoi(out->c_str());
    r.headers = ReadFile(head).value_or("");
    r.body = ReadFile(body).value_or("");
    return r;
  }

  // Posts a chat turn. Without the X-Quelt-Chat-Ack header the reply is the event stream and the
  // call blocks until the run is over; with it the call returns a short JSON body while the run
  // goes on. No content type is set, so curl sends its form default and the server has to parse
  // JSON regardless.
  Reply Chat(const json::Value& body, Strings headers = {}) const {
    Strings args = {"-X", "POST", "--data-binary", body.dump()};
    for (auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(base_ + "/api/chat");
    return Curl(args);
  }

  // Queues one complete model answer, with each piece as a content chunk of its own. It must be
  // called before the request that is to consume it.
  void TextAnswer(std::vector<std::string> pieces) {
    testutil::OpenAIStream s;
    for (const auto& p : pieces) s.Content(p);
    fake_->Enqueue(s.Finish("stop").Done());
  }

  // An npm `eventsource` follower of url (the token in the query) writing to out; it ends on a
  // "done" or resync frame, or on the finished run state of op when one is given.
  std::unique_ptr<Command> Follow(const std::string& url, const std::string& out,
                                  const std::string& op = "") const {
    // A bare events URL gets "?" before the token, one that already has a query such as "?op_id=x"
    // gets "&". A browser's EventSource cannot set request headers, so the server has to accept
    // the token this way too.
    const std::string sep = url.find('?') == std::string::npos ? "?" : "&";
    Strings argv = {"node", PeerScript("sse_follow.mjs"), url + sep + "quelt_api_token=tok", out};
    if (!op.empty()) argv.push_back(op);
    auto cmd = std::make_unique<Command>(argv);
    cmd->SetStdin(Stdio::Null());
    cmd->SetStderr(Stdio::Capture());
    // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns void.
    // The follower is running when it is handed back, and the caller ends it with Finish.
    EXPECT_FALSE(cmd->Start());
    return cmd;
  }
  // Until the follower has written n lines, or has ended.
  void AwaitLines(Command& follower, const std::string& out, size_t n) const {
    // Polls for at most 1500 * 20 ms, 30 seconds. Running out of time is not reported here, so
    // callers must check the lines themselves afterwards.
    for (int i = 0; i < 1500 && Lines(out).size() < n && !follower.Status(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static int Finish(Command& follower) {
    // A follower that has not ended within a minute gives -1, which no caller accepts as success.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    follower.Wait(ctx).IgnoreError();
    cancel();
    std::optional<ExitStatus> status = follower.Status();
    return status ? status->code : -1;
  }

  // Members are destroyed in reverse order: the command goes first, then the fake it talks to, and
  // the temporary home last. Keep this order, since the child uses both of the others.
  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, cwd_, ready_, base_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<Command> cmd_;
};

TEST_F(ChatRunsE2ETest, StreamedTurnEndsWithOneDone) {
  TextAnswer({"Hello", " world"});
  // No acknowledgement header, so the body read here is the whole stream up to its close.
  Reply r = Chat({{"message", "hi"}, {"session_id", "s1"}, {"op_id", "op-stream-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.headers, HasSubstr("text/event-stream"));
  EXPECT_THAT(r.headers, HasSubstr("no-cache"));
  EXPECT_THAT(r.headers, HasSubstr("keep-alive"));
  std::vector<json::Value> frames = Frames(r.body);
  ASSERT_GE(frames.size(), 3u) << r.body;
  EXPECT_EQ(frames[0]["event"], "run_started");
  EXPECT_EQ(frames[0]["sequence"], 1);
  EXPECT_EQ(frames[0]["op_id"], "op-stream-1");
  EXPECT_EQ(frames[0]["session_id"], "s1");
  EXPECT_EQ(frames[0]["origin"], "local");
  std::string text;
  int done = 0;
  // Sequences start at 1 and have no gaps, so frame i carries i + 1. The other checks on cursors
  // in this file build on that.
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["sequence"], i + 1);
    if (frames[i]["event"] == "text_delta") text += frames[i]["data"]["text"].get<std::string>();
    if (frames[i]["event"] == "done") ++done;
  }
  // The raw text is walked a second time because the parsed frames no longer show the order of
  // their keys.
  for (size_t pos = 0; (pos = r.body.find("data: ", pos)) != std::string::npos;) {
    size_t end = r.body.find("\n\n", pos);
    const std::string frame = r.body.substr(pos + 6, end - pos - 6);
    EXPECT_TRUE(KeysAscendOnTheWire(frame)) << frame;
    pos = end;
  }
  EXPECT_EQ(text, "Hello world");
  EXPECT_EQ(done, 1);
  EXPECT_EQ(frames.back()["event"], "done");
  // The raw frames keep the journal's key order byte for byte.
  EXPECT_THAT(r.body, HasSubstr("data: {\"data\":{\"started_at\":"));

  // A run whose own client read it to the end is expected to be out of the listing at once; the
  // list is read just once, without polling.
  Reply runs = Curl({base_ + "/api/chat/runs"});
  EXPECT_EQ(runs.status, 200);
  EXPECT_EQ(runs.body, "{\"runs\":[]}\n");

  // Exact replay of the ended run, as one table.
  const std::string last = std::to_string(frames.size());
  // The cursor names the last sequence already seen, and the reply holds what follows it. If the
  // run wrote 4 frames, cursor 0 replays all 4 and cursor 4 gives an empty stream with status 200.
  // Cursors that cannot be served still answer 200, with a single resync frame; only malformed
  // requests get 400, and their JSON body contains no data line, hence 0 frames.
  struct Case {
    std::string query;
    int status;
    size_t frames;
    std::string reason;
  } cases[] = {
      {"op_id=op-stream-1&after_sequence=0", 200, frames.size(), ""},
      {"op_id=op-stream-1&after_sequence=" + last, 200, 0, ""},
      {"op_id=op-stream-1&after_sequence=999", 200, 1, "cursor_ahead"},
      {"op_id=nobody&after_sequence=0", 200, 1, "run_not_resumable"},
      {"op_id=op-stream-1&after_sequence=-1", 400, 0, ""},
      {"after_sequence=3", 400, 0, ""},
  };
  for (const Case& c : cases) {
    Reply replay = Curl({base_ + "/api/chat/events?" + c.query});
    EXPECT_EQ(replay.status, c.status) << c.query;
    std::vector<json::Value> got = Frames(replay.body);
    EXPECT_EQ(got.size(), c.frames) << c.query << replay.body;
    // The size check above does not stop the test, so an empty reply must be ruled out before its
    // first frame is read.
    if (!c.reason.empty() && !got.empty()) {
      EXPECT_EQ(got[0]["event"], "resync_required");
      EXPECT_EQ(got[0]["data"]["reason"], c.reason) << c.query;
    }
  }
  EXPECT_EQ(Curl({base_ + "/api/chat/events?op_id=op-stream-1&after_sequence=-1"}).body,
            "{\"error\":\"invalid after_sequence\"}\n");
}

TEST_F(ChatRunsE2ETest, JSONAcknowledgementIsFollowedByOpID) {
  TextAnswer({"one", "two", "three"});
  // The header value is written in capitals here and in small letters in the other tests, so its
  // case must not matter.
  Reply ack = Chat({{"message", "hi"}, {"session_id", "s2"}, {"op_id", "op-detached"}},
                   {"X-Quelt-Chat-Ack: JSON"});
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, "{\"ok\":true,\"op_id\":\"op-detached\",\"session_id\":\"s2\"}\n");
  // The run may be going or already over at this point. Reading from 0 gives the same frames
  // either way, and the stream closes after the terminal one.
  Reply follow = Curl({base_ + "/api/chat/events?op_id=op-detached&after_sequence=0"});
  std::vector<json::Value> frames = Frames(follow.body);
  ASSERT_FALSE(frames.empty()) << follow.body;
  EXPECT_EQ(frames[0]["origin"], "detached");
  EXPECT_EQ(frames.back()["event"], "done");
  Reply snapshot = Curl({base_ + "/api/chat/snapshot?op_id=op-detached"});
  EXPECT_EQ(snapshot.status, 200);
  json::Value snap = json::Value::parse(snapshot.body, nullptr, false);
  // As sequences count from 1 without gaps, the last sequence equals the number of frames.
  EXPECT_EQ(snap["sequence"], frames.size());
  EXPECT_EQ(snap["terminal"], true);
  // The deltas are joined before comparing, so the check holds whether the snapshot keeps three
  // text events or merges them into fewer.
  std::string folded;
  for (const auto& e : snap["events"]) {
    if (e["event"] == "text_delta") folded += e["data"]["text"].get<std::string>();
  }
  EXPECT_EQ(folded, "onetwothree");
  // A local run has no snapshot.
  EXPECT_EQ(Curl({base_ + "/api/chat/snapshot?op_id=" + std::string(161, 'a')}).status, 400);
}

TEST_F(ChatRunsE2ETest, Refusals) {
  // A turn that stalls keeps its session busy.
  testutil::OpenAIStream stall;
  // The fake sends one chunk and then leaves its answer open, so this run stays alive through all
  // the cases below. The request asks for the acknowledgement because a streamed one would block
  // until curl's time limit.
  stall.Content("wait").Hang();
  fake_->Enqueue(stall);
  Reply started = Chat({{"message", "hi"}, {"session_id", "busy"}, {"op_id", "op-busy"}},
                       {"X-Quelt-Chat-Ack: json"});
  ASSERT_EQ(started.status, 200) << started.body;
  // Bodies are kept as raw text so that an empty one can be posted too. The same busy session
  // gives 409 to a caller who asked for the acknowledgement, but 200 with the error inside the
  // stream to one who did not. A session id with ".." is refused as such, while one with a blank
  // and no op id is refused for its op id.
  struct Case {
    std::string name;
    std::string body;
    Strings headers;
    int status;
    std::string want;
  } cases[] = {
      {"busy session",
       json::Value{{"message", "x"}, {"session_id", "busy"}, {"op_id", "op-2"}}.dump(),
       {"X-Quelt-Chat-Ack: json"},
       409,
       "\"code\":\"session_busy\""},
      {"busy session stream",
       json::Value{{"message", "x"}, {"session_id", "busy"}, {"op_id", "op-3"}}.dump(),
       {},
       200,
       "\"code\":\"session_busy\""},
      {"op id in use",
       json::Value{{"message", "x"}, {"session_id", "other"}, {"op_id", "op-busy"}}.dump(),
       {"X-Quelt-Chat-Ack: json"},
       409,
       "\"code\":\"op_id_conflict\""},
      {"op id of 161 bytes",
       json::Value{{"message", "x"}, {"session_id", "s"}, {"op_id", std::string(161, 'a')}}.dump(),
       {},
       400,
       "{\"error\":\"invalid op_id\"}\n"},
      {"empty body", "", {}, 400, "{\"error\":\"invalid request body\"}\n"},
      {"empty object", "{}", {}, 400, "{\"error\":\"message is required\"}\n"},
      {"dots",
       json::Value{{"message", "x"}, {"session_id", "a..b"}}.dump(),
       {},
       400,
       "{\"error\":\"invalid session_id\"}\n"},
      {"blank in session without op id",
       json::Value{{"message", "x"}, {"session_id", "a b"}}.dump(),
       {},
       400,
       "{\"error\":\"invalid op_id\"}\n"},
  };
  for (const Case& c : cases) {
    Strings args = {"-X", "POST", "--data-binary", c.body};
    for (const auto& h : c.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(base_ + "/api/chat");
    Reply r = Curl(args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_THAT(r.body, HasSubstr(c.want)) << c.name;
    // A refusal sent as a stream must still close with a done frame, so that a client waiting for
    // the end of the run is released.
    if (c.status == 200) {
      EXPECT_THAT(r.body, HasSubstr("\"event\":\"done\"")) << c.name;
    }
  }
  // None of the refused requests may leave a run behind: only the stalled one is listed.
  Reply runs = Curl({base_ + "/api/chat/runs"});
  json::Value listed = json::Value::parse(runs.body, nullptr, false);
  ASSERT_EQ(listed["runs"].size(), 1u) << runs.body;
  EXPECT_EQ(listed["runs"][0]["op_id"], "op-busy");
  EXPECT_EQ(listed["runs"][0]["origin"], "detached");
}

TEST_F(ChatRunsE2ETest, ReadOnlyToolsRunAndADeniedWriteIsRefusedUnderConfirm) {
  const std::string readme = cwd_ + "/readme.txt";
  const std::string target = cwd_ + "/new.txt";
  ASSERT_FALSE(WriteFile(readme, "contents of the readme"));
  testutil::OpenAIStream read;
  // The three answers are queued in the order the run asks for them: the read call, the write call
  // after the read's result, and the closing text after the write's result.
  read.ToolCall(0, "call_r", "read_file", json::Value{{"path", readme}}.dump())
      .Finish("tool_calls");
  fake_->Enqueue(read.Done());
  testutil::OpenAIStream write;
  write.ToolCall(0, "call_w", "write_file", json::Value{{"path", target}, {"content", "x"}}.dump())
      .Finish("tool_calls");
  fake_->Enqueue(write.Done());
  TextAnswer({"finished"});
  Reply r;
  // The chat needs its own thread because its stream stays open until the write is decided. The
  // thread fills r, which may be read only after join.
  std::thread chat([&] {
    r = Chat({{"message", "go"}, {"session_id", "tools"}, {"op_id", "op-tools"}});
  });
  // The write waits for the user's decision; the user denies it.
  json::Value pending;
  // Polls the server's database for up to 1200 * 50 ms, one minute, to learn that the approval is
  // pending. While there is no row, or no database yet, the output does not parse to an object and
  // the loop goes on.
  for (int i = 0; i < 1200 && !pending.is_object(); ++i) {
    Command sql(Strings{"sqlite3", home_ + "/sessions/sessions.db",
                        "SELECT payload_json FROM pending_approvals WHERE session_id='tools';"});
    sql.SetStdout(Stdio::Capture());
    sql.SetStderr(Stdio::Capture());
    if (!sql.Start() && !sql.Wait(Background())) {
      pending = json::Value::parse(sql.CapturedStdout(), nullptr, false);
    }
    if (!pending.is_object()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(pending.is_object());
  // Not through Curl(): the chat's own reply is being written to its files meanwhile.
  Command deny(Strings{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                       "X-Quelt-API-Token: tok", "-X", "POST", "--data-binary",
                       json::Value{{"session_id", "tools"},
                                   {"run_id", "op-tools"},
                                   {"call_id", pending["call_id"]},
                                   {"approved", false},
                                   {"response_token", pending["response_token"]}}
                           .dump(),
                       base_ + "/api/tool-approval"});
  deny.SetStdout(Stdio::Capture());
  ASSERT_FALSE(deny.Start());
  deny.Wait(Background()).IgnoreError();
  EXPECT_EQ(deny.CapturedStdout(), "200");
  chat.join();
  std::vector<json::Value> frames = Frames(r.body);
  std::map<std::string, json::Value> results;
  // Results are keyed by the call they answer. The counts are asserted before a lookup, because
  // looking up a missing id in the map would insert an empty value.
  for (const auto& f : frames) {
    if (f["event"] == "tool_result") results[f["data"]["tool_use_id"]] = f["data"];
  }
  ASSERT_EQ(results.count("call_r"), 1u) << r.body;
  EXPECT_EQ(results["call_r"]["is_error"], false);
  EXPECT_THAT(results["call_r"]["content"].get<std::string>(), HasSubstr("contents of the readme"));
  ASSERT_EQ(results.count("call_w"), 1u) << r.body;
  // A denial does not abort the run: it reaches the model as a failed tool result, the model gives
  // its third answer, and the stream ends with done. The file must not exist afterwards.
  EXPECT_EQ(results["call_w"]["is_error"], true);
  EXPECT_FALSE(Stat(target).ok());
  EXPECT_EQ(frames.back()["event"], "done");
}

TEST_F(ChatRunsE2ETest, ADroppedStreamLeavesTheRunGoingAndResumable) {
  testutil::Gate sent, go;
  testutil::OpenAIStream s;
  // The fake opens "sent" after two chunks and holds the third until the test opens "go". This
  // fixes the moment at which the client disappears: in the middle of the run, with text still to
  // come.
  s.Content("one").Content("two").Signal(sent).WaitFor(go).Content("three").Finish("stop");
  fake_->Enqueue(s.Done());
  std::string out = root_->Join("dropped.txt");
  // Started directly and not through Curl(), which would block until the stream ends and whose
  // output files are needed by the calls made in the meantime.
  Command curl(Strings{
      "curl", "-s", "-N", "-o", out, "-H", "X-Quelt-API-Token: tok", "-X", "POST", "--data-binary",
      json::Value{{"message", "hi"}, {"session_id", "drop"}, {"op_id", "op-drop"}}.dump(),
      base_ + "/api/chat"});
  ASSERT_FALSE(curl.Start());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  ASSERT_FALSE(sent.Wait(ctx));
  // The client has seen the first lines; it goes away in the middle of the run.
  std::vector<json::Value> seen;
  // The gate only tells that the fake has sent its chunks, not that curl has written them, so the
  // output file is polled for up to 12 seconds until three frames are there.
  for (int i = 0; i < 600 && seen.size() < 3; ++i) {
    seen = Frames(ReadFile(out).value_or(""));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(seen.size(), 3u);
  ASSERT_FALSE(curl.Signal(SIGKILL));
  curl.Wait(ctx).IgnoreError();
  // The run is kept in the background once the server notices the client is gone.
  std::string origin;
  // The server notices the closed connection some time after the kill, so the listing is polled.
  // An empty listing is mapped to an empty origin to avoid indexing into it.
  for (int i = 0; i < 600 && origin != "background"; ++i) {
    json::Value listed = json::Value::parse(Curl({base_ + "/api/chat/runs"}).body, nullptr, false);
    origin = listed["runs"].empty() ? "" : listed["runs"][0]["origin"].get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(origin, "background");
  // Opened only now, so the third chunk is produced while no client is attached, and the resumed
  // stream has to get it from the journal.
  go.Open();
  const uint64_t last = seen.back()["sequence"];
  Reply resumed =
      Curl({base_ + "/api/chat/events?op_id=op-drop&after_sequence=" + std::to_string(last)});
  std::vector<json::Value> rest = Frames(resumed.body);
  ASSERT_GE(rest.size(), 2u) << resumed.body;
  // Resuming neither repeats nor skips a frame: if the client had seen up to 3, the first frame
  // here is 4.
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i]["sequence"], last + 1 + i);
  std::string later;
  for (const auto& f : rest) {
    if (f["event"] == "text_delta") later += f["data"]["text"].get<std::string>();
  }
  EXPECT_EQ(later, "three");
  EXPECT_EQ(rest.back()["event"], "done");
  // Once the run has ended, its completion watcher takes it out of the listing.
  std::string listed;
  // The run's terminal frame can reach the client before the listing is updated, so this polls
  // too.
  for (int i = 0; i < 600 && listed != "{\"runs\":[]}\n"; ++i) {
    listed = Curl({base_ + "/api/chat/runs"}).body;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listed, "{\"runs\":[]}\n");
  cancel();
}

TEST_F(ChatRunsE2ETest, ASteerIntoARunningTurnIsFolded) {
  const std::string readme = cwd_ + "/readme.txt";
  ASSERT_FALSE(WriteFile(readme, "text"));
  testutil::Gate sent, go;
  testutil::OpenAIStream first;
  // The answer is held after its first chunk, so the steer arrives while the turn is certainly
  // running. The tool call that follows makes the run ask the model a second time instead of
  // ending, and the queued "ok" serves that request.
  first.Content("a").Signal(sent).WaitFor(go);
  first.ToolCall(0, "call_r", "read_file", json::Value{{"path", readme}}.dump())
      .Finish("tool_calls");
  fake_->Enqueue(first.Done());
  TextAnswer({"ok"});
  Reply ack = Chat({{"message", "hi"}, {"session_id", "steer"}, {"op_id", "op-steer"}},
                   {"X-Quelt-Chat-Ack: json"});
  ASSERT_EQ(ack.status, 200);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  ASSERT_FALSE(sent.Wait(ctx));
  cancel();
  // The steer names only the session; the server has to find the running op itself, which the op
  // id of the steer_applied frame confirms below.
  Reply steer = Curl({"-X", "POST", "--data-binary",
                      json::Value{{"message", "also this"},
                                  {"session_id", "steer"},
                                  {"visible", true},
                                  {"client_message_id", "m-1"}}
                          .dump(),
                      base_ + "/api/chat/steer"});
  EXPECT_EQ(steer.status, 200) << steer.body;
  json::Value receipt = json::Value::parse(steer.body, nullptr, false);
  EXPECT_EQ(receipt["ok"], true) << steer.body;
  // The receipt already says folded while the model's answer is still held, so it reports that the
  // running turn took the message, before the journal shows where.
  EXPECT_EQ(receipt["folded"], true) << steer.body;
  EXPECT_EQ(receipt["visible"], true) << steer.body;
  EXPECT_EQ(receipt["client_message_id"], "m-1") << steer.body;
  go.Open();
  // The run's journal shows the visible steer where it was folded in (a steer sent without
  // "visible" is hidden and announces nothing), and still ends with its one terminal line.
  Reply follow = Curl({base_ + "/api/chat/events?op_id=op-steer&after_sequence=0"});
  std::vector<json::Value> frames = Frames(follow.body);
  ASSERT_FALSE(frames.empty());
  std::vector<json::Value> applied;
  for (const auto& f : frames) {
    if (f["event"] == "steer_applied") applied.push_back(f);
  }
  // Exactly one, so the steer is neither lost nor applied a second time at the next model request.
  ASSERT_EQ(applied.size(), 1u) << follow.body;
  EXPECT_EQ(applied[0]["data"]["text"], "also this");
  EXPECT_EQ(applied[0]["op_id"], "op-steer");
  EXPECT_EQ(frames.back()["event"], "done");
  EXPECT_EQ(
      Curl({"-X", "POST", "--data-binary", "{\"session_id\":\"s\"}", base_ + "/api/chat/steer"})
          .body,
      "{\"error\":\"message is required\"}\n");
}

TEST_F(ChatRunsE2ETest, EventSourceFollowersReplayExactlyAndSeeTheLiveStream) {
  ASSERT_TRUE(EventSourcePeersInstalled()) << "run scripts/setup.sh to install tests/peers";
  testutil::Gate sent, go;
  testutil::OpenAIStream s;
  // Two chunks are in the journal before the pause and one comes after it, so the followers can be
  // attached on both sides of the boundary between replay and live output.
  s.Content("one").Content("two").Signal(sent).WaitFor(go).Content("three").Finish("stop");
  fake_->Enqueue(s.Done());
  ASSERT_EQ(Chat({{"message", "hi"}, {"session_id", "es"}, {"op_id", "op-es"}},
                 {"X-Quelt-Chat-Ack: json"})
                .status,
            200);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  ASSERT_FALSE(sent.Wait(ctx));
  cancel();

  // The live stream, connected before the run goes on: its first frame is fixed.
  const std::string live_out = root_->Join("live.txt");
  // Without an op id in the URL this is the general live stream, not the journal of one run. The
  // op passed as the last argument tells the follower when to stop.
  std::unique_ptr<Command> live = Follow(base_ + "/api/chat/events", live_out, "op-es");
  // The first line proves that the follower is connected. If the run went on before that, the
  // third chunk could pass unseen.
  AwaitLines(*live, live_out, 1);
  ASSERT_FALSE(Lines(live_out).empty()) << live->CapturedStderr();
  // Compared as raw text: in this frame event stands before data, unlike the journal's frames,
  // whose keys ascend.
  EXPECT_EQ(Lines(live_out)[0], "{\"event\":\"model_catalog_changed\",\"data\":{}}");

  // What the journal holds so far, then followers from the start and from that sequence.
  json::Value snap =
      json::Value::parse(Curl({base_ + "/api/chat/snapshot?op_id=op-es"}).body, nullptr, false);
  const uint64_t so_far = snap["sequence"];
  ASSERT_GE(so_far, 3u);
  const std::string all_out = root_->Join("all.txt"), rest_out = root_->Join("rest.txt");
  std::unique_ptr<Command> all =
      Follow(base_ + "/api/chat/events?op_id=op-es&after_sequence=0", all_out);
  std::unique_ptr<Command> rest = Follow(
      base_ + "/api/chat/events?op_id=op-es&after_sequence=" + std::to_string(so_far), rest_out);
  // Once the backlog has arrived, the lines that follow reach this follower live, so its output
  // covers both parts. The other follower has no backlog to wait for and may attach before or
  // after the gate opens; its lines must be the same either way.
  AwaitLines(*all, all_out, so_far);
  go.Open();
  EXPECT_EQ(Finish(*all), 0) << all->CapturedStderr();
  EXPECT_EQ(Finish(*rest), 0) << rest->CapturedStderr();
  EXPECT_EQ(Finish(*live), 0) << live->CapturedStderr();

  // From 0: every line once, in sequence, one "done" at the end.
  std::vector<std::string> lines = Lines(all_out);
  ASSERT_GT(lines.size(), so_far);
  for (size_t i = 0; i < lines.size(); ++i) {
    json::Value f = json::Value::parse(lines[i], nullptr, false);
    EXPECT_EQ(f["sequence"], i + 1) << lines[i];
    EXPECT_EQ(f["op_id"], "op-es");
    // True for the last line and false for all others, which checks in one comparison that done
    // occurs once and at the end.
    EXPECT_EQ(f["event"] == "done", i + 1 == lines.size()) << lines[i];
  }
  EXPECT_EQ(json::Value::parse(lines[0], nullptr, false)["event"], "run_started");
  // From the sequence seen: exactly the later lines, byte for byte.
  EXPECT_EQ(Lines(rest_out), std::vector<std::string>(lines.begin() + so_far, lines.end()));
  // The live stream carries the detached run's later events with the run's keys.
  std::string live_text;
  bool live_done = false;
  // The stream also carries events that belong to no run, such as the first line; those have no
  // matching op id and are skipped. Only the third chunk is looked for, as the first two were sent
  // before this follower connected.
  for (const std::string& line : Lines(live_out)) {
    json::Value f = json::Value::parse(line, nullptr, false);
    if (f["op_id"] != "op-es") continue;
    EXPECT_EQ(f["origin"], "detached") << line;
    EXPECT_EQ(f["session_id"], "es") << line;
    EXPECT_TRUE(f.contains("title") && f.contains("message")) << line;
    if (f["event"] == "text_delta") live_text += f["data"]["text"].get<std::string>();
    live_done =
        live_done || (f["event"] == "run_state" && f["data"]["run"]["state"] == "completed");
  }
  EXPECT_THAT(live_text, HasSubstr("three"));
  EXPECT_TRUE(live_done) << ReadFile(live_out).value_or("");

  // Cursors the journal cannot serve end with one resync frame.
  const std::string ahead_out = root_->Join("ahead.txt"), unknown_out = root_->Join("unknown.txt");
  // One past the last sequence is the smallest cursor that is ahead; the last sequence itself
  // would be valid and give an empty reply.
  std::unique_ptr<Command> ahead = Follow(
      base_ + "/api/chat/events?op_id=op-es&after_sequence=" + std::to_string(lines.size() + 1),
      ahead_out);
  std::unique_ptr<Command> unknown =
      Follow(base_ + "/api/chat/events?op_id=op-none&after_sequence=0", unknown_out);
  EXPECT_EQ(Finish(*ahead), 0);
  EXPECT_EQ(Finish(*unknown), 0);
  // Matched whole to show that a resync frame has no sequence of its own, so a client has nothing
  // in it to move its cursor to.
  EXPECT_EQ(Lines(ahead_out),
            Strings{"{\"data\":{\"message\":\"无法完整续传当前运行，请重新加载会话记录。\","
                    "\"reason\":\"cursor_ahead\"},\"event\":\"resync_required\","
                    "\"op_id\":\"op-es\"}"});
  ASSERT_EQ(Lines(unknown_out).size(), 1u);
  EXPECT_THAT(Lines(unknown_out)[0], HasSubstr("\"reason\":\"run_not_resumable\""));
}

TEST_F(ChatRunsE2ETest, TheReplyStreamIsExactlyItsFrames) {
  ASSERT_TRUE(EventSourcePeersInstalled()) << "run scripts/setup.sh to install tests/peers";
  TextAnswer({"alpha ", "<b>&", " omega"});
  // The script posts the chat itself and prints one JSON object with the status, the raw body, and
  // the events and comments its parser found in that body.
  Command reader(
      Strings{"node", PeerScript("sse_raw.mjs"), base_ + "/api/chat", "tok",
              json::Value{{"message", "hi"}, {"session_id", "raw"}, {"op_id", "op-raw"}}.dump()});
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  Result<std::string> out = reader.Output(ctx);
  cancel();
  ASSERT_TRUE(out.ok()) << out.err().Message();
  json::Value got = json::Value::parse(*out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *out;
  EXPECT_EQ(got["status"], 200);
  // The body is the parsed frames and nothing else: "data: " + one line + a blank line each.
  std::string rebuilt;
  // Putting the parsed events back together must give the raw body byte for byte, so any extra
  // field, comment or blank line in the stream shows up as a difference.
  for (const auto& data : got["events"]) rebuilt += "data: " + data.get<std::string>() + "\n\n";
  // A turn answered at once ends long before the first keep-alive comment.
  EXPECT_TRUE(got["comments"].empty()) << got["comments"].dump();
  EXPECT_EQ(rebuilt, got["raw"].get<std::string>());
  std::string text;
  for (size_t i = 0; i < got["events"].size(); ++i) {
    const std::string data = got["events"][i];
    // A line break inside the data would mean the frame was split over several data lines.
    EXPECT_EQ(data.find('\n'), std::string::npos);
    // HTML-significant bytes are escaped in every frame.
    EXPECT_EQ(data.find_first_of("<>&"), std::string::npos) << data;
    json::Value f = json::Value::parse(data, nullptr, false);
    EXPECT_TRUE(KeysAscendOnTheWire(data)) << data;
    EXPECT_EQ(f["sequence"], i + 1);
    // Parsing undoes the escapes, so the joined text has the plain characters again although none
    // of them was on the wire.
    if (f["event"] == "text_delta") text += f["data"]["text"].get<std::string>();
  }
  EXPECT_EQ(text, "alpha <b>& omega");
}

TEST_F(ChatRunsE2ETest, NewSessionAndHealth) {
  Reply fresh = Curl({"-X", "POST", base_ + "/api/new"});
  EXPECT_EQ(fresh.status, 200);
  json::Value id = json::Value::parse(fresh.body, nullptr, false);
  EXPECT_EQ(id["ok"], true);
  EXPECT_THAT(id["session_id"].get<std::string>(),
              ::testing::MatchesRegex("^session_[0-9]{13}_[0-9a-f]{8}$"));
  // A lone brace is broken JSON and is refused, while the call above with no body at all is
  // accepted.
  EXPECT_EQ(Curl({"-X", "POST", "--data-binary", "{", base_ + "/api/new"}).status, 400);

  Reply health = Curl({base_ + "/api/health"});
  EXPECT_EQ(health.status, 200);
  json::Value h = json::Value::parse(health.body, nullptr, false);
  // The full list of keys is compared, so adding or removing a field of the health answer fails
  // here.
  EXPECT_EQ(Keys(h), (Strings{"agent", "deployment", "mode", "model", "provider_configured",
                              "status", "version"}));
  EXPECT_EQ(h["provider_configured"], true);
  EXPECT_EQ(h["deployment"]["slot"], "single");
  EXPECT_EQ(h["deployment"]["role"], "active");
  // This test starts no chat, so the count must be 0.
  EXPECT_EQ(h["deployment"]["active_runs"], 0);
  // Both paths must give the same bytes.
  EXPECT_EQ(Curl({base_ + "/health"}).body, health.body);

  Reply status = Curl({base_ + "/api/desktop/status"});
  EXPECT_EQ(status.status, 200);
  json::Value d = json::Value::parse(status.body, nullptr, false);
  // Only the presence of these keys is checked; further keys are allowed, unlike in the health
  // answer.
  for (const char* key :
       {"ok", "mode", "agent", "model", "provider_configured", "provider_auth_type",
        "provider_api_type", "provider_api_base", "has_api_key", "halvikai_logged_in",
        "halvikai_username", "workspace", "sessions_dir", "runtime"}) {
    EXPECT_TRUE(d.contains(key)) << key;
  }
  EXPECT_EQ(d["runtime"]["status"], "pending");
}

}  // namespace
}  // namespace quelt::cmdquelt
