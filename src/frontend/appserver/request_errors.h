// The error shapes that the conversation, project and chat routes answer with: the error of
// everything that concerns another device (`remoteProxyError`), the mirror-scope refusal, and the
// failures of a conversation's project folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/response_writer.h"

namespace quelt::appserver {

// A failure to reach or trust another device, or a refusal on its behalf. Its text is Message,
// else the cause's text, else Code; it unwraps to Cause.
class remoteProxyError final : public ErrorBase {
 public:
  int Status = 0;
  std::string Code;
  std::string MessageText;  // the user-facing text
  Error Cause;
  // "remote_transport" for a classified transport failure; empty for a plain refusal.
  std::string Source;
  std::string Reason;
  bool Retryable = false;
  std::string Transport;
  std::string Stage;

  std::string Message() const override;
  std::vector<Error> Unwrap() const override;
};

// A plain refusal: status, code and message, no source.
Error newRemoteProxyError(int status, std::string code, std::string message);

// The refusal of a mirrored entry whose server space is not the verified one: 403
// "REMOTE_MIRROR_SCOPE_CHANGED".
inline constexpr std::string_view kMirrorScopeChangedCode = "REMOTE_MIRROR_SCOPE_CHANGED";
inline constexpr std::string_view kMirrorScopeChangedMessage =
    "这个本机入口不属于当前已核验的服务器空间，请重新同步服务器。";
Error mirrorScopeChangedError();

// A raw failure on the way to another device as a remoteProxyError: one already is (or wraps)
// such an error and is returned as it is; a deadline is a retryable 504; anything else a
// retryable 502 "remote_upstream_unavailable", with a reason for a cut-off answer or an
// interrupted transport. Stage "request" is stored as "send_request", "response" as
// "read_response".
Error newRemoteTransportError(const Error& err, std::string_view transport, std::string_view stage);

// Writes a remoteProxyError with its status as {"code", "error"}, and with "source", "reason",
// "retryable", "transport" and "stage" when it has a source (then a warning is logged). Any other
// error is classified first as a transport failure of transport "remote", stage "request". The
// cause never reaches the reply.
void writeRemoteProxyError(net::ResponseWriter& w, const Error& err);

// A remoteProxyError through writeRemoteProxyError; any other error 500 {"error": text}.
void writeMirrorError(net::ResponseWriter& w, const Error& err);

// The failures that the lookup of a conversation's project folder reports (compared by
// identity).
inline const Error& errProjectBindingConflict = *new Error(NewError("project bindings disagree"));
inline const Error& errProjectBindingUnavailable =
    *new Error(NewError("project binding could not be read"));
inline const Error& errProjectBindingMissing =
    *new Error(NewError("project binding has no registered membership"));
inline const Error& errProjectNotDirectory =
    *new Error(NewError("project root is not a directory"));

// The code and message of a project folder failure, for the chat route and the session fork.
std::pair<std::string, std::string> projectWorkspaceFailure(const Error& err);

}  // namespace quelt::appserver
