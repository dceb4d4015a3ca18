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
  registry->SetMode(permissionModeFromSettings(WebMode(), services_.DesktopSettings.get()));
  // The callbacks hold the server weakly: the registry outlives it.
  std::weak_ptr<Server> weak = weak_from_this();
  registry->SetApprovalFn([weak](const Context& ctx, std::string_view name, std::string_view args) {
    std::shared_ptr<Server> s = weak.lock();
    return s && s->handleToolApproval(ctx, name, args);
  });
  registry->SetAskUserFn(
      [weak](const Context& ctx, const std::vector<protocol::AskUserQuestion>& questions)
          -> Result<std::map<std::string, std::string>> {
        std::shared_ptr<Server> s = weak.lock();
        if (!s) return Canceled;
        return s->handleAskUser(ctx, questions);
      });
}

}  // namespace quelt::appserver
