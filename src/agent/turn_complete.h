// The turn-complete event, built here for every way a turn ends so that the paths give one form.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/loop/loop_config.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/turn_events.h"
#include "session/session.h"

namespace quelt::agent {

// A turn that ends without a loop result: reason ("error", or empty where the turn ends without
// one) and the text given as its answer. An empty id is stamped with the run's when emitted.
std::shared_ptr<protocol::EventTurnComplete> NewTurnComplete(std::string id, std::string reason,
                                                             std::string final_text = "");

// The end of a turn the loop ran (result may be none): the result's content as final text, its
// outcome and provider stop reason. Without an error it carries the time of the stored reply;
// with one the reason is "error" and the outcome "error" when the result gave none, both
// "cancelled" once ctx has ended. The usage is the result's only while it belongs to the
// session's current selection of model.
std::shared_ptr<protocol::EventTurnComplete> LoopTurnComplete(
    const Context& ctx, session::Session& session, const std::string& model,
    const std::optional<LoopResult>& result, const Error& loop_err);

}  // namespace quelt::agent
