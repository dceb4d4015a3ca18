/*
 * Drives an agent built over fake MCP and skills services and checks the events it answers
 * operations with. A test first fills the fakes and cfg, then calls Build, which wires them into
 * the agent; sessions can be stored only after that, because they go through the agent. Most
 * operations travel through Ask, which waits for the answer, and the test then downcasts that
 * event or compares its JSON. Fixture and agent share the fakes, so a test can change a fake's
 * behaviour between requests or count its calls while the agent runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "agent/agent.h"
#include "agent/protocol_views.h"
#include "agent/testing/agent_test_home.h"
#include "base/file.h"
#include "base/path.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

using testing::EventJSON;

// Returns the list a test put in, or throws, which imitates a manager that fails by exception
// instead of by an error value.
struct FakeMCP : MCPManager {
  void Close() override {}
  std::vector<MCPServerStatus> ListServers() override {
    // The panic answer carries this text as its message, so the test that expects it has to change
    // along with it.
    if (fail) throw std::runtime_error("manager state is corrupt");
    return servers;
  }
  std::vector<MCPServerStatus> servers;
  // A plain bool is enough because the test flips it after the previous request has been answered,
  // not while a listing runs.
  bool fail = false;
};

// The registering calls report success and change nothing; a test sees the effect of a reload
// through the reloads count alone, since the returned list is the same before and after.
struct FakeSkills : SkillsService {
  Error RegisterSkillFromDir(std::string_view) override { return Error(); }
  Error RegisterSkillFromDirAs(std::string_view, std::string_view) override { return Error(); }
  int UnregisterSkillsUnderDir(std::string_view) override { return 0; }
  std::vector<Skill> SkillsSnapshot() const override { return skills; }
  std::vector<Skill> ReloadSkills() override {
    // Counted before the wait, so a test that sees the count rise knows the handler is already
    // inside the reload.
    reloads++;
    // A promise gives out its future once: a second reload under the same hold would throw
    // std::future_error, so a test that sets hold may reload a single time.
    if (hold) hold->get_future().wait();
    return skills;
  }
  void SetReloadHook(std::function<void()>) override {}
  void StopWatching() override {}
  std::vector<Skill> skills;
  // Atomic because a test polls it from its own thread while a reload is still running on another.
  std::atomic<int> reloads{0};
  // When set, a reload waits for it.
  std::shared_ptr<std::promise<void>> hold;
};

class DispatcherTest : public testing::AgentHomeTest {
 protected:
  void TearDown() override {
    // The agent goes before the database is closed, so this fixture no longer holds an agent that
    // could use the store while it closes.
    agent.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }

  // Fakes left unset are handed over as null pointers, which is how a test gets an agent with no
  // MCP manager or skills service. The returned reference lets a test chain a call such as
  // SetMaintenanceGate.
  Agent& Build() {
    Options options;
    options.Services.NewMCPManager = [this](const MCPManagerSpec&) { return mcp; };
    options.Services.NewSkills = [this](const std::string&, bool, const startup::Controller&) {
      return skills;
    };
    config::MCPServerMap servers;
    // The server map has an entry only when a fake manager exists. MaintenanceGuardedKinds depends
    // on the empty map: it expects "no MCP servers configured".
    if (mcp) servers["files"] = config::MCPServerConfig{};
    agent = NewAgentWithOptions(cfg, nullptr, {}, servers, std::move(options));
    return *agent;
  }

  // Sends op and waits for its answer. A failed request is recorded as a test failure and gives
  // null, so callers must cast with dynamic_cast on get(), which passes null through, and not
  // dereference the event directly.
  template <class T>
  EventPtr Ask(std::unique_ptr<T> op) {
    auto answer = agent->Request(Background(), std::move(op));
    EXPECT_TRUE(answer.ok()) << answer.err().Message();
    return answer.ok() ? *answer : nullptr;
  }
  // Makes an operation with its id set; the default id serves tests that do not look at the id in
  // the answer.
  template <class T>
  std::unique_ptr<T> Op(std::string id = "op-1") {
    auto op = std::make_unique<T>();
    op->ID = std::move(id);
    return op;
  }
  // Requires an exact match of code and message. The ASSERT leaves just this helper when the event
  // is no error, so the calling test goes on with its next step.
  static void ExpectError(const EventPtr& event, std::string_view code, std::string_view message) {
    const auto* err = dynamic_cast<const protocol::EventError*>(event.get());
    ASSERT_NE(err, nullptr) << EventJSON(event);
    EXPECT_EQ(err->Code, code);
    EXPECT_EQ(err->Message, message);
  }

  // A session stored under id with a title and an update time.
  void StoreSession(const std::string& id, int64_t updated_at,
                    const std::function<void(session::SessionMetadata*)>& more = nullptr) {
    auto s = agent->sessions().Get(Background(), "web", id);
    // The update edits the stored metadata in place, and a failure to save it shows up in Err.
    // Because the session comes from agent->sessions(), Build must have run before.
    ASSERT_FALSE(s->UpdateMetadata(Background(), "", [&](session::SessionMetadata* md) {
                    md->Title = "title " + id;
                    md->UpdatedAt = updated_at;
                    // Runs last, so a test can override the title and time set above as well as
                    // add fields.
                    if (more) more(md);
                    return Error();
                  }).Err);
  }

  std::shared_ptr<FakeMCP> mcp;
  std::shared_ptr<FakeSkills> skills;
  std::shared_ptr<Agent> agent;
};

// A kind with no handler still gets an answer under its own id, so a caller waiting in Request is
// not left hanging.
TEST_F(DispatcherTest, KindsWithoutHandlerAnswerUnimplemented) {
  Build();
  ExpectError(Ask(Op<protocol::OpApproveExec>("a1")), "unimplemented",
              "op \"approve_exec\" is not handled by the agent dispatcher yet");
}

TEST_F(DispatcherTest, SteerWithoutRunningTurnIsNotFolded) {
  Build();
  auto op = Op<protocol::OpSteer>("a2");
  op->SessionID = "s1";
  op->Text = "also check the tests";
  // The blanks check trimming: " cm-1 " has to come back as "cm-1" in the acknowledgement.
  op->ClientMessageID = " cm-1 ";
  EXPECT_EQ(EventJSON(Ask(std::move(op))),
            R"({"client_message_id":"cm-1","folded":false,"id":"a2","type":"steer_ack"})");
}

TEST_F(DispatcherTest, OperationWithoutIDIsHandledAndAnsweredWithoutID) {
  Build();
  // Submit does not hand back the answer, so the subscription has to exist before it; an event
  // sent earlier than the subscription could be missed.
  auto [events, cancel] = agent->Subscribe();
  ASSERT_FALSE(agent->Submit(Background(), std::make_unique<protocol::OpListSkills>()));
  auto event = events.Recv(Background());
  ASSERT_TRUE(event.has_value());
  ASSERT_NE(dynamic_cast<const protocol::EventSkillsListUpdate*>(event->get()), nullptr);
  EXPECT_EQ(protocol::EventID(event->get()), "");
  cancel();
}

// The exception must end as an answer to the operation that raised it, with what() as the message.
// The second request then shows that the same agent still serves the same kind.
TEST_F(DispatcherTest, AnEscapingExceptionIsAnsweredAsPanicAndTheAgentGoesOn) {
  mcp = std::make_shared<FakeMCP>();
  mcp->fail = true;
  Build();
  ExpectError(Ask(Op<protocol::OpListMCPServers>("m1")), "panic", "manager state is corrupt");
  mcp->fail = false;
  auto event = Ask(Op<protocol::OpListMCPServers>("m2"));
  EXPECT_NE(dynamic_cast<const protocol::EventMCPServersUpdate*>(event.get()), nullptr);
}

// Runs nine ids through five kinds, 45 requests against one agent, so a kind that skips the id
// check fails under its own trace name.
TEST_F(DispatcherTest, SessionIDsAreCheckedBeforeAnyLookup) {
  Build();
  struct Case {
    std::string name;
    std::string raw;
    std::string message;  // "" when the id is accepted
  };
  // Blank input has a message of its own, "session_id is required"; the other refused ids share
  // "invalid session_id". Note that "a..b" is refused although it holds no separator, and
  // "sessions.db" although it is a plain file name.
  const std::vector<Case> ids = {
      {"parent", "..", "invalid session_id"},
      {"path", "a/b", "invalid session_id"},
      {"backslash", "a\\b", "invalid session_id"},
      {"climb", "a..b", "invalid session_id"},
      {"blank", "   ", "session_id is required"},
      {"hidden", ".sessions-db", "invalid session_id"},
      {"database", "sessions.db", "invalid session_id"},
      {"control", std::string("a\nb", 3), "invalid session_id"},
      {"good", "session_1", ""},
  };
  using Maker = std::function<OpPtr(const std::string& raw)>;
  const std::vector<std::pair<std::string, Maker>> kinds = {
      {"delete_session",
       [&](const std::string& raw) {
         auto op = Op<protocol::OpDeleteSession>();
         op->SessionID = raw;
         return OpPtr(std::move(op));
       }},
      {"fork_session",
       [&](const std::string& raw) {
         auto op = Op<protocol::OpForkSession>();
         op->SourceSessionID = raw;
         // A valid target id, so that an id error can come only from the source id under test.
         op->NewSessionID = "session_2";
         return OpPtr(std::move(op));
       }},
      {"get_messages",
       [&](const std::string& raw) {
         auto op = Op<protocol::OpGetMessages>();
         op->SessionID = raw;
         return OpPtr(std::move(op));
       }},
      {"get_session_goal",
       [&](const std::string& raw) {
         auto op = Op<protocol::OpGetSessionGoal>();
         op->SessionID = raw;
         return OpPtr(std::move(op));
       }},
      {"update_session_goal",
       [&](const std::string& raw) {
         auto op = Op<protocol::OpUpdateSessionGoal>();
         op->SessionID = raw;
         op->Status = "active";
         return OpPtr(std::move(op));
       }},
  };
  for (const auto& [kind, make] : kinds) {
    for (const Case& c : ids) {
      SCOPED_TRACE(kind + " " + c.name);
      // The maker builds a new operation for every pass because Ask takes ownership of the one it
      // sends.
      auto event = Ask(make(c.raw));
      const auto* err = dynamic_cast<const protocol::EventError*>(event.get());
      if (c.message.empty()) {
        // A valid id reaches the handler: whatever it answers, it is not the id check.
        if (err != nullptr) {
          EXPECT_NE(err->Code, "invalid_session_id");
        }
      } else {
        ASSERT_NE(err, nullptr) << EventJSON(event);
        EXPECT_EQ(err->Code, "invalid_session_id");
        EXPECT_EQ(err->Message, c.message);
      }
    }
  }
}

// An id that is left empty falls back to "web-ui", whereas the blank id "   " is refused for the
// same kind in the test above.
TEST_F(DispatcherTest, GetMessagesWithoutSessionIDReadsWebUI) {
  Build();
  auto event = Ask(Op<protocol::OpGetMessages>());
  const auto* snapshot = dynamic_cast<const protocol::EventMessagesSnapshot*>(event.get());
  ASSERT_NE(snapshot, nullptr) << EventJSON(event);
  EXPECT_EQ(snapshot->SessionID, "web-ui");
  EXPECT_TRUE(snapshot->Messages.empty());
}

TEST_F(DispatcherTest, ListSessionsAnswersTheStoredSessionsThroughRequest) {
  Build();
  // session_b is stored before session_a with the same time, so the expected order a, b cannot
  // come from the order of insertion.
  StoreSession("session_b", 1000);
  StoreSession("session_a", 1000, [](session::SessionMetadata* md) {
    // The split adds up to the total, 20 + 10 = 30; the answer may show the 30 but neither part.
    md->Goal = session::GoalMetadata{.GoalID = "g1",
                                     .Objective = "ship it",
                                     .Status = "active",
                                     .TokensUsed = 30,
                                     .PromptTokens = 20,
                                     .CompletionTokens = 10,
                                     .ContinueArmed = true};
  });
  StoreSession("session_c", 2000);

  // Both passes expect the same three sessions: a project id on the request does not narrow this
  // list, even though none of them was given a project.
  for (const std::string project : {"", "project-x"}) {
    SCOPED_TRACE("project " + project);
    auto op = Op<protocol::OpListSessions>("l1");
    op->ProjectID = project;
    auto event = Ask(std::move(op));
    const auto* list = dynamic_cast<const protocol::EventSessionListUpdate*>(event.get());
    ASSERT_NE(list, nullptr) << EventJSON(event);
    EXPECT_EQ(list->ID, "l1");
    std::vector<std::string> ids;
    for (const auto& s : list->Sessions) ids.push_back(s.ID);
    // Newest first; equal update times by ascending id.
    EXPECT_EQ(ids, (std::vector<std::string>{"session_c", "session_a", "session_b"}));
  }

  auto event = Ask(Op<protocol::OpListSessions>("l2"));
  const std::string json = EventJSON(event);
  // A plain session: no models, project, remote, usage or goal, and "pinned" written as null.
  const auto* list = dynamic_cast<const protocol::EventSessionListUpdate*>(event.get());
  ASSERT_NE(list, nullptr);
  // Sessions[0] is session_c, the newest at 2000, which was stored without a goal. Marshalling it
  // alone keeps session_a's goal out of the search for absent keys.
  auto one = json::Marshal(list->Sessions[0]);
  ASSERT_TRUE(one.ok());
  for (const char* key : {"\"models\"", "\"project\"", "\"remote\"", "\"usage\"",
                          "\"cumulative_usage\"", "\"goal\""}) {
    EXPECT_EQ(one->find(key), std::string::npos) << key << " in " << *one;
  }
  EXPECT_NE(one->find("\"pinned\":null"), std::string::npos) << *one;
  // The goal shows what was spent, not how it splits or whether it continues.
  EXPECT_NE(json.find("\"goal\":{\"goal_id\":\"g1\",\"objective\":\"ship it\",\"status\":"
                      "\"active\",\"tokens_used\":30}"),
            std::string::npos)
      << json;
  // Searched in the JSON of the whole event, so the hidden fields must not turn up in another
  // place of the answer either.
  EXPECT_EQ(json.find("prompt_tokens"), std::string::npos);
  EXPECT_EQ(json.find("continue_armed"), std::string::npos);
}

TEST_F(DispatcherTest, ListSessionsFailureCodes) {
  struct Case {
    std::string name;
    bool personal;
    bool lost;
    std::string code;
    std::string message;  // "" for the store's own text
  };
  const std::vector<Case> cases = {
      {"missing database", false, true, "session_database_missing", ""},
      {"missing database, personal", true, true, "session_database_missing",
       "session catalog is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own setup, paired with the TearDown at the end of the loop, because the
    // files written below must be there before the agent is built.
    SetUp();
    // Has to precede Build, which passes cfg to the agent.
    cfg.PersonalContent = c.personal;
    // Conversations were kept in the database, which is gone now.
    const std::string root = home->Join("sessions");
    ASSERT_FALSE(MkdirAll(filepath::Join(root, "session_1"), 0700));
    ASSERT_FALSE(WriteFile(filepath::Join(root, "session_1", ".in-sessions-db"), ""));
    ASSERT_FALSE(WriteFile(filepath::Join(root, ".sessions-db"), "notice"));
    Build();
    auto event = Ask(Op<protocol::OpListSessions>());
    const auto* err = dynamic_cast<const protocol::EventError*>(event.get());
    ASSERT_NE(err, nullptr) << EventJSON(event);
    EXPECT_EQ(err->Code, c.code);
    // The code is the same in both cases; with PersonalContent set, the message is a fixed general
    // text in place of the store's own.
    if (c.message.empty()) {
      EXPECT_NE(err->Message.find("session database is missing"), std::string::npos)
          << err->Message;
    } else {
      EXPECT_EQ(err->Message, c.message);
    }
    TearDown();
  }
}

// Follows the gate's counters through four operations: the toggle and the first reload take and
// return one unit each, and the two refused ones leave both counters at 2.
TEST_F(DispatcherTest, MaintenanceGuardedKinds) {
  auto gate = std::make_shared<testing::CountingMaintenanceGate>();
  skills = std::make_shared<FakeSkills>();
  Build().SetMaintenanceGate(gate);

  // Admitted: the unit is taken and given back once the handler is done.
  ExpectError(Ask(Op<protocol::OpToggleMCPServer>("t1")), "mcp_unavailable",
              "no MCP servers configured");
  // The unit comes back even though the handler answered with an error.
  EXPECT_EQ(gate->taken.load(), 1);
  EXPECT_EQ(gate->released.load(), 1);
  auto reloaded = Ask(Op<protocol::OpReloadSkills>("r1"));
  EXPECT_NE(dynamic_cast<const protocol::EventSkillsListUpdate*>(reloaded.get()), nullptr);
  EXPECT_EQ(skills->reloads.load(), 1);

  // Refused: only the maintenance error, and the handler never runs.
  gate->refusal = "REMOTE_MAINTENANCE";
  ExpectError(Ask(Op<protocol::OpReloadSkills>("r2")), "REMOTE_MAINTENANCE", "REMOTE_MAINTENANCE");
  EXPECT_EQ(skills->reloads.load(), 1);
  auto del = Op<protocol::OpDeleteSession>("d1");
  // This id would fail the session id check with "invalid_session_id". Getting the maintenance
  // error instead shows that the gate is asked first.
  del->SessionID = "..";
  ExpectError(Ask(std::move(del)), "REMOTE_MAINTENANCE", "REMOTE_MAINTENANCE");
  EXPECT_EQ(gate->taken.load(), 2);
  EXPECT_EQ(gate->released.load(), 2);
}

TEST_F(DispatcherTest, MaintenanceAndWorkLeaseOpsReachTheAgentsMaintenance) {
  Build();
  auto get = Op<protocol::OpMaintenance>("m1");
  get->Action = "get";
  get->InstanceID = "inst";
  ExpectError(Ask(std::move(get)), "MAINTENANCE_UNAVAILABLE", "MAINTENANCE_UNAVAILABLE");
  // The instance id given here matches the one in the requests; until this call, the same "get" is
  // answered as unavailable.
  ASSERT_FALSE(agent->SetMaintenanceCoordinator("inst", [](const auto&) { return Error(); }));
  get = Op<protocol::OpMaintenance>("m2");
  get->Action = "get";
  get->InstanceID = "inst";
  EventPtr state = Ask(std::move(get));
  const auto* maintenance = dynamic_cast<const protocol::EventMaintenance*>(state.get());
  ASSERT_NE(maintenance, nullptr) << EventJSON(state);
  EXPECT_EQ(maintenance->State.State, "idle");
  // The snapshot has 64 characters even while the state is idle.
  EXPECT_EQ(maintenance->State.WorkSnapshot.size(), 64u);

  auto lease = Op<protocol::OpWorkLease>("w1");
  lease->Action = "acquire";
  // A 32-character id is accepted, while "short" below is refused with the general request error.
  lease->LeaseID = std::string(32, 'a');
  lease->Kind = "http";
  EXPECT_EQ(EventJSON(Ask(std::move(lease))), R"({"id":"w1","lease_id":")" + std::string(32, 'a') +
                                                  R"(","released":false,"type":"work_lease"})");
  lease = Op<protocol::OpWorkLease>("w2");
  lease->Action = "acquire";
  lease->LeaseID = "short";
  ExpectError(Ask(std::move(lease)), "INVALID_MAINTENANCE_REQUEST", "INVALID_MAINTENANCE_REQUEST");
}

// Holds a reload open across Close. The order matters: wait until the handler is inside, close,
// collect the failed request, and only then let the handler go.
TEST_F(DispatcherTest, AHandlerRunningAtCloseFinishesAndItsAnswerIsDropped) {
  auto gate = std::make_shared<testing::CountingMaintenanceGate>();
  skills = std::make_shared<FakeSkills>();
  skills->hold = std::make_shared<std::promise<void>>();
  Build().SetMaintenanceGate(gate);
  auto asked = std::async(std::launch::async, [this] {
    return agent->Request(Background(), Op<protocol::OpReloadSkills>("r1"));
  });
  while (skills->reloads.load() == 0) std::this_thread::yield();
  // The reload is still held here, so Close and the waiting request must both finish without
  // waiting for the handler; otherwise this test would hang.
  ASSERT_FALSE(agent->Close());
  auto answer = asked.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(Is(answer.err(), ErrAgentClosed));
  // Must come before the reset, which joins the task: with the promise unset, the join would wait
  // forever.
  skills->hold->set_value();
  agent.reset();  // joins the operation task
  // The answer was dropped, but the handler ran to its end, so its maintenance unit must still
  // have been returned.
  EXPECT_EQ(gate->taken.load(), 1);
  EXPECT_EQ(gate->released.load(), 1);
}

TEST_F(DispatcherTest, ProviderStateKindsReachTheProviderState) {
  auto gate = std::make_shared<testing::CountingMaintenanceGate>();
  Build().SetMaintenanceGate(gate);
  auto state = Ask(Op<protocol::OpGetProviderState>("p1"));
  EXPECT_NE(dynamic_cast<const protocol::EventProviderState*>(state.get()), nullptr)
      << EventJSON(state);
  // A change passes the same maintenance gate as the other state-changing kinds.
  gate->refusal = "DEPLOYMENT_DRAINING";
  auto op = Op<protocol::OpMutateProviderState>("p2");
  op->MutationID = "m1";
  op->Mode = "replace";
  ExpectError(Ask(std::move(op)), "DEPLOYMENT_DRAINING", "DEPLOYMENT_DRAINING");
}

TEST_F(DispatcherTest, SkillAndMCPServerLists) {
  mcp = std::make_shared<FakeMCP>();
  // The two entries differ on purpose in what they leave out: "files" has no health and must be
  // listed as "disconnected", while "web" is disabled and must still keep its recorded health,
  // tools and capabilities.
  mcp->servers = {
      MCPServerStatus{.Name = "files", .Type = "stdio", .Enabled = true},
      MCPServerStatus{.Name = "web",
                      .Type = "http",
                      .Enabled = false,
                      .Tools = {"fetch"},
                      .Health = "healthy",
                      .ProtocolVersion = "2025-06-18",
                      .Capabilities = json::RawMessage("{\"tools\":{}}")},
  };
  skills = std::make_shared<FakeSkills>();
  skills->skills = {Skill{.Builtin = true,
                          .Slug = "create-workflow",
                          .Name = "Create workflow",
                          .Description = "d",
                          .Content = "c",
                          .Always = false}};
  Build();

  auto servers = Ask(Op<protocol::OpListMCPServers>("m"));
  const auto* update = dynamic_cast<const protocol::EventMCPServersUpdate*>(servers.get());
  ASSERT_NE(update, nullptr);
  const std::vector<protocol::MCPServer> want = {
      // Not connected: no tools, and "disconnected" when no health was recorded.
      protocol::MCPServer{"files", "stdio", true, {}, "disconnected", "", "", {}},
      protocol::MCPServer{"web",
                          "http",
                          false,
                          {"fetch"},
                          "healthy",
                          "",
                          "2025-06-18",
                          json::RawMessage("{\"tools\":{}}")},
  };
  EXPECT_EQ(update->Servers, want);
  auto listed = Ask(Op<protocol::OpListSkills>("s"));
  const auto* list = dynamic_cast<const protocol::EventSkillsListUpdate*>(listed.get());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Skills.size(), 1u);
  EXPECT_EQ(list->Skills[0],
            (protocol::SkillInfo{true, "create-workflow", "Create workflow", "d", "c", false}));
}

TEST_F(DispatcherTest, WebProviderMessagesAndRestore) {
  Build();
  provider::Message hello;
  hello.Role = "user";
  hello.Content = "hello";
  EXPECT_TRUE(agent->WebProviderMessages("").empty());
  // Restoring an empty list succeeds but reports false and leaves the session empty, which is why
  // the next call can still restore.
  auto nothing = agent->RestoreWebSessionMessagesIfEmpty("session_r", {});
  ASSERT_TRUE(nothing.ok()) << nothing.err().Message();
  EXPECT_FALSE(*nothing);
  auto restored = agent->RestoreWebSessionMessagesIfEmpty("session_r", {hello});
  ASSERT_TRUE(restored.ok()) << restored.err().Message();
  EXPECT_TRUE(*restored);
  // Offers two messages to a session that already has one. The result is false and the count below
  // stays 1, so existing history is neither replaced nor extended.
  auto again = agent->RestoreWebSessionMessagesIfEmpty("session_r", {hello, hello});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  auto messages = agent->WebProviderMessages("session_r");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Content, "hello");
}

}  // namespace
}  // namespace quelt::agent
