/*
 * Checks the history filter, the image levels, the tool limit with its ranking, and the trim log.
 * Small builders make messages and tools with just the fields a case needs. Recency is not read
 * directly but shown by which tool survives limitCatalogTools. The log test passes one counter
 * through all its calls, so their order matters there.
 */
#include "modelcatalog/catalog_adapt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::modelcatalog {
namespace {

using provider::ContentPart;
using provider::ImageURL;
using provider::Message;
using provider::Tool;

// An assistant turn held both as fields and as a raw answer with the same content. The ranking
// test reuses it and renames its one tool call.
Message Assistant() {
  Message m;
  m.Role = "assistant";
  m.Content = "hi";
  m.Thinking = "pondering";
  provider::ToolCall call;
  call.ID = "c1";
  call.Type = "function";
  call.Function = {"read_file", "{}"};
  m.ToolCalls.push_back(call);
  // The gateway's own answer, replayed as it came, with members a model may not accept back.
  m.RawAssistant = json::RawMessage(
      R"({"role":"assistant","content":"hi","reasoning_content":"pondering",)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{}"}}]})");
  m.RawProtocol = std::string(provider::kProtocolOpenAIChatCompletions);
  return m;
}

TEST(CatalogHistoryTest, AssistantMembersLimitedToHistoryFields) {
  std::vector<Message> history = {Assistant()};
  // The empty field list turns the filter off and proves that reasoning_content is there to be
  // removed in the second half.
  std::string all = catalogHistoryMessages(history, {})[0].bytes;
  EXPECT_NE(all.find("reasoning_content"), std::string::npos) << all;
  std::string limited = catalogHistoryMessages(history, {"tool_calls"})[0].bytes;
  EXPECT_EQ(limited.find("reasoning_content"), std::string::npos) << limited;
  // "role" and "content" stay although the call does not list them; "tool_calls" stays only
  // because it is listed.
  for (const char* kept : {"\"role\"", "\"content\"", "\"tool_calls\""}) {
    EXPECT_NE(limited.find(kept), std::string::npos) << limited;
  }
}

// The text part sits at index 0 and the image at index 1, which the level checks rely on when they
// read ContentParts[1].
Message WithImages(std::string_view url, std::string_view detail) {
  Message m;
  m.Role = "user";
  m.ContentParts.push_back(ContentPart{"text", "look at this", std::nullopt, std::nullopt});
  m.ContentParts.push_back(
      ContentPart{"image_url", "", ImageURL{std::string(url), std::string(detail)}, std::nullopt});
  return m;
}

TEST(CatalogImagesTest, Levels) {
  std::vector<Message> in = {WithImages("data:image/png;base64,AAAA", "high")};
  std::vector<Message> level1 = projectCatalogImages(in, 1);
  EXPECT_EQ(level1[0].ContentParts[1].ImageURL->Detail, "");
  // The input still has its detail setting, so the change was made on a copy.
  EXPECT_EQ(in[0].ContentParts[1].ImageURL->Detail, "high");

  std::vector<Message> level2 = projectCatalogImages(in, 2);
  EXPECT_TRUE(level2[0].ContentParts.empty());
  // The data: address is not remote, so the notice alone stands in for the image.
  EXPECT_EQ(level2[0].Content, "look at this\n\n" + std::string(kImageOmittedNotice));

  std::vector<Message> remote =
      projectCatalogImages({WithImages("https://x.example/a.png", "")}, 2);
  EXPECT_EQ(remote[0].Content,
            "look at this\n\nhttps://x.example/a.png\n\n" + std::string(kImageOmittedNotice));

  // A history that already holds the notice gets no second one.
  std::vector<Message> again = projectCatalogImages({WithImages("data:x", "")}, 2);
  // Content already holds the text and the notice. Putting image parts back makes the second
  // projection do its work instead of skipping the message.
  again[0].ContentParts = in[0].ContentParts;
  std::vector<Message> twice = projectCatalogImages(again, 2);
  EXPECT_EQ(twice[0].Content, "look at this\n\n" + std::string(kImageOmittedNotice));

  EXPECT_EQ(projectCatalogImages(in, 0), in);
  EXPECT_FALSE(catalogRemoteHTTPURL("file:///etc/passwd"));
  // Scheme and host are fine here; the user information alone makes it fail.
  EXPECT_FALSE(catalogRemoteHTTPURL("https://user@x.example/"));
  EXPECT_TRUE(catalogRemoteHTTPURL("http://x.example/a"));
}

// 3.7 is cut to 3, 0 is below the smallest limit, and the other rows each break the lookup one
// step earlier, which also means no limit.
TEST(CatalogToolsTest, LimitFromSchema) {
  struct Row {
    const char* schema;
    int64_t want;
  };
  const Row rows[] = {
      {R"({"type":"object","properties":{"tools":{"type":"array","maxItems":3.7}}})", 3},
      {R"({"type":"object","properties":{"tools":{"type":"array","maxItems":0}}})", 0},
      {R"({"type":"object","properties":{"tools":{"type":"array"}}})", 0},
      {R"({"type":"object","properties":{}})", 0},
      {R"({"type":"object"})", 0},
  };
  for (const Row& row : rows) {
    // The decoded result is used without a check, so a new row has to hold valid JSON.
    EXPECT_EQ(catalogToolLimit(*decodeJSONDepth(row.schema, 128)), row.want) << row.schema;
  }
}

// A sequence number of 0 stands for a tool not used or not activated, so the defaults leave
// ranking to the history and the given order.
Tool NamedTool(std::string name, bool deferred = false, int64_t used = 0, int64_t activated = 0) {
  Tool t;
  t.Type = "function";
  t.Function.Name = std::move(name);
  t.Deferred = deferred;
  t.UsedSeq = used;
  t.ActivatedSeq = activated;
  return t;
}

std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const Tool& t : tools) out.push_back(t.Function.Name);
  return out;
}

TEST(CatalogToolsTest, RankingAndOrder) {
  std::vector<Tool> tools = {NamedTool("a"), NamedTool("d1", true), NamedTool("b"),
                             NamedTool("d2", true), NamedTool("c")};
  // The two deferred tools rank last and are exactly the two that are cut.
  EXPECT_EQ(Names(limitCatalogTools(tools, {}, 3)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(limitCatalogTools(tools, {}, 5).size(), 5u);

  // Equal ActivatedSeq: the one a later find-tools result activated ranks first.
  Message found;
  found.Role = "tool";
  found.Name = "find_tools";
  found.Content = R"({"activated":["y"],"matches":[{"name":"z","available":false}]})";
  std::vector<Tool> two = {NamedTool("x", false, 0, 4), NamedTool("y", false, 0, 4)};
  // ActivatedSeq ties at 4, so the history decides: y was activated in message 1 and x has 0. By
  // position alone x would have won.
  EXPECT_EQ(Names(limitCatalogTools(two, {found}, 1)), std::vector<std::string>{"y"});

  // An explicit tool (used in the history) wins over one only activated.
  Message call = Assistant();
  call.ToolCalls[0].Function.Name = "x";
  std::vector<Tool> mixed = {NamedTool("y", false, 0, 9), NamedTool("x")};
  // The call gives x a use in message 1. Use is compared before activation, so y's 9 is not even
  // looked at.
  EXPECT_EQ(Names(limitCatalogTools(mixed, {call}, 1)), std::vector<std::string>{"x"});
}

// The counter goes 2, 2, 3, 0 over the four calls. Only the first and third log, because the
// second repeats its count and the last drops nothing.
TEST(CatalogToolsTest, TrimLogOnlyWhenTheCountChanges) {
  std::vector<std::string> lines;
  log::Logger logger;
  logger.SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  std::atomic<int32_t> dropped{0};
  std::vector<Tool> five = {NamedTool("a"), NamedTool("b"), NamedTool("c"), NamedTool("d"),
                            NamedTool("e")};
  std::vector<Tool> six = five;
  six.push_back(NamedTool("f"));
  limitTools("m", 3, &dropped, five, {}, logger);
  limitTools("m", 3, &dropped, five, {}, logger);
  limitTools("m", 3, &dropped, six, {}, logger);
  EXPECT_EQ(lines.size(), 2u);
  // One tool is under the limit of 3, so the counter returns to 0 without a new line.
  limitTools("m", 3, &dropped, {NamedTool("a")}, {}, logger);
  EXPECT_EQ(dropped.load(), 0);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("model=m limit=3 offered=6 dropped=3"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace quelt::modelcatalog
