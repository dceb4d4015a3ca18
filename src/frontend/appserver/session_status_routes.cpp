// POST /api/new (a fresh conversation id, or a session created with a workflow draft),
// GET /api/health and GET /api/desktop/status.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "protocol/workflow_draft.h"

namespace quelt::appserver {
namespace {

// Workflow stays unset for an empty body, and handleNewSession then answers with a bare id. A
// draft that is present must pass Validate before it goes to the agent.
struct newSessionBody {
  std::optional<protocol::WorkflowDraftImport> Workflow;
};
QUELT_JSON_RECORD(newSessionBody, (Workflow, "workflow"));

// The deployment status of this instance.
struct deploymentStatus {
  std::string Slot;
  std::string Role;
  std::string ReleaseID;
  std::string DefaultWorkerRelease;
  bool Ready = true;
  int64_t ActiveRuns = 0;
  std::string DataContract = "quelt-web-v1";
  int64_t DrainProtocol = 1;
};
// Only the two release fields carry kOmitEmpty: an empty release id drops its key, while an idle
// instance still reports active_runs as 0.
QUELT_JSON_RECORD(deploymentStatus, (Slot, "slot"), (Role, "role"),
                  (ReleaseID, "release_id", kOmitEmpty),
                  (DefaultWorkerRelease, "default_worker_release", kOmitEmpty), (Ready, "ready"),
                  (ActiveRuns, "active_runs"), (DataContract, "data_contract"),
                  (DrainProtocol, "drain_protocol"));

}  // namespace

void Server::handleNewSession(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // 2 MiB (2 * 1024 * 1024), set before ReadAll so that it governs this read.
  r.SetBodyLimit(2097152);
  Result<std::string> body = r.ReadAll(r.Context());
  newSessionBody req;
  // An empty body skips the parser, because empty text is not valid JSON and would turn a plain
  // new-session request into a 400.
  if (!body.ok() || (!body->empty() && json::Unmarshal(*body, &req))) {
    return writeJSON(w, 400, json::Value{{"error", "无效会话参数"}});
  }
  // Checked before the agent test below, so an invalid draft gets a 400 even when there is no
  // agent.
  if (req.Workflow) {
    if (Error err = req.Workflow->Validate()) {
      return writeJSON(w, 400, json::Value{{"error", err.Message()}});
    }
  }
  // Nothing is created on this path: the reply is a generated id with no "workflow" key.
  if (!req.Workflow || !agent_) {
    return writeJSON(w, 200, json::Value{{"ok", true}, {"session_id", newSessionID()}});
  }
  auto op = std::make_unique<protocol::OpCreateSession>();
  op->ID = nextOpID("new_session");
  op->Workflow = req.Workflow;
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  // meta points into the event held by answer, so answer must outlive it. It is null both for a
  // failed request and for an event of another type.
  auto* meta =
      answer.ok() ? dynamic_cast<const protocol::EventSessionMetadata*>(answer->get()) : nullptr;
  if (!meta) return writeSessionMetadataResult(w, answer);
  json::Value metadata;
  // Empty metadata is no error: the value stays null and the reply carries "workflow": null.
  if (!meta->Metadata.empty() && json::Unmarshal(meta->Metadata.bytes, &metadata)) {
    return writeJSON(w, 500, json::Value{{"error", "无法读取新会话工作流"}});
  }
  // The checks come first because operator[] throws on an array or string and would insert a
  // missing key.
  json::Value draft = metadata.is_object() && metadata.contains("workflow_draft")
                          ? metadata["workflow_draft"]
                          : json::Value();
  writeJSON(w, 200,
            json::Value{{"ok", true}, {"session_id", meta->SessionID}, {"workflow", draft}});
}

void Server::handleHealth(net::ResponseWriter& w, net::Request&) {
  setCORSHeaders(w);
  // Without an agent this is an empty object rather than null, since value() throws on a
  // non-object. The model then reads "" and provider_configured false.
  json::Value summary = agent_ ? agent_->providerState().ProviderSummary() : json::Value::object();
  deploymentStatus deployment;
  deployment.Slot = deploymentSlot_;
  deployment.Role = executionRole_;
  deployment.ReleaseID = releaseID_;
  deployment.ActiveRuns = static_cast<int64_t>(chatRuns_->activeChatRuns().size());
  // The deployment record goes through text and back so that its declared key names and omissions
  // apply inside this body.
  json::Value body = {{"status", "ok"},
                      {"agent", agent_ ? agent_->Name() : ""},
                      {"model", summary.value("model", "")},
                      {"mode", mode_},
                      {"version", appVersion_},
                      {"provider_configured", summary.value("configured", false)},
                      {"deployment", json::Value::parse(*json::Marshal(deployment))}};
  writeJSON(w, 200, body);
}

void Server::handleDesktopStatus(net::ResponseWriter& w, net::Request&) {
  setCORSHeaders(w);
  // Fields are copied from the summary one by one, so a new summary entry stays out of the reply
  // until it is listed below. For the API key, only has_api_key is copied.
  json::Value summary = agent_ ? agent_->providerState().ProviderSummary() : json::Value::object();
  json::Value body = {{"ok", true},
                      {"mode", mode_},
                      {"agent", agent_ ? agent_->Name() : ""},
                      {"model", summary.value("model", "")},
                      {"provider_configured", summary.value("configured", false)},
                      {"provider_auth_type", summary.value("auth_type", "")},
                      {"provider_api_type", summary.value("api_type", "")},
                      {"provider_api_base", summary.value("api_base", "")},
                      {"has_api_key", summary.value("has_api_key", false)},
                      {"halvikai_logged_in", summary.value("halvikai_logged_in", false)},
                      {"halvikai_username", summary.value("halvikai_username", "")},
                      {"workspace", workspace_},
                      {"sessions_dir", sessionsDir_},
                      {"runtime", runtimeStatusJSON()}};
  writeJSON(w, 200, body);
}

// Takes a new snapshot on each call. The desktop status and settings replies both use it, so a
// change to the record shows in both.
json::Value Server::runtimeStatusJSON() const {
  return json::Value::parse(*json::Marshal(runtimeStatusSnapshot()));
}

}  // namespace quelt::appserver
