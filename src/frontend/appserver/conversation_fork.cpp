// Forking a conversation (with the fork bound to the source's project) and deleting one.
#include <nlohmann/json.hpp>
#include <variant>

#include "agent/agent.h"
#include "base/log.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/conversation_routes.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

// A failed fork and how it is answered.
struct forkSessionFailure {
  // The HTTP status of the answer; it is not repeated in the JSON body.
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string Source;
  // The id meant for the fork, or the id it really got. It stays empty for a refusal that comes
  // before the fork is requested, and is then left out of the body.
  std::string Target;
  // The step that failed: "core_fork", "project_metadata", "project_membership" or "final_read".
  // Empty before the fork is requested.
  std::string Stage;
  // Has three states: false when the agent answered the fork with an error, true when the fork
  // exists but a later step failed, and unset when nothing was requested yet or the outcome is
  // unknown.
  std::optional<bool> Complete;

  void write(net::ResponseWriter& w) const {
    // These three keys are present in every failure; the ones below appear only when they hold
    // something, so a client can tell "unknown" from "false" by the absence of fork_complete.
    json::Value body = {{"error", Message}, {"code", Code}, {"source_session_id", Source}};
    if (!Target.empty()) body["session_id"] = Target;
    if (!Stage.empty()) body["stage"] = Stage;
    if (Complete) body["fork_complete"] = *Complete;
    writeJSON(w, Status, body);
  }
};

struct forkReply {
  protocol::Session Session;
  std::optional<std::vector<json::RawMessage>> Messages;  // engaged: [] when empty
  std::string SourceSessionID;
};
QUELT_JSON_RECORD(forkReply, (Session, "session"), (Messages, "messages"),
                  (SourceSessionID, "source_session_id"));

using RequestFunc = std::function<Result<agent::EventPtr>(const Context&, agent::OpPtr)>;

// The catalogue entry of one conversation, or none.
Result<std::optional<protocol::Session>> catalogLookup(const Context& ctx,
                                                       const RequestFunc& request,
                                                       std::string_view id) {
  // Fetches the whole session list and scans it for the id. The caller has three outcomes to
  // handle: an error, an empty optional for an id that is not listed, and the entry.
  auto op = std::make_unique<protocol::OpListSessions>();
  op->ID = nextOpID("fork_catalog");
  Result<agent::EventPtr> answer = request(ctx, std::move(op));
  if (!answer.ok()) return answer.err();
  if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    // Code and message are folded into one text here, so callers cannot branch on the agent's
    // code.
    return NewError(e->Code + ": " + e->Message);
  }
  auto* list = dynamic_cast<const protocol::EventSessionListUpdate*>(answer->get());
  if (!list) return NewError("unexpected session catalog response");
  for (const protocol::Session& s : list->Sessions) {
    if (s.ID == id) return std::optional<protocol::Session>(s);
  }
  return std::optional<protocol::Session>();
}

}  // namespace

// The fork of a conversation, bound to the project of its source. Nothing is rolled back: a
// failure after the fork exists says so with fork_complete true.
static std::variant<protocol::EventSessionForked, forkSessionFailure> forkSessionWithProject(
    Server& server, const std::optional<desktop::Store>& store, const Context& ctx,
    std::unique_ptr<protocol::OpForkSession> op, const RequestFunc& request) {
  // Both ids are copied now because op is moved into the request further down, while the failures
  // after that still name them.
  const std::string source = op->SourceSessionID;
  const std::string target = op->NewSessionID;
  Result<std::optional<protocol::Session>> found = catalogLookup(ctx, request, source);
  if (!found.ok()) {
    return forkSessionFailure{503, "fork_source_unavailable", found.err().Message(), source};
  }
  if (!*found) {
    return forkSessionFailure{404, "session_not_found", "source session does not exist", source};
  }
  if ((*found)->Remote) {
    return forkSessionFailure{409, "fork_remote_mirror",
                              "fork the native session on its remote server", source};
  }
  // Resolved before the fork is requested: a source whose project folder cannot be determined is
  // refused while no new conversation exists yet.
  Server::ProjectWorkspace workspace = server.projectWorkspaceForSession(source);
  if (workspace.Err) {
    auto [code, message] = projectWorkspaceFailure(workspace.Err);
    return forkSessionFailure{409, code, message, source};
  }

  Result<agent::EventPtr> answer = request(ctx, std::move(op));
  // No answer does not mean no fork, as the agent may have carried it out. The failure therefore
  // names the target and leaves fork_complete unset, so the client can look for that id.
  if (!answer.ok()) {
    return forkSessionFailure{
        503, "fork_result_unknown", answer.err().Message(), source, target, "core_fork"};
  }
  // An error event is a definite refusal, hence fork_complete false and the agent's own code.
  if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    return forkSessionFailure{400, e->Code, e->Message, source, target, "core_fork", false};
  }
  auto* forked = dynamic_cast<const protocol::EventSessionForked*>(answer->get());
  if (!forked) {
    return forkSessionFailure{
        500, "fork_result_unknown", "unexpected fork response", source, target, "core_fork"};
  }
  protocol::EventSessionForked event = *forked;
  // A source without a project needs none of the binding steps. The project in the answer is
  // reset, so the reply shows the fork as unbound.
  if (!workspace.Bound || !workspace.Project) {
    event.Session.Project = protocol::SessionProject();
    return event;
  }

  const desktop::Project& project = *workspace.Project;
  // The id reported by the agent is used from here on, not the requested one.
  const std::string fork_id = event.Session.ID;
  // Shared by all steps below. The fork exists by now, so each of these failures carries its id
  // and fork_complete true.
  auto failed = [&](std::string stage, std::string message) {
    return forkSessionFailure{
        500, "fork_project_binding_failed", std::move(message), source, fork_id, std::move(stage),
        true};
  };
  {
    // The binding is stored in two places: first in the fork's metadata, then in the project's
    // session list in the desktop store. A failure between the two leaves the metadata written.
    auto update = std::make_unique<protocol::OpUpdateSessionMetadata>();
    update->ID = nextOpID("fork_project");
    update->SessionID = fork_id;
    protocol::SessionProject binding;
    binding.ProjectID = project.ID;
    binding.ProjectTitle = project.Title;
    // Directories that were not set are sent as an empty list.
    binding.AdditionalDirectories =
        project.AdditionalDirectories.value_or(std::vector<std::string>());
    binding.Bound = true;
    update->Patch.Project = binding;
    Result<agent::EventPtr> meta = request(ctx, std::move(update));
    if (!meta.ok()) return failed("project_metadata", meta.err().Message());
    if (auto* e = dynamic_cast<const protocol::EventError*>(meta->get())) {
      return failed("project_metadata", e->Code + ": " + e->Message);
    }
    if (!dynamic_cast<const protocol::EventSessionMetadata*>(meta->get())) {
      return failed("project_metadata", "unexpected metadata response");
    }
  }
  if (!store) return failed("project_membership", "desktop store unavailable");
  // Second half of the binding: the project takes the fork into its sessions.
  if (Result<desktop::Project> added = desktop::AddProjectSession(*store, project.ID, fork_id);
      !added.ok()) {
    return failed("project_membership", added.err().Message());
  }
  // Success is reported only after both halves are read back: the metadata through the catalogue
  // here, the membership through projectWorkspaceForSession below. A change made meanwhile thus
  // shows up as "final_read".
  Result<std::optional<protocol::Session>> reread = catalogLookup(ctx, request, fork_id);
  if (!reread.ok()) return failed("final_read", reread.err().Message());
  const std::optional<protocol::Session>& fork = *reread;
  if (!fork || fork->Remote || !fork->Project || fork->Project->ProjectID != project.ID ||
      !fork->Project->Bound) {
    return failed("final_read", "fork project metadata is missing or changed");
  }
  Server::ProjectWorkspace again = server.projectWorkspaceForSession(fork_id);
  if (again.Err) return failed("final_read", again.Err.Message());
  if (!again.Bound || !again.Project || again.Project->ID != project.ID) {
    return failed("final_read", "fork project membership is missing or changed");
  }
  // The event from the fork predates the binding, so its session is replaced by the entry just
  // read, which carries the project.
  event.Session = *fork;
  return event;
}

void Server::handleForkSession(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // The body is read before the id is checked.
  Result<std::string> body = r.ReadAll(r.Context());
  // The body is decoded twice: into doc, to make sure that it is an object, and then into the
  // operation. Valid JSON such as [] is refused by the first check.
  auto op = std::make_unique<protocol::OpForkSession>();
  json::Value doc;
  if (!body.ok() || json::Unmarshal(*body, &doc) || !doc.is_object() ||
      json::Unmarshal(*body, op.get())) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  Result<std::string> source = session::ValidateSessionID(sessionIDFromPath(r));
  if (!source.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid source session_id"}});
  const bool after_target = op->AfterAssistantMessageIndex || op->AfterUserTurnFromEnd;
  auto refuse = [&](std::string_view text) { writeJSON(w, 400, json::Value{{"error", text}}); };
  // The index -1 is accepted only together with one of the "after" fields: -1 with
  // after_user_turn_from_end 0 passes, while -1 alone and -2 in any combination are refused.
  if (op->BeforeUserMessageIndex < 0 && !(op->BeforeUserMessageIndex == -1 && after_target)) {
    return refuse("before_user_message_index must be >= 0");
  }
  if (op->BeforeUserMessageFromEnd && *op->BeforeUserMessageFromEnd < 0) {
    return refuse("before_user_message_from_end must be >= 0");
  }
  if ((op->AfterAssistantMessageIndex && *op->AfterAssistantMessageIndex < 0) ||
      (op->AfterUserTurnFromEnd && *op->AfterUserTurnFromEnd < 0)) {
    return refuse("after message index must be >= 0");
  }
  // Refuses both "after" fields together, and before_user_message_from_end together with either of
  // them.
  if ((op->AfterAssistantMessageIndex && op->AfterUserTurnFromEnd) ||
      (op->BeforeUserMessageFromEnd && after_target)) {
    return refuse("specify only one branch point");
  }
  // A conversation that runs on a cloud computer would be forked there; nobody is signed in, so
  // every conversation forks here. The new conversation gets no cloud account either.
  op->ID = nextOpID("forksession");
  // Set after the body was decoded, so the path decides the source and the server decides the new
  // id, whatever the body says.
  op->SourceSessionID = *source;
  op->NewSessionID = newSessionID();
  // Lets the static function above reach the agent without access to the server's private members.
  // The captured pointer is used only during the call below.
  RequestFunc request = [this](const Context& ctx, agent::OpPtr o) {
    return agent_->Request(ctx, std::move(o));
  };
  auto result = forkSessionWithProject(*this, desktopStore_, r.Context(), std::move(op), request);
  if (auto* failure = std::get_if<forkSessionFailure>(&result)) return failure->write(w);
  auto& event = std::get<protocol::EventSessionForked>(result);
  writeJSON(w, 200,
            forkReply{std::move(event.Session), std::move(event.Messages), event.SourceSessionID});
}

void Server::handleDeleteSession(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::optional<std::string> id = validSessionIDFromPath(w, r);
  // The 400 has already been written when there is no id.
  if (!id) return;
  // Nobody is signed in to a cloud account, so no conversation is deleted on a cloud computer.
  if (personalOwner_.empty()) {
    // The remote reference is read before anything is deleted. Only a conversation that is both
    // mirrored from an SSH device and in "personal" space mode is refused; other mirrors are
    // deleted like local ones.
    Result<std::optional<protocol::RemoteSession>> remote = localSessionRemote(r.Context(), *id);
    if (!remote.ok()) return writeMirrorError(w, remote.err());
    if (*remote && sshAliasFromDeviceID((*remote)->DeviceID).second &&
        (*remote)->SpaceMode == "personal") {
      return writeRemoteProxyError(w, mirrorScopeChangedError());
    }
  }
  // No terminal sessions run in this build, so none are stopped in the conversation's folder.
  auto op = std::make_unique<protocol::OpDeleteSession>();
  op->ID = nextOpID("delsession");
  op->SessionID = *id;
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  // Two kinds of failure meet here: a request that got no answer, which leaves code empty, and an
  // error event, which brings its own. Both are answered with 409.
  Error failure;
  std::string code;
  if (!answer.ok()) {
    failure = answer.err();
  } else if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    failure = NewError(e->Message);
    code = e->Code;
  }
  if (failure) {
    log::Warn("delete session failed", "session", *id, "error", failure);
    return writeRequestError(w, 409, failure,
                             json::Value{{"error", failure.Message()}, {"code", code}});
  }
  // Runs after the deletion has succeeded, so a failure to tidy the project lists is logged and
  // the client still gets its success.
  if (desktopStore_) {
    if (Error err = desktop::RemoveSessionFromProjects(*desktopStore_, *id)) {
      log::Warn("remove deleted session from projects failed", "session", *id, "error", err);
    }
  }
  writeJSON(w, 200, json::Value{{"deleted", true}});
}

}  // namespace quelt::appserver
