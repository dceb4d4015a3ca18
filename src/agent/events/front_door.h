// FrontDoor: what a front end needs of the agent, and nothing more. A front end submits
// operations, follows the event stream, asks one question at a time, reads a session's stored
// messages, waits for background continuations, and closes the agent when its mode ends.
//
// `Agent` implements it. A front end that holds a FrontDoor compiles against the event envelope
// and this header alone, not against the agent's whole construction; what else it needs (home,
// profile, workspace, permission mode, registry callbacks) it reaches through `Agent` until a
// narrower interface for that is worth having.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "agent/events/background_continuations.h"
#include "agent/events/events.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/message.h"

namespace quelt::agent {

class FrontDoor : public BackgroundContinuationSource {
 public:
  ~FrontDoor() override = default;

  // Queues the operation; fails at once after Close (ErrAgentClosed) or when ctx ends first.
  virtual Error Submit(const Context& ctx, OpPtr op) = 0;
  // Submits the operation and waits for the one event that answers its id.
  virtual Result<EventPtr> Request(const Context& ctx, OpPtr op) = 0;
  // Every event from now on, on a bounded queue that drops what a slow reader misses; the
  // function ends the subscription.
  virtual std::pair<Chan<EventPtr>, std::function<void()>> Subscribe() = 0;
  // A subscription closed with ErrSubscriberOverflow instead of dropping events silently, and
  // with ErrAgentClosed once the agent has closed.
  virtual std::shared_ptr<LossAwareSubscription> SubscribeLossAware() = 0;
  // Every stored message of the session, in order, to visit until it returns false.
  virtual Error VisitStoredMessages(const Context& ctx, std::string_view session_id,
                                    const std::function<bool(const provider::Message&)>& visit) = 0;
  // Ends Submit, Request and the subscriptions; always succeeds.
  virtual Error Close() = 0;
  // Stops the agent's services while ctx allows (their first error is returned).
  virtual Error ShutdownContext(const Context& ctx) = 0;
};

}  // namespace quelt::agent
