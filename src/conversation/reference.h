// References that stand in for content a synced message may not carry (attachments, images,
// literature): they name the content and the executor holding it, never the content itself.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace quelt::conversation {

// At most this many references ride on one message.
inline constexpr size_t kMaxReferences = 256;

struct Reference {
  std::string ID;  // SHA-256 of the canonical JSON of the content's identity, lower-case hex
  std::string Kind;
  std::string Name;
  std::string ExecutorID;

  friend bool operator==(const Reference&, const Reference&) = default;
};
QUELT_JSON_RECORD(Reference, (ID, "id"), (Kind, "kind"), (Name, "name", kOmitEmpty),
                  (ExecutorID, "executor_id"));

// Refuses more than kMaxReferences references ("too many attachment references") and any
// reference with a malformed id, an unknown kind, an over-long name or a missing or over-long
// executor id (ErrRestrictedContent).
Error ValidateReferences(std::span<const Reference> refs);

}  // namespace quelt::conversation
