// Navigation routes: an outline of a conversation with one entry per message the user actually
// wrote, titled from that message, with a short summary of the assistant's answers that
// followed and the files those answers edited. Works on the raw JSON form of the messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "protocol/conversation_records.h"

namespace quelt::session {

// Builds routes message by message, for readers that walk a history anyway. Its empty value is
// ready for use; it belongs to one caller at a time.
class RouteCollector {
 public:
  // Feeds the message at `index` of the history. Messages that are not objects are ignored.
  void Add(int64_t index, const json::Value& message);
  // Completes the last route. Call once after the last message; calling it again recomputes the
  // same texts.
  void finish();
  // The routes gathered so far; the last one is complete only after finish.
  const std::vector<protocol::MessageRoute>& Routes() const { return routes; }

 private:
  std::vector<protocol::MessageRoute> routes;
  std::string summary;             // assistant text gathered for the last route
  std::vector<std::string> files;  // files edited since the last route's user message
  bool summaryOverflow = false;    // the summary reached its limit
};

// The routes of a whole history (an empty list when there is none). Fails only when ctx ends,
// and then gives no routes.
[[nodiscard]] Result<std::vector<protocol::MessageRoute>> UserMessageRoutes(
    const Context& ctx, const std::vector<json::Value>& messages);

}  // namespace quelt::session
