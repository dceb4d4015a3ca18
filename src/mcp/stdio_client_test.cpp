/*
 * Tests the stdio client against a real server script run by node, and checks the child
 * environment on its own. The fixture connects a fresh client for each of its tests and requires a
 * clean close afterwards. The plain tests need no installed peer, as they start no child. Connect
 * and Close return an Error that converts to true on failure, so EXPECT_FALSE on them means
 * success.
 */
#include "mcp/stdio_client.h"

#include <gtest/gtest.h>

#include "mcp/peers_for_test.h"
#include "mcp/render.h"

namespace quelt::mcp {
namespace {

using testing::EverythingScript;

class StdioEverythingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::PeersInstalled()) << "run scripts/setup.sh to install tests/peers";
    client_ = NewStdioClientWithEnv("node", {EverythingScript(), "stdio"}, {}, nullptr);
    ASSERT_FALSE(client_->Connect()) << "connect";
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped at a failed assertion, and client_ is still null
    // if the peers check was the one that failed.
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
  }
  std::shared_ptr<StdioClient> client_;
};

TEST_F(StdioEverythingTest, ListsAndCallsTools) {
  EXPECT_EQ(client_->ConnectionInfo().ProtocolVersion, kLatestProtocolVersion);
  EXPECT_NE(client_->ConnectionInfo().Capabilities.bytes.find("tools"), std::string::npos);
  auto tools = client_->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.err().Message();
  bool has_sum = false;
  for (const ToolDef& t : tools.value()) has_sum = has_sum || t.Name == "get-sum";
  EXPECT_TRUE(has_sum);

  auto result = client_->CallTool(Background(), "get-sum", R"({"a": 2, "b": 3})");
  ASSERT_TRUE(result.ok()) << result.err().Message();
  EXPECT_EQ(RenderForModel(result.value()), "The sum of 2 and 3 is 5.");
  // A result without "_meta" holds the four characters null, not an empty string.
  EXPECT_EQ(result.value().Meta.bytes, "null");

  // Calls share one client concurrently.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = client_->CallTool(Background(), "echo", Sprintf(R"({"message":"m%d"})", i));
      // Each thread compares the echo with its own number, so an answer handed to the wrong caller
      // would lower the count.
      if (r.ok() && RenderForModel(r.value()) == Sprintf("Echo: m%d", i)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

TEST_F(StdioEverythingTest, UnknownToolIsAnAnswerNotATransportFailure) {
  auto result = client_->CallTool(Background(), "no-such-tool", "");
  // Both forms are accepted, an error result or an RPC error, as long as it does not count as a
  // transport failure.
  if (result.ok()) {
    EXPECT_TRUE(result.value().IsError);
  } else {
    EXPECT_FALSE(IsTransportFailure(result.err())) << result.err().Message();
  }
  // The same connection must still work after the refused call.
  auto again = client_->CallTool(Background(), "echo", R"({"message":"x"})");
  EXPECT_TRUE(again.ok()) << again.err().Message();
}

TEST_F(StdioEverythingTest, ResourcesPageAndRead) {
  auto resources = client_->ListResources(Background());
  ASSERT_TRUE(resources.ok()) << resources.err().Message();
  ASSERT_FALSE(resources.value().empty());
  auto read = client_->ReadResource(Background(), resources.value()[0].URI);
  ASSERT_TRUE(read.ok()) << read.err().Message();
  EXPECT_FALSE(read.value().Contents.empty());
}

TEST(StdioClientTest, NotConnectedAndDoubleClose) {
  auto client = NewStdioClientWithEnv("node", {}, {}, nullptr);
  auto r = client->CallTool(Background(), "x", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "MCP client is not connected");
  // Closing a client that never connected succeeds, and so does closing it again.
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
}

TEST(StdioClientTest, ChildEnvironment) {
  setenv("QUELT_MCP_TEST_VAR", "from-parent", 1);
  auto env = stdioChildEnv(
      {{"QUELT_MCP_TEST_VAR", "override"}, {"B", "$QUELT_MCP_TEST_VAR"}, {"C", "$"}, {"D", "a$b"}},
      nullptr);
  auto value_of = [&env](std::string_view name) {
    std::string prefix = std::string(name) + "=";
    std::vector<std::string> hits;
    for (const auto& e : env) {
      if (e.starts_with(prefix)) hits.push_back(e.substr(prefix.size()));
    }
    return hits;
  };
  // Comparing the whole list also proves that the inherited entry was removed and not merely
  // followed by a second one.
  EXPECT_EQ(value_of("QUELT_MCP_TEST_VAR"), std::vector<std::string>{"override"});
  // "$NAME" is read from our environment, not from the entries before it.
  EXPECT_EQ(value_of("B"), std::vector<std::string>{"from-parent"});
  // "$" names no variable, so the value is empty but the entry exists.
  EXPECT_EQ(value_of("C"), std::vector<std::string>{""});
  EXPECT_EQ(value_of("D"), std::vector<std::string>{"a$b"});
  unsetenv("QUELT_MCP_TEST_VAR");
}

}  // namespace
}  // namespace quelt::mcp
