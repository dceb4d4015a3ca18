// Activity facts: the latest thing the user started in a conversation (an accepted user message
// or a run start). The session's metadata keeps a projection of the newest fact; each projection
// step is a metadata mutation whose ID is the fact's receipt, so replaying a fact after a crash,
// an import or a retry never moves the projection twice. Recovery recomputes the facts from the
// stored transcript and the run control record and replays them oldest first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "provider/message.h"
#include "session/metadata.h"

namespace quelt::session {

inline constexpr std::string_view kLegacyActivityID = "legacy-user-initialization";

struct activityFact {
  std::string id;
  int64_t at = 0;  // Unix milliseconds
  std::string run;
  friend bool operator==(const activityFact&, const activityFact&) = default;
};

// What the fact collector reads of one message.
struct activityMessage {
  std::string Role;
  int64_t Timestamp = 0;
  std::string ActivityID;
  std::string ActivityRunID;
};
using ActivityCallback = std::function<void(const activityMessage&)>;
// Calls the callback once per message, in list order.
using ActivityVisitor = std::function<void(const ActivityCallback&)>;
// A visitor over messages, which must outlive it.
ActivityVisitor visitActivityMessages(const std::vector<provider::Message>& messages);

// "message:" and 32 lower-case hexadecimal digits from the cryptographic random source.
std::string newActivityID();
// "activity:" and the hexadecimal SHA-256 digest of the ID: the mutation ID of its projection.
std::string activityReceipt(std::string_view id);

// The facts of a conversation sorted by time, then by ID: the archive's user messages (with one
// legacy fact standing for those without activity IDs when legacy is set), the current view's,
// and the run starts of the folder's run control record (none when dir is empty).
Result<std::vector<activityFact>> activityFacts(const Context& ctx, const ActivityVisitor& archive,
                                                const ActivityVisitor& current,
                                                std::string_view dir, bool legacy);

// Whether at least one fact would still change the record's projection.
bool activityRecoveryPending(const std::vector<activityFact>& facts, const metadataRecord& record);

}  // namespace quelt::session
