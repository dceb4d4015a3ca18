// The agent's event bus: the bounded submit queue with its dispatcher task, the event source
// queue with its broadcaster task, plain and loss-aware subscriptions, and requests that wait for
// the first event carrying their operation id. Also the context values through which code inside
// the agent tags what it emits.
//
// Ownership: the Agent creates one bus with NewEventBus, starts it, and joins it in its own
// shutdown; loss-aware subscriptions and subscribers' queues may outlive it (they only hold a
// weak reference back). The tasks of the bus (broadcaster, dispatcher, one per operation) are
// joined by Wait, which the owner calls after Close.
//
// Locks: subscribersMu_ (held for one whole fan-out; inside it only non-blocking offers, queue
// closings and a subscription's errMu_) and requestsMu_ (always taken alone). No lock is held
// while anything waits on a queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "protocol/protocol.h"
#include "provider/message.h"

namespace quelt::agent {

// What subscribers and requests receive: one record shared read-only by every receiver.
using EventPtr = std::shared_ptr<const protocol::Event>;
// What emitters hand in: the bus may still stamp the operation id into it before it goes out.
using MutableEventPtr = std::shared_ptr<protocol::Event>;

// An "error" event with its code and message, answering the operation id (empty when it answers
// none).
MutableEventPtr newErrorEvent(std::string id, std::string code, std::string message);
// A submitted operation; the bus owns it from submission on.
using OpPtr = std::unique_ptr<protocol::Op>;

// Errors of the bus, compared by identity.
inline const Error& ErrAgentClosed = *new Error(NewError("agent: closed"));
inline const Error& ErrAgentDraining = *new Error(NewError("agent: preparing for restart"));
inline const Error& ErrSubscriberOverflow =
    *new Error(NewError("agent: loss-aware subscriber overflow"));
// A Request under an operation id whose earlier Request is still waiting: refused before
// anything is submitted, so the earlier caller keeps its answer.
inline const Error& ErrRequestPending =
    *new Error(NewError("agent.Request: op ID already has a waiting request"));

// Queue sizes.
inline constexpr size_t kSubmitQueueSize = 64;
inline constexpr size_t kEventSourceSize = 256;
inline constexpr size_t kSubscriberQueueSize = 256;

class EventBus;

// A subscription that is closed with an error instead of silently losing events: its reader
// learns from Err that it must rebuild its view from stored state. Owned by the subscriber.
class LossAwareSubscription {
 public:
  // The receive end of the subscription's queue.
  Chan<EventPtr> Events() const { return events_; }
  // Why the bus closed the subscription (ErrSubscriberOverflow or ErrAgentClosed); none while
  // open or after Unsubscribe. Read it after the queue was found closed.
  Error Err() const QUELT_EXCLUDES(errMu_);
  // Closes the subscription if still open; safe to repeat, after the bus closed it, and once the
  // bus is gone.
  void Unsubscribe();

  LossAwareSubscription(std::weak_ptr<EventBus> bus, size_t size);

 private:
  friend class EventBus;
  // Sets the error and closes the queue; called by the bus under its subscribersMu_.
  void closeWith(const Error& err) QUELT_EXCLUDES(errMu_);

  std::weak_ptr<EventBus> bus_;
  Chan<EventPtr> events_;
  mutable Mutex errMu_;
  Error err_ QUELT_GUARDED_BY(errMu_);
};

// The plumbing between front ends and the agent's work. See the file comment.
class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  // Runs one operation, in a task of its own, with the submitter's context.
  using DispatchFunc = std::function<void(const Context& ctx, std::shared_ptr<protocol::Op> op)>;
  // Whether the agent drains for a restart (user turns are then refused).
  using DrainingFunc = std::function<bool()>;

  EventBus(DispatchFunc dispatch, DrainingFunc draining);
  // Raises the closed signal and joins the tasks.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Starts the broadcaster, then the dispatcher.
  void Start();

  // Queues the operation without waiting for it to run. Fails with "agent.Submit: nil op",
  // ErrAgentDraining (user turns during a drain), ErrAgentClosed or the context's error.
  Error Submit(const Context& ctx, OpPtr op);
  // Submits and waits for the first event after the call that carries the operation's id.
  // Fails with "agent.Request: op missing ID", ErrRequestPending, a Submit failure,
  // ErrAgentClosed (at once when already closed) or the context's error.
  Result<EventPtr> Request(const Context& ctx, OpPtr op);
  // A plain subscription of 256 events and its cancel function (repeatable). A full queue misses
  // events. After the close the queue comes back already closed.
  std::pair<Chan<EventPtr>, std::function<void()>> Subscribe();
  // A plain subscription that stays open until the agent closes.
  Chan<EventPtr> Events();
  // A loss-aware subscription of 256 events. After the close it comes back already closed, with
  // ErrAgentClosed.
  std::shared_ptr<LossAwareSubscription> SubscribeLossAware();
  std::shared_ptr<LossAwareSubscription> subscribeLossAware(int size);

  // Puts an agent-wide event on the source queue, waiting for room; dropped once closed.
  void emitToGlobal(MutableEventPtr event);
  // Offers an agent-wide event without waiting: dropped when the source queue is full or the
  // agent has closed.
  void offerToGlobal(MutableEventPtr event);
  // The source queue into which turn code emits (stored in turn contexts).
  Chan<MutableEventPtr> eventSource() const { return eventSource_; }

  // Raises the closed signal; true on the first call only.
  bool raiseClosed();
  bool IsClosed() const;
  // Joins the broadcaster, the dispatcher and every operation task.
  void Wait();

 private:
  friend class LossAwareSubscription;
  struct submitEnvelope {
    std::shared_ptr<protocol::Op> op;
    Context ctx;
  };

  void runDispatcher();
  void runBroadcaster();
  void deliver(MutableEventPtr event);
  void answerRequest(const EventPtr& event) QUELT_EXCLUDES(requestsMu_);
  void broadcastEvent(const EventPtr& event) QUELT_EXCLUDES(subscribersMu_);
  void shutdownSweep() QUELT_EXCLUDES(subscribersMu_, requestsMu_);
  // Removes the waiter under id if it is still this one.
  void dropWaiter(const std::string& id, const Chan<EventPtr>& waiter) QUELT_EXCLUDES(requestsMu_);
  void unsubscribeLossAware(const LossAwareSubscription* sub) QUELT_EXCLUDES(subscribersMu_);

  const DispatchFunc dispatch_;
  const DrainingFunc draining_;

  const Chan<submitEnvelope> submitCh_{kSubmitQueueSize};
  const Chan<MutableEventPtr> eventSource_{kEventSourceSize};
  // Closed (never written) when the agent closes: a one-shot signal every wait can select on.
  const Chan<char> closed_{1};
  std::atomic<bool> closedRaised_{false};

  Mutex subscribersMu_;
  std::vector<Chan<EventPtr>> subscribers_ QUELT_GUARDED_BY(subscribersMu_);
  std::vector<std::shared_ptr<LossAwareSubscription>> lossAwareSubs_
      QUELT_GUARDED_BY(subscribersMu_);

  Mutex requestsMu_;
  std::map<std::string, Chan<EventPtr>, std::less<>> requests_ QUELT_GUARDED_BY(requestsMu_);

  // Wait joins the bus tasks first (the dispatcher starts operation tasks), then the operations.
  TaskGroup opTasks_;
  TaskGroup busTasks_;
};

std::shared_ptr<EventBus> NewEventBus(EventBus::DispatchFunc dispatch,
                                      EventBus::DrainingFunc draining);

// --- Context values ---------------------------------------------------------------------------

// What turn code's emit consults before an event leaves, installed in the context by the code
// that binds a turn or continuation to its run. A context without them passes events unchanged.
struct EmitHooks {
  // Completes the event (the provider configuration revision of authentication errors).
  std::function<void(const Context&, protocol::Event&)> stampProviderErrorRevision;
  // Records what the event means for the run; false vetoes the event.
  // May strip what the event must not carry (usage of another model).
  std::function<bool(const Context&, protocol::Event&)> observeRunEvent;
};

// The operation id of the work the context belongs to; "" when there is none.
std::string OpIDFromContext(const Context& ctx);
// A child context carrying the operation id that emit writes into every event.
Context ContextWithOpID(const Context& ctx, std::string id);
// A child context carrying the queue into which emit puts the events of a turn.
Context ContextWithChatEvents(const Context& ctx, Chan<MutableEventPtr> events);
Context ContextWithEmitHooks(const Context& ctx, std::shared_ptr<const EmitHooks> hooks);
// The parent conversation that sub-agents may inherit.
Context ContextWithParentMessages(const Context& ctx, std::vector<provider::Message> messages);
const std::vector<provider::Message>* ParentMessagesFromContext(const Context& ctx);
// The model the turn runs on; an empty model gives ctx itself.
Context ContextWithActiveModel(const Context& ctx, std::string model);
std::string ActiveModelFromContext(const Context& ctx);

// Emits an event of turn code: stamped and observed through the context's hooks, given the
// context's operation id, and queued on the context's event queue (waiting for room until the
// context ends). Outside a prepared turn or continuation (no queue in the context) nothing is
// emitted.
void emit(const Context& ctx, MutableEventPtr event);

}  // namespace quelt::agent
