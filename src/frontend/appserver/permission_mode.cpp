// The permission mode of the tool registry for turns over HTTP, so that no turn runs with the
// registry's default "full" against the user's setting.
#include "agent/agent.h"
#include "frontend/appserver/server.h"
#include "tools/registry.h"

namespace quelt::appserver {

std::string permissionModeFromSettings(bool web_mode, DesktopSettingsSource* settings) {
  if (web_mode || !settings) return "confirm";
  Result<std::string> mode = settings->PermissionMode();
  if (!mode.ok()) return "confirm";
  if (*mode == "full" || *mode == "readonly" || *mode == "confirm") return *mode;
  return "confirm";
}

void Server::applyPermissionMode() {
  if (!agent_) return;
  const std::shared_ptr<tools::Registry>& registry = agent_->ToolsRegistry();
  if (!registry) return;
  // Without the approval callbacks every call that needs approval is refused in "confirm".
  registry->SetMode(permissionModeFromSettings(WebMode(), services_.DesktopSettings.get()));
}

}  // namespace quelt::appserver
