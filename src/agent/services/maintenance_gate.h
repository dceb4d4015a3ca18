// The gate that state-changing and conversation-content operations pass before they run: one unit
// of maintenance work per operation, refused while maintenance, a deployment drain or an agent
// profile switch is under way.
//
// Run control owns the maintenance state and installs its gate with Agent::SetMaintenanceGate;
// tests install fakes. An agent without a gate admits every operation until it closes.
#pragma once

#include <functional>
#include <string>

namespace quelt::agent {

// What admission gives: the release of the unit taken (run it exactly once), or the refusal's
// code ("REMOTE_MAINTENANCE", "DEPLOYMENT_DRAINING", "agent_profile_switch_pending",
// "MAINTENANCE_UNAVAILABLE"), which is also the refusal's message.
struct MaintenanceWork {
  std::function<void()> release;
  std::string refusal;
};

class MaintenanceGate {
 public:
  virtual ~MaintenanceGate() = default;
  virtual MaintenanceWork acquireMaintenanceWork() = 0;
};

}  // namespace quelt::agent
