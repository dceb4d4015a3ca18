// The desktop settings routes: read and change the desktop settings, choose the task folder, the
// conversation-store recovery (absent in this build) and the collaboration modes.
//
// Settings replies never carry the three credentials of the settings: the remote-control secret
// is written as "" and the two browser-connector tokens are left out. config.json keeps them,
// and a console that sends the groups back keeps them too (a blank secret is not taken, and the
// browser connector is not changed by the patch).
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "agent/model/provider_state.h"
#include "base/path.h"
#include "desktop/model_selection.h"
#include "desktop/settings.h"
#include "frontend/appserver/cloud_schedules.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "localization/localization.h"
#include "net/response_writer.h"

namespace quelt::appserver {
namespace {

// The keys of the patch body whose presence matters, beside the settings record itself.
struct settingsPatchExtras {
  std::optional<bool> MemoryEnabled;
  std::optional<std::string> DefaultReasoningEffort;
  bool DeleteExistingMemory = false;
  bool NormalizeModelSelection = false;
};
QUELT_JSON_RECORD(settingsPatchExtras, (MemoryEnabled, "memory_enabled"),
                  (DefaultReasoningEffort, "default_reasoning_effort"),
                  (DeleteExistingMemory, "delete_existing_memory"),
                  (NormalizeModelSelection, "normalize_model_selection"));

struct taskFolderRequest {
  std::string Path;
};
QUELT_JSON_RECORD(taskFolderRequest, (Path, "path"));

class storeSettingsSource final : public DesktopSettingsSource {
 public:
  explicit storeSettingsSource(desktop::Store store) : store_(std::move(store)) {}
  Result<std::string> PermissionMode() override {
    QUELT_ASSIGN_OR_RETURN(desktop::Settings settings, desktop::GetSettings(store_));
    return settings.PermissionMode;
  }

 private:
  desktop::Store store_;
};

const Error& errNoSettingsStore = *new Error(NewError("desktop store unavailable"));

}  // namespace

std::shared_ptr<DesktopSettingsSource> desktopStoreSettings(const desktop::Store& store) {
  return std::make_shared<storeSettingsSource>(store);
}

json::Value redactedSettings(const desktop::Settings& settings) {
  Result<std::string> encoded = json::Marshal(settings);
  json::Value out = encoded.ok() ? json::Value::parse(*encoded, nullptr, false) : json::Value();
  if (!out.is_object()) return json::Value::object();
  out["remote_control"]["secret"] = "";
  if (auto it = out.find("browser_connector"); it != out.end() && it->is_object()) {
    it->erase("agent_token");
    it->erase("device_token");
  }
  return out;
}

net::Handler Server::settingsHandler(std::string_view handler) {
  // Web mode keeps each user's permission settings in its own store.
  if (WebMode()) return nullptr;
  using Method = RouteMethod;
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleDesktopSettingsGet", &Server::handleDesktopSettingsGet},
      {"handleDesktopSettingsPatch", &Server::handleDesktopSettingsPatch},
      {"handleDesktopTaskFolderPut", &Server::handleDesktopTaskFolderPut},
      {"handleDesktopSessionRecovery", &Server::handleDesktopSessionRecovery},
      {"handleDesktopSessionRepair", &Server::handleDesktopSessionRecovery},
      {"handleCollaborationModes", &Server::handleCollaborationModes},
  };
  return boundHandler(kHandlers, handler);
}

void Server::handleDesktopSettingsGet(net::ResponseWriter& w, net::Request&) {
  setCORSHeaders(w);
  if (!desktopStore_) return writeRequestError(w, 500, errNoSettingsStore);
  Result<desktop::Settings> settings = desktop::GetSettings(*desktopStore_);
  if (!settings.ok()) return writeRequestError(w, 500, settings.err());
  json::Value provider = agent_ ? agent_->providerState().ProviderSummary() : json::Value::object();
  const int64_t memory = agent_ ? agent_->MemoryStatus().SizeBytes : 0;
  writeJSON(w, 200,
            json::Value{{"settings", redactedSettings(*settings)},
                        {"provider", std::move(provider)},
                        {"runtime", runtimeStatusJSON()},
                        {"memory", {{"size_bytes", memory}}},
                        {"paths",
                         {{"config", filepath::Join({home_, "config.json"})},
                          {"workspace", workspace_},
                          {"sessions_dir", sessionsDir_},
                          {"home", home_}}}});
}

void Server::handleDesktopSettingsPatch(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = r.ReadAll(r.Context());
  desktop::Settings patch;
  settingsPatchExtras extras;
  if (!body.ok() || json::Unmarshal(*body, &patch) || json::Unmarshal(*body, &extras)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  if (!patch.Language.empty() && patch.Language != "auto" &&
      localization::Normalize(patch.Language) != patch.Language) {
    return writeJSON(w, 400, json::Value{{"error", "unsupported language"}});
  }
  if (extras.DeleteExistingMemory && extras.MemoryEnabled.value_or(true)) {
    return writeJSON(
        w, 400, json::Value{{"error", "delete_existing_memory requires memory_enabled=false"}});
  }
  if (!desktopStore_) return writeRequestError(w, 500, errNoSettingsStore);
  if (extras.NormalizeModelSelection) {
    Result<desktop::Settings> normalized =
        desktop::NormalizeSettingsModel(*desktopStore_, resolveStoredModel(r.Context()));
    if (!normalized.ok()) {
      return writeJSON(w, 409, json::Value{{"error", normalized.err().Message()}});
    }
    return writeJSON(w, 200, json::Value{{"settings", redactedSettings(*normalized)}});
  }
  // The browser connector and the task folder have routes of their own.
  patch.BrowserConnector = desktop::BrowserConnectorSettings();
  patch.TaskFolder.clear();
  Result<desktop::Settings> saved = desktop::SaveSettingsPatch(
      *desktopStore_, patch, extras.DefaultReasoningEffort, extras.MemoryEnabled);
  if (!saved.ok()) return writeRequestError(w, 500, saved.err());
  // The skill market's client configuration is cached nowhere in this build, so there is no
  // cache to empty; the edited names would only be reported to an account sync, which has no
  // account here.
  if (extras.MemoryEnabled && agent_) agent_->SetMemoryEnabled(*extras.MemoryEnabled);
  applyPermissionMode();
  if (extras.DeleteExistingMemory) {
    // Without a signed-in account the memory account is the local one: the agent's own store.
    Error err = agent_ ? agent_->DeleteStoredMemory() : Error();
    if (err) {
      return writeJSON(
          w, 500, json::Value{{"error", err.Message()}, {"settings", redactedSettings(*saved)}});
    }
  }
  writeJSON(w, 200, json::Value{{"settings", redactedSettings(*saved)}});
}

void Server::handleDesktopTaskFolderPut(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = r.ReadAll(r.Context());
  taskFolderRequest req;
  if (!body.ok() || json::Unmarshal(*body, &req)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid JSON"}});
  }
  if (!desktopStore_)
    return writeJSON(w, 400, json::Value{{"error", errNoSettingsStore.Message()}});
  Result<desktop::Settings> saved = desktop::SaveTaskFolder(*desktopStore_, req.Path);
  if (!saved.ok()) return writeJSON(w, 400, json::Value{{"error", saved.err().Message()}});
  writeJSON(w, 200, json::Value{{"settings", redactedSettings(*saved)}});
}

void Server::handleDesktopSessionRecovery(net::ResponseWriter& w, net::Request& r) {
  // No desktop recovery controller runs in this build: both methods answer the plain not-found.
  net::NotFound(w, r);
}

void Server::handleCollaborationModes(net::ResponseWriter& w, net::Request&) {
  setCORSHeaders(w);
  writeJSON(w, 200, json::Value{{"modes", json::Value::array({"default", "plan"})}});
}

}  // namespace quelt::appserver
