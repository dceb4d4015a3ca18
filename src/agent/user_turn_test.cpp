/*
 * Drives user turns through an agent built over a test home and checks the events, stored messages
 * and run journal they leave. A test submits an operation and then collects that operation's
 * events from the subscription until a predicate marks the end. Collecting is also the
 * synchronisation: stored messages and what the scripted loop recorded are read after the event
 * that ends the run. The fixture shares one loop among the agents it builds, so call counts carry
 * over a rebuild. Configuration changes need a rebuild before they show in a turn.
 */
#include "agent/user_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/loop/tool_call_run.h"
#include "agent/testing/agent_test_home.h"
#include "agent/testing/stuck_tool.h"
#include "agent/turn/orphan_tool_results.h"
#include "base/file.h"
#include "conversation/reference.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"
#include "tools/test_tools.h"

namespace quelt::agent {
namespace {

// A turn loop that plays a script: it leaves a tool call of the assistant without a result (as a
// turn stopped mid-tool does), emits a message and returns; with block set it then waits until
// its turn is cancelled.
class ScriptedLoop : public TurnLoop {
 public:
  // Copies what it needs from the configuration first, then stores the tool call, emits and
  // optionally blocks. The copy of the messages therefore shows the conversation as the agent
  // handed it over, without the call appended below.
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig& cfg) override {
    // Counted before any step that can fail, so a count of zero proves that a refused turn never
    // reached the loop.
    calls++;
    lastMessages = cfg.Messages;
    lastModel = cfg.Model;
    lastWorkspace = cfg.Workspace;
    lastContextWindow = cfg.ContextWindow;
    lastMaxIterations = cfg.MaxIterations;
    lastLanguage = cfg.ResponseLanguage;
    lastBackgroundWake = cfg.IsBackgroundWake;
    // Both builders are std::function members that may be unset, and calling an empty one throws,
    // so each is tested first. An unset builder reads as an empty prompt or as no tools.
    lastSystemPrompt = cfg.BuildSystemPrompt ? cfg.BuildSystemPrompt() : "";
    lastHasTools = cfg.ToolDefinitions && !cfg.ToolDefinitions({}).empty();
    provider::Message call;
    call.Role = "assistant";
    call.ToolCalls.push_back({"call_1", "function", {"read_file", "{}"}});
    // No result is appended for call_1, neither here nor later in the loop. Whatever tool message
    // the session holds afterwards was added by the agent.
    if (Error err = cfg.Session->Append(ctx, call)) return {std::nullopt, err};
    auto message = std::make_shared<protocol::EventAgentMessage>();
    message->Text = "looking";
    // Emitted before the wait, so a test that has seen this message knows that the turn is
    // running, the call is stored and the session is held.
    emit(ctx, std::move(message));
    if (block) {
      // Returns once the turn's context ends. Passing on the context's own error lets the agent
      // tell a cancelled turn from a failed one.
      ctx.Wait();
      return {std::nullopt, ctx.Err()};
    }
    LoopResult result;
    result.Content = "done";
    result.Outcome = "completed";
    return {result, Error()};
  }

  // Atomic because the loop may run on another thread than the test. The plain fields below rely
  // on order instead: block is set before Submit, and the last* values are read after the run's
  // closing event was collected.
  std::atomic<int> calls{0};
  bool block = false;
  std::vector<provider::Message> lastMessages;
  std::string lastModel, lastWorkspace, lastLanguage, lastSystemPrompt;
  int64_t lastContextWindow = 0, lastMaxIterations = 0;
  bool lastBackgroundWake = false, lastHasTools = false;
};

// Holds one agent with one subscription at a time. A test that replaces the agent must replace the
// subscription too, since events belongs to the agent it came from.
class UserTurnTest : public testing::AgentHomeTest {
 protected:
  void SetUp() override {
    AgentHomeTest::SetUp();
    Build({});
  }
  // Gives up the old subscription and agent before the new agent opens the same home. Any loop in
  // the options is overwritten with the fixture's; a test that needs another loop has to build its
  // agent by hand.
  void Build(Options options) {
    // The guard covers the first call from SetUp, when unsubscribe is still empty, and a test that
    // has already unsubscribed and dropped its agent.
    if (agent) unsubscribe();
    agent.reset();
    options.Loop = loop;
    agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
    std::tie(events, unsubscribe) = agent->Subscribe();
  }
  void TearDown() override {
    // The agent goes first because it uses the session database that is closed next.
    agent.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }

  // Leaves session, channel and model unset. Such a turn lands in session web-ui on channel web,
  // which is where Stored looks.
  static std::unique_ptr<protocol::OpUserTurn> Turn(std::string id, std::string text) {
    auto op = std::make_unique<protocol::OpUserTurn>();
    op->ID = std::move(id);
    op->Text = std::move(text);
    return op;
  }

  // The events of one operation, up to and including the first for which last holds.
  template <typename Last>
  std::vector<EventPtr> Collect(const std::string& id, Last last) {
    return testing::CollectEvents(events, id, last);
  }
  // Skips states announced with a disposition, such as "admitted" or "replayed". It does not ask
  // for a terminal state: "run_state:stopping:tool_execution_pending:" matches as well, which the
  // stuck tool's test depends on.
  static bool FinalRunState(const protocol::Event& e) {
    const auto* run = dynamic_cast<const protocol::EventRunState*>(&e);
    return run != nullptr && run->Disposition.empty();
  }
  // The run's last state: an interrupted turn may end before the stop of its session's background
  // tasks does, and the run is announced as stopping in between.
  static bool EndedRunState(const protocol::Event& e) {
    const auto* run = dynamic_cast<const protocol::EventRunState*>(&e);
    return run != nullptr && run->Disposition.empty() && run->Run.IsTerminal();
  }
  // Whether this state appears depends on timing, so it is removed before an exact comparison.
  // Just this one string is dropped; a stop with another reason stays and fails the test.
  static std::vector<std::string> WithoutPendingStop(std::vector<std::string> kinds) {
    std::erase(kinds, "run_state:stopping:tool_execution_pending:");
    return kinds;
  }
  static bool TurnComplete(const protocol::Event& e) {
    return dynamic_cast<const protocol::EventTurnComplete*>(&e) != nullptr;
  }
  // Flattens each event to its type plus the fields the tests compare. Empty fields keep their
  // colons: state "completed" with no reason and no disposition gives "run_state:completed::", and
  // a completion without reason but with text "done" gives "turn_complete::done".
  static std::vector<std::string> Kinds(const std::vector<EventPtr>& got) {
    std::vector<std::string> kinds;
    for (const EventPtr& e : got) {
      std::string kind(protocol::EventType(e.get()));
      if (const auto* run = dynamic_cast<const protocol::EventRunState*>(e.get())) {
        kind += ":" + run->Run.State + ":" + run->Run.Reason + ":" + run->Disposition;
      }
      if (const auto* err = dynamic_cast<const protocol::EventError*>(e.get())) {
        kind += ":" + err->Code + ":" + err->Message;
      }
      if (const auto* done = dynamic_cast<const protocol::EventTurnComplete*>(e.get())) {
        kind += ":" + done->Reason + ":" + done->FinalText;
      }
      kinds.push_back(kind);
    }
    return kinds;
  }
  // Reads through the current agent, so it also shows what a rebuilt agent finds on disk. It needs
  // a live agent and sees no other session or channel.
  std::vector<provider::Message> Stored() {
    return agent->sessions().Get(Background(), "web", "web-ui")->GetMessages(Background());
  }

  // Shared ownership keeps the loop and its records alive while agents are dropped and rebuilt
  // around it.
  std::shared_ptr<ScriptedLoop> loop = std::make_shared<ScriptedLoop>();
  std::shared_ptr<Agent> agent;
  Chan<EventPtr> events;
  std::function<void()> unsubscribe;
};

// The plain successful turn, which the other tests vary: admission, the loop's message, completion
// and then the final state.
TEST_F(UserTurnTest, TurnRunsThroughTheLoopAndPadsTheInterruptedToolCall) {
  // An Error is true when it holds one. Submit reports that the operation was taken; most refusals
  // in these tests arrive as events instead, draining being the exception.
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_a", "hello")));
  std::vector<EventPtr> got = Collect("run_a", FinalRunState);
  EXPECT_EQ(Kinds(got), (std::vector<std::string>{
                            "run_state:active::admitted",
                            "agent_message",
                            "turn_complete::done",
                            "run_state:completed::",
                        }));
  EXPECT_EQ(loop->lastMessages.size(), 1u) << "the loop sees the stored user message";

  std::vector<provider::Message> stored = Stored();
  // One message was there when the loop started, the loop appended its call, and the agent added
  // the missing tool result after the loop returned: 1 + 1 + 1 = 3.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].Role, "user");
  EXPECT_EQ(stored[0].Content, "hello");
  EXPECT_EQ(stored[0].ActivityRunID, "run_a");
  EXPECT_EQ(stored[1].ToolCalls.size(), 1u);
  EXPECT_EQ(stored[2].Role, "tool");
  EXPECT_EQ(stored[2].ToolCallID, "call_1");
  EXPECT_EQ(stored[2].Content, kOrphanToolResultText);

  // The agent core's own chat-log section, in the session folder, readable by its owner only;
  // the loop is told that folder for its chat and usage logs.
  std::string dir = *agent->sessions().SessionDirectory("web-ui");
  Result<std::string> chat_log = ReadFile(dir + "/chat.log");
  ASSERT_TRUE(chat_log.ok()) << chat_log.err().Message();
  EXPECT_NE(chat_log->find(" ======== USER ========\nhello\n"), std::string::npos) << *chat_log;
  Result<FileInfo> info = Lstat(dir + "/chat.log");
  ASSERT_TRUE(info.ok());
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(loop->lastWorkspace, dir);
  EXPECT_FALSE(Lstat(dir + "/usage.log").ok()) << "usage lines are the loop's to write";
}

TEST_F(UserTurnTest, TheLoopRunsOnTheSessionsModelWithThePromptsAndTools) {
  cfg.Model = "qwen3.6-27b";
  cfg.MaxToolIterations = 7;
  // The agent from SetUp was built with the earlier configuration, so the two settings above need
  // a new one.
  Build({});
  auto op = Turn("run_m", "hi");
  // The value is a JSON string with blanks at both ends; the title is stored trimmed, as "first
  // title".
  op->Params["session_title"] = json::RawMessage("\" first title \"");
  op->Params["bg_wake"] = json::RawMessage("\"true\"");  // a string is not the flag
  ASSERT_FALSE(agent->Submit(Background(), std::move(op)));
  std::vector<EventPtr> ended = Collect("run_m", FinalRunState);
  const auto* run = dynamic_cast<const protocol::EventRunState*>(ended.back().get());
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Run.Model, "qwen3.6-27b") << "the run records what it ran on";
  // Requested and used model are recorded separately. They agree here because the turn names no
  // model and falls back to the configured one.
  EXPECT_EQ(run->Run.RequestedModel, "qwen3.6-27b");
  EXPECT_EQ(loop->lastModel, "qwen3.6-27b");
  EXPECT_EQ(loop->lastContextWindow, 256000) << "the model's own window";
  EXPECT_EQ(loop->lastMaxIterations, 7);
  EXPECT_EQ(loop->lastLanguage, "zh-CN");
  EXPECT_FALSE(loop->lastBackgroundWake);
  EXPECT_FALSE(loop->lastSystemPrompt.empty());
  EXPECT_TRUE(loop->lastHasTools);
  session::MetadataResult md =
      agent->sessions().Get(Background(), "web", "web-ui")->ReadMetadata(Background());
  ASSERT_FALSE(md.Err);
  EXPECT_EQ(md.Metadata.Model, "qwen3.6-27b");
  EXPECT_EQ(md.Metadata.Title, "first title");
  // The front message is this turn's input. The missing key shows that the string "true" was not
  // taken for the boolean.
  EXPECT_FALSE(Stored().front().Metadata.contains("loop_synthetic_reminder"));

  // A background wake turn is marked in the stored message and the loop's configuration.
  auto wake = Turn("run_n", "wake");
  wake->Params["bg_wake"] = json::RawMessage("true");
  // The session already has a title by now, so this one must not replace it; the last check of the
  // test still finds the first.
  wake->Params["session_title"] = json::RawMessage("\"other\"");
  ASSERT_FALSE(agent->Submit(Background(), std::move(wake)));
  Collect("run_n", FinalRunState);
  EXPECT_TRUE(loop->lastBackgroundWake);
  std::vector<provider::Message> stored = Stored();
  const provider::Message* last_user = nullptr;
  for (const provider::Message& m : stored) {
    // The scan keeps the latest match. The wake message is not the last one stored, because the
    // tool call and its padded result follow it.
    if (m.Role == "user") last_user = &m;
  }
  ASSERT_NE(last_user, nullptr);
  EXPECT_EQ(last_user->Metadata.at("loop_synthetic_reminder").bytes, "true");
  EXPECT_EQ(agent->sessions().Get(Background(), "web", "web-ui")->Metadata().Title, "first title");
}

// Pins the order of the notices: the session change comes before admission, the collaboration mode
// after it and before anything from the loop.
TEST_F(UserTurnTest, PlanModeAndChatBridgeNoticesComeInTheirPlaces) {
  auto op = Turn("run_p", "plan it");
  op->CollaborationMode = "plan";
  op->Channel = "wechat";
  ASSERT_FALSE(agent->Submit(Background(), std::move(op)));
  EXPECT_EQ(Kinds(Collect("run_p", FinalRunState)), (std::vector<std::string>{
                                                        "external_session_changed",
                                                        "run_state:active::admitted",
                                                        "collaboration_mode",
                                                        "agent_message",
                                                        "turn_complete::done",
                                                        "run_state:completed::",
                                                    }));
  // Stored reads channel web, so the session is fetched here under the turn's own channel.
  auto stored = agent->sessions().Get(Background(), "wechat", "web-ui")->GetMessages(Background());
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.front().Metadata.at("collaboration_mode").bytes, "\"plan\"");
}

TEST_F(UserTurnTest, QuarantinedHistoryIsAnnouncedAndTheInputCarriesItsMetadata) {
  // A stored answer with a block the provider cannot replay.
  auto s = agent->sessions().Get(Background(), "web", "web-ui");
  provider::Message before;
  before.Role = "user";
  before.Content = "before";
  provider::Message bad;
  bad.Role = "assistant";
  bad.RawProtocol = std::string(provider::kProtocolAnthropicMessages);
  bad.RawAssistant = json::RawMessage(
      R"({"role":"assistant","content":[{"type":"server_tool_use","id":"srv_1"}]})");
  // Both messages are written straight to the session, bypassing the turn path, so the unusable
  // answer is already history when the turn prepares its messages.
  ASSERT_FALSE(s->Append(Background(), before));
  ASSERT_FALSE(s->Append(Background(), bad));

  Result<std::vector<conversation::Reference>> refs = conversation::AttachmentReferences(
      "executor_1", json::RawMessage(R"([{"kind":"file","name":"a.txt","path":"/x/a.txt",)"
                                     R"("url":"","source":null}])"));
  ASSERT_TRUE(refs.ok()) << refs.err().Message();
  auto op = Turn("run_h", "look");
  op->Params["attachment_references"] = json::RawMessage(*json::Marshal(*refs));
  op->Params["literature_context"] = json::RawMessage(R"({"paper_id":"p1","title":"Paper"})");
  // The profile has a plugin "docx" installed; the selection is stored as it was resolved.
  struct DocxPlugin final : CapabilitySelectionCatalog {
    Result<CapabilityNames> CapabilityRuntimeNames(const Context&) override {
      CapabilityNames names;
      // Only the key matters for resolving the selection; the plugin's skill list may be empty.
      names.PluginSkills["docx"] = {};
      return names;
    }
  };
  agent->SetCapabilitySelectionCatalog(std::make_shared<DocxPlugin>());
  // The same plugin is selected twice, and the stored metadata is expected to hold it once.
  op->CapabilitySelections = {{"plugin", "docx"}, {"plugin", "docx"}};
  ASSERT_FALSE(agent->Submit(Background(), std::move(op)));
  // The agent_status event is the notice about the quarantined answer. The turn still goes on to
  // the loop and completes.
  EXPECT_EQ(Kinds(Collect("run_h", FinalRunState)), (std::vector<std::string>{
                                                        "run_state:active::admitted",
                                                        "agent_status",
                                                        "agent_message",
                                                        "turn_complete::done",
                                                        "run_state:completed::",
                                                    }));
  for (const provider::Message& m : loop->lastMessages) {
    EXPECT_NE(m.RawProtocol, provider::kProtocolAnthropicMessages) << "the loop never sees it";
  }
  // The input is the last message the loop received, as the copy was taken before the loop
  // appended its call. The reference stays valid because no further turn overwrites lastMessages
  // in this test.
  const provider::Message& user = loop->lastMessages.back();
  EXPECT_EQ(user.Metadata.at("capability_selections").bytes, R"([{"kind":"plugin","id":"docx"}])");
  // The paper from literature_context is shown as an attachment whose path is its paper_id, "p1".
  EXPECT_NE(user.Metadata.at("display_attachments").bytes.find(R"("path":"p1")"),
            std::string::npos);
  EXPECT_TRUE(user.Metadata.contains("conversation_references"));
  // References are kept twice: as metadata and as a tagged block in the text that goes to the
  // model.
  EXPECT_NE(user.Content.find("<quelt-attachment-references>"), std::string::npos);
}

// Each case ends a run as failed with neither an admitted state nor a stored input, so a refused
// turn leaves nothing in the conversation.
TEST_F(UserTurnTest, PreparationRefusalsAnswerBeforeTheInputIsStored) {
  cfg.Model = "deepseek-v4-pro";  // reads no images
  Build({});
  // The bytes are no image, yet the expected refusal comes from the upload, so the missing account
  // ends this turn and not the contents.
  ASSERT_FALSE(WriteFile(home->Join("shot.png"), "not really a png", 0600));
  struct Case {
    std::string name;
    std::function<void(protocol::OpUserTurn&)> set;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"conditional initialisation takes only auto",
       [](protocol::OpUserTurn& op) {
         // Both halves matter: the flag asks for conditional initialisation, and "Auto" differs
         // from the accepted "auto" by its capital letter alone.
         op.ModelIfEmpty = true;
         op.Model = "Auto";
       },
       {"error:invalid_model_initialization:条件初始化只支持 auto 且不携带思考强度",
        "turn_complete:error:", "run_state:failed:invalid_model_initialization:"}},
      {"references that do not decode",
       [](protocol::OpUserTurn& op) {
         // An object where a list of references is expected.
         op.Params["attachment_references"] = json::RawMessage("{\"id\":1}");
       },
       {"error::附件引用无效", "turn_complete:error:附件引用无效",
        "run_state:failed:turn_failed:"}},
      {"a local image for a text-only model without a signed-in account",
       [this](protocol::OpUserTurn& op) {
         op.Attachments.push_back(
             {.Kind = "image", .Path = home->Join("shot.png"), .Name = "shot.png"});
       },
       // The completion carries no reason; the error event still fails the run.
       {"error::无法准备图片附件：upload \"shot.png\": halvikai not logged in",
        "turn_complete::无法准备图片附件：upload \"shot.png\": halvikai not logged in",
        "run_state:failed:turn_failed:"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A fresh id per case, run_q0 onwards. A reused one would be answered from the earlier run and
    // never reach the check under test.
    const std::string id = "run_q" + std::to_string(i);
    auto op = Turn(id, "x");
    cases[i].set(*op);
    ASSERT_FALSE(agent->Submit(Background(), std::move(op)));
    EXPECT_EQ(Kinds(Collect(id, FinalRunState)), cases[i].want) << cases[i].name;
  }
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(loop->calls.load(), 0);
}

// The second submission has the same id and text, hence the same message hash, and gets the
// recorded run back. The third has the same id with another text and is a conflict.
TEST_F(UserTurnTest, RepeatedOperationIDIsReplayedOrRefused) {
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_b", "same")));
  Collect("run_b", FinalRunState);

  ASSERT_FALSE(agent->Submit(Background(), Turn("run_b", "same")));
  // A replay is announced with a disposition, which FinalRunState skips, so waiting for that would
  // never end. The first event is the whole answer.
  std::vector<EventPtr> replay = Collect("run_b", [](const protocol::Event&) { return true; });
  const auto* run = dynamic_cast<const protocol::EventRunState*>(replay.at(0).get());
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Disposition, "replayed");
  EXPECT_EQ(run->Run.State, "completed");
  EXPECT_FALSE(run->Run.MessageHash.empty());

  ASSERT_FALSE(agent->Submit(Background(), Turn("run_b", "other")));
  // A conflict starts no run, so the collecting stops at the completion that follows the error.
  EXPECT_EQ(Kinds(Collect("run_b", TurnComplete)),
            (std::vector<std::string>{
                "error:op_id_conflict:运行标识已绑定到其他输入，请使用新的运行标识",
                "turn_complete:error:",
            }));
  EXPECT_EQ(loop->calls.load(), 1) << "neither repeat runs a turn";
}

// The first case is an id that is not valid as a session name. The second has two valid names that
// disagree.
TEST_F(UserTurnTest, RefusalsAreCodedErrorsFollowedByTurnComplete) {
  struct Case {
    std::string session, chat, want;
  };
  const std::vector<Case> cases = {
      {"../escape", "", "error:RUN_CONTROL_PERSIST_FAILED:invalid session_id"},
      {"session_a", "session_b",
       "error:RUN_CONTROL_PERSIST_FAILED:session_id and chat_id must identify the same session"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto op = Turn("run_r" + std::to_string(i), "x");
    op->SessionID = cases[i].session;
    op->ChatID = cases[i].chat;
    ASSERT_FALSE(agent->Submit(Background(), std::move(op)));
    EXPECT_EQ(Kinds(Collect("run_r" + std::to_string(i), TurnComplete)),
              (std::vector<std::string>{cases[i].want, "turn_complete:error:"}))
        << cases[i].session;
  }
  EXPECT_EQ(loop->calls.load(), 0);
}

TEST_F(UserTurnTest, BusySessionRefusesASecondTurnUntilInterrupted) {
  loop->block = true;
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_c", "first")));
  // Wait until the first turn is inside the loop; otherwise the second could be submitted before
  // the session is held.
  Collect("run_c", [](const protocol::Event& e) {
    return dynamic_cast<const protocol::EventAgentMessage*>(&e) != nullptr;
  });
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_d", "second")));
  EXPECT_EQ(
      Kinds(Collect("run_d", TurnComplete)),
      (std::vector<std::string>{"error:SESSION_BUSY:session is busy", "turn_complete:error:"}));
}

TEST_F(UserTurnTest, ClientsInterruptExactlyTheNamedRunAndAskForItsState) {
  loop->block = true;
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_i", "long")));
  Collect("run_i", [](const protocol::Event& e) {
    return dynamic_cast<const protocol::EventAgentMessage*>(&e) != nullptr;
  });
  // Request hands back the single answering event, so nothing is read from the subscription. The
  // lambdas use EXPECT and return an empty list on failure because ASSERT needs a function that
  // returns void.
  auto ask = [&](std::string id, std::string run_id) {
    auto op = std::make_unique<protocol::OpGetRunState>();
    op->ID = std::move(id);
    op->RunID = std::move(run_id);
    Result<EventPtr> answer = agent->Request(Background(), std::move(op));
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? Kinds({*answer}) : std::vector<std::string>{};
  };
  auto interrupt = [&](std::string id, std::string run_id) {
    auto op = std::make_unique<protocol::OpInterrupt>();
    op->ID = std::move(id);
    op->RunID = std::move(run_id);
    op->Reason = "user asked";
    Result<EventPtr> answer = agent->Request(Background(), std::move(op));
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? Kinds({*answer}) : std::vector<std::string>{};
  };
  // Asking without a run id finds the session's active run, while interrupting without one is
  // refused below: reading may default, stopping must name its target.
  EXPECT_EQ(ask("q1", ""), std::vector<std::string>{"run_state:active::"});
  EXPECT_EQ(interrupt("i1", ""),
            std::vector<std::string>{"error:RUN_ID_REQUIRED:RUN_ID_REQUIRED: explicit run_id is "
                                     "required"});
  EXPECT_EQ(interrupt("i2", "run_other"),
            std::vector<std::string>{"error:RUN_NOT_FOUND:run was not found"});
  // This answer carries the client's own reason. The final state below has the fixed reason
  // user_stop instead.
  EXPECT_EQ(interrupt("i3", "run_i"), std::vector<std::string>{"run_state:stopping:user asked:"});
  EXPECT_EQ(
      WithoutPendingStop(Kinds(Collect("run_i", EndedRunState))),
      (std::vector<std::string>{"turn_complete:cancelled:", "run_state:cancelled:user_stop:"}));
  // An ended run can still be looked up by its id.
  EXPECT_EQ(ask("q2", "run_i"), std::vector<std::string>{"run_state:cancelled:user_stop:"});
}

// Closing the agent is not a user's stop: the run ends failed with process_interrupted, where an
// interrupt ends it cancelled with user_stop.
TEST_F(UserTurnTest, CloseFailsTheRunningTurnAsInterruptedByTheProcess) {
  loop->block = true;
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_e", "long")));
  Collect("run_e", [](const protocol::Event& e) {
    return dynamic_cast<const protocol::EventAgentMessage*>(&e) != nullptr;
  });
  EXPECT_FALSE(agent->Close());
  // The subscription has closed with the agent; the journal tells how the run ended.
  agent.reset();
  // No loop is installed, since the repeated turn is answered from the journal and never runs.
  Options options;
  agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
  auto replay = agent->Request(Background(), Turn("run_e", "long"));
  ASSERT_TRUE(replay.ok()) << replay.err().Message();
  const auto* run = dynamic_cast<const protocol::EventRunState*>(replay->get());
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Run.State, "failed");
  EXPECT_EQ(run->Run.Reason, "process_interrupted");
  // The user message and the unanswered call. A turn that ends normally or is padded would show
  // three.
  EXPECT_EQ(Stored().size(), 2u) << "a process stop leaves the tool call for recovery";
}

// The call gave up on the tool at its time-out and the turn answered, but the tool still runs
// when the agent closes: its work ends with the process, so the run does not stay "stopping" and
// the next process admits a new turn in the session.
TEST_F(UserTurnTest, ToolOutlivingItsTimeOutEndsWithTheProcess) {
  testing::StuckTool stuck;
  // Build would put the scripted loop back into the options, so this test replaces the agent and
  // the subscription itself.
  unsubscribe();
  agent.reset();
  // The limit shows up in the expected answer, "timed out after 50ms".
  cfg.ToolTimeoutMs = 50;
  Options options;
  options.Loop = std::make_shared<testing::OneToolCallLoop>("stuck");
  agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
  std::tie(events, unsubscribe) = agent->Subscribe();
  // The registry belongs to the agent, so the tool is registered after the agent is built and
  // before the turn is submitted.
  agent->ToolsRegistry()->Register("stuck", "", tools::testing::Schema(), stuck.Fn());
  std::unique_ptr<protocol::OpUserTurn> turn = Turn("run_s", "wait for it");
  turn->PermissionMode = "full";
  ASSERT_FALSE(agent->Submit(Background(), std::move(turn)));
  // The awaited state is "stopping", which is not terminal. EndedRunState would wait on, because
  // the tool is not released until after Close.
  std::vector<std::string> kinds = Kinds(Collect("run_s", FinalRunState));
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "run_state:stopping:tool_execution_pending:");
  EXPECT_NE(
      std::find(kinds.begin(), kinds.end(), "turn_complete::[tool stuck timed out after 50ms]"),
      kinds.end());
  EXPECT_TRUE(agent->IsSessionBusy("web-ui"));

  EXPECT_FALSE(agent->Close());
  runControlRecord journal = testing::ReadRunJournal(*agent);
  EXPECT_EQ(journal.Runs->at("run_s").State, "completed");
  // The tool ends after all: its late release changes nothing.
  stuck.Release();
  waitForToolCallTasks();
  // waitForToolCallTasks has let the late tool finish first, so a journal write caused by it would
  // already show as a higher revision.
  EXPECT_EQ(testing::ReadRunJournal(*agent).Revision, journal.Revision);

  unsubscribe();
  agent.reset();
  // Stands for the next process on the same home, now with the scripted loop. block is still
  // false, so the new turn can complete.
  Build({});
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_n", "next")));
  kinds = Kinds(Collect("run_n", FinalRunState));
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "run_state:completed::");
}

// Draining refuses turns through Submit's own error, not through events, and lasts until it is
// cancelled even when no turn was running.
TEST_F(UserTurnTest, RestartDrainStopsTheRunningTurnAndRefusesTurnsUntilCancelled) {
  Result<RestartDrainResult> idle = agent->PrepareForRestart(Background());
  ASSERT_TRUE(idle.ok()) << idle.err().Message();
  EXPECT_EQ(idle->InterruptedTurns, 0);
  EXPECT_TRUE(idle->SessionIDs.empty());
  EXPECT_TRUE(Is(agent->Submit(Background(), Turn("run_x", "x")), ErrAgentDraining));
  agent->CancelRestartPreparation();

  loop->block = true;
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_g", "long")));
  Collect("run_g", [](const protocol::Event& e) {
    return dynamic_cast<const protocol::EventAgentMessage*>(&e) != nullptr;
  });
  // One turn is running this time, so the count is 1 and its session is named, against 0 and an
  // empty list for the idle agent above.
  Result<RestartDrainResult> drained = agent->PrepareForShutdown(Background());
  ASSERT_TRUE(drained.ok()) << drained.err().Message();
  EXPECT_EQ(drained->InterruptedTurns, 1);
  EXPECT_EQ(drained->SessionIDs, std::vector<std::string>{"web-ui"});
  // A drained turn ends like one a client interrupted, not with the process_interrupted of a plain
  // Close.
  EXPECT_EQ(
      WithoutPendingStop(Kinds(Collect("run_g", EndedRunState))),
      (std::vector<std::string>{"turn_complete:cancelled:", "run_state:cancelled:user_stop:"}));
  EXPECT_TRUE(agent->IsSessionBusy("web-ui")) << "every session is busy while the agent drains";
  EXPECT_TRUE(Is(agent->Submit(Background(), Turn("run_y", "x")), ErrAgentDraining));

  agent->CancelRestartPreparation();
  EXPECT_FALSE(agent->IsSessionBusy("web-ui"));
}

TEST_F(UserTurnTest, BodyRefusalsEndTheRunFailedBeforeAnythingIsStored) {
  // An existing path that is a file, so it cannot serve as a working directory.
  ASSERT_FALSE(WriteFile(home->Join("a_file"), "x", 0600));
  struct Case {
    std::string mode, workspace, want, code;
  };
  // "Plan" is refused while "plan" is accepted elsewhere in these tests. The code column appears
  // twice in the expectation, in the error event and as the reason of the failed run.
  const std::vector<Case> cases = {
      {"Plan", "", "error:invalid_collaboration_mode:不支持的协作模式",
       "invalid_collaboration_mode"},
      {"", home->Join("a_file"),
       "error:workspace_unavailable:项目工作目录已不可用，运行已停止。请检查目录或重新绑定项目。",
       "workspace_unavailable"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "run_f" + std::to_string(i);
    auto op = Turn(id, "x");
    op->CollaborationMode = cases[i].mode;
    op->WorkspaceOverride = cases[i].workspace;
    // Case 0 has no workspace and leaves the flag false, so its mode is the sole ground for
    // refusal; case 1 sets it.
    op->RequireExistingWorkspace = !cases[i].workspace.empty();
    ASSERT_FALSE(agent->Submit(Background(), std::move(op)));
    EXPECT_EQ(Kinds(Collect(id, FinalRunState)),
              (std::vector<std::string>{cases[i].want, "turn_complete:error:",
                                        "run_state:failed:" + cases[i].code + ":"}));
  }
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(loop->calls.load(), 0);
}

// Two requests with equal text but models m1 and m2 share a message hash, since that hash leaves
// the model out. The conflict here therefore rests on the input hash, which covers the whole
// operation.
TEST_F(UserTurnTest, HostedProfileBindsTheRunIDToTheWholeRequest) {
  Options options;
  options.RuntimeProfile = std::string(kRuntimeProfileWeb);
  Build(std::move(options));
  auto turn = [](std::string model) {
    auto op = Turn("run_w", "same");
    op->SessionID = "web-ui";  // the hash covers the record as admission normalised it
    op->Model = std::move(model);
    op->ContextHead = "head_1";
    return op;
  };
  ASSERT_FALSE(agent->Submit(Background(), turn("m1")));
  std::vector<EventPtr> first = Collect("run_w", FinalRunState);
  const auto* run = dynamic_cast<const protocol::EventRunState*>(first.back().get());
  ASSERT_NE(run, nullptr);
  // The expected hash comes from a newly built operation, so it depends on the content and not on
  // the object that was submitted.
  EXPECT_EQ(run->Run.InputHash, *userTurnInputHash(*turn("m1")));
  EXPECT_EQ(run->Run.ContextHead, "head_1");

  ASSERT_FALSE(agent->Submit(Background(), turn("m2")));
  EXPECT_EQ(Kinds(Collect("run_w", TurnComplete)).front(),
            "error:op_id_conflict:运行标识已绑定到其他输入，请使用新的运行标识");
  ASSERT_FALSE(agent->Submit(Background(), turn("m1")));
  std::vector<EventPtr> replay = Collect("run_w", [](const protocol::Event&) { return true; });
  run = dynamic_cast<const protocol::EventRunState*>(replay.at(0).get());
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Disposition, "replayed");
}

TEST_F(UserTurnTest, HostedTurnsRunUnderTheAccountsProfile) {
  Options options;
  options.RuntimeProfile = std::string(kRuntimeProfileWeb);
  Build(std::move(options));
  std::string profile = "bioinformatics";
  // Captures profile by reference, so clearing the string later turns the same resolver into a
  // failing one without installing another.
  agent->SetCloudProfileResolver([&profile](const Context& ctx, const std::string&,
                                            const std::string&) -> Result<CloudProfileResolution> {
    if (profile.empty()) return NewError("account service down");
    return CloudProfileResolution{ctx, profile};
  });

  // A conversation started under another profile stays with it.
  auto other = agent->sessions().Get(Background(), "web", "session_general");
  // Marks the stored session before any turn runs in it, so the mismatch is already there at
  // admission.
  session::MetadataResult marked =
      other->UpdateMetadata(Background(), "", [](session::SessionMetadata* md) {
        md->AgentProfile = "general";
        return Error();
      });
  ASSERT_FALSE(marked.Err) << marked.Err.Message();
  auto mismatch = Turn("run_b1", "x");
  mismatch->SessionID = "session_general";
  ASSERT_FALSE(agent->Submit(Background(), std::move(mismatch)));
  EXPECT_EQ(Kinds(Collect("run_b1", TurnComplete)),
            (std::vector<std::string>{
                "error:session_agent_profile_mismatch:此对话属于另一种模式，请先切换模式",
                "turn_complete:error:"}));

  // Names no session, so it runs in web-ui, which carries no conflicting profile.
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_b2", "x")));
  // The run's final state, not its turn_complete: the session stays held until the run ends.
  Collect("run_b2", FinalRunState);
  EXPECT_EQ(loop->lastMaxIterations, 12000) << "the profile's own limit";

  profile.clear();
  ASSERT_FALSE(agent->Submit(Background(), Turn("run_b3", "x")));
  EXPECT_EQ(Kinds(Collect("run_b3", TurnComplete)),
            (std::vector<std::string>{"error:agent_profile_unavailable:账号模式暂时不可用，请重试",
                                      "turn_complete:error:"}));
  // Of the three turns, run_b2 alone reached the loop; the other two were refused at admission.
  EXPECT_EQ(loop->calls.load(), 1);
}

TEST(UserTurnMessageHash, CoversTheMessageAndOnlyTheMessage) {
  protocol::OpUserTurn base;
  base.SessionID = "web-ui";
  base.Text = "hi";
  const std::string h = userTurnMessageHash(base);
  // SHA-256 yields 32 bytes, written as two hex digits each.
  EXPECT_EQ(h.size(), 64u);

  protocol::OpUserTurn other_model = base;
  other_model.Model = "m2";
  other_model.ID = "run_x";
  EXPECT_EQ(userTurnMessageHash(other_model), h);

  protocol::OpUserTurn other_text = base;
  other_text.Text = "hi!";
  protocol::OpUserTurn edit = base;
  // Index 0 is a present value, not an absent one, so it must change the hash; a test for non-zero
  // in the encoder would lose it.
  edit.EditUserMessageIndex = 0;
  protocol::OpUserTurn attached = base;
  // A single default attachment is enough to make the list non-empty, which brings the attachments
  // field into the encoded record.
  attached.Attachments.push_back({});
  // Each variant differs from base in one field, so a failure points at the field the hash
  // ignores.
  for (const auto* op : {&other_text, &edit, &attached}) {
    EXPECT_NE(userTurnMessageHash(*op), h);
  }
}

}  // namespace
}  // namespace quelt::agent
