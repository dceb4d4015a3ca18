/*
 * Carries work in and events out on two independent paths. An operation passes from Submit through
 * the submit queue to the dispatcher, which runs it in its own task. What that task emits passes
 * through the source queue to the broadcaster, which first answers a waiting Request and then fans
 * out to subscribers. The closed signal ends both loops and releases blocked callers; the
 * broadcaster then closes the queues and waiters it still finds. Start must come before anything
 * can run or be delivered, and Wait returns only once the closed signal has been raised. The free
 * functions at the end tie emitted events to an operation through context values.
 */
#include "agent/events/events.h"

#include <algorithm>

#include "protocol/conversation_ops.h"
#include "protocol/settings_events.h"

namespace quelt::agent {

namespace {

// Keys of the context values; only their addresses matter, and no other code can name them.
const char opIDKey = 0;
const char chatEventsKey = 0;
const char emitHooksKey = 0;
const char parentMsgsKey = 0;
const char activeModelKey = 0;

}  // namespace

// --- LossAwareSubscription --------------------------------------------------------------------

LossAwareSubscription::LossAwareSubscription(std::weak_ptr<EventBus> bus, size_t size)
    : bus_(std::move(bus)), events_(size) {}

Error LossAwareSubscription::Err() const {
  MutexLock lock(errMu_);
  return err_;
}

void LossAwareSubscription::Unsubscribe() {
  // The weak reference lets a subscriber that outlives the bus call this without effect. The bus
  // closes the queue but sets no error, so Err stays empty after a voluntary end.
  if (auto bus = bus_.lock()) bus->unsubscribeLossAware(this);
}

// The error is stored before the queue closes, so a reader that finds the queue closed can already
// read the reason. In the opposite order it could wake up and see no error.
void LossAwareSubscription::closeWith(const Error& err) {
  {
    MutexLock lock(errMu_);
    err_ = err;
  }
  events_.Close();
}

// --- EventBus ---------------------------------------------------------------------------------

std::shared_ptr<EventBus> NewEventBus(EventBus::DispatchFunc dispatch,
                                      EventBus::DrainingFunc draining) {
  return std::make_shared<EventBus>(std::move(dispatch), std::move(draining));
}

EventBus::EventBus(DispatchFunc dispatch, DrainingFunc draining)
    : dispatch_(std::move(dispatch)), draining_(std::move(draining)) {}

// The tasks use the bus through a raw pointer, so they must be joined here, before the queues,
// mutexes and lists they work on are destroyed.
EventBus::~EventBus() {
  raiseClosed();
  Wait();
}

// Meant to be called once per bus: each call adds another pair of loops, and two broadcasters
// could deliver events out of order.
void EventBus::Start() {
  busTasks_.Go([this] { runBroadcaster(); });
  busTasks_.Go([this] { runDispatcher(); });
}

bool EventBus::raiseClosed() {
  // The exchange lets exactly one caller close the signal queue. The flag is set before the queue
  // closes, so whoever is woken by the signal also sees IsClosed return true.
  if (closedRaised_.exchange(true)) return false;
  closed_.Close();
  return true;
}

bool EventBus::IsClosed() const { return closedRaised_.load(); }

void EventBus::Wait() {
  busTasks_.Wait();
  opTasks_.Wait();
}

Error EventBus::Submit(const Context& ctx, OpPtr op) {
  if (!op) return NewError("agent.Submit: nil op");
  // Only user turns are refused while draining; other operations go on. An empty draining function
  // counts as not draining.
  if (dynamic_cast<const protocol::OpUserTurn*>(op.get()) != nullptr && draining_ && draining_()) {
    return ErrAgentDraining;
  }
  // Once closed, nothing more is queued: the dispatcher would never take it.
  if (IsClosed()) return ErrAgentClosed;
  bool closed = false;
  // With the submit queue full this waits for room, for the close or for the end of the context,
  // whichever comes first. A negative result stands for the context. The same context travels with
  // the operation and is the one it later runs under.
  const int got = Select(ctx, OnSend(submitCh_, submitEnvelope{std::move(op), ctx}, [] {}),
                         OnRecv(closed_, [&](std::optional<char>) { closed = true; }));
  if (got < 0) return ctx.Err();
  if (closed) return ErrAgentClosed;
  return Error();
}

Result<EventPtr> EventBus::Request(const Context& ctx, OpPtr op) {
  const std::string id = protocol::OpID(op.get());
  if (id.empty()) return NewError("agent.Request: op missing ID");
  if (IsClosed()) return ErrAgentClosed;
  Chan<EventPtr> waiter(1);
  {
    // The waiter is registered before the operation is submitted, because the operation may run
    // and emit its answer before Submit has even returned. An answer that found no waiter would go
    // to subscribers alone and leave this call waiting.
    MutexLock lock(requestsMu_);
    if (requests_.contains(id)) return Errorf("%w: %q", ErrRequestPending, id);
    requests_.emplace(id, waiter);
  }
  if (Error err = Submit(ctx, std::move(op))) {
    // Without this the id would stay taken, and a later Request with it would be refused as
    // pending.
    dropWaiter(id, waiter);
    return err;
  }
  std::optional<EventPtr> answer;
  bool waiter_closed = false;
  bool agent_closed = false;
  // Three things can end the wait: an answer, the waiter closed by the shutdown sweep, or the
  // closed signal itself. The last two both lead to ErrAgentClosed unless a late answer is found.
  const int got = Select(ctx,
                         OnRecv(waiter,
                                [&](std::optional<EventPtr> ev) {
                                  if (ev) {
                                    answer = std::move(*ev);
                                  } else {
                                    waiter_closed = true;
                                  }
                                }),
                         OnRecv(closed_, [&](std::optional<char>) { agent_closed = true; }));
  if (got < 0) {
    dropWaiter(id, waiter);
    return ctx.Err();
  }
  if (answer) return std::move(*answer);
  if (agent_closed) {
    // An answer that the broadcaster handed over just before the close still counts.
    dropWaiter(id, waiter);
    if (auto late = waiter.TryRecv()) return std::move(*late);
  }
  return ErrAgentClosed;
}

std::pair<Chan<EventPtr>, std::function<void()>> EventBus::Subscribe() {
  Chan<EventPtr> queue(kSubscriberQueueSize);
  {
    // The closed check and the insertion share one lock with the sweep. If the check finds the bus
    // open, the sweep has yet to take the lock and will find this queue in the list.
    MutexLock lock(subscribersMu_);
    // The sweep only closes what it finds; a subscription that comes after the close would
    // otherwise never end.
    if (IsClosed()) {
      queue.Close();
      return {queue, [] {}};
    }
    subscribers_.push_back(queue);
  }
  std::weak_ptr<EventBus> weak = weak_from_this();
  // The cancel function holds the bus weakly, so keeping it does not keep the bus alive. A second
  // call, or one after the sweep, finds the queue no longer listed and returns before closing it
  // again.
  auto cancel = [weak, queue] {
    auto bus = weak.lock();
    if (!bus) return;
    MutexLock lock(bus->subscribersMu_);
    auto it = std::find(bus->subscribers_.begin(), bus->subscribers_.end(), queue);
    if (it == bus->subscribers_.end()) return;
    bus->subscribers_.erase(it);
    queue.Close();
  };
  return {queue, cancel};
}

// The cancel function is discarded, so the caller has no way to end this subscription before the
// bus closes.
Chan<EventPtr> EventBus::Events() { return Subscribe().first; }

std::shared_ptr<LossAwareSubscription> EventBus::SubscribeLossAware() {
  return subscribeLossAware(static_cast<int>(kSubscriberQueueSize));
}

// Sizes below one are raised to one, so 0 or -5 gives a queue with a single slot. The list keeps
// its own share of the subscription: one that the caller merely lets go of stays listed until it
// overflows or the bus closes.
std::shared_ptr<LossAwareSubscription> EventBus::subscribeLossAware(int size) {
  auto sub = std::make_shared<LossAwareSubscription>(weak_from_this(),
                                                     static_cast<size_t>(std::max(size, 1)));
  MutexLock lock(subscribersMu_);
  if (IsClosed()) {
    sub->closeWith(ErrAgentClosed);
    return sub;
  }
  lossAwareSubs_.push_back(sub);
  return sub;
}

void EventBus::unsubscribeLossAware(const LossAwareSubscription* sub) {
  MutexLock lock(subscribersMu_);
  auto it = std::find_if(lossAwareSubs_.begin(), lossAwareSubs_.end(),
                         [sub](const auto& s) { return s.get() == sub; });
  if (it == lossAwareSubs_.end()) return;
  (*it)->events_.Close();
  lossAwareSubs_.erase(it);
}

void EventBus::emitToGlobal(MutableEventPtr event) {
  if (!event || IsClosed()) return;
  // The background context never ends, so the closed signal is what frees an emitter stuck on a
  // full queue after the broadcaster has left. Without it an operation task could block here and
  // hold up Wait.
  Select(Background(), OnSend(eventSource_, std::move(event), [] {}),
         OnRecv(closed_, [](std::optional<char>) {}));
}

void EventBus::offerToGlobal(MutableEventPtr event) {
  if (!event || IsClosed()) return;
  eventSource_.TrySend(std::move(event));
}

void EventBus::dropWaiter(const std::string& id, const Chan<EventPtr>& waiter) {
  MutexLock lock(requestsMu_);
  auto it = requests_.find(id);
  // The id alone is not enough: the waiter may already have been taken out by an answer and the id
  // reused by a newer Request, whose waiter must stay.
  if (it != requests_.end() && it->second == waiter) requests_.erase(it);
}

// Each operation gets its own task, so a slow one does not hold up the queue. Operations may
// therefore overlap and finish in another order than they were submitted.
void EventBus::runDispatcher() {
  for (;;) {
    std::optional<submitEnvelope> env;
    Select(Background(), OnRecv(closed_, [](std::optional<char>) {}),
           OnRecv(submitCh_, [&](std::optional<submitEnvelope> got) { env = std::move(got); }));
    // The closed signal, or (never, the queue is not closed) a closed submit queue.
    if (!env) return;
    opTasks_.Go([this, env = std::move(*env)] { dispatch_(env.ctx, env.op); });
  }
}

// A single task reads the source queue, so events go out one at a time and subscribers see the
// same order. Once the closed signal is taken, events still in the queue are not delivered.
void EventBus::runBroadcaster() {
  for (;;) {
    std::optional<MutableEventPtr> event;
    Select(
        Background(), OnRecv(closed_, [](std::optional<char>) {}),
        OnRecv(eventSource_, [&](std::optional<MutableEventPtr> got) { event = std::move(got); }));
    if (!event) {
      shutdownSweep();
      return;
    }
    // An empty optional means the bus has closed, while a null pointer inside it is merely an
    // event to skip.
    if (*event) deliver(std::move(*event));
  }
}

void EventBus::deliver(MutableEventPtr event) {
  const protocol::Event* raw = event.get();
  // A chat run's start marker repeats the operation id without answering the operation.
  if (dynamic_cast<const protocol::EventChatRunStarted*>(raw) == nullptr) answerRequest(event);
  // Work leases only ever answer their request.
  if (dynamic_cast<const protocol::EventWorkLease*>(raw) != nullptr) return;
  // Maintenance state is edited by its emitter after the emit; subscribers keep a snapshot.
  if (auto* m = dynamic_cast<const protocol::EventMaintenance*>(raw)) {
    broadcastEvent(std::make_shared<protocol::EventMaintenance>(*m));
    return;
  }
  broadcastEvent(event);
}

void EventBus::answerRequest(const EventPtr& event) {
  const std::string id = protocol::EventID(event.get());
  if (id.empty()) return;
  std::optional<Chan<EventPtr>> waiter;
  {
    // Finding and erasing the waiter under one lock makes the first event with the id the only
    // answer; later ones find no entry and reach subscribers only.
    MutexLock lock(requestsMu_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    waiter = it->second;
    requests_.erase(it);
  }
  // The waiter's one slot is free: nothing else ever sends on it.
  waiter->TrySend(event);
}

void EventBus::broadcastEvent(const EventPtr& event) {
  // Queues are closed by the bus and taken off their list in the same locked section, so this loop
  // does not meet one the bus has closed. A plain queue that is full simply misses the event.
  MutexLock lock(subscribersMu_);
  for (const auto& queue : subscribers_) queue.TrySend(event);
  std::erase_if(lossAwareSubs_, [&](const std::shared_ptr<LossAwareSubscription>& sub) {
    // With 256 slots and no reading, the 257th event fails here: it is not stored, the
    // subscription closes with the overflow error, and the 256 earlier events remain readable.
    if (sub->events_.TrySend(event)) return false;
    sub->closeWith(ErrSubscriberOverflow);
    return true;
  });
}

void EventBus::shutdownSweep() {
  {
    MutexLock lock(subscribersMu_);
    for (const auto& queue : subscribers_) queue.Close();
    subscribers_.clear();
    for (const auto& sub : lossAwareSubs_) sub->closeWith(ErrAgentClosed);
    lossAwareSubs_.clear();
  }
  // The subscriber lock was released by the block above, so the two locks are never nested.
  // Closing a waiter wakes its Request without an answer.
  MutexLock lock(requestsMu_);
  for (auto& [id, waiter] : requests_) waiter.Close();
  requests_.clear();
}

// --- Context values and emit ------------------------------------------------------------------

std::string OpIDFromContext(const Context& ctx) {
  const std::string* id = ctx.ValueAs<std::string>(&opIDKey);
  return id ? *id : std::string();
}

Context ContextWithOpID(const Context& ctx, std::string id) {
  return WithValue(ctx, &opIDKey, std::move(id));
}

Context ContextWithChatEvents(const Context& ctx, Chan<MutableEventPtr> events) {
  return WithValue(ctx, &chatEventsKey, std::move(events));
}

Context ContextWithEmitHooks(const Context& ctx, std::shared_ptr<const EmitHooks> hooks) {
  return WithValue(ctx, &emitHooksKey, std::move(hooks));
}

Context ContextWithParentMessages(const Context& ctx, std::vector<provider::Message> messages) {
  return WithValue(ctx, &parentMsgsKey, std::move(messages));
}

const std::vector<provider::Message>* ParentMessagesFromContext(const Context& ctx) {
  // Hands out the stored vector by pointer rather than copying a conversation. Null means the
  // context carries none, which differs from an empty vector.
  return ctx.ValueAs<std::vector<provider::Message>>(&parentMsgsKey);
}

Context ContextWithActiveModel(const Context& ctx, std::string model) {
  // A model set further out stays in force, since an empty name adds no value that would hide it.
  if (model.empty()) return ctx;
  return WithValue(ctx, &activeModelKey, std::move(model));
}

std::string ActiveModelFromContext(const Context& ctx) {
  const std::string* model = ctx.ValueAs<std::string>(&activeModelKey);
  return model ? *model : std::string();
}

void emit(const Context& ctx, MutableEventPtr event) {
  if (!event) return;
  if (const auto* hooks = ctx.ValueAs<std::shared_ptr<const EmitHooks>>(&emitHooksKey);
      hooks != nullptr && *hooks) {
    // The stamp runs before the observer, so the observer sees the completed event. Both run
    // before the operation id is written and before the queue is looked up, so they see the
    // event's own id and are called even when the context has no queue.
    if ((*hooks)->stampProviderErrorRevision) (*hooks)->stampProviderErrorRevision(ctx, *event);
    if ((*hooks)->observeRunEvent && !(*hooks)->observeRunEvent(ctx, *event)) return;
  }
  const auto* queue = ctx.ValueAs<Chan<MutableEventPtr>>(&chatEventsKey);
  if (queue == nullptr) return;
  // The context's id replaces whatever the emitter had set; an event keeps its own id only when
  // the context has none.
  if (std::string id = OpIDFromContext(ctx); !id.empty()) protocol::SetEventID(event.get(), id);
  // The turn's context ends when the agent closes, so this wait cannot outlive the agent.
  queue->Send(ctx, std::move(event)).IgnoreError();
}

MutableEventPtr newErrorEvent(std::string id, std::string code, std::string message) {
  auto e = std::make_shared<protocol::EventError>();
  e->ID = std::move(id);
  e->Code = std::move(code);
  e->Message = std::move(message);
  return e;
}

}  // namespace quelt::agent
