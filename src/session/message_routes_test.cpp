/*
 * Runs UserMessageRoutes and RouteCollector over small message histories and compares the routes
 * with expected ones. The helpers build the histories, either from a JSON list or from single
 * messages, and Routes unwraps the result so that a test can compare plain vectors. Two tables
 * cover which messages open a route and how its texts are gathered, and where those texts are cut.
 * The remaining tests hold the collector against the whole-list function, check the JSON form and
 * check the outcome under an ended context.
 */
#include "session/message_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace quelt::session {
namespace {

using protocol::MessageRoute;

// Parses a JSON list into messages. A text that does not parse is reported together with the text
// itself, but the test goes on with whatever was decoded.
std::vector<json::Value> Messages(std::string_view json_list) {
  std::vector<json::Value> out;
  EXPECT_FALSE(json::Unmarshal(json_list, &out)) << json_list;
  return out;
}

// Counts copies, not bytes: 100 copies of a three-byte character give 100 code points in 300
// bytes, which is what the cutting tests rely on. A count of 0 or below gives an empty text.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// The nested braces become a JSON object because each inner pair starts with a string.
json::Value User(std::string text) {
  return json::Value{{"role", "user"}, {"content", std::move(text)}};
}
json::Value Assistant(std::string text) {
  return json::Value{{"role", "assistant"}, {"content", std::move(text)}};
}
// An assistant message with a single edited_files block and no text, so it adds files to a route
// and leaves the summary alone. The explicit array call fixes the content as a one-element list
// instead of leaving its shape to be deduced from the braces.
json::Value EditedFiles(std::vector<std::string> files) {
  return json::Value{
      {"role", "assistant"},
      {"content",
       json::Value::array({json::Value{{"type", "edited_files"}, {"files", std::move(files)}}})}};
}

// Failure is reported without stopping the test, and an empty list stands in for the missing value
// so that value() is not called on a failed result.
std::vector<MessageRoute> Routes(const std::vector<json::Value>& messages) {
  Result<std::vector<MessageRoute>> routes = UserMessageRoutes(Context::Background(), messages);
  EXPECT_TRUE(routes.ok()) << routes.err().Message();
  return routes.ok() ? routes.value() : std::vector<MessageRoute>{};
}

TEST(UserMessageRoutesTest, OutlinesWhatTheUserWrote) {
  struct Case {
    std::string name;
    std::vector<json::Value> messages;
    std::vector<MessageRoute> want;
  };
  // A field left out of an expected route is expected to keep its default. MessageIndex counts
  // every element of the history: in the second case the string, the null, the tool results and
  // the reminder all take a place, so the empty user message is number 11. That message still
  // opens a route, under the fallback title.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"title, summary and files; tool results, reminders and other roles skipped",
       Messages(R"([
         {"role":"assistant","content":"before any user message"},
         {"role":"user","content":"  Fix   the\nbuild  "},
         {"role":"assistant","content":"Looking at it."},
         {"role":"user","content":[{"type":"tool_result","content":"ok"},
                                   {"type":"tool_result","content":"ok too"}]},
         {"role":"tool","content":"tool output"},
         {"role":"system","content":"system prompt"},
         {"role":"assistant","content":[
           {"type":"text","text":"Found  the\tbug."},
           {"type":"edited_files","files":["a.go",{"path":"b.go"},"  ",{"path":""},5,{"name":"x"}]}
         ]},
         {"role":"user","content":"\n<system-reminder>ctx</system-reminder> "},
         "not an object",
         null,
         {"role":"assistant","content":"Done."},
         {"role":"user","content":""},
         {"role":"assistant","content":"  "}
       ])"),
       {{.MessageIndex = 1,
         .Title = "Fix the build",
         .Summary = "Looking at it. Found the bug. Done.",
         .Files = "a.go、b.go"},
        {.MessageIndex = 11, .Title = "用户消息"}}},
      {"empty content list counts as tool results only",
       Messages(R"([{"role":"user","content":"first"},{"role":"user","content":[]},
                    {"role":"assistant","content":"answer"}])"),
       {{.MessageIndex = 0, .Title = "first", .Summary = "answer"}}},
      {"a list with other blocks is a user message",
       Messages(
           R"([{"role":"user","content":[{"type":"tool_result"},{"type":"text","text":"hi"}]}])"),
       {{.MessageIndex = 0, .Title = "hi"}}},
      {"nested route texts",
       Messages(R"([
         {"role":"user","content":[{"type":"input_text","text":" one "},
                                   {"type":"image_url","image_url":"x"},
                                   {"type":"wrapper","content":[{"type":"output_text","text":"two"}]},
                                   "three"]},
         {"role":"assistant","content":[{"type":"reasoning","text":"think"},
                                        {"type":"tool_use","content":{"type":"text","text":"deep"}},
                                        {"type":"text","text":7,"content":"fallback"},
                                        {"type":"Text","text":"ignored"}]}
       ])"),
       {{.MessageIndex = 0, .Title = "one two three", .Summary = "think deep fallback"}}},
      {"display text from the metadata, then from the content parts",
       Messages(R"([
         {"role":"user","content":[{"type":"image_url"}],
          "metadata":{"display_text":"  shown text "}},
         {"role":"user","content":"","metadata":{"display_text":"  "},
          "content_parts":[{"type":"input_text","text":"from parts"}]},
         {"role":"user","content":" ","metadata":{"display_text":5}}
       ])"),
       {{.MessageIndex = 0, .Title = "shown text"},
        {.MessageIndex = 1, .Title = "from parts"},
        {.MessageIndex = 2, .Title = "用户消息"}}},
      {"a reminder given as display text is skipped",
       Messages(R"([
         {"role":"user","content":"real"},
         {"role":"user","content":"","metadata":{"display_text":"<system-reminder>x</system-reminder>"}}
       ])"),
       {{.MessageIndex = 0, .Title = "real"}}},
      {"edited files are not read from a list with a non-object element",
       Messages(R"([
         {"role":"user","content":"go"},
         {"role":"assistant","content":["text part",{"type":"edited_files","files":["a"]}]}
       ])"),
       {{.MessageIndex = 0, .Title = "go", .Summary = "text part"}}},
      {"files: duplicates once, at most two shown",
       {User("one"), EditedFiles({"a", "a"}), User("two"), EditedFiles({"a", "b"}),
        EditedFiles({"a", "b", "c", "d"}), User("three"), EditedFiles({"a"}),
        EditedFiles({"b", "c"}), EditedFiles({"b", "d"})},
       {{.MessageIndex = 0, .Title = "one", .Files = "a"},
        {.MessageIndex = 2, .Title = "two", .Files = "a、b ..."},
        {.MessageIndex = 5, .Title = "three", .Files = "a、b ..."}}},
  };
  // Whole lists are compared, so an extra, missing or misplaced route fails too. The trace names
  // the case in the failure output, and the loop goes on after a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Routes(c.messages), c.want);
  }
}

// The limits are 80 code points for a title and 160 for a summary. The three dots come on top of
// the limit, and white space left at the cut is removed before they are added.
TEST(UserMessageRoutesTest, TitlesAndSummariesAreCutInCodePoints) {
  struct Case {
    std::string name;
    std::vector<json::Value> messages;
    std::string title;
    std::string summary;
  };
  const std::string a100 = Repeat("a", 100);
  // White space is collapsed before counting: 40 copies of the five-character run are 200
  // characters, but shrink to 79 and stay whole. The space joining two answers counts as well: 100
  // + 1 + 59 makes 160, so 59 characters of the second answer remain and a third answer adds
  // nothing. When the 160th character is that joining space, it is trimmed and 159 are left before
  // the dots.
  const std::vector<Case> cases = {
      {"title of 100 characters", {User(Repeat("x", 100))}, Repeat("x", 80) + "...", ""},
      {"title of exactly 80", {User(Repeat("x", 80))}, Repeat("x", 80), ""},
      {"title cut at a space is trimmed",
       {User(Repeat("x", 79) + " " + Repeat("y", 20))},
       Repeat("x", 79) + "...",
       ""},
      {"multi-byte title", {User(Repeat("中", 100))}, Repeat("中", 80) + "...", ""},
      {"white space runs count as one", {User(Repeat("x\n\n\t ", 40))}, Repeat("x ", 39) + "x", ""},
      {"invalid bytes count one each",
       {User(Repeat("\xff", 81))},
       Repeat("\uFFFD", 80) + "...",
       ""},
      {"summary of exactly 160", {User("q"), Assistant(Repeat("b", 160))}, "q", Repeat("b", 160)},
      {"summary over 160 across answers",
       {User("q"), Assistant(a100), Assistant(Repeat("b", 100)), Assistant("later text")},
       "q",
       a100 + " " + Repeat("b", 59) + "..."},
      {"summary cut at the joining space is trimmed",
       {User("q"), Assistant(Repeat("a", 159)), Assistant("b")},
       "q",
       Repeat("a", 159) + "..."},
      {"multi-byte summary",
       {User("q"), Assistant(Repeat("é", 161))},
       "q",
       Repeat("é", 160) + "..."},
      {"tool results do not end the route",
       {User("q"), Assistant(a100),
        json::Value{{"role", "user"},
                    {"content", json::Value::array({json::Value{{"type", "tool_result"}}})}},
        Assistant(Repeat("c", 70))},
       "q",
       a100 + " " + Repeat("c", 59) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MessageRoute> routes = Routes(c.messages);
    // Guards the indexing below. A failed ASSERT leaves the whole test, so the cases after it do
    // not run.
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].Title, c.title);
    EXPECT_EQ(routes[0].Summary, c.summary);
  }
}

// Feeding messages one at a time must give the same routes as the whole-list call, and a second
// finish must not append to or cut the texts again.
TEST(UserMessageRoutesTest, CollectorMatchesTheWholeListAndFinishIsRepeatable) {
  const std::vector<json::Value> messages = {
      User("first"),
      Assistant("one"),
      EditedFiles({"a", "b", "c"}),
      User("second"),
      Assistant(Repeat("z", 200)),
  };
  RouteCollector collector;
  // The collector takes the index as given, so it has to be the place in the history for the two
  // results to agree.
  for (size_t i = 0; i < messages.size(); ++i) {
    collector.Add(static_cast<int64_t>(i), messages[i]);
  }
  collector.finish();
  // A copy is needed: Routes returns a reference into the collector, and a reference kept here
  // would compare the vector with itself after the second finish.
  const std::vector<MessageRoute> once = collector.Routes();
  collector.finish();
  EXPECT_EQ(collector.Routes(), once);
  EXPECT_EQ(once, Routes(messages));
  ASSERT_EQ(once.size(), 2u);
  // Three distinct files exceed the two that are shown, hence the trailing dots. This route was
  // completed by the next user message, while the one below depends on finish.
  EXPECT_EQ(once[0].Files, "a、b ...");
  EXPECT_EQ(once[1].Summary, Repeat("z", 160) + "...");

  // Finishing with no route gathered must be harmless, since there is no last route to complete.
  RouteCollector empty;
  empty.finish();
  EXPECT_TRUE(empty.Routes().empty());
}

TEST(UserMessageRoutesTest, RouteJSONLeavesOutEmptyParts) {
  const std::vector<MessageRoute> routes = Routes({User("a<b"), User("c"), Assistant("d")});
  EXPECT_EQ(json::Marshal(routes).value(), R"([{"message_index":0,"title":"a\u003cb"},)"
                                           R"({"message_index":1,"title":"c","summary":"d"}])");
}

// The context is cancelled before the call, so the outcome does not depend on timing.
TEST(UserMessageRoutesTest, EndedContextGivesItsErrorAndNoRoutes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const Result<std::vector<MessageRoute>> routes =
      UserMessageRoutes(ctx, {User("q"), Assistant("a")});
  // Stops here if the call succeeded, because the error is read next.
  ASSERT_FALSE(routes.ok());
  EXPECT_TRUE(Is(routes.err(), Canceled));
}

}  // namespace
}  // namespace quelt::session
