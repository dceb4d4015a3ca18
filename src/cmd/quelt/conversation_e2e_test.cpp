// The conversation routes end to end: the real `quelt serve` with a home of its own and the
// OpenAI-compatible fake on loopback; conversations come from real turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;

json::Value Parse(const std::string& text) { return json::Value::parse(text, nullptr, false); }

Result<std::string> Tool(std::vector<std::string> argv) {
  Command cmd(std::move(argv));
  return cmd.CombinedOutput(Background());
}

class ConversationE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    auto serve =
        testutil::QueltServe::Start({QUELT_BINARY, "serve", root_->Path(), fake_->BaseURL(), {}});
    ASSERT_TRUE(serve.ok()) << serve.err().Message();
    serve_ = std::move(*serve);
  }
  void TearDown() override {
    if (serve_) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
    }
  }

  // One finished turn of session id: the user's text and the model's answer.
  void Turn(const std::string& id, const std::string& text, const std::string& answer) {
    testutil::OpenAIStream s;
    s.Content(answer);
    fake_->Enqueue(s.Finish("stop").Done());
    testutil::CurlReply r = serve_->Curl(
        "POST", "/api/chat",
        json::Value{
            {"message", text}, {"session_id", id}, {"op_id", "op-" + std::to_string(++turns_)}}
            .dump(),
        {"-N"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_THAT(r.body, HasSubstr("\"done\"")) << r.body;
  }
  std::string SessionsDir() const { return serve_->Home() + "/sessions"; }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> serve_;
  int turns_ = 0;
};

TEST_F(ConversationE2ETest, ListAndRefusals) {
  Turn("conv-a", "first question", "first answer");
  testutil::CurlReply list = serve_->Curl("GET", "/api/sessions");
  ASSERT_EQ(list.status, 200) << list.body;
  json::Value sessions = Parse(list.body)["sessions"];
  ASSERT_TRUE(sessions.is_array()) << list.body;
  bool found = false;
  for (const json::Value& s : sessions) found = found || s["id"] == "conv-a";
  EXPECT_TRUE(found) << list.body;

  // A relayed request of a desktop only; on a plain server the header changes nothing.
  testutil::CurlReply relayed =
      serve_->Curl("GET", "/api/sessions?relay_session_id=..", "",
                   {"-H", "X-Quelt-Remote-Control: true", "-H", "X-Quelt-Remote-Request-ID: r1"});
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(Parse(relayed.body)["sessions"].size(), sessions.size());

  struct Refusal {
    std::string method, path, body;
    int status;
    std::string error;
  } refusals[] = {
      {"GET", "/api/sessions/.hidden/messages", "", 400, "invalid session_id"},
      {"GET", "/api/sessions/.hidden/search?q=x", "", 400, "invalid session_id"},
      {"GET", "/api/sessions/conv-a/search?q=" + std::string(501, 'x'), "", 400,
       "搜索词不能超过 500 字"},
      {"PATCH", "/api/sessions/conv-a/goal", R"({"token_budget":0})", 400,
       "token_budget must be a positive integer or null"},
      {"PATCH", "/api/sessions/conv-a/goal", R"({"token_budget":"5"})", 400,
       "token_budget must be a positive integer or null"},
      {"PATCH", "/api/sessions/conv-a/goal", "not json", 400, "invalid request body"},
      {"PATCH", "/api/sessions/conv-a/metadata", "[1]", 400, "invalid request body"},
      {"POST", "/api/sessions/.bad/fork", "not json", 400, "invalid request body"},
      {"POST", "/api/sessions/.bad/fork", "{}", 400, "invalid source session_id"},
      {"POST", "/api/sessions/conv-a/fork", R"({"before_user_message_index":-1})", 400,
       "before_user_message_index must be >= 0"},
      {"POST", "/api/sessions/conv-a/fork", R"({"before_user_message_from_end":-1})", 400,
       "before_user_message_from_end must be >= 0"},
      {"POST", "/api/sessions/conv-a/fork", R"({"after_user_turn_from_end":-2})", 400,
       "after message index must be >= 0"},
      {"POST", "/api/sessions/conv-a/fork",
       R"({"after_assistant_message_index":1,"after_user_turn_from_end":0})", 400,
       "specify only one branch point"},
      {"POST", "/api/sessions/conv-a/fork",
       R"({"before_user_message_from_end":0,"after_user_turn_from_end":0})", 400,
       "specify only one branch point"},
      {"GET", "/api/session/logs/download", "", 400, "session_id is required"},
      {"GET", "/api/session/logs/download?session_id=.x", "", 400, "invalid session_id"},
      {"GET", "/api/session/logs/download?session_id=nobody", "", 404, "session not found"},
  };
  for (const Refusal& c : refusals) {
    testutil::CurlReply r = serve_->Curl(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(Parse(r.body)["error"], c.error) << c.method << " " << c.path << ": " << r.body;
  }
}

TEST_F(ConversationE2ETest, LogDownloadIsAZipOfTheConversation) {
  Turn("conv-z", "question", "the answer");
  Turn("a\"b", "quoted id", "answer");
  struct Case {
    std::string id, escaped;
  } cases[] = {{"conv-z", "conv-z"}, {"a\"b", "a\\\"b"}};
  for (const Case& c : cases) {
    testutil::CurlReply r = serve_->Curl("GET", "/api/session/logs/download?session_id=" +
                                                    std::string(c.id == "a\"b" ? "a%22b" : c.id));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.Header("Content-Type"), "application/zip");
    EXPECT_EQ(r.Header("Content-Disposition"),
              "attachment; filename=\"chat-" + c.escaped + ".zip\"");
    const std::string path = root_->Join("download.zip");
    ASSERT_FALSE(WriteFile(path, r.body));
    Result<std::string> tested = Tool({"unzip", "-t", path});
    ASSERT_TRUE(tested.ok()) << (tested.ok() ? "" : tested.err().Message());
    Result<std::string> info = Tool({"zipinfo", path});
    ASSERT_TRUE(info.ok());
    for (std::string name : {"chat.log", "messages.jsonl", "metadata.json", "usage.log"}) {
      size_t at = info->find(" " + name + "\n");
      ASSERT_NE(at, std::string::npos) << name << "\n" << *info;
      size_t start = info->rfind('\n', at);
      EXPECT_THAT(info->substr(start, at - start), HasSubstr("defN")) << *info;
    }
    Result<std::string> messages = Tool({"unzip", "-p", path, "messages.jsonl"});
    ASSERT_TRUE(messages.ok());
    EXPECT_THAT(*messages, HasSubstr("\"role\":\"assistant\"")) << *messages;
  }
}

}  // namespace
}  // namespace quelt::cmdquelt
