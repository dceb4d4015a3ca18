/*
 * Sends session, history and goal operations through an agent and checks the events that come back
 * as JSON. Each test gets a fresh agent; Op builds an operation, and Ask sends it and parses its
 * answer. StoreMessages fills conversations directly through the session store, and the usage and
 * search tests call the agent's methods without an operation. Steps within a test mostly share one
 * conversation and build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/testing/agent_test_home.h"
#include "base/file.h"
#include "base/path.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

using testing::EventJSON;

// Tests may change cfg and rebuild the agent, as the personal content test does; the agent must be
// dropped and the database closed before that.
class SessionOpsTest : public testing::AgentHomeTest {
 protected:
  void SetUp() override {
    AgentHomeTest::SetUp();
    agent = NewAgentWithOptions(cfg, nullptr, {}, {}, Options{});
  }
  void TearDown() override {
    // The agent goes first because it works on the database that is closed next.
    agent.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }
  // A failed request is recorded without stopping the test, and the caller gets a null JSON value.
  // Callers that go on to read nested fields therefore assert the event type first. Unmarshal
  // returns an error that is true on failure, hence the EXPECT_FALSE.
  template <class T>
  json::Value Ask(std::unique_ptr<T> op) {
    auto answer = agent->Request(Background(), std::move(op));
    EXPECT_TRUE(answer.ok()) << answer.err().Message();
    json::Value v;
    if (answer.ok()) {
      EXPECT_FALSE(json::Unmarshal(EventJSON(*answer), &v));
    }
    return v;
  }
  template <class T>
  std::unique_ptr<T> Op(std::string id) {
    auto op = std::make_unique<T>();
    op->ID = std::move(id);
    return op;
  }
  // Roles alternate starting with the user: for n = 4, m0 and m2 are the user's and m1 and m3 the
  // assistant's. The fork and route counts below rest on this. A failed assertion in here leaves
  // only this helper, not the calling test.
  void StoreMessages(const std::string& sid, int n) {
    auto s = agent->sessions().Get(Background(), "web", sid);
    for (int i = 0; i < n; ++i) {
      provider::Message m;
      m.Role = i % 2 == 0 ? "user" : "assistant";
      m.Content = "m" + std::to_string(i);
      ASSERT_FALSE(s->Append(Background(), m));
    }
  }
  std::shared_ptr<Agent> agent;
};

TEST_F(SessionOpsTest, MetadataUpdateIsIdempotentAndTrims) {
  auto update = [&](std::string id, std::string mutation, protocol::SessionMetadataPatch patch) {
    auto op = Op<protocol::OpUpdateSessionMetadata>(std::move(id));
    op->SessionID = "s1";
    op->MutationID = std::move(mutation);
    op->Patch = std::move(patch);
    return Ask(std::move(op));
  };
  // The title is stored trimmed, and the edit gets a revision above 0 because it carries a
  // mutation id.
  json::Value first = update("u1", "m1", {.Title = "  Plan  "});
  ASSERT_EQ(first["type"], "session_metadata") << first.dump();
  EXPECT_EQ(first["metadata"]["title"], "Plan");
  const auto revision = first["committed_revision"].get<uint64_t>();
  EXPECT_GT(revision, 0u);
  // Repeats mutation "m1" with a different title. The first result comes back with the same
  // revision, and "Other" is never applied.
  json::Value again = update("u2", "m1", {.Title = "Other"});
  EXPECT_EQ(again["committed_revision"].get<uint64_t>(), revision);
  EXPECT_EQ(again["metadata"]["title"], "Plan");

  // A blank model trims to nothing, so the commit callback returns its error; the read below
  // confirms that the title is intact.
  json::Value bad = update("u3", "m2", {.Model = "   "});
  EXPECT_EQ(bad["code"], "metadata_update_failed");
  EXPECT_EQ(bad["message"], "model must not be empty");

  auto read = Op<protocol::OpGetSessionMetadata>("r1");
  read->SessionID = "s1";
  json::Value got = Ask(std::move(read));
  EXPECT_EQ(got["metadata"]["title"], "Plan");
  // A read reports revision 0, which shows up in the JSON as a missing field.
  EXPECT_FALSE(got.contains("committed_revision"));
}

TEST_F(SessionOpsTest, MetadataEditTable) {
  int n = 0;
  // No mutation id is set, so every call is a new edit and none is answered from an earlier
  // result. The number only keeps the operation ids distinct.
  auto update = [&](protocol::SessionMetadataPatch patch) {
    auto op = Op<protocol::OpUpdateSessionMetadata>("e" + std::to_string(++n));
    op->SessionID = "t1";
    op->Patch = std::move(patch);
    return Ask(std::move(op));
  };
  // Saved usage goes with a model change, stays with the same model.
  auto s = agent->sessions().Get(Background(), "web", "t1");
  // Written through the store because a metadata patch has no way to set usage.
  ASSERT_FALSE(s->UpdateMetadata(Background(), "", [](session::SessionMetadata* md) {
                  md->Model = "m1";
                  md->Usage = protocol::Usage{.Model = "m1", .ContextTokens = 10};
                  return Error();
                }).Err);
  EXPECT_TRUE(update({.Model = "m1"})["metadata"].contains("usage"));
  // The name is trimmed to "m2" before the comparison; it differs from the stored "m1", so the
  // usage is dropped.
  EXPECT_FALSE(update({.Model = " m2 "})["metadata"].contains("usage"));
  EXPECT_EQ(update({.Title = "   "})["metadata"].contains("title"), false);

  json::Value archived = update({.Archived = true});
  const int64_t first = archived["metadata"]["archived_at"];
  EXPECT_GT(first, 0);
  // Archiving again without a time must keep the first timestamp and not move it to now.
  EXPECT_EQ(update({.Archived = true})["metadata"]["archived_at"], first);
  EXPECT_FALSE(update({.Archived = false})["metadata"].contains("archived_at"));
  // The unarchive just before reset the time to 0, and the explicit 42 is taken instead of the
  // clock.
  EXPECT_EQ(update({.Archived = true, .ArchivedAt = 42})["metadata"]["archived_at"], 42);

  protocol::SessionProject bound{.AdditionalDirectories = {"/a"}, .ProjectID = "p", .Bound = true};
  update({.Project = bound});
  // Same bound project with no directories given: the stored "/a" survives. The next edit names
  // project "q", so nothing is carried over.
  json::Value same = update({.Project = protocol::SessionProject{.ProjectID = "p", .Bound = true}});
  EXPECT_EQ(same["metadata"]["project"]["additional_directories"], json::Value({"/a"}));
  json::Value other =
      update({.Project = protocol::SessionProject{.ProjectID = "q", .Bound = true}});
  EXPECT_FALSE(other["metadata"]["project"].contains("additional_directories"));

  // Normalizing may not come with a model. The refusal happens before the commit, so "m3" is not
  // stored.
  json::Value normalize = update({.NormalizeModelSelection = true, .Model = "m3"});
  EXPECT_EQ(normalize["code"], "invalid_model_normalization");
}

// With personal content on, an unknown id must be refused and not turned into a new conversation.
// The metadata edit and the history read reach this through different code, so both are tried.
TEST_F(SessionOpsTest, PersonalContentRefusals) {
  // The setting is read from cfg when the agent is made, so the agent from SetUp has to be
  // replaced. The database is closed in between, as in TearDown.
  agent.reset();
  session::CloseDatabase(home->Join("sessions")).IgnoreError();
  cfg.PersonalContent = true;
  agent = NewAgentWithOptions(cfg, nullptr, {}, {}, Options{});
  auto update = Op<protocol::OpUpdateSessionMetadata>("p1");
  update->SessionID = "missing";
  update->Patch.Title = "x";
  EXPECT_EQ(Ask(std::move(update))["code"], "session_not_found");
  auto read = Op<protocol::OpGetMessages>("p2");
  read->SessionID = "missing";
  json::Value got = Ask(std::move(read));
  EXPECT_EQ(got["code"], "session_not_found");
  EXPECT_EQ(got["message"], "session not found");
}

TEST_F(SessionOpsTest, CreateAnswersNewSession) {
  auto op = Op<protocol::OpCreateSession>("c1");
  op->ProjectID = "p1";
  json::Value got = Ask(std::move(op));
  ASSERT_EQ(got["type"], "session_metadata") << got.dump();
  const std::string sid = got["session_id"];
  EXPECT_TRUE(sid.starts_with("session_"));
  // Eight characters for "session_" and 32 for the random part. A leftover "run_" would make the
  // id four longer.
  EXPECT_EQ(sid.size(), 8u + 32u);
  EXPECT_EQ(got["metadata"]["project"]["project_id"], "p1");
  EXPECT_EQ(got["metadata"]["project"]["bound"], true);
}

TEST_F(SessionOpsTest, CreateWithAnImportedWorkflow) {
  auto op = Op<protocol::OpCreateSession>("c2");
  protocol::WorkflowDraftImport import;
  import.Draft.Name = "Flow";
  import.Draft.Nodes.push_back({.Key = "a", .Title = "Load", .Tool = "read", .Category = "input"});
  import.Source = {.ID = "w1", .Name = "Mine", .Kind = "user"};
  import.Markdown = "# Flow\n";
  // The import is copied into the operation, so changing it later for the refused case doesn't
  // touch this one.
  op->Workflow = import;
  json::Value got = Ask(std::move(op));
  ASSERT_EQ(got["type"], "session_metadata") << got.dump();
  const json::Value& draft = got["metadata"]["workflow_draft"];
  EXPECT_EQ(draft["revision"], 1);
  // Unlike the session id, the draft id keeps the "run_" prefix of the run id it is built from.
  EXPECT_TRUE(draft["id"].get<std::string>().starts_with("wf-run_"));
  const std::string reference = draft["source"]["reference_path"];
  EXPECT_TRUE(reference.ends_with("/workspace/workflow-reference.md"));
  // The path in the answer must lead to the file that was really written, with the Markdown
  // unchanged.
  EXPECT_EQ(*ReadFile(reference), "# Flow\n");

  auto bad = Op<protocol::OpCreateSession>("c3");
  import.Markdown = "  ";
  // Blank Markdown fails the workflow's own validation, which comes before a conversation is made.
  bad->Workflow = import;
  EXPECT_EQ(Ask(std::move(bad))["code"], "invalid_workflow_import");
}

TEST_F(SessionOpsTest, MessageWindowsTable) {
  StoreMessages("w1", 10);
  // offset and limit are the request. first is the number in the expected first message's text,
  // count the messages returned, and reported the offset the answer states.
  struct Case {
    std::optional<int64_t> offset;
    int64_t limit;
    int64_t first, count, reported;
    bool before, after;
  };
  // All rows run over ten messages. No offset means the tail: with limit 4 it starts at 10 - 4 =
  // 6. Offset 8 has only two messages left. Offset 15 is pulled back to 10 and returns none, yet
  // earlier messages exist. Limit 0 without an offset returns everything from 0.
  const Case cases[] = {
      {std::nullopt, 4, 6, 4, 6, true, false},
      {8, 4, 8, 2, 8, true, false},
      {15, 4, 0, 0, 10, true, false},
      {std::nullopt, 3, 7, 3, 7, true, false},
      {std::nullopt, 0, 0, 10, 0, false, false},
  };
  for (const Case& c : cases) {
    auto op = Op<protocol::OpGetMessages>("g");
    op->SessionID = "w1";
    op->Window = protocol::MessageWindowRequest{c.offset, c.limit};
    json::Value got = Ask(std::move(op));
    ASSERT_EQ(got["type"], "messages_snapshot") << got.dump();
    ASSERT_EQ(got["messages"].size(), static_cast<size_t>(c.count));
    // The row past the end returns no messages, so there is no first one to look at.
    if (c.count > 0) {
      EXPECT_EQ(got["messages"][0]["content"], "m" + std::to_string(c.first));
    }
    EXPECT_EQ(got["window"]["offset"], c.reported);
    EXPECT_EQ(got["window"]["total"], 10);
    EXPECT_EQ(got["window"]["has_more_before"], c.before);
    EXPECT_EQ(got["window"]["has_more_after"], c.after);
  }
  // With no window requested, the whole history comes back and the answer has no window field,
  // unlike the limit 0 row above.
  auto all = Op<protocol::OpGetMessages>("g");
  all->SessionID = "w1";
  json::Value whole = Ask(std::move(all));
  EXPECT_EQ(whole["messages"].size(), 10u);
  EXPECT_FALSE(whole.contains("window"));
  // No model, no saved usage, no usage log: the stored context is estimated.
  EXPECT_EQ(whole["usage"]["estimated"], true) << whole["usage"].dump();
  EXPECT_GT(whole["usage"]["context_tokens"].get<int64_t>(), 0);

  auto routes = Op<protocol::OpGetMessages>("g");
  routes->SessionID = "w1";
  routes->RoutesOnly = true;
  json::Value outline = Ask(std::move(routes));
  // Five matches the user messages among the ten stored; the messages themselves are left out.
  EXPECT_EQ(outline["routes"].size(), 5u);
  EXPECT_EQ(outline["messages"].size(), 0u);
}

// All steps act on the goal of "g1". The two refused updates must leave it in place, since the
// later steps still clear its budget and then the goal itself.
TEST_F(SessionOpsTest, GoalsSetReadClear) {
  auto set = Op<protocol::OpUpdateSessionGoal>("goal1");
  set->SessionID = "g1";
  set->Objective = " ship it ";
  set->TokenBudget = 5000;
  json::Value got = Ask(std::move(set));
  ASSERT_EQ(got["type"], "session_goal_update") << got.dump();
  EXPECT_EQ(got["goal"]["objective"], "ship it");
  // No status was sent; a new goal with an objective starts out active.
  EXPECT_EQ(got["goal"]["status"], "active");
  EXPECT_EQ(got["goal"]["token_budget"], 5000);

  auto zero = Op<protocol::OpUpdateSessionGoal>("goal2");
  zero->SessionID = "g1";
  // A budget of 0 counts as given and is refused. Removing the budget takes the separate flag used
  // further down.
  zero->TokenBudget = 0;
  EXPECT_EQ(Ask(std::move(zero))["message"], "token_budget must be positive");

  auto runtime = Op<protocol::OpUpdateSessionGoal>("goal3");
  runtime->SessionID = "g1";
  // A known status can still be refused when a caller asks for it; this one is reserved for the
  // runtime.
  runtime->Status = "budget_limited";
  EXPECT_EQ(Ask(std::move(runtime))["message"],
            "goal status \"budget_limited\" is set by the runtime");

  auto clear_budget = Op<protocol::OpUpdateSessionGoal>("goal4");
  clear_budget->SessionID = "g1";
  clear_budget->ClearTokenBudget = true;
  EXPECT_FALSE(Ask(std::move(clear_budget))["goal"].contains("token_budget"));

  auto clear = Op<protocol::OpUpdateSessionGoal>("goal5");
  clear->SessionID = "g1";
  clear->Clear = true;
  // A cleared goal appears as an explicit null and not as a missing field, both here and in the
  // read that follows.
  EXPECT_TRUE(Ask(std::move(clear))["goal"].is_null());
  auto read = Op<protocol::OpGetSessionGoal>("goal6");
  read->SessionID = "g1";
  EXPECT_TRUE(Ask(std::move(read))["goal"].is_null());
}

TEST_F(SessionOpsTest, ForkBeforeUserMessageAndDelete) {
  StoreMessages("f1", 4);
  auto fork = Op<protocol::OpForkSession>("fk");
  fork->SourceSessionID = "f1";
  fork->NewSessionID = "f2";
  // User messages are counted from 0, so 1 is m2, and the fork holds m0 and m1.
  fork->BeforeUserMessageIndex = 1;
  json::Value got = Ask(std::move(fork));
  ASSERT_EQ(got["type"], "session_forked") << got.dump();
  EXPECT_EQ(got["messages"].size(), 2u);
  EXPECT_EQ(got["session"]["forked_from_id"], "f1");

  auto missing = Op<protocol::OpForkSession>("fk2");
  missing->SourceSessionID = "f1";
  missing->NewSessionID = "f3";
  // The source has just two user messages, so no cut exists and "f3" is not forked.
  missing->BeforeUserMessageIndex = 9;
  EXPECT_EQ(Ask(std::move(missing))["message"],
            "the requested message is not available for branching");

  auto del = Op<protocol::OpDeleteSession>("d1");
  del->SessionID = "f2";
  json::Value deleted = Ask(std::move(del));
  ASSERT_EQ(deleted["type"], "session_list_update") << deleted.dump();
  EXPECT_TRUE(agent->isSessionDeleted("f2"));
  auto read = Op<protocol::OpGetSessionMetadata>("r");
  read->SessionID = "f2";
  // The metadata read gives this code only while the id is in deletingSessions_, so the entry has
  // to outlast the deletion's answer.
  EXPECT_EQ(Ask(std::move(read))["code"], "session_deleted");
}

TEST_F(SessionOpsTest, ContextUsageIsRebuiltFromTheLogOnceAndSaved) {
  StoreMessages("u1", 2);
  auto dir = agent->sessions().SessionDirectory("u1");
  ASSERT_TRUE(dir.ok());
  // One log line in which prompt is 1234 and total 1239. The check below expects the prompt figure
  // as the context size, so the completion tokens are not counted.
  ASSERT_FALSE(WriteFile(filepath::Join(*dir, "usage.log"),
                         "[t] iter=1  prompt=1234 completion=5 total=1239 cache=7  |  "
                         "cum_prompt=1234 cum_completion=5 cum_total=1239 cum_cache=7\n"));
  std::optional<protocol::Usage> first = agent->WebContextUsage("u1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ContextTokens, 1234);
  EXPECT_FALSE(first->Estimated);
  // Reads the stored metadata, which shows that the rebuilt figure was saved and not merely
  // returned.
  auto saved = agent->sessions().Get(Background(), "web", "u1")->Metadata().Usage;
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ContextTokens, 1234);
  // Without any log or usage the context is estimated.
  StoreMessages("u2", 2);
  std::optional<protocol::Usage> estimate = agent->WebContextUsage("u2");
  ASSERT_TRUE(estimate);
  EXPECT_TRUE(estimate->Estimated);
}

TEST_F(SessionOpsTest, ContentSearchFindsAndCountsAndSeesAppends) {
  auto s = agent->sessions().Get(Background(), "web", "q1");
  provider::Message user;
  user.Role = "user";
  user.Content = "abab ab";
  ASSERT_FALSE(s->Append(Background(), user));
  // The query differs in case from the text. "abab ab" holds it at positions 0, 2 and 5, giving a
  // total of 3, while the occurrences list has a single entry for the one message.
  auto first = agent->SearchSessionContent(Background(), "q1", "AB");
  ASSERT_TRUE(first.ok()) << first.err().Message();
  EXPECT_EQ(first->total, 3);
  ASSERT_EQ(first->occurrences.size(), 1u);
  EXPECT_EQ(first->occurrences[0].Role, "user");
  // A blank query is a successful search with no hits, not an error and not a match on spaces.
  auto blank = agent->SearchSessionContent(Background(), "q1", "   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->total, 0);
  // An appended message changes the transcript stamp, so the cached text is read again.
  provider::Message reply;
  reply.Role = "assistant";
  reply.Content = "ab";
  ASSERT_FALSE(s->Append(Background(), reply));
  auto second = agent->SearchSessionContent(Background(), "q1", "ab");
  ASSERT_TRUE(second.ok());
  // The three earlier hits plus the one in the reply. A stale cached text would still give 3.
  EXPECT_EQ(second->total, 4);
}

}  // namespace
}  // namespace quelt::agent
