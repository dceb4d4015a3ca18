// The event channel: one WebSocket over which a client follows several stream routes, each a
// subscription with a bounded queue whose frames the handler sends in turns.
#include <thread>

#include "base/log.h"
#include "base/scope_exit.h"
#include "frontend/appserver/event_delivery.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "net/websocket.h"

namespace quelt::appserver {

namespace {

// Takes a channel from handshake to teardown. The handler claims a connection slot, accepts the
// socket, trades a ticket for an identity and sends hello; a reader thread then feeds parsed
// commands to a select loop. A subscribe starts a task that fills one subscription's queue, and a
// shared notify channel wakes the loop to drain the queues. Each queue has its own mutex, while
// the channel's map and turn order belong to the handler's thread. Teardown cancels the sources,
// then waits for the reader and the tasks, which refer to the handler's socket and request.
constexpr auto kAuthDeadline = std::chrono::seconds(5);
constexpr auto kFrameWriteDeadline = std::chrono::seconds(5);
constexpr auto kHeartbeatInterval = std::chrono::seconds(15);
constexpr auto kIdentityInterval = std::chrono::seconds(1);
constexpr size_t kCommandQueue = 16;

}  // namespace

// --- Subscriptions ----------------------------------------------------------------------------

eventSubscription::eventSubscription(eventSource source, std::string id, CancelFunc cancel,
                                     Chan<bool> notify,
                                     std::shared_ptr<eventDeliveryManager> manager)
    : source_(std::move(source)),
      id_(std::move(id)),
      cancel_(std::move(cancel)),
      notify_(std::move(notify)),
      manager_(std::move(manager)) {}

// Returns what is still queued to the process-wide count. The paths that clear the queue also zero
// bytes_, so the same bytes are not subtracted twice.
eventSubscription::~eventSubscription() {
  std::lock_guard<std::mutex> lock(mu_);
  if (bytes_) manager_->queuedBytes.fetch_sub(bytes_);
}

// Does not block: notify_ holds one token, and a token already there means a pass is due that will
// look at every subscription.
void eventSubscription::signal() { notify_.TrySend(true); }

// Takes no lock, because gapLocked and discardLocked call it with mu_ held and locking again would
// deadlock.
void eventSubscription::cancelSource() {
  if (cancel_) cancel_();
}

// Caller holds mu_ and has checked that done_ is false. The queue is dropped, so the gap is the
// next frame the client gets; waking room_ lets a source blocked in waitForRoom see that the
// subscription ended. The global flag only feeds the log.
void eventSubscription::gapLocked(bool global) {
  log::Warn("event delivery backpressure", "queued_bytes", bytes_, "global_limit", global);
  manager_->queuedBytes.fetch_sub(bytes_);
  queue_.clear();
  bytes_ = 0;
  done_ = true;
  terminal_ = backpressureGapFrame();
  terminal_->SubscriptionID = id_;
  cancelSource();
  signal();
  room_.TrySend(true);
}

// Only Data counts towards the byte limits, so frames without data are bounded by the frame count
// alone. With 1,040,000 bytes queued, a 32,768-byte chunk would make 1,072,768, above 1,048,576,
// and ends the subscription with a gap.
bool eventSubscription::enqueue(eventFrame frame) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return false;
  const int64_t size = static_cast<int64_t>(frame.Data.size());
  // The size is reserved before the check, so that sources adding at the same time see each
  // other's bytes.
  const int64_t total = manager_->queuedBytes.fetch_add(size) + size;
  const bool global = total > kMaxQueuedBytesGlobal;
  if (queue_.size() >= kMaxQueuedFrames || bytes_ + size > kMaxQueuedBytesPerSubscription ||
      global) {
    // Undoes the reservation of the refused frame, which is not in bytes_; gapLocked then returns
    // the bytes that are.
    manager_->queuedBytes.fetch_sub(size);
    gapLocked(global);
    return false;
  }
  frame.SubscriptionID = id_;
  queue_.push_back(std::move(frame));
  bytes_ += size;
  signal();
  return true;
}

void eventSubscription::fallBehind() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!done_) gapLocked(false);
}

Error eventSubscription::waitForRoom(const Context& ctx, size_t size) {
  const int64_t want = static_cast<int64_t>(size);
  // A token in room_ is only a hint and may be left over from an earlier pop, so the condition is
  // tested again after each wake-up.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ ||
          (queue_.size() < kMaxQueuedFrames && bytes_ + want <= kMaxQueuedBytesPerSubscription)) {
        return Error();
      }
      // Counted under the same lock as the test, and taken back after the wait whether room
      // appeared or ctx ended.
      ++waiting_;
      // The channel is woken as for a frame, so that a pass is due while the source waits.
      signal();
    }
    // The lock is released here; pop needs it to make the room this waits for.
    const int fired = Select(ctx, OnRecv(room_, [](std::optional<bool>) {}));
    {
      std::lock_guard<std::mutex> lock(mu_);
      --waiting_;
    }
    if (fired < 0) return ctx.Err();
  }
}

bool eventSubscription::sourceWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_ > 0;
}

// Leaves the queue alone, so pop hands out the remaining frames before this one. The first ending
// wins: a finish after a gap, a reject or a discard does nothing.
void eventSubscription::finish(eventFrame frame) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return;
  done_ = true;
  frame.SubscriptionID = id_;
  terminal_ = std::move(frame);
  signal();
  room_.TrySend(true);
}

// Caller holds mu_. Also clears a terminal frame not yet sent, so after a plain discard pop has
// nothing left to return.
void eventSubscription::discardLocked() {
  cancelSource();
  manager_->queuedBytes.fetch_sub(bytes_);
  queue_.clear();
  bytes_ = 0;
  terminal_.reset();
  done_ = true;
  room_.TrySend(true);
}

// Works on a subscription that has already ended too: its frame replaces an undelivered terminal
// frame, which finish would not do.
void eventSubscription::reject(eventFrame frame) {
  std::lock_guard<std::mutex> lock(mu_);
  discardLocked();
  frame.SubscriptionID = id_;
  terminal_ = std::move(frame);
  signal();
}

void eventSubscription::discard() {
  std::lock_guard<std::mutex> lock(mu_);
  discardLocked();
}

eventSubscription::Popped eventSubscription::pop() {
  std::lock_guard<std::mutex> lock(mu_);
  Popped out;
  if (!queue_.empty()) {
    out.frame = std::move(queue_.front());
    queue_.pop_front();
    // Measured after the move into out and from the same field as in enqueue, so that both
    // counters fall by exactly what was added.
    const int64_t size = static_cast<int64_t>(out.frame.Data.size());
    bytes_ -= size;
    manager_->queuedBytes.fetch_sub(size);
    out.present = true;
    room_.TrySend(true);
    return out;
  }
  // Reached only with an empty queue. The terminal frame is handed out once, and the caller is
  // expected to forget the subscription then.
  if (terminal_) {
    out.frame = std::move(*terminal_);
    terminal_.reset();
    out.present = true;
    out.terminal = true;
  }
  return out;
}

bool eventSubscription::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return !queue_.empty() || terminal_.has_value();
}

// --- The channel --------------------------------------------------------------------------------

namespace {

// State of one open channel, used from the handler's thread only, so subs and order need no lock.
// The references must outlive it, and the initialiser in handleEventChannel relies on the order of
// the first six fields.
struct eventChannel {
  Server& server;
  net::Request& request;
  std::shared_ptr<eventDeliveryManager> manager;
  net::WebSocket& ws;
  Context ctx;
  std::string identity;
  // One slot is enough: signals from several subscriptions merge into one pass over all of them.
  Chan<bool> notify{1};
  std::map<std::string, std::shared_ptr<eventSubscription>> subs;
  // Turn order of the deliveries. It may hold ids already gone from subs until the next pass drops
  // them.
  std::vector<std::string> order;
  TaskGroup sources;

  bool send(const eventFrame& frame) {
    Result<std::string> text = json::Marshal(frame);
    if (!text.ok()) return false;
    // Write returns an error that tests true on failure, hence the negation.
    return !ws.Write(ctx, net::MessageType::kText, *text);
  }

  bool sendType(std::string type) {
    eventFrame f;
    f.Type = std::move(type);
    return send(f);
  }

  // Refuses a command without ending the channel. With 409 the id is that of a running
  // subscription, which carries on.
  bool commandError(const std::string& id, int status, std::string code) {
    eventFrame f = errorFrame(status, std::move(code));
    f.SubscriptionID = id;
    return send(f);
  }

  // A delivery pass: at most one frame per subscription, in the order they were opened.
  bool deliver() {
    // If A has three frames and B has one, the passes send A1 B1, then A2, then A3, so a busy
    // subscription cannot hold back the others.
    bool more = false;
    std::vector<std::string> next;
    next.reserve(order.size());
    for (const std::string& id : order) {
      auto it = subs.find(id);
      if (it == subs.end()) continue;
      std::shared_ptr<eventSubscription> sub = it->second;
      eventSubscription::Popped p = sub->pop();
      // Access is checked again when a frame is sent, not only at subscribe, because it may have
      // changed while the frame was queued. Terminal frames skip the check.
      if (p.present && !p.terminal && (p.frame.Type == "chunk" || p.frame.Type == "subscribed") &&
          !server.queuedEventReadable(identity, &request, sub->source())) {
        // Drops the rest of the queue, so the pop that follows yields the 403 as a terminal frame
        // and the branch below removes the subscription.
        sub->reject(errorFrame(403, "submission_scope_changed"));
        p = sub->pop();
      }
      if (p.present && !send(p.frame)) return false;
      if (p.present && p.terminal) {
        sub->cancelSource();
        subs.erase(it);
        continue;
      }
      next.push_back(id);
      if (sub->pending()) more = true;
    }
    order = std::move(next);
    // Frames are left over, so another pass is requested; going back through the select lets
    // commands and timers in between.
    if (more) notify.TrySend(true);
    return true;
  }

  // Handles one command; returns false when the channel ends, and sets *pass when a delivery
  // pass should follow.
  bool command(const eventCommand& cmd, bool* pass) {
    *pass = false;
    if (cmd.Type == "ping") return sendType("pong");
    if (cmd.Type == "unsubscribe") {
      auto it = subs.find(cmd.SubscriptionID);
      if (it != subs.end()) {
        // Ends the source without a closing frame to the client. An unknown id is ignored, since
        // the subscription may have ended by itself before the command arrived.
        it->second->discard();
        subs.erase(it);
      }
      return true;
    }
    if (cmd.Type != "subscribe" || !validEventID(cmd.SubscriptionID)) {
      return commandError(cmd.SubscriptionID, 400, "invalid_subscription");
    }
    if (subs.contains(cmd.SubscriptionID)) {
      return commandError(cmd.SubscriptionID, 409, "subscription_exists");
    }
    if (subs.size() >= kMaxSubscriptionsPerChannel) {
      return commandError(cmd.SubscriptionID, 429, "subscription_capacity");
    }
    // A changed identity ends the whole channel rather than refusing this one subscription.
    if (server.eventRequestIdentity(&request) != identity) return false;
    auto [sub_ctx, sub_cancel] = WithCancel(ctx);
    auto sub = std::make_shared<eventSubscription>(cmd.Source, cmd.SubscriptionID, sub_cancel,
                                                   notify, manager);
    subs[cmd.SubscriptionID] = sub;
    // After an unsubscribe the id can still be in order until the next pass. Without this,
    // subscribing again under it would list it twice and give it two turns per pass.
    order.erase(std::remove(order.begin(), order.end(), cmd.SubscriptionID), order.end());
    order.push_back(cmd.SubscriptionID);
    log::Debug("event subscription opened", "source_kind", cmd.Source.Kind, "subscriptions",
               subs.size());
    Server* s = &server;
    net::Request* parent = &request;
    std::string who = identity;
    eventSource source = cmd.Source;
    Context run_ctx = sub_ctx;
    // The task shares ownership of sub, which may leave subs while the source still runs. The
    // server and request are plain pointers, valid because the handler waits for its tasks before
    // returning.
    sources.Go([s, parent, who, source, run_ctx, sub] {
      s->runEventSource(run_ctx, sub, who, *parent, source);
    });
    *pass = true;
    return true;
  }
};

}  // namespace

void Server::handleEventChannel(net::ResponseWriter& w, net::Request& r) {
  if (!eventEndpointAllowed(w, r)) return;
  if (!r.RawQuery().empty()) return writeJSON(w, 400, json::Value{{"code", "query_not_allowed"}});
  std::shared_ptr<eventDeliveryManager> m = deliveryManager();
  // Web mode uses the configured limit, or 256 when that is below 1; otherwise the limit is 8
  // channels.
  const int limit = WebMode()
                        ? (maxWebEventStreams_ < 1 ? 256 : static_cast<int>(maxWebEventStreams_))
                        : kMaxEventChannels;
  {
    std::lock_guard<std::mutex> lock(m->mu);
    if (m->connections >= limit) {
      return writeJSON(w, 429, json::Value{{"code", "channel_capacity"}});
    }
    // Counted before the upgrade and under the same lock as the test, so simultaneous requests
    // cannot pass the limit together. The guard below gives the slot back on every exit.
    ++m->connections;
    log::Debug("event channel opened", "connections", m->connections);
  }
  ScopeExit leave_count([m] {
    std::lock_guard<std::mutex> lock(m->mu);
    --m->connections;
  });

  net::WebSocketOptions opts;
  opts.read_limit = kEventCommandReadLimit;
  opts.write_timeout = kFrameWriteDeadline;
  Result<std::unique_ptr<net::WebSocket>> accepted = net::AcceptWebSocket(w, r, opts);
  if (!accepted.ok()) return;
  net::WebSocket& ws = **accepted;
  bool closed_with_reason = false;
  // Covers the early returns; a socket closed with a reason is left alone.
  ScopeExit drop([&] {
    if (!closed_with_reason) ws.Drop();
  });
  auto close = [&](std::string_view reason) {
    closed_with_reason = true;
    ws.Close(net::kClosePolicyViolation, reason).IgnoreError();
  };

  eventCommand auth;
  {
    auto [auth_ctx, auth_cancel] = WithTimeout(r.Context(), kAuthDeadline);
    Result<net::WebSocketMessage> first = ws.Read(auth_ctx);
    auth_cancel();
    if (!first.ok()) return;
    if (json::Unmarshal(first->data, &auth) || auth.Type != "auth") {
      return close("authentication required");
    }
  }
  std::string identity;
  {
    std::lock_guard<std::mutex> lock(m->mu);
    auto it = m->tickets.find(auth.Ticket);
    std::optional<eventTicket> ticket;
    if (it != m->tickets.end()) {
      ticket = it->second;
      // Erased before expiry and origin are checked, so presenting a ticket spends it even when it
      // is then refused.
      m->tickets.erase(it);
    }
    if (ticket && eventClock().Now().Before(ticket->expires) &&
        eventRequestOrigin(r) == ticket->origin) {
      identity = ticket->identity;
    }
  }
  // The identity is read outside the manager's lock: it reads the provider settings.
  if (identity.empty() || eventRequestIdentity(&r) != identity) return close("invalid ticket");

  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithCancel(r.Context());
  // Ties the channel to the manager's context as well as to the request's, so the end of either
  // stops the loop.
  AfterDoneHandle follow = m->ctx.AfterDone(cancel);
  eventChannel ch{*this, r, m, ws, ctx, identity};
  {
    eventFrame hello;
    hello.Type = "hello";
    hello.SidecarInstanceID = m->instance;
    hello.Protocol = 1;
    // Sent before the reader starts, so a failure can return without a thread to join.
    if (!ch.send(hello)) {
      cancel();
      return;
    }
  }

  Chan<eventCommand> commands(kCommandQueue);
  std::thread reader([&ws, ctx, cancel, commands] {
    for (;;) {
      Result<net::WebSocketMessage> msg = ws.Read(ctx);
      eventCommand cmd;
      // A message that does not parse ends the channel just as a failed read does.
      if (!msg.ok() || json::Unmarshal(msg->data, &cmd)) break;
      if (commands.Send(ctx, std::move(cmd))) break;
    }
    // Ends ctx, which makes the handler's Select return a negative value and leave the loop.
    cancel();
  });
  std::unique_ptr<Ticker> heartbeat = eventClock().NewTicker(kHeartbeatInterval);
  std::unique_ptr<Ticker> identity_check = eventClock().NewTicker(kIdentityInterval);

  for (bool run = true; run;) {
    bool pass = false;
    int fired = Select(ctx,
                       OnRecv(commands,
                              [&](std::optional<eventCommand> cmd) {
                                if (!cmd || !ch.command(*cmd, &pass)) run = false;
                              }),
                       OnRecv(heartbeat->C,
                              [&](std::optional<Time>) {
                                if (!ch.sendType("heartbeat")) run = false;
                                pass = true;
                              }),
                       OnRecv(identity_check->C,
                              [&](std::optional<Time>) {
                                if (eventRequestIdentity(&r) != identity) {
                                  close("identity changed");
                                  run = false;
                                }
                                pass = true;
                              }),
                       OnRecv(ch.notify, [&](std::optional<bool>) { pass = true; }));
    if (fired < 0) break;
    // The test of run keeps queued frames from going out after the identity changed or a send
    // failed.
    if (run && pass && !ch.deliver()) run = false;
  }

  heartbeat->Stop();
  identity_check->Stop();
  // Cancels every source and wakes those waiting for room, so that the wait for the tasks below
  // can finish.
  for (auto& entry : ch.subs) entry.second->discard();
  follow = AfterDoneHandle();
  cancel();
  // The guard above would act only at return, after the join; the socket has to go before the
  // reader is waited for.
  if (!closed_with_reason) ws.Drop();
  reader.join();
  ch.sources.Wait();
  ch.subs.clear();
}

void Server::revokeEventDevice(std::string_view device_id, std::string_view identity) {
  // The direct peer-to-peer link of a device: none in this build.
  std::shared_ptr<eventDeliveryManager> m = deliveryManager();
  std::lock_guard<std::mutex> lock(m->mu);
  std::string key = eventObserverKey(identity, device_id);
  // Recorded under the same lock as the walk over the observers. The lock order is the manager's
  // mutex, then a subscription's, so code holding the latter must not take the former.
  m->revoked.insert(key);
  auto it = m->remoteObservers.find(key);
  if (it == m->remoteObservers.end()) return;
  for (eventSubscription* sub : it->second) {
    sub->reject(errorFrame(403, "device_revoked"));
    sub->cancelSource();
  }
}

net::Handler Server::eventHandler(std::string_view handler) {
  void (Server::*m)(net::ResponseWriter&, net::Request&) = nullptr;
  if (handler == "handleEventTicket") m = &Server::handleEventTicket;
  if (handler == "handleEventChannel") m = &Server::handleEventChannel;
  if (!m) return nullptr;
  // The handler does not keep the server alive; once the server is gone, a call returns without
  // writing a reply. During a call, self holds it.
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak, m](net::ResponseWriter& w, net::Request& r) {
    if (auto self = weak.lock()) ((*self).*m)(w, r);
  };
}

}  // namespace quelt::appserver
