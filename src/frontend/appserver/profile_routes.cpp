// The local agent profile: what runs, what is saved, and the preparation of a restart with
// another profile (the agent drained, the conversations' waits ended, the profile saved). The
// desktop application then restarts the program, which starts with the saved profile.
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agentprofile/profile.h"
#include "base/strings.h"
#include "config/user_config.h"
#include "frontend/appserver/approval_hook.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

// The comparison is exact, so callers normalize the name first. The same two names stand in the
// GET reply and in the error text of the prepare route, and the three places have to agree.
bool switchableProfile(std::string_view name) {
  return name == "general" || name == "bioinformatics";
}

// The body of the successful prepare replies, so that a first and a repeated request get the same
// shape. restart is true with "ready_to_restart" and false with "unchanged".
json::Value prepareReply(const std::string& target, const std::string& running,
                         std::string_view status, bool restart, int64_t interrupted) {
  return json::Value{{"profile", target},
                     {"running_profile", running},
                     {"status", status},
                     {"restart_required", restart},
                     {"interrupted_turns", interrupted}};
}

}  // namespace

net::Handler Server::profileHandler(std::string_view handler) {
  // Web mode reports the account's profile, which belongs to the account service.
  if (WebMode()) return nullptr;
  using Method = RouteMethod;
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleDesktopAgentProfileGet", &Server::handleDesktopAgentProfileGet},
      {"handleDesktopAgentProfilePrepareSwitch", &Server::handleDesktopAgentProfilePrepareSwitch},
  };
  return boundHandler(kHandlers, handler);
}

// Read from the agent and not from the user config, so it can differ from the saved profile.
std::string Server::runningProfile() const {
  return agentprofile::Normalize(agent_ ? agent_->ProfileName() : "");
}

// Changes only the profile within the config handed to the callback and leaves its other settings
// as they are. The Agent section is created if there is none yet.
Error Server::saveAgentProfile(const std::string& profile) {
  return config::UpdateUserConfig(home_,
                                  [&](config::UserConfig& cfg) {
                                    if (!cfg.Agent) cfg.Agent.emplace();
                                    cfg.Agent->Profile = profile;
                                    return Error();
                                  })
      .Err;
}

// Three profiles can differ here: the running one comes from the agent, the saved one from the
// user config, the pending one from this process's memory. After a prepared switch from general to
// bioinformatics, running_profile is "general", saved_profile and pending_profile are
// "bioinformatics", and status is "ready_to_restart".
void Server::handleDesktopAgentProfileGet(net::ResponseWriter& w, net::Request&) {
  setCORSHeaders(w);
  Result<config::UserConfig> cfg = config::LoadUserConfig(home_);
  if (!cfg.ok()) return writeRequestError(w, 500, cfg.err());
  std::string target;
  int64_t interrupted = 0;
  {
    // Both fields are copied under one lock so that they describe the same switch. A prepare
    // request holds this mutex through its drain, so this read waits for it to end.
    std::lock_guard lock(profileSwitchMu_);
    target = profileSwitchTarget_;
    interrupted = profileSwitchInterrupted_;
  }
  const std::string running = runningProfile();
  auto [marketplace, bound] = agentprofile::MarketplaceID(running);
  if (!bound) {
    return writeJSON(w, 500,
                     json::Value{{"error", "running Agent Profile has no Marketplace binding"},
                                 {"code", "agent_profile_marketplace_missing"}});
  }
  std::string saved(TrimSpace(cfg->Agent ? cfg->Agent->Profile : ""));
  if (saved.empty()) saved = "general";
  const bool pending = !target.empty();
  json::Value body{{"scope", "device"},
                   {"running_profile", running},
                   {"marketplace_id", marketplace},
                   {"saved_profile", saved},
                   {"available_profiles", json::Value::array({"general", "bioinformatics"})},
                   {"restart_required", pending},
                   {"status", pending ? "ready_to_restart" : "running"}};
  if (pending) {
    body["pending_profile"] = target;
    body["interrupted_turns"] = interrupted;
  }
  // A variable that is set but blank is reported as an empty text, while the prepare route treats
  // it as not set.
  if (std::optional<std::string> env = LookupEnv("QUELT_AGENT_PROFILE")) {
    body["environment_profile"] = std::string(TrimSpace(*env));
  }
  writeJSON(w, 200, body);
}

// The order matters: checks first, then the drain, the end of the conversations' waits, the save,
// and the pending target last. A failure after a successful drain calls CancelRestartPreparation
// before the reply, so the agent is not left prepared for a restart that will not come.
void Server::handleDesktopAgentProfilePrepareSwitch(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  if (!sshRuntimeInstanceID_.empty()) {
    return writeJSON(w, 409,
                     json::Value{{"error",
                                  "profile switching through the local desktop restart handshake "
                                  "is unavailable on a shared SSH runtime"},
                                 {"code", "ssh_profile_switch_requires_maintenance"}});
  }
  if (!DesktopMode()) {
    return writeJSON(
        w, 409,
        json::Value{{"error",
                     "agent profile sidecar restart preparation is only available in desktop mode"},
                    {"code", "desktop_mode_required"}});
  }
  Result<std::string> body = r.ReadAll(r.Context());
  json::Value doc;
  // The one key "profile", a text; anything else is refused.
  if (!body.ok() || json::Unmarshal(*body, &doc) || !doc.is_object() || doc.size() > 1 ||
      (doc.size() == 1 && !doc.contains("profile")) ||
      (doc.contains("profile") && !doc["profile"].is_string())) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  // An empty object passes the check above and gives an empty name here, so Normalize decides what
  // it stands for before the name is tested.
  const std::string target = agentprofile::Normalize(doc.value("profile", ""));
  if (!switchableProfile(target)) {
    return writeJSON(w, 400,
                     json::Value{{"error", "profile must be general or bioinformatics"},
                                 {"code", "invalid_agent_profile"}});
  }
  // The environment overrides the saved profile, so a switch to another one would have no effect
  // after the restart. With the variable at "general", a request for "general" goes on and one for
  // "bioinformatics" gets 409.
  if (std::optional<std::string> env = LookupEnv("QUELT_AGENT_PROFILE");
      env && !TrimSpace(*env).empty()) {
    const std::string forced = agentprofile::Normalize(*env);
    if (!switchableProfile(forced) || forced != target) {
      return writeJSON(
          w, 409,
          json::Value{{"error", "QUELT_AGENT_PROFILE overrides the saved agent profile"},
                      {"code", "agent_profile_env_override"},
                      {"environment_profile", std::string(TrimSpace(*env))}});
    }
  }
  // Held until the reply is written, drain included. A second prepare request waits here and then
  // finds the target that the first one recorded.
  std::lock_guard lock(profileSwitchMu_);
  const std::string running = runningProfile();
  // A repeated request for the same target is answered from memory without another drain, so a
  // client can retry. A different target is refused, because the agent is already drained for the
  // first.
  if (!profileSwitchTarget_.empty()) {
    if (profileSwitchTarget_ == target) {
      return writeJSON(
          w, 200,
          prepareReply(target, running, "ready_to_restart", true, profileSwitchInterrupted_));
    }
    return writeJSON(w, 409,
                     json::Value{{"error", "a different agent profile is already ready to restart"},
                                 {"code", "agent_profile_switch_pending"},
                                 {"pending_profile", profileSwitchTarget_}});
  }
  // Nothing is drained, but the save still matters: it replaces a saved profile that differs from
  // the running one.
  if (target == running) {
    if (Error err = saveAgentProfile(target)) return writeRequestError(w, 500, err);
    return writeJSON(w, 200, prepareReply(target, running, "unchanged", false, 0));
  }
  if (!agent_) return writeRequestError(w, 500, NewError("agent unavailable"));
  auto [ctx, cancel] = WithTimeout(r.Context(), std::chrono::seconds(15));
  Result<agent::RestartDrainResult> drained = agent_->PrepareForRestart(ctx);
  // Read before cancel(), which ends the context itself and would make every failed drain look
  // like a timeout.
  const bool timed_out = ctx.Done();
  cancel();
  if (!drained.ok()) {
    // The drain restores normal admission itself when it fails.
    return writeJSON(w, timed_out ? 504 : 500,
                     json::Value{{"error", drained.err().Message()},
                                 {"code", timed_out ? "agent_profile_drain_timeout"
                                                    : "agent_profile_drain_failed"},
                                 {"interrupted_turns", 0}});
  }
  // The waits end before the save, so a failure here leaves the saved profile unchanged.
  if (Error err = finalizeProfileSwitchConversations(drained->SessionIDs)) {
    agent_->CancelRestartPreparation();
    return writeJSON(w, 500,
                     json::Value{{"error", err.Message()},
                                 {"code", "agent_profile_conversation_cleanup_failed"}});
  }
  if (Error err = saveAgentProfile(target)) {
    agent_->CancelRestartPreparation();
    return writeRequestError(w, 500, err);
  }
  // Set only after the save succeeded, because a non-empty target is what makes both routes report
  // a pending restart.
  profileSwitchTarget_ = target;
  profileSwitchInterrupted_ = drained->InterruptedTurns;
  writeJSON(w, 200,
            prepareReply(target, running, "ready_to_restart", true, drained->InterruptedTurns));
}

// Collects the sessions from the drained agent, the active chat runs and the durable approvals and
// questions, then ends the waits of each. The sources can overlap, and the set keeps one copy of
// each id. The first error stops the loop, so later sessions stay untouched.
Error Server::finalizeProfileSwitchConversations(const std::vector<std::string>& drained) {
  std::set<std::string> ids;
  // Blank ids are dropped here, since an id that fails validation below stops the whole cleanup.
  auto add = [&](std::string_view raw) {
    std::string id(TrimSpace(raw));
    if (!id.empty()) ids.insert(std::move(id));
  };
  for (const std::string& id : drained) add(id);
  for (const activeChatRun& run : chatRuns().activeChatRuns()) add(run.SessionID);
  for (const durablePendingApproval& a :
       interactions().listDurablePendingApprovalsWithPrefix(sessionsDir_, "")) {
    add(a.SessionID);
  }
  for (const durablePendingAskUser& q :
       interactions().listDurablePendingAskUsersWithPrefix(sessionsDir_, "")) {
    add(q.SessionID);
  }
  // Both locks are held through the whole loop. Other code that needs both has to take them in
  // this order, approvals before questions, or the two could deadlock.
  MutexLock approvals(approvalLifecycleMu);
  MutexLock questions(askUserLifecycleMu);
  for (const std::string& raw : ids) {
    // From here on the validated id is used for folders and lookups, and raw only for error texts.
    Result<std::string> id = session::ValidateSessionID(raw);
    if (!id.ok()) {
      return Errorf("finalize profile switch session \"%s\": %s", raw, id.err().Message());
    }
    Result<std::string> folder = session::SessionDir(sessionsDir_, *id);
    if (!folder.ok()) {
      return Errorf("resolve profile switch session \"%s\": %s", raw, folder.err().Message());
    }
    // No transcript seed: a batch the transcript shows without a record stays as it is.
    if (Error err = interactions().cancelDurablePendingApprovalsScoped(
            *folder, "", std::nullopt, chatRuns().activeChatRunOpIDsForSession(*id))) {
      return Errorf("cancel pending approvals for session \"%s\": %s", raw, err.Message());
    }
    clearAllPendingApprovalsForSession(*id);
    cancelPendingAskUsersForSession(*id);
    if (Error err = interactions().removeDurablePendingAskUsersForSession(*folder)) {
      return Errorf("remove pending ask_user state for session \"%s\": %s", raw, err.Message());
    }
    // Comes last because the approval cancel above asks for the op ids of the session's active
    // runs.
    chatRuns().finishActiveChatRunsForSession(*id);
  }
  return Error();
}

}  // namespace quelt::appserver
