/*
 * Checks the message list built from a LoopConfig and a history: the order of the fixed parts, the
 * cache marks, the reminders, the projection to the provider's protocol and the reading of cloud
 * project instructions. Small helpers build messages and reduce a request to role prefixes or
 * marked indexes, so that most expectations compare whole lists. The providers here only select
 * the wire protocol, and no test sends a request to them. Two workspace fakes, put into a context,
 * stand for a sandbox that can read AGENTS.md and one that cannot.
 */
#include "agent/loop/request_assembly.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/loop/plan_mode_instructions.h"
#include "agent/loop/system_reminder.h"
#include "provider/anthropic.h"
#include "provider/openai.h"
#include "tools/context_values.h"
#include "tools/project_agents_reader.h"

namespace quelt::agent {
namespace {

using provider::ContentPart;
using provider::Message;

Message Msg(std::string role, std::string content) {
  return Message{.Role = std::move(role), .Content = std::move(content)};
}

// Keeps the role and the first 12 bytes of the content, so "You are Quelt." is compared as
// "system:You are Quel" and the long plan-mode text can be matched by its heading alone.
std::vector<std::string> Roles(const std::vector<Message>& list) {
  std::vector<std::string> out;
  for (const Message& m : list) out.push_back(m.Role + ":" + m.Content.substr(0, 12));
  return out;
}

// Returns the indexes of the marked messages in ascending order. Each mark is checked on the way,
// so a caller that compares indexes also proves the mark is "ephemeral" with an empty TTL.
std::vector<size_t> Marked(const std::vector<Message>& list) {
  std::vector<size_t> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].CacheControl.has_value()) {
      EXPECT_EQ(list[i].CacheControl->Type, "ephemeral");
      EXPECT_EQ(list[i].CacheControl->TTL, "");
      out.push_back(i);
    }
  }
  return out;
}

TEST(RequestAssemblyTest, FixedPartsComeFirstInOrder) {
  LoopConfig cfg;
  cfg.Model = "gpt-4o";
  cfg.BuildSystemPrompt = [] { return std::string("You are Quelt."); };
  cfg.BuildAgentInstructions = [] { return std::vector<Message>{Msg("user", "# AGENTS.md home")}; };
  cfg.runtimeAgentInstructions = {Msg("user", "# AGENTS.md cloud")};
  cfg.PlanMode = true;
  // Keeps buildMessagesForCall from appending reminders, so the expected lists end with the
  // history's own message.
  cfg.remindersInHistory = true;
  std::vector<Message> history = {Msg("user", "plan it")};
  EXPECT_EQ(Roles(buildMessagesForCall(cfg, history)),
            (std::vector<std::string>{"system:You are Quel", "user:# AGENTS.md ",
                                      "user:# AGENTS.md ", "system:# Quelt Plan", "user:plan it"}));
  EXPECT_TRUE(planModeInstructions.find("The application has explicitly selected Plan mode.") !=
              std::string_view::npos);

  // An empty prompt, a null instruction builder and an empty runtime list must each add no message
  // at all, rather than a blank one. The plan-mode message then moves to the front.
  cfg.BuildSystemPrompt = [] { return std::string(); };
  cfg.BuildAgentInstructions = nullptr;
  cfg.runtimeAgentInstructions.clear();
  EXPECT_EQ(Roles(buildMessagesForCall(cfg, history)),
            (std::vector<std::string>{"system:# Quelt Plan", "user:plan it"}));
}

// In the first case the system message is 0 and the newest message that can carry a mark is the
// tool result at 3. The latest assistant reply below it is at 2, so the message before that, 1,
// takes the third mark. With the assistant right after the system message, that third place is the
// system message itself, which is already marked, so only 0 and 2 remain.
TEST(RequestAssemblyTest, CacheBreakpoints) {
  struct Case {
    const char* name;
    std::vector<Message> list;
    // Indexes expected to be marked, ascending as Marked returns them. An assistant message is
    // never among them.
    std::vector<size_t> want;
  } cases[] = {
      {"system user assistant tool",
       {Msg("system", "s"), Msg("user", "u"), Msg("assistant", "a"), Msg("tool", "t")},
       {0, 1, 3}},
      {"blank user passed over",
       {Msg("system", "s"), Msg("user", "u"), Msg("assistant", "a"), Msg("tool", "t"),
        Msg("user", "  ")},
       {0, 1, 3}},
      {"user with parts",
       {Msg("system", "s"), Message{.Role = "user", .ContentParts = {ContentPart{.Type = "text"}}}},
       {0, 1}},
      {"nothing after the system message", {Msg("system", "s"), Msg("assistant", "a")}, {0}},
      {"no system message", {Msg("user", "u1"), Msg("assistant", "a"), Msg("user", "u2")}, {0, 2}},
      {"assistant right after system",
       {Msg("system", "s"), Msg("assistant", "a"), Msg("user", "u")},
       {0, 2}},
  };
  for (Case& c : cases) {
    // Passing the full size lets the whole list take marks, while the check after the loop passes
    // a smaller end.
    markAnthropicCacheBreakpoints(c.list, c.list.size());
    EXPECT_EQ(Marked(c.list), c.want) << c.name;
  }
  // The end of 2 shuts out the message at index 2, although it is a non-blank user message that
  // could carry a mark. Without an assistant reply there is no third breakpoint.
  std::vector<Message> list = {Msg("system", "s"), Msg("user", "u"), Msg("user", "reminder")};
  markAnthropicCacheBreakpoints(list, 2);
  EXPECT_EQ(Marked(list), (std::vector<size_t>{0, 1}));
}

TEST(RequestAssemblyTest, RemindersRecordedOrAppendedAndBreakpointsOnlyForRecordedOnes) {
  LoopConfig cfg;
  // An Anthropic provider is needed here, since cache breakpoints are made for that protocol
  // alone.
  cfg.Provider = provider::NewAnthropic("key", "http://127.0.0.1:1");
  cfg.BuildSystemPrompt = [] { return std::string("prompt"); };
  cfg.activeTaskRequest = "do it";
  std::vector<Message> history = {Msg("user", "do it"), Msg("assistant", "done")};
  // A copy to compare with afterwards: assembling a request must leave the caller's history as it
  // was.
  const std::vector<Message> before = history;

  cfg.remindersInHistory = true;
  auto [request, pending] = prepareMessagesForCall(cfg, history);
  EXPECT_EQ(history, before);
  ASSERT_EQ(pending.size(), 1u);
  // The flag tells a recorded reminder apart from something the user wrote.
  EXPECT_TRUE(metadataFlag(pending[0], "loop_synthetic_reminder"));
  ASSERT_EQ(request.size(), 4u);
  EXPECT_EQ(request[3].Content, pending[0].Content);
  // The request is prompt, "do it", "done" and the reminder. The reminder will be recorded in the
  // history, so it may carry the newest mark at 3; the assistant reply is at 2, which puts the
  // other history mark at 1.
  EXPECT_EQ(Marked(request), (std::vector<size_t>{0, 1, 3}));

  // A retry with fewer images carries the same reminders.
  cfg.requestTooLarge = true;
  // The history holds no images, so the retry has nothing to leave out and must equal the first
  // request completely, cache marks included.
  EXPECT_EQ(buildMessagesWithPending(cfg, history, pending), request);
  cfg.requestTooLarge = false;

  // From here the reminders travel only with the request. They carry no metadata, nothing is left
  // for the caller to record, and no message is marked, not even the system prompt.
  cfg.remindersInHistory = false;
  auto [plain, none] = prepareMessagesForCall(cfg, history);
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_TRUE(plain[3].Content.starts_with("<system-reminder>\n[CURRENT USER REQUEST]"));
  EXPECT_TRUE(plain[3].Metadata.empty());
  EXPECT_TRUE(Marked(plain).empty());
}

TEST(RequestAssemblyTest, HistoryIsProjectedAndImagesHeldForTextModels) {
  const std::string image = "data:image/png;base64,AAAA";
  // The result holds the same text twice, as Content and as a text part, next to the image part
  // that the projection has to move or leave out.
  Message tool{.Role = "tool",
               .Content = "shot",
               .ToolCallID = "c1",
               .Name = "screenshot",
               .ToolResultParts = {
                   ContentPart{.Type = "text", .Text = "shot"},
                   ContentPart{.Type = "image_url", .ImageURL = provider::ImageURL{.URL = image}}}};
  // The call id "c1" ties the assistant's tool call to the tool message, so the history is a
  // complete call and result pair.
  std::vector<Message> history = {
      Msg("user", "look"),
      Message{.Role = "assistant",
              .ToolCalls = {{.ID = "c1", .Type = "function", .Function = {.Name = "screenshot"}}}},
      tool};
  LoopConfig cfg;
  cfg.Provider = provider::NewOpenAI("key", "http://127.0.0.1:1", nullptr);
  cfg.Model = "gpt-4o";
  // Image support is stated here explicitly, so the test can switch it off below while the model
  // name stays the same.
  cfg.SSHExecutionCapabilities = protocol::RunModelCapabilities{.SupportsImageInput = true};
  std::vector<Message> request = buildMessagesForCall(cfg, history);
  // Chat completions carry tool images in a user message after the results.
  ASSERT_EQ(request.size(), 4u);
  // Index 3 lies past the three history messages, so this is the message added for the image.
  EXPECT_EQ(request[3].Role, "user");

  cfg.SSHExecutionCapabilities->SupportsImageInput = false;
  request = buildMessagesForCall(cfg, history);
  // Both part lists are searched, because an image could remain on the tool result or in the added
  // user message.
  for (const Message& m : request) {
    for (const ContentPart& p : m.ContentParts) EXPECT_NE(p.Type, "image_url");
    for (const ContentPart& p : m.ToolResultParts) EXPECT_NE(p.Type, "image_url");
  }
  // The stored tool result keeps its text and its image, so a later request to a model with image
  // input can still send it.
  EXPECT_EQ(history[2].ToolResultParts.size(), 2u);
}

// A cloud workspace whose AGENTS.md is given.
class FakeWorkspace : public tools::SandboxWorkspace, public tools::ProjectAgentsReader {
 public:
  // Content and error are independent, so a test can supply both and see which one wins.
  FakeWorkspace(std::string content, Error err) : content_(std::move(content)), err_(err) {}
  // The command and file operations are empty successes. The instructions come from
  // ReadProjectAgents alone.
  Result<tools::SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return tools::SandboxCommandResult{};
  }
  Result<std::string> ListDir(const Context&, std::string_view) override { return std::string(); }
  Result<std::string> ReadFile(const Context&, std::string_view) override { return std::string(); }
  Error Remove(const Context&, std::string_view) override { return {}; }
  Error WriteFile(const Context&, std::string_view, std::string_view) override { return {}; }
  std::pair<tools::ProjectAgentsFile, Error> ReadProjectAgents(const Context&) override {
    // The root given here is the path that must show up in the heading of the instruction block.
    return {{.content = content_, .root = "/workspace"}, err_};
  }

 private:
  std::string content_;
  Error err_;
};

// A workspace that cannot read project instructions.
class PlainWorkspace : public tools::SandboxWorkspace {
 public:
  // These stubs only satisfy the interface. What matters is that the class does not derive from
  // ProjectAgentsReader.
  Result<tools::SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return tools::SandboxCommandResult{};
  }
  Result<std::string> ListDir(const Context&, std::string_view) override { return std::string(); }
  Result<std::string> ReadFile(const Context&, std::string_view) override { return std::string(); }
  Error Remove(const Context&, std::string_view) override { return {}; }
  Error WriteFile(const Context&, std::string_view, std::string_view) override { return {}; }
};

TEST(RequestAssemblyTest, CloudProjectInstructions) {
  LoopConfig cfg;
  // Starts with an old entry, so the empty list after the refresh proves that it was cleared and
  // not just never filled.
  cfg.runtimeAgentInstructions = {Msg("user", "stale")};
  EXPECT_FALSE(refreshRuntimeAgentInstructions(Background(), cfg));
  EXPECT_TRUE(cfg.runtimeAgentInstructions.empty());

  auto with = [](std::shared_ptr<tools::SandboxWorkspace> ws) {
    return tools::WithSandboxWorkspace(Background(), std::move(ws));
  };
  // A workspace without the reader is no error: the refresh succeeds and leaves the list empty.
  EXPECT_FALSE(refreshRuntimeAgentInstructions(with(std::make_shared<PlainWorkspace>()), cfg));
  EXPECT_TRUE(cfg.runtimeAgentInstructions.empty());

  EXPECT_FALSE(refreshRuntimeAgentInstructions(
      with(std::make_shared<FakeWorkspace>(" \n\t ", Error{})), cfg));
  EXPECT_TRUE(cfg.runtimeAgentInstructions.empty());

  // 200 KiB of three-byte characters: cut on a character boundary.
  std::string big;
  while (big.size() < 200 * 1024) big += "\xe4\xb8\xad";
  // The loop stops at 68,267 characters, 204,801 bytes, which is well over the size allowed below.
  ASSERT_FALSE(
      refreshRuntimeAgentInstructions(with(std::make_shared<FakeWorkspace>(big, Error{})), cfg));
  ASSERT_EQ(cfg.runtimeAgentInstructions.size(), 1u);
  // Refers into cfg's list, so it must not be read after the next refresh, which replaces the
  // entries.
  const std::string& block = cfg.runtimeAgentInstructions[0].Content;
  EXPECT_EQ(cfg.runtimeAgentInstructions[0].Role, "user");
  EXPECT_TRUE(block.starts_with("# AGENTS.md instructions for /workspace\n\n<INSTRUCTIONS>\n"));
  // A whole character must stand right before the truncation notice, and the closing tag must
  // survive the cut.
  EXPECT_TRUE(block.ends_with(
      "\xe4\xb8\xad\n... [AGENTS.md truncated at project instruction budget]\n</INSTRUCTIONS>"));
  // The extra 200 bytes leave room for the heading, the tags and the notice around the cut text.
  EXPECT_LE(block.size(), 131072u + 200u);

  // The fake returns "x" along with this error. The error must come back unchanged, the content
  // must not be used, and the large block from the previous refresh must be gone.
  Error failure = NewError("sandbox identity missing");
  Error err =
      refreshRuntimeAgentInstructions(with(std::make_shared<FakeWorkspace>("x", failure)), cfg);
  EXPECT_EQ(err, failure);
  EXPECT_TRUE(cfg.runtimeAgentInstructions.empty());
}

}  // namespace
}  // namespace quelt::agent
