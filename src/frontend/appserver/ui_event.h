// UI stream events: the small named vocabulary that browser and desktop clients read for every
// step of a run. translateEvent is the one place where an agent event becomes one; the run
// journal records its result, the live streams send it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "protocol/protocol.h"

namespace quelt::appserver {

// One UI stream event: {"event": name, "data": ...}; the turn end adds "completed_at" and the
// outcome keys at the top level. Data is kept encoded, so records inside keep their declared
// order while maps are written by key bytes.
struct UIEvent {
  std::string Event;
  json::RawMessage Data;  // empty: null
  std::optional<int64_t> CompletedAt;
  // Set only when the turn ended with an outcome; then all three keys are written.
  std::optional<std::string> Outcome;
  std::string ProviderStopReason;
  std::string Reason;
  // A value of the event that cannot be encoded (a NaN); the event cannot be recorded.
  Error EncodeError;
};

// Extra top-level members of an encoded event (the journal's op id, sequence, ...), each already
// encoded JSON.
using UIEventFields = std::map<std::string, json::RawMessage, std::less<>>;

// The UI form of an event; nothing when the event has none (reasoning), and then callers send
// and record nothing. A missing event gives {"event": "", "data": null}.
std::optional<UIEvent> translateEvent(const protocol::Event* event);

// text cut to max characters with a note of the original length; never cut when it has at most
// max bytes or max characters, or when max is not positive.
std::string truncateUIEventText(std::string_view text, int max);

// A tool input parsed for display: empty for an empty input, else the JSON of the cut input when
// it parses, else {"raw": cut text} with "truncated": true when it was cut.
json::RawMessage parseUIEventToolInput(std::string_view raw);

// The event as one compact JSON object, its top-level keys (extra ones included) in byte order.
Result<std::string> encodeUIEvent(const UIEvent& event, const UIEventFields& extra = {});

// The event as a document (for folding and tests).
Result<json::Value> uiEventValue(const UIEvent& event);

}  // namespace quelt::appserver
