// What the session store needs of the desktop store recovery: its status document, and whether a
// session folder still waits for its history to be restored in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "provider/message.h"

namespace quelt::session {

// The state of the desktop conversation store's recovery, kept in
// "session-recovery/state.json" beside the data folder. States: "normal", "recovering",
// "recovered", "partial".
struct DesktopRecoveryStatus {
  std::string State;
  std::string ActiveRoot;
  std::vector<std::string> Sources;
  std::string Reason;
  int64_t Recovered = 0;
  std::vector<std::string> Failures;
  std::string Detail;
  int64_t UpdatedAt = 0;
  friend bool operator==(const DesktopRecoveryStatus&, const DesktopRecoveryStatus&) = default;
};
QUELT_JSON_RECORD(DesktopRecoveryStatus, (State, "state"), (ActiveRoot, "active_root"),
                  (Sources, "sources", kOmitEmpty), (Reason, "reason", kOmitEmpty),
                  (Recovered, "recovered"), (Failures, "failures", kOmitEmpty),
                  (Detail, "detail", kOmitEmpty), (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(DesktopRecoveryStatus);

// The archive with every message of before that is in neither after nor archive put back at its
// place: directly before the first message that followed it in before and that the result holds,
// else at the end. Messages are compared by their JSON encoding, duplicates counted separately;
// the archive's own order is kept. A deep copy.
Result<std::vector<provider::Message>> preserveQuarantinedOriginals(
    const std::vector<provider::Message>& before, const std::vector<provider::Message>& after,
    const std::vector<provider::Message>& archive);

// True when the imported folder dir belongs to the active store of a recovery that still holds a
// damaged copy of sessions.db to restore from; false on any read or decoding failure.
bool restorePending(std::string_view dir);

}  // namespace quelt::session
