/*
 * Exercises steering in three layers: a steerBox alone and the messages made from its inputs,
 * drained steers folded into a real session, and the registry's decisions over a RunControl on a
 * fake clock. In the registry tests Owner installs a run for a session first, Bind then gives that
 * run a box, and a steer is sent and judged by its acknowledgement, the box's queue or a later
 * query. Owner, Bind, End and Send each take mu_ themselves, so a test must not hold it when it
 * calls them.
 */
#include "agent/steer/steer_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/events/events.h"
#include "agent/loop/loop_config.h"
#include "agent/loop/steer_messages.h"
#include "agent/steer/steer_box.h"
#include "agent/testing/session_store_test_fixture.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/json.h"
#include "protocol/turn_events.h"

namespace quelt::agent {
namespace {

// Leaves the exact flag and the message id unset, so pauseExact hands such an input back instead
// of keeping it queued.
steerInput Plain(std::string text) { return steerInput{.text = std::move(text), .visible = true}; }

// The run id is fixed to the one the boxes in these tests are made with.
steerInput Exact(std::string text, std::string id) {
  return steerInput{.exact = true,
                    .runID = "run_1",
                    .text = std::move(text),
                    .visible = true,
                    .clientMessageID = std::move(id)};
}

std::vector<std::string> Texts(const std::vector<steerInput>& inputs) {
  std::vector<std::string> out;
  for (const steerInput& in : inputs) out.push_back(in.text);
  return out;
}

std::string Meta(const provider::Message& m, const std::string& key) {
  auto it = m.Metadata.find(key);
  return it == m.Metadata.end() ? "<none>" : it->second.bytes;
}

// Walks one box through its states in order; each block relies on the state the block before it
// left behind.
TEST(SteerBoxTest, QueueOpensClosesAndPauses) {
  steerBox box("run_1");
  // A new box is closed: it refuses input until the first reopen.
  EXPECT_FALSE(box.tryAppend(Plain("before open")));
  box.reopen();
  EXPECT_TRUE(box.tryAppend(Plain("a")));
  EXPECT_TRUE(box.tryAppend(Plain("b")));
  EXPECT_EQ(Texts(box.drain()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(box.isOpen());
  // The turn's last look: an empty queue closes the box, so no steer arrives after it.
  EXPECT_TRUE(box.tryAppend(Plain("c")));
  // Finding "c" leaves the box open, because the turn has to look once more after handling it.
  // Only the second call, which finds nothing, closes the box.
  EXPECT_EQ(Texts(box.drainOrSeal()), std::vector<std::string>{"c"});
  EXPECT_TRUE(box.isOpen());
  EXPECT_TRUE(box.drainOrSeal().empty());
  EXPECT_FALSE(box.isOpen());
  EXPECT_FALSE(box.tryAppend(Plain("late")));
  // A turn of a run that may resume keeps exact steers queued and hands back the plain ones.
  box.reopen();
  // The plain steer sits between two exact ones, so the last check also shows that x1 and x2 keep
  // their order once p1 is taken out.
  ASSERT_TRUE(box.tryAppend(Exact("x1", "m1")));
  ASSERT_TRUE(box.tryAppend(Plain("p1")));
  ASSERT_TRUE(box.tryAppend(Exact("x2", "m2")));
  EXPECT_EQ(Texts(box.pauseExact()), std::vector<std::string>{"p1"});
  // Reopening must not clear the queue, or the exact steers kept for the resumed turn would be
  // lost.
  box.reopen();
  EXPECT_EQ(Texts(box.drain()), (std::vector<std::string>{"x1", "x2"}));
}

TEST(SteerMessagesTest, MarkersOfSteerMessages) {
  // Not visible, because only a hidden steer gets the steer_hidden marker, and with spaces around
  // the message id to show that it is trimmed: " cm-1 " becomes "cm-1".
  steerInput full{.runID = "run_9",
                  .renderedMarkdown = "**look**",
                  .text = "look at this",
                  .sourceAttachments = {protocol::Attachment{
                      .Kind = "file", .Path = "/a/b.txt", .Name = "b.txt"}},
                  .capabilitySelections = {{"skill", "pdf"}},
                  .visible = false,
                  .clientMessageID = " cm-1 "};
  std::vector<provider::Message> msgs = steerToMessages({full, Plain("second")});
  ASSERT_EQ(msgs.size(), 2u);
  const provider::Message& m = msgs[0];
  EXPECT_EQ(m.Role, "user");
  EXPECT_EQ(m.ActivityRunID, "run_9");
  EXPECT_EQ(Meta(m, "display_text"), R"("look at this")");
  // Built from sourceAttachments, the files as the user sent them; this input has no prepared
  // attachments at all.
  EXPECT_EQ(Meta(m, "display_attachments"),
            R"([{"kind":"file","path":"/a/b.txt","name":"b.txt"}])");
  EXPECT_EQ(Meta(m, "capability_selections"), R"([{"kind":"skill","id":"pdf"}])");
  EXPECT_EQ(Meta(m, "rendered_markdown"), R"("**look**")");
  EXPECT_EQ(Meta(m, "steer_hidden"), "true");
  EXPECT_EQ(Meta(m, "client_message_id"), R"("cm-1")");
  EXPECT_EQ(msgs[1].TextContent(), "second");
  EXPECT_EQ(msgs[1].ActivityRunID, "");
  // A visible steer with nothing but text gets no markers, not even display_text.
  EXPECT_TRUE(msgs[1].Metadata.empty());
}

TEST(SteerMessagesTest, PlainDisplayMarkdown) {
  // Each punctuation mark here gains one backslash, a backslash itself becomes two, and a newline
  // gets two spaces before it, which Markdown renders as a line break. Letters and spaces stay as
  // they are.
  EXPECT_EQ(plainDisplayMarkdown("a*b_c`d[e]f#g>h<i+j-k.l!m|n~o\\p q\nr"),
            "a\\*b\\_c\\`d\\[e\\]f\\#g\\>h\\<i\\+j\\-k\\.l\\!m\\|n\\~o\\\\p q  \nr");
  EXPECT_EQ(plainDisplayMarkdown("plain"), "plain");
}

// Steers folded into a turn's history and session through the context's box.
class AppendSteerTest : public testing::SessionStoreTest {};

TEST_F(AppendSteerTest, AppliedReceiptsAndEvents) {
  auto box = std::make_shared<steerBox>("run_1");
  box->reopen();
  // Accepting stores the receipt under the message id and queues the input together, so the drain
  // below finds the steer and the later checks find its receipt.
  ASSERT_TRUE(
      box->acceptExact("m1", {"d1", std::string(kSteerAccepted), true}, Exact("first", "m1")));
  ASSERT_TRUE(
      box->acceptExact("m2", {"d2", std::string(kSteerAccepted), false}, Exact("second", "m2")));
  std::shared_ptr<session::Session> s = Open("s1");
  Chan<MutableEventPtr> events(16);
  // Both the box and the event channel travel in the context: draining, receipt updates and
  // announcements find them there, not through arguments.
  Context ctx = contextWithSteerBox(ContextWithChatEvents(ctx_, events), box);

  std::vector<provider::Message> steers = drainSteerFromContext(ctx, false);
  // Both inputs were made visible by Exact, so the second message is marked hidden by hand before
  // it is appended.
  steers[1].Metadata["steer_hidden"] = json::RawMessage(std::string("true"));
  std::vector<provider::Message> history;
  // An Error tests true when something failed, so ASSERT_FALSE asserts success.
  ASSERT_FALSE(appendSteerMessages(ctx, s.get(), history, steers));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(s->GetMessages(ctx_).size(), 2u);
  EXPECT_EQ(box->receipt("m1")->status, kSteerApplied);
  EXPECT_EQ(box->receipt("m2")->status, kSteerApplied);
  // Only the visible steer is announced.
  std::vector<std::string> applied;
  // TryRecv gives nothing once the channel is empty, which ends the loop without closing it.
  // Nothing reads during the append, so the channel's 16 slots must hold the events until here;
  // other event types are skipped.
  while (std::optional<MutableEventPtr> ev = events.TryRecv()) {
    if (auto* a = dynamic_cast<protocol::EventSteerApplied*>(ev->get())) {
      applied.push_back(a->Text + "/" + a->ClientMessageID);
    }
  }
  EXPECT_EQ(applied, std::vector<std::string>{"first/m1"});
  // Applied is final.
  box->setApplication(kSteerUnapplied, steers[0]);
  EXPECT_EQ(box->receipt("m1")->status, kSteerApplied);
}

TEST_F(AppendSteerTest, FailedSaveMarksTheRestUnapplied) {
  auto box = std::make_shared<steerBox>("run_1");
  box->reopen();
  for (std::string id : {"m1", "m2", "m3"}) {
    ASSERT_TRUE(box->acceptExact(id, {"d", std::string(kSteerAccepted), true}, Exact(id, id)));
  }
  std::shared_ptr<session::Session> s = Open("s1");
  Context ctx = contextWithSteerBox(ctx_, box);
  std::vector<provider::Message> steers = drainSteerFromContext(ctx, false);
  std::vector<provider::Message> history;
  // Saved in a call of its own, so that m1 is settled before the session disappears.
  ASSERT_FALSE(appendSteerMessages(ctx, s.get(), history, {steers[0]}));
  // The session is deleted from under the turn: the next save fails.
  ASSERT_FALSE(manager_->DeleteWebSession(ctx_, "s1"));
  Error err = appendSteerMessages(ctx, s.get(), history, {steers[1], steers[2]});
  EXPECT_TRUE(err);
  EXPECT_EQ(box->receipt("m1")->status, kSteerApplied);
  // The save of m2 is the one that failed, so its outcome is unknown; m3 was not reached and is
  // plainly unapplied. The history therefore ends with two messages, m1 and m2, not three.
  EXPECT_EQ(box->receipt("m2")->status, kSteerUnknown);
  EXPECT_EQ(box->receipt("m3")->status, kSteerUnapplied);
  // The failed message still reached the running history.
  EXPECT_EQ(history.size(), 2u);
}

// The registries over a real RunControl whose session "s1" runs "run_1".
class SteerRegistryTest : public ::testing::Test {
 protected:
  SteerRegistryTest() : control_(mu_, RunControlOptions{.clock = &clock_}), registry_(control_) {}

  // Journals one run in the given state and makes its owner the session's current one, displacing
  // any earlier owner. Only "active" counts as executing, so "awaiting_approval" gives a run that
  // is current while nothing runs.
  std::shared_ptr<inFlightTurn> Owner(std::string sid, std::string run_id,
                                      std::string state = "active") {
    auto owner = std::make_shared<inFlightTurn>();
    owner->runID = run_id;
    owner->executing = state == "active";
    protocol::RunState run;
    run.RunID = run_id;
    run.State = std::move(state);
    run.StartedAt = 1700000000000;
    (*owner->ledger.Runs)[run_id] = run;
    MutexLock lock(mu_);
    control_.assertInFlightHeld();
    control_.installOwnerLocked(sid, owner);
    return owner;
  }
  std::shared_ptr<steerBox> Bind(const std::string& sid, const std::shared_ptr<inFlightTurn>& o) {
    MutexLock lock(mu_);
    // Has an empty body and locks nothing; the MutexLock above does that. It lets the thread
    // analysis see mu_ as the registry's in-flight lock.
    registry_.assertInFlightHeld();
    return registry_.bindRunSteerBoxLocked(sid, o);
  }
  // The run ended: its journal state and nothing executing, then settled as admission does.
  void End(const std::shared_ptr<inFlightTurn>& owner) {
    MutexLock lock(mu_);
    registry_.assertInFlightHeld();
    // The executing flag and the journal state must both change before settling, which is meant
    // for a run that has left the live states and runs nothing. One lock covers all three steps.
    owner->executing = false;
    (*owner->ledger.Runs)[owner->runID].State = "cancelled";
    registry_.settleRunSteerLocked(*owner);
  }
  // Passes the attachments as if already prepared, which skips the adapter. runtime_ is read at
  // each call, so a test may replace it beforehand.
  protocol::EventSteerAck Send(protocol::OpSteer op) {
    return registry_.exactSteerReceiptPrepared(op, "op-1", op.Attachments, runtime_);
  }
  // A steer the fixture's run accepts as it stands; tests then spoil one field. The default
  // message id is the same each time, so two calls with the same text count as a repeat.
  static protocol::OpSteer Op(std::string text, std::string id = "cm-1") {
    protocol::OpSteer op;
    op.SessionID = "s1";
    op.RunID = "run_1";
    op.InstanceID = "inst-1";
    op.Text = std::move(text);
    op.ClientMessageID = std::move(id);
    op.Visible = true;
    return op;
  }

  // Members are built in this order: control_ takes the clock and mu_, and registry_ takes
  // control_, so moving one above what it uses would break construction.
  FakeClock clock_;
  Mutex mu_;
  RunControl control_;
  SteerRegistry registry_;
  SteerRuntime runtime_{.web = false, .instanceID = "inst-1"};
};

TEST_F(SteerRegistryTest, ExactSteerIsIdempotentAndConflictsOnOtherContent) {
  auto owner = Owner("s1", "run_1");
  std::shared_ptr<steerBox> box = Bind("s1", owner);
  ASSERT_TRUE(box);
  EXPECT_EQ(registry_.steerBoxFor("s1"), box);

  protocol::EventSteerAck first = Send(Op("fix the test"));
  EXPECT_TRUE(first.Folded);
  EXPECT_EQ(first.Status, "accepted");
  EXPECT_EQ(first.Code, "");
  protocol::EventSteerAck again = Send(Op("fix the test"));
  EXPECT_TRUE(again.Folded);
  EXPECT_EQ(again.Status, "accepted");
  // Two sends but one queued input: the repeat got its receipt back without being queued again.
  // The drain also empties the box for the final check.
  EXPECT_EQ(box->drain().size(), 1u);

  // Visibility and the selected capabilities are part of the compared content, so changing either
  // under a known id conflicts even though the text is the same.
  protocol::OpSteer hidden = Op("fix the test");
  hidden.Visible = false;
  protocol::OpSteer selected = Op("fix the test");
  selected.CapabilitySelections = {{"skill", "pdf"}};
  for (const protocol::OpSteer& changed : {Op("other text"), hidden, selected}) {
    protocol::EventSteerAck ack = Send(changed);
    EXPECT_EQ(ack.Code, "STEER_CONFLICT");
    // Speaks of the changed content only; the receipt of the first steer stays, as the query below
    // shows.
    EXPECT_EQ(ack.Status, "not_received");
    EXPECT_FALSE(ack.Folded);
  }
  // A bare query finds the receipt without comparing content.
  protocol::OpSteer query = Op("");
  // Without this flag the empty text would be refused as nothing to steer.
  query.QueryOnly = true;
  EXPECT_EQ(Send(query).Status, "accepted");
  // Neither the conflicting steers nor the query put anything in the queue.
  EXPECT_TRUE(box->drain().empty());
}

TEST_F(SteerRegistryTest, Refusals) {
  auto owner = Owner("s1", "run_1");
  ASSERT_TRUE(Bind("s1", owner));
  struct Case {
    const char* name;
    std::function<void(protocol::OpSteer&)> change;
    std::string code, status;
  };
  // Each case spoils one field of a good steer. "not_received" is a definite refusal, while
  // "unknown" answers a steer that names another runtime or a run without a box here, where the
  // registry cannot say what became of it.
  const std::vector<Case> cases = {
      {"blank run id", [](auto& op) { op.RunID = "  "; }, "INVALID_STEER", "not_received"},
      {"no instance id", [](auto& op) { op.InstanceID = ""; }, "INVALID_STEER", "not_received"},
      {"257-byte id", [](auto& op) { op.ClientMessageID = std::string(257, 'x'); }, "INVALID_STEER",
       "not_received"},
      {"nothing to steer", [](auto& op) { op.Text = "  "; }, "INVALID_STEER", "not_received"},
      {"bad session id", [](auto& op) { op.SessionID = "../x"; }, "INVALID_STEER", "not_received"},
      {"other runtime", [](auto& op) { op.InstanceID = "inst-2"; }, "RUNTIME_MISMATCH", "unknown"},
      {"unknown run", [](auto& op) { op.RunID = "run_2"; }, "STEER_RECEIPT_UNAVAILABLE", "unknown"},
  };
  for (const Case& c : cases) {
    // A fresh steer for each case keeps the changes from adding up.
    protocol::OpSteer op = Op("text");
    c.change(op);
    protocol::EventSteerAck ack = Send(op);
    EXPECT_EQ(ack.Code, c.code) << c.name;
    EXPECT_EQ(ack.Status, c.status) << c.name;
    EXPECT_FALSE(ack.Folded) << c.name;
  }
  // 256 bytes are fine.
  EXPECT_TRUE(Send(Op("text", std::string(256, 'y'))).Folded);
}

TEST_F(SteerRegistryTest, ReceiptLimits) {
  auto owner = Owner("s1", "run_1");
  ASSERT_TRUE(Bind("s1", owner));
  // Ids m0 to m255 use up the 256 receipts of the run, so the next new id is refused. The equal
  // texts do not matter, since receipts are counted by id.
  for (size_t i = 0; i < kMaxSteerReceiptsPerRun; ++i) {
    ASSERT_TRUE(Send(Op("t", "m" + std::to_string(i))).Folded) << i;
  }
  EXPECT_EQ(Send(Op("t", "one-more")).Code, "STEER_CAPACITY");
}

TEST_F(SteerRegistryTest, SettledRunKeepsReceiptsForRetention) {
  auto owner = Owner("s1", "run_1");
  std::shared_ptr<steerBox> box = Bind("s1", owner);
  ASSERT_TRUE(Send(Op("queued", "m1")).Folded);
  End(owner);
  // Settling drops the queued steer, and its receipt turns from accepted to unapplied.
  EXPECT_TRUE(box->drain().empty());
  protocol::OpSteer query = Op("");
  query.QueryOnly = true;
  query.ClientMessageID = "m1";
  EXPECT_EQ(Send(query).Status, "unapplied");
  // The box is still registered, so a new id learns that the run ended instead of getting
  // STEER_RECEIPT_UNAVAILABLE.
  EXPECT_EQ(Send(Op("new", "m2")).Code, "RUN_ENDED");
  // Advancing by exactly the retention is enough to expire the receipts. The test calls no pruning
  // itself; the next query has to notice the expiry.
  clock_.Advance(kSteerReceiptRetention);
  protocol::EventSteerAck gone = Send(query);
  EXPECT_EQ(gone.Code, "STEER_RECEIPT_UNAVAILABLE");
  EXPECT_EQ(gone.Status, "unknown");
}

// Boxes are keyed by session and run id together, so run_1 in s1, run_2 in s1 and run_1 in s2 are
// three separate entries.
TEST_F(SteerRegistryTest, ReceiptsFollowTheRunNotTheSession) {
  auto owner = Owner("s1", "run_1");
  std::shared_ptr<steerBox> box = Bind("s1", owner);
  // Another run now owns the session; the old box is still registered.
  auto next = Owner("s1", "run_2");
  ASSERT_TRUE(Bind("s1", next));
  // The steer names run_1 while run_2 is current. Because run_1's box is still known, the answer
  // is a mismatch and not an unavailable receipt.
  EXPECT_EQ(Send(Op("late")).Code, "RUN_MISMATCH");
  // A waiting run is current but not steerable.
  auto waiting = Owner("s2", "run_1", "awaiting_approval");
  ASSERT_TRUE(Bind("s2", waiting));
  protocol::OpSteer op = Op("wait");
  op.SessionID = "s2";
  EXPECT_EQ(Send(op).Code, "RUN_NOT_STEERABLE");
  // A stale owner gets no box.
  EXPECT_FALSE(Bind("s1", owner));
}

TEST_F(SteerRegistryTest, ResumedRunGetsItsBoxWithQueuedExactSteers) {
  auto owner = Owner("s1", "run_1");
  std::shared_ptr<steerBox> box = Bind("s1", owner);
  ASSERT_TRUE(Send(Op("while waiting", "m1")).Folded);
  // Only plain steers are handed back, so an empty result means the exact one is still in the box.
  EXPECT_TRUE(box->pauseExact().empty());
  // Removes the session's entry only. The owner keeps its box, which is why the second Bind
  // returns the same one with its queue intact.
  EXPECT_TRUE(registry_.forgetSessionBox("s1", box));
  EXPECT_FALSE(registry_.steerBoxFor("s1"));
  // The same owner binds again for the resumed turn.
  EXPECT_EQ(Bind("s1", owner), box);
  EXPECT_EQ(Texts(box->drain()), std::vector<std::string>{"while waiting"});
}

TEST_F(SteerRegistryTest, WebRuntimeWithoutInstanceID) {
  runtime_ = {.web = true, .instanceID = std::nullopt};
  auto owner = Owner("s1", "run_1");
  ASSERT_TRUE(Bind("s1", owner));
  protocol::OpSteer op = Op("hi");
  op.InstanceID = "";
  EXPECT_TRUE(Send(op).Folded);
  op.RunID = "run_9";
  // With no instance id to rely on, a run without a box gives RUN_MISMATCH, where the runtime in
  // Refusals answers STEER_RECEIPT_UNAVAILABLE.
  EXPECT_EQ(Send(op).Code, "RUN_MISMATCH");
  op.InstanceID = "inst-1";
  // The run id is still the wrong run_9, so this also shows that the runtime is checked before the
  // run.
  EXPECT_EQ(Send(op).Code, "RUNTIME_MISMATCH");
}

TEST_F(SteerRegistryTest, ReceiptLimitAcrossRuns) {
  // 4096 / 256 = 16 sessions, each filled to its own limit, reach the total exactly.
  const size_t runs = kMaxSteerReceipts / kMaxSteerReceiptsPerRun;
  for (size_t r = 0; r < runs; ++r) {
    const std::string sid = "s" + std::to_string(r);
    ASSERT_TRUE(Bind(sid, Owner(sid, "run_1")));
    for (size_t i = 0; i < kMaxSteerReceiptsPerRun; ++i) {
      protocol::OpSteer op = Op("t", "m" + std::to_string(i));
      op.SessionID = sid;
      ASSERT_TRUE(Send(op).Folded) << sid << " " << i;
    }
  }
  // This run has no receipts yet, so the refusal can only come from the limit across runs.
  ASSERT_TRUE(Bind("extra", Owner("extra", "run_1")));
  protocol::OpSteer op = Op("t", "first of its run");
  op.SessionID = "extra";
  EXPECT_EQ(Send(op).Code, "STEER_CAPACITY");
}

TEST_F(SteerRegistryTest, UnstartedRunTakesItsBoxToTheNewSession) {
  auto owner = Owner("s1", "run_1");
  std::shared_ptr<steerBox> box = Bind("s1", owner);
  {
    MutexLock lock(mu_);
    registry_.assertInFlightHeld();
    control_.assertInFlightHeld();
    // Evicting, installing and moving the box happen under one lock, so no exact steer can find
    // the owner in one session and its box in the other.
    control_.evictOwnerLocked("s1");
    control_.installOwnerLocked("fork", owner);
    registry_.moveRunSteerBoxLocked("s1", "fork", *owner);
  }
  EXPECT_FALSE(registry_.steerBoxFor("s1"));
  EXPECT_EQ(registry_.steerBoxFor("fork"), box);
  protocol::OpSteer op = Op("follow");
  op.SessionID = "fork";
  // Accepted only if the entry by session and run id moved as well; steerBoxFor above proves just
  // the session map.
  EXPECT_TRUE(Send(op).Folded);
}

// A runtime whose attachments live in a sandbox: preparing moves them under /workspace, and a file
// named "bad" cannot be prepared.
class SandboxAdapter final : public RuntimeAdapter {
 public:
  Context BindTurnContext(const Context& ctx, std::string_view, std::string_view) const override {
    return ctx;
  }
  // Works on its own copy of the list, and one bad file fails the whole steer, not just that
  // attachment.
  Result<AttachmentList> PrepareAttachments(const Context&, AttachmentList list) const override {
    for (protocol::Attachment& a : list) {
      if (a.Name == "bad") return NewError("cannot upload");
      a.Path = "/workspace/" + a.Name;
    }
    return list;
  }
  std::string PromptWorkspace(std::string_view) const override { return "/workspace"; }
  // This answer is what makes exactSteerReceipt prepare attachments before it decides.
  bool RequiresSandbox() const override { return true; }
};

TEST_F(SteerRegistryTest, SandboxAttachmentsArePreparedInTheRunsWorkspace) {
  SandboxAdapter adapter;
  auto owner = Owner("s1", "run_1");
  std::shared_ptr<steerBox> box = Bind("s1", owner);
  auto with_file = [](std::string id, std::string name) {
    protocol::OpSteer op = Op("see file", std::move(id));
    op.Attachments = {
        protocol::Attachment{.Kind = "file", .Path = "/home/u/" + name, .Name = name}};
    return op;
  };
  // The turn has not bound its workspace yet.
  protocol::EventSteerAck early =
      registry_.exactSteerReceipt(with_file("m0", "a.txt"), "op-1", &adapter, runtime_);
  EXPECT_EQ(early.Code, "INVALID_ATTACHMENT");
  EXPECT_EQ(early.Status, "not_received");

  bindSteerAttachmentContext(Background(), box, &adapter, "user-1", "s1");
  EXPECT_EQ(registry_.exactSteerReceipt(with_file("m1", "bad"), "op-1", &adapter, runtime_).Code,
            "INVALID_ATTACHMENT");
  protocol::EventSteerAck ok =
      registry_.exactSteerReceipt(with_file("m2", "a.txt"), "op-1", &adapter, runtime_);
  EXPECT_TRUE(ok.Folded);
  std::vector<steerInput> queued = box->drain();
  ASSERT_EQ(queued.size(), 1u);
  // The queue keeps both forms: the sandbox path for use in the run and the path as sent. The
  // repeat below arrives with the /home/u path again and still matches.
  EXPECT_EQ(queued[0].attachments[0].Path, "/workspace/a.txt");
  EXPECT_EQ(queued[0].sourceAttachments[0].Path, "/home/u/a.txt");
  // The repeat finds its receipt without preparing again.
  EXPECT_EQ(
      registry_.exactSteerReceipt(with_file("m2", "a.txt"), "op-1", &adapter, runtime_).Status,
      "accepted");
  // A sandbox turn without a user has no workspace to prepare in.
  bindSteerAttachmentContext(Background(), box, &adapter, " ", "s1");
  // A blank user counts as none, and binding again replaced the working context, so m3 fails where
  // m2 succeeded.
  EXPECT_EQ(registry_.exactSteerReceipt(with_file("m3", "a.txt"), "op-1", &adapter, runtime_).Code,
            "INVALID_ATTACHMENT");
}

}  // namespace
}  // namespace quelt::agent
