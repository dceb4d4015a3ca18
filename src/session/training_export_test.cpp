/*
 * Exports conversations that were first stored through a real Manager, then checks the JSON lines
 * and the report that come back. Most tests go through the fixture: Store appends provider
 * messages to a session, One exports that session from the same data folder and parses what the
 * writer callback received, and Roles reduces a sample to its message order. The free helpers
 * build the tool call, tool result and reminder messages that a stored turn holds. Sessions filled
 * by Store have no recorded training context, so their samples take the legacy path.
 */
#include "session/training_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/path.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Msg;

// Builds an assistant message with empty content and one tool call. The id has to be repeated in
// the matching Result, and args is the raw JSON text of the arguments.
provider::Message Call(std::string id, std::string name, std::string args) {
  provider::Message m = Msg("assistant", "");
  m.ToolCalls.push_back({.ID = id, .Type = "function", .Function = {name, args}});
  return m;
}

// The name is fixed to "read" even where the call was to "grep", so a schema the tests expect for
// grep has to come from the call's arguments.
provider::Message Result(std::string id, std::string content) {
  provider::Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = "read";
  return m;
}

// A reminder of the agent's loop, with its metadata mark or only its envelope.
provider::Message Reminder(std::string text, bool marked) {
  provider::Message m = Msg("user", "<system-reminder>\n" + text + "\n</system-reminder>");
  // The mark is the raw JSON literal true, not a quoted string. Without it, the envelope in the
  // content is what identifies the reminder.
  if (marked) m.Metadata["loop_synthetic_reminder"] = json::RawMessage(std::string("true"));
  return m;
}

class TrainingExportTest : public ::testing::Test {
 protected:
  // ASSERT returns from the enclosing function, so a failed append ends Store and the test body
  // carries on. It also requires Store to return void.
  void Store(std::string_view id, const std::vector<provider::Message>& messages) {
    auto s = manager_->Get(ctx_, "web", id);
    for (const provider::Message& m : messages) ASSERT_FALSE(s->Append(ctx_, m));
  }
  // The lines written, and the error.
  std::pair<std::vector<json::Value>, Error> One(std::string_view id, bool thinking = false) {
    std::vector<json::Value> lines;
    auto [report, err] = ExportLLaMAFactorySession(ctx_, data_.root(), id,
                                                   [&](std::string_view line) {
                                                     // The lambda returns an Error, so EXPECT is used
                                                     // here: ASSERT expands to a plain return and would
                                                     // not compile.
                                                     EXPECT_TRUE(line.ends_with("\n"));
                                                     json::Value v;
                                                     EXPECT_FALSE(json::Unmarshal(line, &v));
                                                     lines.push_back(std::move(v));
                                                     // A default Error means success and lets the export
                                                     // go on.
                                                     return Error();
                                                   },
                                                   {.IncludeThinking = thinking});
    // Lines are handed back along with the error, so a test can check that a refused session wrote
    // nothing.
    return {lines, err};
  }
  std::vector<std::string> Roles(const json::Value& sample) {
    std::vector<std::string> out;
    for (const auto& m : sample["messages"]) out.push_back(m["role"].get<std::string>());
    return out;
  }

  Context ctx_ = Background();
  // Declared before manager_, whose initializer reads its root. Members are destroyed in reverse
  // order, so the manager goes before the folder helper.
  DataDir data_;
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
};

// The expected roles follow from where alternation breaks. In "cut-before-unanswered-user" a user
// message follows the tool result where an assistant reply is due, so the usable run stops there,
// and its longest part ending with an assistant is the first two messages. In "two-users" the
// break comes before a reply, which leaves no sample.
TEST_F(TrainingExportTest, LongestValidPrefixTable) {
  struct Case {
    std::string name;
    std::vector<provider::Message> messages;
    std::vector<std::string> roles;  // empty: no sample
  };
  const std::vector<Case> cases = {
      {"tool-round",
       {Msg("user", "u"), Call("c1", "read", "{}"), Result("c1", "r"), Msg("assistant", "a")},
       {"user", "assistant", "tool", "assistant"}},
      {"cut-before-unanswered-user",
       {Msg("user", "u"), Call("c1", "read", "{}"), Result("c1", "r"), Msg("user", "u2"),
        Msg("assistant", "a")},
       {"user", "assistant"}},
      {"leading-assistant-dropped",
       {Msg("assistant", "x"), Msg("user", "u"), Msg("assistant", "a")},
       {"user", "assistant"}},
      {"only-assistant-first", {Msg("assistant", "x"), Msg("user", "u")}, {}},
      {"two-users", {Msg("user", "u"), Msg("user", "u2"), Msg("assistant", "a")}, {}},
      // What a real turn stores: the loop's reminders follow the user's message, marked or
      // recognisable by their envelope; they are not the user's words.
      {"runtime-reminders-dropped",
       {Msg("user", "u"), Reminder("[CURRENT TIME] now", true),
        Reminder("[REPLY LANGUAGE DECISION] English", false), Msg("assistant", "a"),
        Msg("user", "u2"), Reminder("[CURRENT TIME] later", true), Msg("assistant", "a2")},
       {"user", "assistant", "user", "assistant"}},
      {"only-reminders", {Reminder("[CURRENT TIME] now", true), Msg("assistant", "a")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the session id, so names must differ or two cases would append to
    // one conversation.
    Store(c.name, c.messages);
    auto [lines, err] = One(c.name);
    if (c.roles.empty()) {
      EXPECT_TRUE(Is(err, ErrNoLLaMAFactorySample));
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Roles(lines[0]), c.roles);
    EXPECT_EQ(lines[0]["quelt"]["session_id"], c.name);
    // Nothing called SetNextAssistantTrainingContext for these sessions.
    EXPECT_EQ(lines[0]["quelt"]["context_captured"], false);
  }
}

// The schema is inferred from the values of one call: 3 gives "number" rather than an integer
// type, [true] gives items of type boolean, and null gives an empty schema because it says nothing
// about the type.
TEST_F(TrainingExportTest, InferredSchemasAndThinking) {
  provider::Message reply = Msg("assistant", "C");
  reply.Thinking = "R <b>";
  Store("s", {Msg("system", "SYS"), Msg("user", "u"),
              Call("c1", "grep", R"({"path":"a","limit":3,"flags":[true],"opts":{"x":null}})"),
              Result("c1", "r"), reply});
  auto [lines, err] = One("s", true);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(lines.size(), 1u);
  const json::Value& sample = lines[0];
  EXPECT_EQ(sample["system"], "SYS");
  // The system message moves to the "system" member, so the reply is at index 3 after the user,
  // call and result messages. The angle brackets in the reasoning must come through unchanged.
  EXPECT_EQ(sample["messages"][3]["content"], "<think>\nR <b>\n</think>\nC");
  ASSERT_EQ(sample["tools"].size(), 1u);
  const json::Value& params = sample["tools"][0]["function"]["parameters"];
  EXPECT_EQ(params["properties"]["path"], json::Value({{"type", "string"}}));
  EXPECT_EQ(params["properties"]["limit"], json::Value({{"type", "number"}}));
  EXPECT_EQ(params["properties"]["flags"]["items"], json::Value({{"type", "boolean"}}));
  EXPECT_EQ(params["properties"]["opts"]["properties"]["x"], json::Value::object());
  EXPECT_EQ(params["additionalProperties"], true);

  // The same stored session is exported again, which shows that the option affects the export and
  // not what was saved.
  auto [plain, plain_err] = One("s", false);
  ASSERT_FALSE(plain_err);
  EXPECT_EQ(plain[0]["messages"][3]["content"], "C");
}

// The two stored conversations count as Sessions, while the hidden folder and the plain file do
// not. One yields a sample and the other is skipped, so 1 + 1 = 2, and a conversation without a
// sample does not fail the folder export as it does a single one.
TEST_F(TrainingExportTest, FolderExportCountsAndSkips) {
  Store("a-good", {Msg("user", "u"), Msg("assistant", "a")});
  Store("b-none", {Msg("assistant", "a")});
  ASSERT_FALSE(MkdirAll(data_.Path(".hidden"), 0755));
  ASSERT_FALSE(WriteFile(data_.Path("plain.txt"), "x", 0644));
  std::string out;
  auto [report, err] = ExportLLaMAFactory(ctx_, data_.root(),
                                          [&](std::string_view line) {
                                            out += line;
                                            return Error();
                                          },
                                          {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(report.Sessions, 2);
  EXPECT_EQ(report.Samples, 1);
  EXPECT_EQ(report.Skipped, 1);
  EXPECT_EQ(report.LegacySamples, 1);
  // Written without HTML escapes, one line per sample.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  auto missing =
      ExportLLaMAFactory(ctx_, data_.Path("nope"), [](std::string_view) { return Error(); }, {});
  EXPECT_TRUE(missing.second.Message().starts_with("read sessions directory: "));
}

TEST_F(TrainingExportTest, RecordedContextsGiveSystemPromptAndTools) {
  auto s = manager_->Get(ctx_, "web", "ctx");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "u")));
  TrainingContext context;
  context.SchemaVersion = 1;
  context.Model = "m-1";
  context.SystemPrompt = "You are helpful.";
  provider::Tool tool;
  tool.Type = "function";
  tool.Function = {.Name = "grep", .Description = "search", .Parameters = json::RawMessage("{}")};
  context.Tools.push_back(tool);
  // Must come before the assistant message is appended, because that message takes the pending
  // context.
  ASSERT_TRUE(s->SetNextAssistantTrainingContext(context).ok());
  ASSERT_FALSE(s->Append(ctx_, Call("c1", "grep", R"({"q":"x"})")));
  ASSERT_FALSE(s->Append(ctx_, Result("c1", "hit")));
  ASSERT_FALSE(s->Append(ctx_, Msg("assistant", "found")));
  auto [lines, err] = One("ctx");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["system"], "You are helpful.");
  EXPECT_EQ(lines[0]["quelt"]["model"], "m-1");
  // The first assistant message took the context and "found" has none of its own. One recorded
  // context is enough for the sample to count as captured.
  EXPECT_EQ(lines[0]["quelt"]["context_captured"], true);
  ASSERT_EQ(lines[0]["tools"].size(), 1u);
  // The recorded definition, not an inferred one.
  EXPECT_EQ(lines[0]["tools"][0]["function"]["description"], "search");
}

TEST(TrainingDatasetInfo, Entry) {
  json::Value info = LLaMAFactoryDatasetInfo("N", "F");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info["N"]["file_name"], "F");
  EXPECT_EQ(info["N"]["formatting"], "openai");
  // Exact sizes make the test fail when a column or tag is added or dropped, not just when a known
  // one changes.
  EXPECT_EQ(info["N"]["columns"].size(), 3u);
  EXPECT_EQ(info["N"]["tags"].size(), 7u);
  EXPECT_EQ(info["N"]["tags"]["observation_tag"], "tool");
}

}  // namespace
}  // namespace quelt::session
