/*
 * Exercises the bus through its public calls, with real dispatcher and broadcaster tasks, and
 * checks emit, the context values and sequence ids on their own. The fixture starts a bus whose
 * operations run a handler chosen by each test, and the handler usually emits the events under
 * test back into the same bus. Tests synchronise through blocking receives, promises and Request
 * itself instead of sleeping. Closing and joining in TearDown ends the tasks before the fixture's
 * members go away.
 */
#include "agent/events/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/events/sequence_id.h"
#include "protocol/conversation_ops.h"
#include "protocol/settings_events.h"
#include "protocol/turn_events.h"

namespace quelt::agent {
namespace {

using protocol::EventAgentStatus;

// An empty id makes an event that answers no request, which suits tests that only feed
// subscribers.
MutableEventPtr Status(std::string id, std::string message) {
  auto ev = std::make_shared<EventAgentStatus>();
  ev->ID = std::move(id);
  ev->Message = std::move(message);
  return ev;
}

// A kind of operation that is not a user turn, so a drain does not refuse it.
OpPtr ListSessions(std::string id) {
  auto op = std::make_unique<protocol::OpListSessions>();
  op->ID = std::move(id);
  return op;
}

std::string MessageOf(const EventPtr& ev) {
  // Events of another type show up as their type name in angle brackets, so a wrong event is
  // visible in a failed comparison instead of crashing the test.
  auto* status = dynamic_cast<const EventAgentStatus*>(ev.get());
  return status ? status->Message : "<" + std::string(protocol::EventType(ev.get())) + ">";
}

// A bus whose operations run `handler` (set before anything is submitted) and count themselves.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = NewEventBus(
        [this](const Context& ctx, std::shared_ptr<protocol::Op> op) {
          // Counted before the handler runs, so a test that was woken by its handler can already
          // rely on the count.
          ++dispatched;
          if (handler) handler(ctx, *op);
        },
        [this] { return draining.load(); });
    bus->Start();
  }
  void TearDown() override {
    // The dispatch function captures the fixture, so its tasks must be finished before the fixture
    // is destroyed. Wait would not return without the signal raised first.
    bus->raiseClosed();
    bus->Wait();
  }

  std::function<void(const Context&, const protocol::Op&)> handler;
  // Atomic because operation tasks write it while the test thread reads it.
  std::atomic<int> dispatched{0};
  std::atomic<bool> draining{false};
  std::shared_ptr<EventBus> bus;
};

TEST_F(BusTest, RefusalsBeforeAnythingIsQueued) {
  draining = true;
  // The drain is already on, yet the nil operation gets its own message: that check comes first.
  EXPECT_EQ(bus->Submit(Background(), nullptr).Message(), "agent.Submit: nil op");
  auto turn = std::make_unique<protocol::OpUserTurn>();
  turn->ID = "t1";
  EXPECT_TRUE(Is(bus->Submit(Background(), std::move(turn)), ErrAgentDraining));
  EXPECT_EQ(bus->Request(Background(), ListSessions("")).err().Message(),
            "agent.Request: op missing ID");
  // A zero count shows that the three refused calls never reached the dispatcher.
  EXPECT_EQ(dispatched.load(), 0);
  // Other kinds pass during a drain.
  handler = [this](const Context&, const protocol::Op& op) {
    bus->emitToGlobal(Status(protocol::OpID(&op), "listed"));
  };
  auto answer = bus->Request(Background(), ListSessions("l1"));
  ASSERT_TRUE(answer.ok()) << answer.err().Message();
  EXPECT_EQ(MessageOf(*answer), "listed");
}

TEST_F(BusTest, RequestGetsFirstAnswerSubscribersGetEverythingInOrder) {
  // Subscribing before the request matters, since a subscription receives only what is broadcast
  // after it was added.
  auto [events, cancel] = bus->Subscribe();
  handler = [this](const Context&, const protocol::Op& op) {
    const std::string id = protocol::OpID(&op);
    // A chat run's start marker carries the id but never answers.
    auto marker = std::make_shared<protocol::EventChatRunStarted>();
    marker->ID = id;
    bus->emitToGlobal(marker);
    // All four events carry the same id. The marker is passed over as an answer, "one" takes the
    // waiter out, and "two" and "three" find none left, yet the subscriber gets all four.
    for (const char* m : {"one", "two", "three"}) bus->emitToGlobal(Status(id, m));
  };
  auto answer = bus->Request(Background(), ListSessions("r1"));
  ASSERT_TRUE(answer.ok()) << answer.err().Message();
  EXPECT_EQ(MessageOf(*answer), "one");
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(MessageOf(*events.Recv(Background())));
  // The marker appears as "<>" because its type name is expected to be empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"<>", "one", "two", "three"}));
  cancel();
  cancel();  // a second cancel does nothing
  // The four events were read above, so the queue is empty as well as closed and the receive ends
  // without a value.
  EXPECT_FALSE(events.Recv(Background()).has_value());
}

TEST_F(BusTest, WorkLeaseOnlyAnswersAndMaintenanceIsCopied) {
  auto [events, cancel] = bus->Subscribe();
  // The test keeps its own pointer to the event so that it can edit the original after the bus has
  // delivered it.
  auto maintenance = std::make_shared<protocol::EventMaintenance>();
  maintenance->State.State = "active";
  handler = [&, this](const Context&, const protocol::Op& op) {
    auto lease = std::make_shared<protocol::EventWorkLease>();
    lease->ID = protocol::OpID(&op);
    lease->LeaseID = "lease-1";
    bus->emitToGlobal(lease);
    bus->emitToGlobal(maintenance);
  };
  // The lease completes the request, possibly before the handler has emitted the maintenance
  // event; the receive below waits for that one.
  auto answer = bus->Request(Background(), ListSessions("w1"));
  ASSERT_TRUE(answer.ok());
  auto* lease = dynamic_cast<const protocol::EventWorkLease*>(answer->get());
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(lease->LeaseID, "lease-1");
  // The lease reached no subscriber: the first thing seen is the maintenance copy.
  EventPtr got = *events.Recv(Background());
  auto* copy = dynamic_cast<const protocol::EventMaintenance*>(got.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(got.get(), maintenance.get());
  // Editing the original after delivery must leave the received state at "active", which holds
  // only if the bus sent a separate copy.
  maintenance->State.State = "idle";
  EXPECT_EQ(copy->State.State, "active");
}

TEST_F(BusTest, StalledSubscribersLoseOrAreCutOffWithoutHurtingOthers) {
  // The stalled subscriptions are added before the reading ones, and each list is served in order.
  // Once the loss-aware reader has an event, the others have already been offered it, so the
  // checks at the end need no extra waiting.
  auto [stalled, cancel_stalled] = bus->Subscribe();
  auto stalled_loss_aware = bus->SubscribeLossAware();
  auto [reader, cancel_reader] = bus->Subscribe();
  auto loss_aware_reader = bus->SubscribeLossAware();
  int next = 0;
  // Rounds the readers keep up with; the stalled ones fill up in the second round.
  for (int round : {200, 100}) {
    // Neither round exceeds 256 events and the readers empty their queues after each, so they
    // cannot overflow. The stalled queues hold 200 after the first round, fill up with event "255"
    // and have no room for "256".
    for (int i = 0; i < round; ++i) bus->emitToGlobal(Status("", std::to_string(next + i)));
    for (int i = 0; i < round; ++i) {
      EXPECT_EQ(MessageOf(*reader.Recv(Background())), std::to_string(next + i));
      EXPECT_EQ(MessageOf(*loss_aware_reader->Events().Recv(Background())),
                std::to_string(next + i));
    }
    next += round;
  }
  // The plain queue stays open and has silently missed events "256" to "299", 44 in all.
  EXPECT_EQ(stalled.Len(), kSubscriberQueueSize);
  EXPECT_FALSE(stalled.Closed());
  EXPECT_FALSE(loss_aware_reader->Events().Closed());
  EXPECT_FALSE(loss_aware_reader->Err());
  // Cut off at the first event that found its 256 slots full; what it had stays readable.
  EXPECT_TRUE(stalled_loss_aware->Events().Closed());
  EXPECT_EQ(stalled_loss_aware->Events().Len(), kSubscriberQueueSize);
  EXPECT_TRUE(Is(stalled_loss_aware->Err(), ErrSubscriberOverflow));
  // The bus no longer lists this subscription, so unsubscribing changes nothing and the overflow
  // error must survive.
  stalled_loss_aware->Unsubscribe();
  EXPECT_TRUE(Is(stalled_loss_aware->Err(), ErrSubscriberOverflow));
  loss_aware_reader->Unsubscribe();
  EXPECT_TRUE(loss_aware_reader->Events().Closed());
  // No error after closing it oneself is how a reader tells its own Unsubscribe from being cut off
  // by the bus.
  EXPECT_FALSE(loss_aware_reader->Err());
}

TEST_F(BusTest, CloseReleasesWaitersAndLaterCallsFailAtOnce) {
  std::promise<void> started;
  // The handler signals that it ran but never answers, so the request can end only through the
  // close.
  handler = [&](const Context&, const protocol::Op&) { started.set_value(); };
  auto [events, cancel] = bus->Subscribe();
  auto loss_aware = bus->SubscribeLossAware();
  auto pending = std::async(std::launch::async,
                            [this] { return bus->Request(Background(), ListSessions("p1")); });
  // Waiting here guarantees that the request is registered and dispatched before the close;
  // otherwise it might be refused at the door instead of being released from its wait.
  started.get_future().wait();
  EXPECT_TRUE(bus->raiseClosed());
  EXPECT_FALSE(bus->raiseClosed());
  EXPECT_TRUE(Is(pending.get().err(), ErrAgentClosed));
  // Raising the signal does not itself close subscriber queues, the broadcaster's sweep does, so
  // this receive may wait a moment for it.
  EXPECT_FALSE(events.Recv(Background()).has_value());
  EXPECT_FALSE(loss_aware->Events().Recv(Background()).has_value());
  EXPECT_TRUE(Is(loss_aware->Err(), ErrAgentClosed));

  // Calls after the close end at once, even with a context that never ends.
  EXPECT_TRUE(Is(bus->Request(Background(), ListSessions("p2")).err(), ErrAgentClosed));
  EXPECT_TRUE(Is(bus->Submit(Background(), ListSessions("p3")), ErrAgentClosed));
  auto [late, late_cancel] = bus->Subscribe();
  EXPECT_FALSE(late.Recv(Background()).has_value());
  // Harmless on a subscription that came back closed, because its cancel function is empty.
  late_cancel();
  EXPECT_FALSE(bus->Events().Recv(Background()).has_value());
  auto late_loss_aware = bus->SubscribeLossAware();
  EXPECT_FALSE(late_loss_aware->Events().Recv(Background()).has_value());
  EXPECT_TRUE(Is(late_loss_aware->Err(), ErrAgentClosed));
  // Only "p1" was dispatched; "p2" and "p3" were turned away before the queue.
  EXPECT_EQ(dispatched.load(), 1);
}

TEST_F(BusTest, SecondRequestUnderWaitingIDIsRefusedBeforeSubmitting) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handler = [&, this](const Context&, const protocol::Op& op) {
    started.set_value();
    // Holding the operation here keeps the first request unanswered, so its id is certainly still
    // taken when the second one arrives.
    released.wait();
    bus->emitToGlobal(Status(protocol::OpID(&op), "first"));
  };
  auto first = std::async(std::launch::async,
                          [this] { return bus->Request(Background(), ListSessions("dup")); });
  started.get_future().wait();
  auto second = bus->Request(Background(), ListSessions("dup"));
  // The returned error wraps ErrRequestPending with the quoted id, so it must match by identity as
  // well as show the id in its text.
  EXPECT_TRUE(Is(second.err(), ErrRequestPending));
  EXPECT_EQ(second.err().Message(), "agent.Request: op ID already has a waiting request: \"dup\"");
  release.set_value();
  auto answer = first.get();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(MessageOf(*answer), "first");
  // One dispatch in total proves that the refused request never submitted its operation.
  EXPECT_EQ(dispatched.load(), 1);
}

TEST_F(BusTest, RequestWhoseContextEndsGivesUpItsID) {
  auto cancellable = WithCancel(Background());
  const Context ctx = cancellable.first;
  const CancelFunc cancel = cancellable.second;
  std::atomic<int> calls{0};
  handler = [&, this](const Context&, const protocol::Op& op) {
    // The first call never answers; the caller gives up.
    if (calls++ == 0) {
      // The cancel comes from inside the operation, so the request is already registered and
      // submitted when its context ends.
      cancel();
      return;
    }
    bus->emitToGlobal(Status(protocol::OpID(&op), "again"));
  };
  EXPECT_TRUE(Is(bus->Request(ctx, ListSessions("c1")).err(), Canceled));
  // Reusing "c1" works only if the abandoned request removed its waiter; a leftover entry would
  // give ErrRequestPending here.
  auto again = bus->Request(Background(), ListSessions("c1"));
  ASSERT_TRUE(again.ok()) << again.err().Message();
  EXPECT_EQ(MessageOf(*again), "again");
}

TEST(EmitTest, StampsTheContextsOperationIDAndHonoursHooks) {
  Chan<MutableEventPtr> queue(8);
  // Without a queue in the context nothing is emitted.
  emit(ContextWithOpID(Background(), "op"), Status("", "lost"));

  Context turn = ContextWithChatEvents(ContextWithOpID(Background(), "turn-1"), queue);
  // The id "other" is overwritten with "turn-1" from the context. The queue has room, so the event
  // is already there when emit returns and a non-blocking receive is enough.
  emit(turn, Status("other", "kept"));
  auto got = queue.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(protocol::EventID(got->get()), "turn-1");

  auto hooks = std::make_shared<EmitHooks>();
  hooks->stampProviderErrorRevision = [](const Context&, protocol::Event& ev) {
    if (auto* err = dynamic_cast<protocol::EventError*>(&ev)) err->ProviderRevision = 7;
  };
  // Vetoes status events and lets the rest pass, so the two emits below take different ways.
  hooks->observeRunEvent = [](const Context&, const protocol::Event& ev) {
    return dynamic_cast<const EventAgentStatus*>(&ev) == nullptr;
  };
  Context observed = ContextWithEmitHooks(turn, hooks);
  emit(observed, Status("", "vetoed"));
  emit(observed, std::make_shared<protocol::EventError>());
  // The vetoed event was emitted first, so finding the error at the head of the queue already
  // shows that the veto held; the length check at the end confirms nothing else followed.
  got = queue.TryRecv();
  ASSERT_TRUE(got.has_value());
  auto* err = dynamic_cast<const protocol::EventError*>(got->get());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->ProviderRevision, 7u);
  EXPECT_EQ(err->ID, "turn-1");
  EXPECT_EQ(queue.Len(), 0u);
}

TEST(ContextValuesTest, AbsentAndEmptyValues) {
  Context ctx = Background();
  EXPECT_EQ(OpIDFromContext(ctx), "");
  // An empty name adds no value, so the lookup falls back to the empty string just as it does for
  // a bare context.
  EXPECT_EQ(ActiveModelFromContext(ContextWithActiveModel(ctx, "")), "");
  EXPECT_EQ(ActiveModelFromContext(ContextWithActiveModel(ctx, "m1")), "m1");
  EXPECT_EQ(ParentMessagesFromContext(ctx), nullptr);
  provider::Message msg;
  msg.Role = "user";
  // Kept in a variable because the pointer read from it is used further down.
  Context with_parent = ContextWithParentMessages(ctx, {msg});
  auto* parent = ParentMessagesFromContext(with_parent);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->at(0).Role, "user");
}

TEST(SequenceIDTest, SameTimeGivesGrowingCounter) {
  // 1700000000 seconds and 5 nanoseconds make 1700000000000000005 nanoseconds, the middle part of
  // the expected prefix.
  const Time t = Time::Unix(1700000000, 5);
  const std::string a = timeSequenceID("goal", t);
  const std::string b = timeSequenceID("goal", t);
  const std::string prefix = "goal_1700000000000000005_";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  ASSERT_EQ(b.rfind(prefix, 0), 0u) << b;
  // The time is identical, so only the trailing counter separates the ids. Comparing the
  // difference avoids relying on where the counter starts.
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

}  // namespace
}  // namespace quelt::agent
