// The conversation routes end to end: the real `quelt serve` with a home of its own and the
// OpenAI-compatible fake on loopback; conversations come from real turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "testutil/fake_openai.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Exceptions are switched off: malformed text gives a discarded value, for which is_array() and
// is_object() are false.
json::Value Parse(const std::string& text) { return json::Value::parse(text, nullptr, false); }

// The output comes back whole, trailing newline included, so a caller that compares a sqlite3
// count has to expect "0\n" and not "0".
Result<std::string> Tool(std::vector<std::string> argv) {
  Command cmd(std::move(argv));
  return cmd.CombinedOutput(Background());
}

// GoogleTest builds a new fixture for each test, so no test sees another's conversations, queued
// answers or op numbers.
class ConversationE2ETest : public ::testing::Test {
 protected:
  // The order matters: the server is started with the home's path and the fake's URL, so both must
  // exist first. A failed ASSERT returns early and leaves serve_ null.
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
    // TearDown also runs after a failed SetUp, and a test may have reset serve_, so null is
    // possible here. A non-zero exit status of the server fails the test even when its body
    // passed.
    if (serve_) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
    }
  }

  // One finished turn of session id: the user's text and the model's answer.
  void Turn(const std::string& id, const std::string& text, const std::string& answer) {
    // The answer is queued before the POST because the server calls the fake while that request is
    // still open. The op ids count up over all sessions of a test ("op-1", "op-2"), so two turns
    // never share one.
    testutil::OpenAIStream s;
    s.Content(answer);
    fake_->Enqueue(s.Finish("stop").Done());
    testutil::CurlReply r = serve_->Curl(
        "POST", "/api/chat",
        json::Value{
            {"message", text}, {"session_id", id}, {"op_id", "op-" + std::to_string(++turns_)}}
            .dump(),
        {"-N"});
    // A failed ASSERT leaves only this helper. The calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_THAT(r.body, HasSubstr("\"done\"")) << r.body;
  }
  // Asks the current server for its home, so serve_ must not be null.
  std::string SessionsDir() const { return serve_->Home() + "/sessions"; }

  // Members are destroyed in reverse order: the server's handle goes first, then the fake and the
  // home that the server was using.
  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> serve_;
  // Incremented before use, so the first turn of a test is op-1.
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
  // On a desktop the id ".." alone would give an empty list, as DesktopRelayedList checks. Here
  // the count must equal that of the plain request.
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(Parse(relayed.body)["sessions"].size(), sessions.size());

  // Each row is one request with its exact status and error text. Some rows also fix the order of
  // the checks: for the same bad id ".bad", the body "not json" is refused as a body and "{}" as a
  // source id, so the body is parsed first. The query of 501 characters is one over the limit;
  // MessagesRoutesAndSearch sends the 500 that still pass.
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
  // conv-a exists by now, so its rows are refused for what they ask and not for a missing
  // conversation. "nobody" is a well-formed id without a conversation, hence 404 where ".x" gets
  // 400.
  for (const Refusal& c : refusals) {
    testutil::CurlReply r = serve_->Curl(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    // An object without "error" yields null on lookup, which differs from the expected text and
    // fails the row.
    EXPECT_EQ(Parse(r.body)["error"], c.error) << c.method << " " << c.path << ": " << r.body;
  }
}

// Two ids go through the same checks; the one with a double quote needs different escaping in the
// URL, in the response header and in JSON.
TEST_F(ConversationE2ETest, LogDownloadIsAZipOfTheConversation) {
  Turn("conv-z", "question", "the answer");
  Turn("a\"b", "quoted id", "answer");
  // "escaped" is the id as it stands inside the quoted filename of Content-Disposition, where a
  // double quote takes a backslash.
  struct Case {
    std::string id, escaped;
  } cases[] = {{"conv-z", "conv-z"}, {"a\"b", "a\\\"b"}};
  for (const Case& c : cases) {
    // A raw double quote is not allowed in a URL, so it is sent as %22. The other id needs no
    // encoding.
    testutil::CurlReply r = serve_->Curl("GET", "/api/session/logs/download?session_id=" +
                                                    std::string(c.id == "a\"b" ? "a%22b" : c.id));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.Header("Content-Type"), "application/zip");
    EXPECT_EQ(r.Header("Content-Disposition"),
              "attachment; filename=\"chat-" + c.escaped + ".zip\"");
    const std::string path = root_->Join("download.zip");
    // WriteFile returns an error that tests true on failure, so ASSERT_FALSE means the file was
    // written. The second pass overwrites the first archive.
    ASSERT_FALSE(WriteFile(path, r.body));
    // unzip -t unpacks every entry and compares its checksum, so a truncated or damaged archive
    // fails here.
    Result<std::string> tested = Tool({"unzip", "-t", path});
    ASSERT_TRUE(tested.ok()) << (tested.ok() ? "" : tested.err().Message());
    Result<std::string> info = Tool({"zipinfo", path});
    ASSERT_TRUE(info.ok());
    for (std::string name : {"chat.log", "messages.jsonl", "metadata.json", "usage.log"}) {
      // zipinfo ends each entry's line with a space and the name. Searching for both the space and
      // the newline keeps a longer name or one inside a folder from matching.
      size_t at = info->find(" " + name + "\n");
      ASSERT_NE(at, std::string::npos) << name << "\n" << *info;
      // Going back to the previous newline isolates this entry's line up to its name. "defN" in it
      // is zipinfo's mark for normal deflate compression, so an entry that was merely stored
      // fails.
      size_t start = info->rfind('\n', at);
      EXPECT_THAT(info->substr(start, at - start), HasSubstr("defN")) << *info;
    }
    // The conversation, made by real turns, is a complete trajectory: the training entries.
    for (std::string name : {"llamafactory/quelt-agent.jsonl", "llamafactory/dataset_info.json"}) {
      EXPECT_NE(info->find(" " + name + "\n"), std::string::npos) << name << "\n" << *info;
    }
    Result<std::string> sample = Tool({"unzip", "-p", path, "llamafactory/quelt-agent.jsonl"});
    ASSERT_TRUE(sample.ok());
    // The whole file is parsed as one JSON text. Anything after the first object would make the
    // parse fail, so this also requires exactly one sample.
    json::Value line = Parse(*sample);
    std::vector<std::string> roles;
    for (const json::Value& m : line["messages"]) roles.push_back(m["role"]);
    // Exactly two messages are expected: the reminders that a turn stores under the role "user"
    // must not appear as messages of their own.
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant"})) << *sample;
    // Parsing has undone the JSON escaping, so the plain id is compared here and not c.escaped.
    EXPECT_EQ(line["quelt"]["session_id"], c.id) << *sample;
    Result<std::string> messages = Tool({"unzip", "-p", path, "messages.jsonl"});
    ASSERT_TRUE(messages.ok());
    EXPECT_THAT(*messages, HasSubstr("\"role\":\"assistant\"")) << *messages;
  }
}

TEST_F(ConversationE2ETest, MessagesRoutesAndSearch) {
  // Each question holds "zebras" and no answer does, which is what makes the search total below
  // exactly 5.
  for (int i = 0; i < 5; ++i) {
    Turn("conv-m", "question " + std::to_string(i) + " about zebras",
         "answer " + std::to_string(i));
  }
  testutil::CurlReply all = serve_->Curl("GET", "/api/sessions/conv-m/messages");
  ASSERT_EQ(all.status, 200) << all.body;
  json::Value whole = Parse(all.body);
  const int64_t total = whole["total"].get<int64_t>();
  // Without a limit the reply is the whole conversation, so it can serve as the reference for the
  // windows below.
  EXPECT_EQ(whole["messages"].size(), static_cast<size_t>(total)) << all.body;
  // A real turn stores the loop's reminders (role "user") between the question and the answer.
  // They have entries, so the window counts them as visible messages: here every stored message.
  Result<std::string> rows = Tool({"sqlite3", SessionsDir() + "/sessions.db",
                                   "SELECT count(*) FROM messages WHERE session_id = 'conv-m'"});
  ASSERT_TRUE(rows.ok()) << rows.err().Message();
  // sqlite3 ends its output with a newline, hence the one added to the expected number.
  EXPECT_EQ(std::to_string(total) + "\n", *rows);
  int reminders = 0;
  for (const json::Value& m : whole["messages"]) {
    // The is_string() test has to come before get<std::string>(), which throws for content of
    // another type.
    if (m["role"] == "user" && m["content"].is_string() &&
        m["content"].get<std::string>().starts_with("<system-reminder>")) {
      ++reminders;
    }
  }
  // The 10 are five questions and five answers; everything else must be a reminder.
  EXPECT_EQ(total, 10 + reminders) << all.body;
  // Without a single reminder the equation above would hold as 10 == 10 and show nothing about how
  // they are counted.
  ASSERT_GT(reminders, 0) << all.body;

  // A limit without an offset takes the end of the conversation. With a total of 15, for example,
  // limit=3 gives offset 12 and the messages 12 to 14, so there is more before the window and
  // nothing after it.
  testutil::CurlReply window = serve_->Curl("GET", "/api/sessions/conv-m/messages?limit=3");
  ASSERT_EQ(window.status, 200) << window.body;
  json::Value w = Parse(window.body);
  EXPECT_EQ(w["offset"], total - 3) << window.body;
  EXPECT_EQ(w["total"], total);
  ASSERT_EQ(w["messages"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w["messages"][i], whole["messages"][total - 3 + i]);
  EXPECT_EQ(w["has_more_before"], true);
  EXPECT_EQ(w["has_more_after"], false);
  EXPECT_TRUE(w.contains("usage"));
  testutil::CurlReply wide = serve_->Curl("GET", "/api/sessions/conv-m/messages?limit=1000");
  // 1000 reads as 500, more than the conversation holds.
  EXPECT_EQ(Parse(wide.body)["messages"].size(), static_cast<size_t>(total));

  // One route per turn is expected, not one per stored message: 5 here, although the total is
  // above 10.
  testutil::CurlReply routes = serve_->Curl("GET", "/api/sessions/conv-m/message-routes");
  ASSERT_EQ(routes.status, 200) << routes.body;
  EXPECT_EQ(Parse(routes.body)["routes"].size(), 5u) << routes.body;

  // limit=0 does not mean an empty page: all five matches come back.
  testutil::CurlReply found = serve_->Curl("GET", "/api/sessions/conv-m/search?q=zebras&limit=0");
  ASSERT_EQ(found.status, 200) << found.body;
  json::Value page = Parse(found.body);
  EXPECT_EQ(page["total"], 5) << found.body;
  ASSERT_EQ(page["matches"].size(), 5u) << found.body;
  EXPECT_THAT(page["matches"][0]["snippet"].get<std::string>(), HasSubstr("zebras"));
  // A negative offset is raised to 0 and not refused.
  testutil::CurlReply clamped =
      serve_->Curl("GET", "/api/sessions/conv-m/search?q=zebras&offset=-3&limit=1000");
  EXPECT_EQ(Parse(clamped.body)["offset"], 0) << clamped.body;
  // An empty query is no error either: it gets an empty page with status 200 semantics in its
  // body, not an "error" field.
  testutil::CurlReply empty = serve_->Curl("GET", "/api/sessions/conv-m/search?q=");
  EXPECT_EQ(Parse(empty.body), Parse(R"({"matches":[],"total":0,"offset":0})")) << empty.body;
  // Each character takes three bytes in UTF-8, so the query is 1500 bytes but 500 characters. It
  // must pass, which shows that the limit counts characters and not bytes.
  testutil::CurlReply wide_q = serve_->Curl(
      "GET", "/api/sessions/conv-m/search?q=" + [] {
        std::string q;
        for (int i = 0; i < 500; ++i) q += "%E5%AD%97";  // 500 Chinese characters
        return q;
      }());
  EXPECT_EQ(wide_q.status, 200) << wide_q.body;
}

TEST_F(ConversationE2ETest, MetadataAndGoal) {
  Turn("conv-g", "hello", "hi");
  // The title has spaces around it to show that it is stored trimmed. The same patch is sent
  // twice, mutation_id included.
  const std::string patch = R"({"title":"  Trip plan  ","mutation_id":"m-1"})";
  testutil::CurlReply first = serve_->Curl("PATCH", "/api/sessions/conv-g/metadata", patch);
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value one = Parse(first.body);
  EXPECT_EQ(one["ok"], true);
  EXPECT_EQ(one["mutation_id"], "m-1");
  ASSERT_TRUE(one["committed_revision"].is_number_unsigned()) << first.body;
  // Repeating a mutation_id must answer with the revision of the first commit, so a client can
  // resend a patch after a lost reply without a second commit.
  testutil::CurlReply again = serve_->Curl("PATCH", "/api/sessions/conv-g/metadata", patch);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Parse(again.body)["committed_revision"], one["committed_revision"]);
  testutil::CurlReply read = serve_->Curl("GET", "/api/sessions/conv-g/metadata");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Parse(read.body)["metadata"]["title"], "Trip plan") << read.body;
  // A model of nothing but spaces is rejected. The title read afterwards shows that the failed
  // patch left the earlier metadata in place.
  testutil::CurlReply blank =
      serve_->Curl("PATCH", "/api/sessions/conv-g/metadata", R"({"model":"   "})");
  EXPECT_EQ(blank.status, 500) << blank.body;
  EXPECT_EQ(Parse(blank.body)["code"], "metadata_update_failed") << blank.body;
  EXPECT_EQ(Parse(serve_->Curl("GET", "/api/sessions/conv-g/metadata").body)["metadata"]["title"],
            "Trip plan");

  testutil::CurlReply set = serve_->Curl("PATCH", "/api/sessions/conv-g/goal",
                                         R"({"objective":"ship it","token_budget":5000})");
  ASSERT_EQ(set.status, 200) << set.body;
  json::Value goal = Parse(set.body)["goal"];
  EXPECT_EQ(goal["objective"], "ship it") << set.body;
  EXPECT_EQ(goal["token_budget"], 5000) << set.body;
  // null takes the budget away, and the key then disappears from the goal. It is the only way
  // shown to clear it, since 0 is refused in ListAndRefusals. The objective, which this patch does
  // not mention, must stay.
  testutil::CurlReply cleared =
      serve_->Curl("PATCH", "/api/sessions/conv-g/goal", R"({"token_budget":null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(Parse(cleared.body)["goal"].contains("token_budget")) << cleared.body;
  EXPECT_EQ(Parse(serve_->Curl("GET", "/api/sessions/conv-g/goal").body)["goal"]["objective"],
            "ship it");
  // DELETE removes the goal as a whole, where the null above removed only its budget.
  testutil::CurlReply gone = serve_->Curl("DELETE", "/api/sessions/conv-g/goal");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(Parse(gone.body)["goal"].is_null()) << gone.body;
}

TEST_F(ConversationE2ETest, ForkAndDelete) {
  Turn("conv-f", "first", "one");
  Turn("conv-f", "second", "two");
  // The title is set before the fork because the branch's title is built from it: "Source" becomes
  // "分支 · Source".
  ASSERT_EQ(serve_->Curl("PATCH", "/api/sessions/conv-f/metadata", R"({"title":"Source"})").status,
            200);
  // The index counts from zero: 0 would be "first", so 1 cuts before "second".
  testutil::CurlReply fork =
      serve_->Curl("POST", "/api/sessions/conv-f/fork", R"({"before_user_message_index":1})");
  ASSERT_EQ(fork.status, 200) << fork.body;
  json::Value f = Parse(fork.body);
  EXPECT_EQ(f["source_session_id"], "conv-f");
  EXPECT_EQ(f["session"]["title"], "分支 · Source") << fork.body;
  EXPECT_EQ(f["session"]["forked_from_id"], "conv-f") << fork.body;
  // The project must be an empty object; null or a missing key would fail the comparison.
  EXPECT_EQ(f["session"]["project"], json::Value::object()) << fork.body;
  const std::string branch = f["session"]["id"];
  ASSERT_FALSE(branch.empty());
  // The branch holds the messages before the second user message.
  json::Value kept = Parse(serve_->Curl("GET", "/api/sessions/" + branch + "/messages").body);
  ASSERT_TRUE(kept["messages"].is_array());
  ASSERT_FALSE(kept["messages"].empty()) << kept.dump();
  EXPECT_EQ(kept["messages"][0]["content"], "first") << kept.dump();
  EXPECT_THAT(kept.dump(), Not(HasSubstr("second"))) << kept.dump();
  // "{}" is a valid body and "nobody-here" a valid id, so the request gets as far as looking for
  // the source. The reply must have exactly the three fields below.
  testutil::CurlReply none = serve_->Curl("POST", "/api/sessions/nobody-here/fork", "{}");
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_EQ(Parse(none.body), Parse(R"({"error":"source session does not exist",)"
                                    R"("code":"session_not_found",)"
                                    R"("source_session_id":"nobody-here"})"));

  testutil::CurlReply del = serve_->Curl("DELETE", "/api/sessions/" + branch);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Parse(del.body), Parse(R"({"deleted":true})"));
  EXPECT_FALSE(Stat(SessionsDir() + "/" + branch).ok()) << "the folder is gone";
  // Only the folders of conversations that are stored there; the store decides.
  if (Stat(SessionsDir() + "/sessions.db").ok()) {
    // The two counts are added up. Neither can be negative, so a single 0 proves that both the
    // session row and its messages are gone.
    Result<std::string> rows =
        Tool({"sqlite3", SessionsDir() + "/sessions.db",
              "SELECT (SELECT count(*) FROM sessions WHERE id = '" + branch +
                  "') + (SELECT count(*) FROM messages WHERE session_id = '" + branch + "')"});
    ASSERT_TRUE(rows.ok()) << rows.err().Message();
    EXPECT_EQ(*rows, "0\n");
  }
  json::Value list = Parse(serve_->Curl("GET", "/api/sessions").body);
  for (const json::Value& s : list["sessions"]) EXPECT_NE(s["id"], branch);
}

// Deleting a conversation whose turn runs stops the run first.
TEST_F(ConversationE2ETest, DeleteStopsTheRunningTurn) {
  // This finished turn creates the conversation, and its call to the model is the first of the two
  // requests waited for below.
  Turn("conv-run", "first", "one");
  testutil::OpenAIStream stall;
  // The stream sends some text and then neither finishes nor closes, so the turn is still running
  // when the deletion comes.
  stall.Content("wait").Hang();
  fake_->Enqueue(stall);
  // With this header the POST is answered while the turn runs. Turn() instead reads the stream up
  // to "done", which this run would not reach by itself.
  testutil::CurlReply started = serve_->Curl(
      "POST", "/api/chat",
      json::Value{{"message", "long job"}, {"session_id", "conv-run"}, {"op_id", "op-long"}}.dump(),
      {"-H", "X-Quelt-Chat-Ack: json"});
  ASSERT_EQ(started.status, 200) << started.body;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  // The second request at the fake shows that the run has reached the model, so the deletion meets
  // a running turn and not one about to start. WaitForRequests returns an error that tests true
  // when the minute runs out.
  ASSERT_FALSE(fake_->WaitForRequests(ctx, 2));
  cancel();
  // The live stream carries the agent's run states, also the one after the journal's "done".
  const std::string live_out = root_->Join("live.txt");
  std::unique_ptr<Command> live = serve_->Stream("/api/chat/events", live_out);
  ASSERT_TRUE(live);
  // Ends the streaming curl on every way out, also when a failed ASSERT returns early. It is
  // declared after live, so it runs while live still exists.
  ScopeExit end_live{[&live] {
    live->Kill().IgnoreError();
    live->Wait(Background()).IgnoreError();
  }};
  // The run states of op-long on the live stream so far.
  auto run_states = [&live_out] {
    // Each call reads the file again from its start, so the result grows as the stream does. A
    // file that is not there yet counts as empty.
    std::vector<json::Value> out;
    const std::string text = ReadFile(live_out).value_or("");
    for (std::string_view line : SplitLines(text)) {
      // Event data stands on lines that begin with "data: ", six characters, which substr(6) cuts
      // off. Other lines of the stream are passed over.
      if (!line.starts_with("data: ")) continue;
      json::Value f = Parse(std::string(line.substr(6)));
      if (f["event"] == "run_state" && f["op_id"] == "op-long") out.push_back(f["data"]["run"]);
    }
    return out;
  };
  // Waits up to 60 seconds (3000 times 20 ms) for the first output, so that the live stream is
  // connected before the deletion changes the run's state.
  for (int i = 0; i < 3000 && ReadFile(live_out).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The run's journal is followed while the conversation still exists: once it is deleted, its
  // runs are out of every client's scope.
  const std::string followed = root_->Join("op-long.events");
  // This curl runs beside the test, so it passes the API token itself. -N writes events out as
  // they arrive, which lets the loops below poll the file, and after_sequence=0 asks for the
  // journal from its beginning.
  Command follower({"curl", "-sN", "-o", followed, "-H", "X-Quelt-API-Token: " + serve_->Token(),
                    serve_->BaseURL() + "/api/chat/events?op_id=op-long&after_sequence=0"});
  follower.SetStdin(Stdio::Null());
  ASSERT_FALSE(follower.Start());
  // Kills and reaps the follower on every way out of the test. It holds a reference, so it must be
  // declared after follower: it is then destroyed first.
  struct StopFollower {
    Command& c;
    ~StopFollower() {
      c.Signal(SIGKILL).IgnoreError();
      c.Wait(Background()).IgnoreError();
    }
  } stop_follower{follower};
  auto followed_text = [&] { return ReadFile(followed).value_or(""); };
  // Up to 30 seconds for the first event. Once one has arrived the follower is attached, and only
  // then may the conversation be deleted.
  for (int i = 0; i < 600 && followed_text().find("data: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  testutil::CurlReply del = serve_->Curl("DELETE", "/api/sessions/conv-run");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Parse(del.body), Parse(R"({"deleted":true})"));
  // Checked right after the reply: the folder must be gone by the time DELETE answers, although a
  // turn was running.
  EXPECT_FALSE(Stat(SessionsDir() + "/conv-run").ok());

  // The run's journal: it went to "stopping" for the deletion and ended cancelled.
  for (int i = 0; i < 1200 && followed_text().find("\"event\":\"done\"") == std::string::npos;
       ++i) {
    // At most 60 seconds in all. On a timeout the loop just ends, and the checks below fail with
    // the text received so far.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string events = followed_text();
  EXPECT_THAT(events, HasSubstr("\"event\":\"done\"")) << events;
  EXPECT_THAT(events, HasSubstr("\"outcome\":\"cancelled\"")) << events;
  EXPECT_THAT(events, HasSubstr("\"state\":\"stopping\"")) << events;
  EXPECT_THAT(events, HasSubstr("\"reason\":\"session_deleted\"")) << events;
  // A replay asked for after the deletion answers as the deleted conversation does.
  testutil::CurlReply late =
      serve_->Curl("GET", "/api/chat/events?op_id=op-long&after_sequence=0", "", {"-N"});
  // The follower, attached earlier, still got the journal to its end; the same request made now is
  // refused with 404.
  EXPECT_EQ(late.status, 404) << late.body;
  EXPECT_THAT(late.body, HasSubstr("session_deleted")) << late.body;
  // It ended cancelled, for the user's stop.
  auto ended = [&run_states] {
    // Gives the first cancelled state seen on the live stream, or null if none has arrived, which
    // is what the polling loop tests for.
    for (const json::Value& run : run_states()) {
      if (run["state"] == "cancelled") return run;
    }
    return json::Value();
  };
  // The journal's "done" does not mean that the live stream has its last run state yet, so this
  // needs a wait of its own.
  for (int i = 0; i < 3000 && ended().is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  json::Value last = ended();
  ASSERT_FALSE(last.is_null()) << ReadFile(live_out).value_or("");
  // The two streams give different reasons for the same stop: "user_stop" in this run state,
  // "session_deleted" in the journal.
  EXPECT_EQ(last["reason"], "user_stop") << last.dump();
  json::Value list = Parse(serve_->Curl("GET", "/api/sessions").body);
  for (const json::Value& s : list["sessions"]) EXPECT_NE(s["id"], "conv-run");
}

// Relayed remote-control list requests of the desktop: the relay set decides, unless the whole
// catalogue is asked for.
TEST_F(ConversationE2ETest, DesktopRelayedList) {
  // The server from SetUp is replaced by a desktop one. The reset matters: if the desktop does not
  // start, TearDown finds null and does not stop the old server a second time.
  EXPECT_EQ(serve_->Stop(), 0);
  serve_.reset();
  // The desktop gets a folder of its own under the same root, so its list starts without
  // conversations. The fake is shared with the stopped server.
  auto desktop = testutil::QueltServe::Start(
      {QUELT_BINARY, "desktop", root_->Join("desk"), fake_->BaseURL(), {}});
  ASSERT_TRUE(desktop.ok()) << desktop.err().Message();
  serve_ = std::move(*desktop);
  Turn("conv-1", "one", "a");
  Turn("conv-2", "two", "b");
  // The value is in capitals here and must still be recognised as true.
  const std::vector<std::string> relay = {"-H", "X-Quelt-Remote-Control: TRUE", "-H",
                                          "X-Quelt-Remote-Request-ID: req-1"};
  // A set makes the comparison independent of the list's order. The checks inside are EXPECT
  // because ASSERT returns without a value, which a lambda with a result cannot do.
  auto ids = [&](const std::string& query) {
    testutil::CurlReply r = serve_->Curl("GET", "/api/sessions" + query, "", relay);
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> out;
    json::Value v = Parse(r.body);
    EXPECT_TRUE(v["sessions"].is_array()) << r.body;
    for (const json::Value& s : v["sessions"]) out.insert(s["id"].get<std::string>());
    return out;
  };
  // When no relayed id is valid the list is empty; it does not fall back to all conversations.
  EXPECT_EQ(ids("?relay_session_id=..&relay_session_id=.x"), std::set<std::string>());
  // An invalid id is skipped without spoiling the valid one beside it, and conv-1 stays out
  // because it was not named.
  EXPECT_EQ(ids("?relay_session_id=conv-2&relay_session_id=.x"), std::set<std::string>{"conv-2"});
  // catalog=all overrides the relay set, so both conversations appear although neither was named.
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(ids("?catalog=all&relay_session_id=.x"), (std::set<std::string>{"conv-1", "conv-2"}));
}

}  // namespace
}  // namespace quelt::cmdquelt
