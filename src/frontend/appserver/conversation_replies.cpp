// The reply writers and scope checks that the conversation routes share: request errors, the
// metadata result, a conversation's remote reference and its mirror scope, its messages
// snapshot, and the project folder it is bound to.
//
// This build has no SSH remote manager, so no SSH server space is ever verified: a conversation
// mirrored from an SSH device lies outside the scope (hidden from lists, refused with 403), while
// a plain local one and one mirrored from a relay device pass. Nobody is signed in to a cloud
// account, so no conversation belongs to another account and none runs in the cloud.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/log.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "protocol/conversation_records.h"

namespace quelt::appserver {
namespace {

// The generic text of a web-mode request error by status.
std::string_view webRequestErrorText(int status) {
  switch (status) {
    case 400:
      return "请求参数无效，请检查后重试";
    case 401:
      return "登录已失效，请重新登录";
    case 403:
      return "无权执行此操作";
    case 404:
      return "资源不存在或无权访问";
    case 409:
      return "数据状态已变化，请刷新后重试";
    case 413:
      return "请求内容超过大小限制";
    case 429:
      return "请求已达到上限，请稍后重试";
    case 502:
    case 503:
    case 504:
      return "依赖服务暂时不可用，请稍后重试";
    default:
      return "操作未能完成，请稍后重试";
  }
}

// The HTTP status of an agent error code of a metadata operation.
int metadataErrorStatus(std::string_view code) {
  if (code == "SESSION_BUSY" || code == "session_archived" || code == "session_not_archived") {
    return 409;
  }
  if (code == "session_deleted" || code == "session_not_found") return 404;
  if (code == "invalid_session_id") return 400;
  return 500;
}

// The dynamic type of an error, for the log.
std::string causeType(const Error& err) {
  if (!err) return "";
  const ErrorBase& base = *err.get();
  return typeid(base).name();
}

}  // namespace

void writeWebRequestError(net::ResponseWriter& w, int status, const Error& err, json::Value body) {
  if (!body.is_object()) body = json::Value::object();
  std::string code;
  if (auto it = body.find("code"); it != body.end() && it->is_string()) {
    code = it->get<std::string>();
  }
  if (code.empty()) code = std::string(defaultErrorCode(status));
  const std::string request_id = w.Header().Get(std::string(kRequestIDHeader));
  log::Warn("web request failed", "request_id", request_id, "code", code, "status", status,
            "cause_type", causeType(err));
  body["error"] = std::string(webRequestErrorText(status));
  body["code"] = code;
  body["request_id"] = request_id;
  writeJSON(w, status, body);
}

void Server::writeRequestError(net::ResponseWriter& w, int status, const Error& err,
                               json::Value body) const {
  if (WebMode()) return writeWebRequestError(w, status, err, std::move(body));
  writeJSON(w, status, body);
}

void Server::writeRequestError(net::ResponseWriter& w, int status, const Error& err) const {
  writeRequestError(w, status, err, json::Value{{"error", err.Message()}});
}

void Server::writeSessionMetadataResult(net::ResponseWriter& w,
                                        const Result<agent::EventPtr>& answer) {
  if (!answer.ok()) {
    return writeRequestError(
        w, 503, answer.err(),
        json::Value{{"error", answer.err().Message()}, {"code", "commit_unknown"}});
  }
  if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    return writeRequestError(w, metadataErrorStatus(e->Code), NewError(e->Message),
                             json::Value{{"error", e->Message}, {"code", e->Code}});
  }
  auto* meta = dynamic_cast<const protocol::EventSessionMetadata*>(answer->get());
  if (!meta) return writeJSON(w, 500, json::Value{{"error", "unexpected metadata response"}});
  json::Value metadata;
  if (meta->Metadata.empty() || json::Unmarshal(meta->Metadata.bytes, &metadata)) {
    metadata = json::Value();
  }
  writeJSON(w, 200,
            json::Value{{"ok", true},
                        {"metadata", metadata},
                        {"mutation_id", meta->MutationID},
                        {"committed_revision", meta->CommittedRevision}});
}

Result<std::optional<protocol::RemoteSession>> Server::localSessionRemote(
    const Context& ctx, std::string_view session_id) {
  if (!agent_) return NewError("session metadata unavailable");
  auto op = std::make_unique<protocol::OpGetSessionMetadata>();
  op->ID = nextOpID("mirror_scope");
  op->SessionID = std::string(session_id);
  Result<agent::EventPtr> answer = agent_->Request(ctx, std::move(op));
  if (!answer.ok()) return answer.err();
  if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    const int status = e->Code == "session_not_found" || e->Code == "session_deleted" ? 404 : 500;
    return newRemoteProxyError(status, e->Code, e->Message);
  }
  auto* meta = dynamic_cast<const protocol::EventSessionMetadata*>(answer->get());
  if (!meta) return NewError("session metadata unavailable");
  json::Value doc;
  if (meta->Metadata.empty() || json::Unmarshal(meta->Metadata.bytes, &doc) || !doc.is_object()) {
    return std::optional<protocol::RemoteSession>();
  }
  auto it = doc.find("remote");
  if (it == doc.end() || !it->is_object()) return std::optional<protocol::RemoteSession>();
  protocol::RemoteSession remote;
  if (Error err = json::Unmarshal(it->dump(), &remote)) return err;
  return std::optional<protocol::RemoteSession>(std::move(remote));
}

bool Server::sessionMirrorVisible(const std::optional<protocol::RemoteSession>& remote) const {
  if (!remote) return true;
  // No SSH server space is verified without an SSH remote manager.
  return !sshAliasFromDeviceID(remote->DeviceID).second;
}

Error Server::requireLocalSessionScope(const Context& ctx, std::string_view session_id) {
  if (!personalOwner_.empty()) return Error();
  Result<std::optional<protocol::RemoteSession>> remote = localSessionRemote(ctx, session_id);
  if (!remote.ok()) return remote.err();
  if (!sessionMirrorVisible(*remote)) return mirrorScopeChangedError();
  return Error();
}

Result<protocol::EventMessagesSnapshot> Server::requestMessagesSnapshot(
    const Context& ctx, std::unique_ptr<protocol::OpGetMessages> op) {
  if (Error err = requireLocalSessionScope(ctx, op->SessionID)) return err;
  if (!agent_) return NewError("agent unavailable");
  Result<agent::EventPtr> answer = agent_->Request(ctx, std::move(op));
  if (!answer.ok()) return answer.err();
  if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    if (e->Code == "session_not_found" || e->Code == "session_deleted") {
      return newRemoteProxyError(404, e->Code, e->Message);
    }
    return NewError(e->Message);
  }
  auto* snap = dynamic_cast<const protocol::EventMessagesSnapshot*>(answer->get());
  if (!snap) {
    const protocol::Event& event = **answer;
    return NewError("unexpected reply " + std::string(typeid(event).name()) + " to get_messages");
  }
  return *snap;
}

}  // namespace quelt::appserver
