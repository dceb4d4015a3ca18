/*
 * Builds, classifies and answers the errors of requests that involve another device, and names
 * project folder failures. A raw error becomes a remoteProxyError in newRemoteTransportError,
 * which keeps the original as Cause so that Is and As still see it, and writeRemoteProxyError
 * turns that into status and body. Source separates the two kinds: plain refusals leave it empty,
 * classified transport failures fill it and so get the extra reply fields and a log entry.
 */
#include "frontend/appserver/request_errors.h"

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "frontend/appserver/reply.h"

namespace quelt::appserver {

std::string remoteProxyError::Message() const {
  if (!MessageText.empty()) return MessageText;
  if (Cause) return Cause.Message();
  return Code;
}

std::vector<Error> remoteProxyError::Unwrap() const {
  if (Cause) return {Cause};
  return {};
}

// Source, Cause and Retryable keep their defaults, so the reply holds just code and error, and
// nothing is logged.
Error newRemoteProxyError(int status, std::string code, std::string message) {
  auto e = std::make_shared<remoteProxyError>();
  e->Status = status;
  e->Code = std::move(code);
  e->MessageText = std::move(message);
  return Error(std::move(e));
}

Error mirrorScopeChangedError() {
  return newRemoteProxyError(403, std::string(kMirrorScopeChangedCode),
                             std::string(kMirrorScopeChangedMessage));
}

namespace {

std::string normalizeRemoteTransportStage(std::string_view stage) {
  std::string s(TrimSpace(stage));
  if (s == "request") return "send_request";
  if (s == "response") return "read_response";
  return s;
}

}  // namespace

// The device-specific classifications (SSH diagnostics and protocol codes) belong to transports
// this build does not have; every failure here is one of the generic kinds.
Error newRemoteTransportError(const Error& err, std::string_view transport,
                              std::string_view stage) {
  if (As<remoteProxyError>(err)) {
    // Walks down the first cause of each level and returns the inner error itself, so the text of
    // outer wrappers is dropped while its status and code survive.
    for (Error cur = err; cur;) {
      if (dynamic_cast<const remoteProxyError*>(cur.get())) return cur;
      std::vector<Error> causes = cur.Unwrap();
      cur = causes.empty() ? Error() : causes.front();
    }
  }
  // Starts as the generic 502; the checks below only narrow it. A deadline hit at stage "request"
  // ends as 504, "remote_upstream_timeout", reason "request_timeout", stage "send_request".
  auto e = std::make_shared<remoteProxyError>();
  e->Status = 502;
  e->Code = "remote_upstream_unavailable";
  e->MessageText = "暂时无法连接远程设备，请重试。";
  e->Source = "remote_transport";
  e->Reason = "upstream_unavailable";
  e->Retryable = true;
  e->Cause = err;
  e->Transport = std::string(TrimSpace(transport));
  e->Stage = normalizeRemoteTransportStage(stage);
  // Tested first and returned at once, so a timeout that also mentions an EOF is still reported as
  // a timeout.
  if (Is(err, DeadlineExceeded)) {
    e->Status = 504;
    e->Code = "remote_upstream_timeout";
    e->Reason = "request_timeout";
    e->MessageText = "远程请求超时，请稍后重试。";
    return Error(std::move(e));
  }
  const std::string text = ToLower(err.Message());
  // The text is searched as well, in lower case, for errors that carry the wording but not the
  // identity of ErrUnexpectedEOF. Both EOF branches change only reason and message; status and
  // code stay those of the 502.
  if (Is(err, ErrUnexpectedEOF) || text.find("unexpected eof") != std::string::npos) {
    e->Reason = "response_incomplete";
    e->MessageText = "远程连接在数据接收完成前中断，请重试。";
  } else if (Is(err, ErrEOF)) {
    e->Reason = "transport_interrupted";
    e->MessageText = "远程连接暂时中断，请重试。";
  }
  return Error(std::move(e));
}

void writeRemoteProxyError(net::ResponseWriter& w, const Error& err) {
  // Holds the newly classified error for the whole function, because p points into it.
  Error classified = err;
  const remoteProxyError* p = As<remoteProxyError>(err);
  if (!p) {
    classified = newRemoteTransportError(err, "remote", "request");
    p = As<remoteProxyError>(classified);
  }
  json::Value body = {{"code", p->Code}, {"error", p->Message()}};
  if (!p->Source.empty()) {
    body["source"] = p->Source;
    body["reason"] = p->Reason;
    body["retryable"] = p->Retryable;
    body["transport"] = p->Transport;
    body["stage"] = p->Stage;
    log::Warn("remote transport request failed", "source", p->Source, "reason", p->Reason,
              "retryable", p->Retryable, "transport", p->Transport, "stage", p->Stage, "cause",
              p->Cause);
  }
  writeJSON(w, p->Status, body);
}

// A wrapped remoteProxyError counts too. In web mode the 500 body has no code of its own, so
// writeJSON adds "request_failed".
void writeMirrorError(net::ResponseWriter& w, const Error& err) {
  if (As<remoteProxyError>(err)) return writeRemoteProxyError(w, err);
  writeJSON(w, 500, json::Value{{"error", err.Message()}});
}

// The first match wins, and the text of err is not passed on. errProjectBindingUnavailable has no
// branch of its own and gets the last pair, as does an unknown error. The HTTP status is left to
// the caller.
std::pair<std::string, std::string> projectWorkspaceFailure(const Error& err) {
  if (Is(err, errProjectBindingMissing)) {
    return {"PROJECT_BINDING_MISSING",
            "原项目关联已失效，历史仍可读取。请重新绑定项目后继续对话。"};
  }
  if (Is(err, errProjectBindingConflict)) {
    return {"PROJECT_BINDING_CONFLICT", "项目关联记录不一致，已暂停执行。请检查并重新绑定项目。"};
  }
  if (Is(err, ErrNotExist) || Is(err, errProjectNotDirectory)) {
    return {"PROJECT_FOLDER_MISSING",
            "原项目文件夹已不存在或不再是目录，历史仍可读取。请重新绑定项目后继续对话。"};
  }
  if (Is(err, ErrPermission)) {
    return {"PROJECT_FOLDER_INACCESSIBLE",
            "没有权限访问项目文件夹，已暂停执行。请检查服务器目录权限。"};
  }
  return {"PROJECT_BINDING_UNAVAILABLE",
          "暂时无法核验项目文件夹，已暂停执行。请检查服务器状态后重试。"};
}

}  // namespace quelt::appserver
