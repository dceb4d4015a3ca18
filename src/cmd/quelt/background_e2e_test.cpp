// Background task routes through the real `quelt desktop`: a scripted model starts a read-only
// command (which needs no approval) in the background with the exec tool, and the routes list it,
// read its log, feed its standard input, stream it and stop it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Each test gets its own home, scripted model and running desktop process. SetUp returns only once
// the program has written its address and token to the ready file, since Curl and StreamUntil need
// both.
class BackgroundE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(root).value();
    std::string home = root_->Join("home"), user = root_->Join("user"), cwd = root_->Join("cwd");
    // MkdirAll, WriteFile and Start return an error that converts to true, so ASSERT_FALSE here
    // means the call succeeded.
    ASSERT_FALSE(MkdirAll(home + "/desktop", 0755));
    ASSERT_FALSE(MkdirAll(user, 0755));
    ASSERT_FALSE(MkdirAll(cwd, 0755));
    ASSERT_FALSE(
        WriteFile(home + "/desktop/config.json", R"({"desktop":{"permission_mode":"full"}})"));
    // The fake has to be up before the environment is built, because its address goes into
    // QUELT_API_BASE.
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
    std::string ready = root_->Join("ready.json");
    cmd_ = std::make_unique<Command>(
        Strings{QUELT_BINARY, "desktop", "--home", home, "--ready-file", ready});
    cmd_->SetEnv({"QUELT_HOME=" + home, "HOME=" + user, "SHELL=/bin/bash",
                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US",
                  "QUELT_API_KEY=K", "QUELT_API_BASE=" + fake_->BaseURL(),
                  "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                  "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"});
    cmd_->SetDir(cwd);
    cmd_->SetStdin(Stdio::Null());
    cmd_->SetStdout(Stdio::Null());
    cmd_->SetStderr(Stdio::Capture());
    ASSERT_FALSE(cmd_->Start());
    // Up to 1200 polls 50 ms apart give the program about a minute to start. The loop ends as soon
    // as an address has been read.
    for (int i = 0; i < 1200 && base_.empty(); ++i) {
      if (auto text = ReadFile(ready); text.ok()) {
        // The file may be read while it is still being written. Parsing without exceptions then
        // yields a value that is not an object, and the next poll tries again.
        json::Value v = json::Value::parse(*text, nullptr, false);
        if (v.is_object()) {
          base_ = v.value("url", "");
          token_ = v.value("token", "");
        }
      }
      if (base_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(base_.empty()) << "no ready file";
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the command may not have been
    // created yet.
    if (!cmd_) return;
    // SIGKILL cannot be handled or ignored, so the wait below, which has no deadline, still ends
    // and reaps the process.
    cmd_->Signal(SIGKILL).IgnoreError();
    cmd_->Wait(Background()).IgnoreError();
  }

  struct Reply {
    int status = 0;
    std::string body;
    json::Value json;
  };
  // Runs curl to its end and returns status, raw body and parsed body. A streamed reply such as
  // the one of /api/chat is therefore complete when this returns, within the limit of one minute.
  Reply Curl(Strings args) {
    std::string body = root_->Join("body.txt");
    // The body goes to a file and -w prints only the status code, so standard output holds nothing
    // but the number that atoi reads below.
    Strings argv = {
        "curl", "-s", "-N", "-o", body, "-w", "%{http_code}", "-H", "X-Quelt-API-Token: " + token_};
    for (std::string& a : args) argv.push_back(std::move(a));
    Command curl(argv);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    auto out = curl.Output(ctx);
    cancel();
    Reply r;
    // A curl run that fails leaves the status at 0, which none of the expected codes match.
    if (out.ok()) r.status = std::atoi(out->c_str());
    r.body = ReadFile(body).value_or("");
    // A body that is not JSON, such as an event stream, gives a discarded value instead of an
    // exception, so callers can still look at the raw body.
    r.json = json::Value::parse(r.body, nullptr, false);
    return r;
  }
  // The first bytes of an event stream, read until want appears.
  std::string StreamUntil(const std::string& path, std::string_view want) {
    Command curl({"curl", "-s", "-N", "-H", "X-Quelt-API-Token: " + token_, base_ + path});
    curl.SetStdout(Stdio::Piped());
    curl.SetStderr(Stdio::Null());
    EXPECT_FALSE(curl.Start());
    std::string text;
    char buf[4096];
    // The search covers the whole text read so far, so a match split over two reads is still
    // found. The result may also hold bytes that came after the match.
    while (text.find(want) == std::string::npos) {
      // The minute applies to each read, not to the whole stream. A timeout, an error or the end
      // of the output leaves the loop with what has arrived, and the caller's check then fails on
      // that text.
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
      auto n = curl.Stdout()->Read(ctx, buf);
      cancel();
      if (!n.ok() || *n == 0) break;
      text.append(buf, *n);
    }
    (void)curl.Kill();
    return text;
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<Command> cmd_;
  std::string base_, token_;
};

TEST_F(BackgroundE2ETest, RoutesFollowATaskTheModelStarted) {
  // A read-only command runs without approval: it prints a long file, then what it reads.
  std::string big;
  // The 2000 lines come to about 70 KB. That is more than the 65536 bytes expected below for a bad
  // tail_bytes, so the cut can be seen.
  for (int i = 1; i <= 2000; ++i)
    big += "line-" + std::to_string(i) + "-xxxxxxxxxxxxxxxxxxxxxxxxx\n";
  ASSERT_FALSE(WriteFile(root_->Join("cwd/big.txt"), big));
  // The trailing "-" makes cat copy its standard input after the file. The task therefore stays
  // running until it is stopped, and text sent to it turns up in its log.
  std::string command = "cat " + root_->Join("cwd/big.txt") + " -";
  testutil::OpenAIStream call;
  call.ToolCall(0, "call_bg", "exec",
                json::Value{{"command", command}, {"background", true}}.dump())
      .Finish("tool_calls");
  // Replies are served in the order they are queued: the first model request gets the tool call,
  // and the request that follows the tool's result gets "started".
  fake_->Enqueue(call.Done());
  testutil::OpenAIStream answer;
  fake_->Enqueue(answer.Content("started").Finish("stop").Done());
  Reply chat =
      Curl({"-X", "POST", "--data-binary",
            json::Value{{"message", "go"}, {"session_id", "bgsession"}, {"op_id", "op-bg"}}.dump(),
            base_ + "/api/chat"});
  ASSERT_EQ(chat.status, 200) << chat.body;
  ASSERT_THAT(chat.body, HasSubstr("call_bg")) << chat.body;

  Reply list = Curl({base_ + "/api/background/tasks"});
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["tasks"].size(), 1u) << list.body << chat.body;
  std::string id = list.json["tasks"][0]["id"];
  EXPECT_EQ(Curl({base_ + "/api/background/tasks?session_id=bgsession"}).json["tasks"].size(), 1u);
  // The exact body matters here: a session without tasks gives an empty array, not null, and the
  // body ends with a line break.
  EXPECT_EQ(Curl({base_ + "/api/background/tasks?session_id=other"}).body, "{\"tasks\":[]}\n");

  // The whole file has been printed once "line-2000" is in the log.
  std::string task = base_ + "/api/background/tasks/" + id;
  for (int i = 0; i < 1200; ++i) {
    if (Curl({task}).json["log"].get<std::string>().find("line-2000") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Reply ten = Curl({task + "?tail_bytes=10"});
  EXPECT_EQ(ten.json["log"].get<std::string>().size(), 10u) << ten.body;
  // Zero, a negative number and a word are not refused. Each falls back to the last 65536 bytes of
  // the log.
  for (std::string bad : {"0", "-5", "abc"}) {
    Reply r = Curl({task + "?tail_bytes=" + bad});
    EXPECT_EQ(r.json["log"].get<std::string>().size(), 65536u) << bad;
  }

  // The log was already printed by now, so finding "line-2000" here shows that the stream hands a
  // late reader the earlier output in its opening snapshot.
  std::string stream = StreamUntil("/api/background/tasks/" + id + "/stream", "line-2000");
  EXPECT_TRUE(stream.starts_with("data: {\"event\":\"snapshot\",\"data\":{\"task\":")) << stream;

  // The raw string carries the JSON escape \n, which decodes to one character, so the task
  // receives "y" and a line break: 2 bytes.
  Reply in = Curl({"-X", "POST", "-d", R"({"input":"y\n"})", task + "/stdin"});
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json["bytes_written"], 2);
  EXPECT_EQ(Curl({"-X", "POST", "-d", R"({"input":""})", task + "/stdin"}).status, 400);
  // The input reaches the log through the task itself, so it may appear some time after the POST
  // has returned.
  for (int i = 0; i < 1200; ++i) {
    if (Curl({task}).json["log"].get<std::string>().ends_with("xxxxx\ny\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Curl({task}).json["log"].get<std::string>().ends_with(
      "line-2000-xxxxxxxxxxxxxxxxxxxxxxxxx\ny\n"));

  EXPECT_EQ(Curl({"-X", "POST", task + "/renew"}).status, 501);
  // Naming a session that does not own the task must fail without touching it, which is why the
  // status is read again before the real stop.
  Reply wrong = Curl({"-X", "POST", task + "/stop?session_id=other"});
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.body, "{\"error\":\"background task not found in session\"}\n");
  EXPECT_EQ(Curl({task}).json["task"]["status"], "running");
  Reply stop = Curl({"-X", "POST", task + "/stop"});
  EXPECT_EQ(stop.status, 200) << stop.body;

  // A blank line ends an event, so reading up to "\n\n" gives at least the complete first one.
  std::string events = StreamUntil("/api/background/events", "\n\n");
  EXPECT_TRUE(events.starts_with("data: {\"event\":\"snapshot\",\"data\":{\"tasks\":[")) << events;

  // A session id that begins with a dot is refused, while the known session below answers with an
  // array of runs.
  EXPECT_EQ(Curl({base_ + "/api/sessions/.hidden/subagents"}).status, 400);
  Reply runs = Curl({base_ + "/api/sessions/bgsession/subagents"});
  EXPECT_EQ(runs.status, 200) << runs.body;
  EXPECT_TRUE(runs.json["runs"].is_array()) << runs.body;
}

}  // namespace
}  // namespace quelt::cmdquelt
