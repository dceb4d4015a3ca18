// Leaving plan mode when a session goal becomes active: a goal that continues on its own cannot
// make progress while every turn is held to planning.
#include "agent/agent.h"

namespace quelt::agent {

bool Agent::leavePlanModeForGoal(std::string_view session_id) {
  Result<ContentSession> acquired = acquireContentSession(session_id);
  if (!acquired.ok() || acquired->session == nullptr) {
    if (acquired.ok() && acquired->release) acquired->release();
    return false;
  }
  bool changed = false;
  session::MetadataResult updated = acquired->session->UpdateMetadata(
      Background(), "", [&changed](session::SessionMetadata* proposed) {
        if (proposed->CollaborationMode == "plan") {
          proposed->CollaborationMode = "default";
          changed = true;
        }
        return Error();
      });
  if (acquired->release) acquired->release();
  return !updated.Err && changed;
}

}  // namespace quelt::agent
