// Capabilities picked for a chat turn, through the real `quelt serve` against the scripted
// OpenAI-compatible fake: a built-in skill reaches the model as a reminder, an unknown plugin
// fails the turn before the model is asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "testutil/fake_openai.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

// Each test talks to a server of its own, whose model address is the fake. Queued replies and
// recorded requests therefore belong to one test alone.
class CapabilityE2ETest : public ::testing::Test {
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
    // The server is missing when SetUp failed early. Otherwise its exit status is part of the
    // test: a server that does not stop with 0 fails it and shows its error output.
    if (serve_) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
    }
  }

  // The id names both the session and the operation, so "cap-skill" is sent with the op_id
  // "op-cap-skill" and two calls with different ids do not share a conversation.
  testutil::CurlReply Chat(const std::string& id, const json::Value& selections) {
    return serve_->Curl("POST", "/api/chat",
                        json::Value{{"message", "go"},
                                    {"session_id", id},
                                    {"op_id", "op-" + id},
                                    {"capability_selections", selections}}
                            .dump(),
                        {"-N"});
  }

  // Members are destroyed in reverse order, so the server handle goes before the fake and the home
  // folder that the server was started with.
  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> serve_;
};

TEST_F(CapabilityE2ETest, SelectedSkillIsRemindedAndUnknownPluginFails) {
  // One reply is enough for the two turns, because the second is expected to fail before it
  // reaches the model.
  fake_->Enqueue(testutil::OpenAIStream().Content("ok").Finish("stop").Done());
  testutil::CurlReply ok =
      Chat("cap-skill", json::Value::parse(R"([{"kind":"skill","id":"create-workflow"}])"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u) << ok.body;
  EXPECT_NE(requests[0].body.find("[EXPLICITLY SELECTED SKILL: create-workflow]"),
            std::string::npos);

  testutil::CurlReply refused =
      Chat("cap-plugin", json::Value::parse(R"([{"kind":"plugin","id":"x"}])"));
  // The refusal does not show in the HTTP status. It is an event within a 200 stream, so the body
  // has to be searched.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(fake_->Requests().size(), 1u) << "the model is never asked";
  bool found = false;
  for (std::string_view line : SplitLines(refused.body)) {
    if (!line.starts_with("data: ")) continue;
    // The prefix "data: " is 6 characters long, and what follows it is the event's JSON. Lines
    // that do not parse to an object are skipped.
    json::Value event = json::Value::parse(line.substr(6), nullptr, false);
    if (!event.is_object() || event.value("event", "") != "error") continue;
    const json::Value& data = event["data"];
    // Reading a member with value() throws when the JSON is not an object, so this has to stop the
    // test first.
    ASSERT_TRUE(data.is_object()) << line;
    EXPECT_EQ(data.value("code", ""), "invalid_capability_selection") << line;
    // Without this flag, a stream that holds no error event would pass, because the checks in the
    // loop would not run.
    found = true;
    EXPECT_EQ(data.value("message", ""), "Plugin \"x\" 未安装或未在当前 Profile 启用") << line;
  }
  EXPECT_TRUE(found) << refused.body;
}

}  // namespace
}  // namespace quelt::cmdquelt
