// The project folder a conversation is bound to, for the routes that run in it (chat, fork).
#include <chrono>

#include "agent/agent.h"
#include "base/path.h"
#include "base/strings.h"
#include "frontend/appserver/project_paths.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "session/ids.h"
#include "session/metadata.h"
#include "session/sqlite_store.h"

namespace quelt::appserver {

// Resolves a session ID to the local project folder it runs in, and checks that folder on disk.
// Membership comes from the desktop store's project lists; where the session has a metadata
// record, the agent's answer about it must agree with that choice. A blank ID, or a session with
// no project on either side, gives an unbound result without an error. The folder is checked last,
// so Folder and Project are filled in only on success.
Server::ProjectWorkspace Server::projectWorkspaceForSession(std::string_view session_id) {
  ProjectWorkspace out;
  // These failures keep Bound true beside Err, which sets them apart from the plain unbound
  // result.
  auto fail = [](Error err) {
    ProjectWorkspace f;
    f.Bound = true;
    f.Err = std::move(err);
    return f;
  };
  if (TrimSpace(session_id).empty()) return out;
  std::vector<desktop::Project> projects;
  if (desktopStore_) {
    Result<std::vector<desktop::Project>> listed =
        desktop::ListProjectsIncludingHidden(*desktopStore_);
    if (!listed.ok()) {
      out.Err = listed.err();
      return out;
    }
    projects = std::move(*listed);
  }
  std::optional<desktop::Project> chosen;
  for (desktop::Project& p : projects) {
    if (projectIsRemote(p) || !p.SessionIDs) continue;
    bool member = false;
    for (const std::string& id : *p.SessionIDs) member = member || id == session_id;
    if (!member) continue;
    // Two different projects listing the same session are ambiguous, so neither wins; a repeated
    // entry with the same ID is accepted.
    if (chosen && chosen->ID != p.ID) return fail(errProjectBindingConflict);
    chosen = std::move(p);
  }

  // The conversation's own record names the project it was made in, once it has one.
  Result<std::string> dir = session::SessionDir(sessionsDir_, session_id);
  bool has_record = false;
  if (dir.ok()) {
    Result<std::string> record =
        session::ReadRecord(Background(), filepath::Join(*dir, "metadata.json"));
    if (record.ok()) {
      has_record = true;
    } else if (!Is(record.err(), ErrNotExist)) {
      return fail(record.err());
    }
  }
  if (has_record) {
    if (!agent_) return fail(errProjectBindingUnavailable);
    auto op = std::make_unique<protocol::OpGetSessionMetadata>();
    op->ID = nextOpID("workspace_binding");
    op->SessionID = std::string(session_id);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    Result<agent::EventPtr> answer = agent_->Request(ctx, std::move(op));
    cancel();
    if (!answer.ok()) return fail(answer.err());
    const auto* meta = dynamic_cast<const protocol::EventSessionMetadata*>(answer->get());
    if (!meta) return fail(errProjectBindingUnavailable);
    session::SessionMetadata decoded;
    if (Error err = json::Unmarshal(meta->Metadata.bytes, &decoded)) return fail(err);
    // Remote sessions and records without a project ID are not compared. Otherwise the store must
    // have chosen the same ID: a record naming "a" fails as missing with no choice, and as a
    // conflict with "b".
    if (!decoded.Remote && decoded.Project && !decoded.Project->ProjectID.empty()) {
      if (!chosen) return fail(errProjectBindingMissing);
      if (chosen->ID != decoded.Project->ProjectID) return fail(errProjectBindingConflict);
    }
  }
  if (!chosen) return out;

  Result<SafeProjectPath> folder = safeProjectPath(chosen->FolderPath, "");
  if (!folder.ok()) return fail(folder.err());
  Result<FileInfo> info = Stat(folder->Target);
  if (!info.ok()) return fail(info.err());
  if (!info->IsDir()) return fail(errProjectNotDirectory);
  out.Folder = folder->Target;
  out.Bound = true;
  // The returned project carries the checked path, the same as Folder, instead of the stored
  // spelling.
  chosen->FolderPath = folder->Target;
  out.Project = std::move(chosen);
  return out;
}

}  // namespace quelt::appserver
