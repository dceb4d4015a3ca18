// The project routes of the desktop store: list, create, change, delete, hide and restore
// projects, put a conversation into a project, and authorise folders for projects.
//
// A mirrored project of an SSH device is never in the verified scope in this build (there is no
// SSH remote manager), so every write that names one is refused with the mirror-scope error, and
// writes of local and relay-device projects run at once.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/strings.h"
#include "desktop/legacy_history.h"
#include "desktop/model_selection.h"
#include "desktop/project_directories.h"
#include "desktop/projects.h"
#include "filebinding/filebinding.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

// AdditionalDirectories, Remote and Hidden are optional, so that a field left out of the body
// reaches the store as absent and not as an empty list or false.
struct projectCreateRequest {
  std::string Title;
  std::string Description;
  std::string FolderMode;
  std::string FolderPath;
  std::optional<std::vector<std::string>> AdditionalDirectories;
  std::optional<desktop::RemoteProjectRef> Remote;
  std::string SSHConnectionID;
  std::optional<bool> Hidden;
};
QUELT_JSON_RECORD(projectCreateRequest, (Title, "title"), (Description, "description"),
                  (FolderMode, "folder_mode"), (FolderPath, "folder_path"),
                  (AdditionalDirectories, "additional_directories"), (Remote, "remote"),
                  (SSHConnectionID, "ssh_connection_id"), (Hidden, "hidden"));

// Read from the same body as the project patch. NormalizeModelSelection turns the update into a
// renewal of the stored model choice, and the fields of the patch are then not applied.
struct projectPatchExtras {
  bool NormalizeModelSelection = false;
  std::string SSHConnectionID;
};
QUELT_JSON_RECORD(projectPatchExtras, (NormalizeModelSelection, "normalize_model_selection"),
                  (SSHConnectionID, "ssh_connection_id"));

struct projectSessionRequest {
  std::string SessionID;
  std::string SSHConnectionID;
};
QUELT_JSON_RECORD(projectSessionRequest, (SessionID, "session_id"),
                  (SSHConnectionID, "ssh_connection_id"));

struct authorizePathRequest {
  std::string Path;
};
QUELT_JSON_RECORD(authorizePathRequest, (Path, "path"));

struct projectReply {
  desktop::Project Project;
};
QUELT_JSON_RECORD(projectReply, (Project, "project"));

// The list is always an array, never null.
json::Value projectsJSON(const std::vector<desktop::Project>& projects) {
  json::Value list = json::Value::array();
  for (const desktop::Project& p : projects) {
    // A project is written to text and parsed back to get a value for the list. One that cannot be
    // written is left out, and the rest of the list is still sent.
    Result<std::string> encoded = json::Marshal(p);
    if (encoded.ok()) list.push_back(json::Value::parse(*encoded, nullptr, false));
  }
  return json::Value{{"projects", std::move(list)}};
}

// The four texts that name a mirror's server space; all empty for a local project.
struct mirrorRef {
  std::string Device, Home, Mode, Owner;
};

mirrorRef mirrorRefOf(const std::optional<desktop::RemoteProjectRef>& remote) {
  if (!remote) return {};
  return {remote->DeviceID, remote->DataHomeID, remote->SpaceMode, remote->OwnerUsername};
}

// Takes the same four texts from a conversation, so that its server space can be compared with a
// project's.
mirrorRef mirrorRefOf(const std::optional<protocol::RemoteSession>& remote) {
  if (!remote) return {};
  return {remote->DeviceID, remote->DataHomeID, remote->SpaceMode, remote->OwnerUsername};
}

// An empty mode means "legacy_public": a reference without a mode and one that spells it out are
// the same space if device, home and owner agree. The other three texts are compared as they
// stand.
bool sameMirror(const mirrorRef& a, const mirrorRef& b) {
  auto mode = [](const std::string& m) { return m.empty() ? std::string("legacy_public") : m; };
  return a.Device == b.Device && a.Home == b.Home && mode(a.Mode) == mode(b.Mode) &&
         a.Owner == b.Owner;
}

bool sshDevice(std::string_view device_id) { return sshAliasFromDeviceID(device_id).second; }

// Runs a write under the mirror scope of ref. Without an SSH remote manager no SSH server space
// is ever verified, so an SSH device is refused; for any other device the reference is its own
// verified scope.
Error commitRemoteMirror(const mirrorRef& ref, const std::function<Error(const mirrorRef&)>& fn) {
  if (sshDevice(ref.Device)) return mirrorScopeChangedError();
  // fn runs before this function returns, so callers may capture their locals by reference and
  // read the results afterwards. Its error is passed on unchanged.
  return fn(ref);
}

// Tells a bad folder in the request from a failure of the store by the error's wording. Changing
// the text of a store error that contains one of these phrases changes the reply from 400 to 500.
bool isProjectFolderRequestError(const Error& err) {
  if (!err) return false;
  const std::string text = err.Message();
  return text.find("project folder") != std::string::npos ||
         text.find("absolute path") != std::string::npos;
}

bool isRemoteError(const Error& err) { return As<remoteProxyError>(err) != nullptr; }

// Allocated once and not destroyed, so the error stays usable while other static objects are torn
// down at exit.
const Error& errNoDesktopStore = *new Error(NewError("desktop store unavailable"));

}  // namespace

net::Handler Server::projectRouteHandler(std::string_view handler) {
  // Web mode serves the cloud projects of its signed-in users, which this build does not have.
  if (WebMode()) return nullptr;
  using Method = RouteMethod;
  // Routes are found by these names, so a new project handler needs a row here. The table is built
  // at the first call and shared by later ones.
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleProjectsList", &Server::handleProjectsList},
      {"handleHiddenRemoteProjectsList", &Server::handleHiddenRemoteProjectsList},
      {"handleHiddenRemoteProjectRestore", &Server::handleHiddenRemoteProjectRestore},
      {"handleProjectsCreate", &Server::handleProjectsCreate},
      {"handleProjectsUpdate", &Server::handleProjectsUpdate},
      {"handleProjectsDelete", &Server::handleProjectsDelete},
      {"handleProjectAddSession", &Server::handleProjectAddSession},
      {"handleDesktopAuthorizePath", &Server::handleDesktopAuthorizePath},
      {"handleProjectPreview", &Server::handleProjectPreview},
  };
  return boundHandler(kHandlers, handler);
}

// Searches hidden projects too, so a hidden one can still be changed by its id. A missing store, a
// failed listing and an unknown id all come back as errors; update and add-session answer 404 for
// each of them, while delete and restore carry on and let the store decide.
Result<desktop::Project> Server::localProjectForScope(std::string_view project_id) {
  if (!desktopStore_) return errNoDesktopStore;
  QUELT_ASSIGN_OR_RETURN(std::vector<desktop::Project> projects,
                         desktop::ListProjectsIncludingHidden(*desktopStore_));
  for (desktop::Project& p : projects) {
    if (p.ID == project_id) return std::move(p);
  }
  return NewError("project not found");
}

// Returns a function that asks the agent which model to use. It keeps a copy of the context but a
// bare pointer to the server, so it must not outlive the server.
desktop::ModelResolver Server::resolveStoredModel(const Context& ctx) {
  return
      [this, ctx](std::string_view model, std::string_view effort) -> Result<desktop::ModelChoice> {
        const Error unavailable = NewError("暂无可用模型或当前模型不受支持");
        if (!agent_) return unavailable;
        auto op = std::make_unique<protocol::OpResolveModelSelection>();
        op->ID = nextOpID("normalize_model");
        op->Model = std::string(model);
        op->ReasoningEffort = std::string(effort);
        QUELT_ASSIGN_OR_RETURN(agent::EventPtr answer, agent_->Request(ctx, std::move(op)));
        auto* resolved = dynamic_cast<const protocol::EventModelSelectionResolved*>(answer.get());
        // An answer of another event type makes the cast null and is treated like a model that is
        // not available.
        if (!resolved || !resolved->Selection.Available) return unavailable;
        // A selection reached by automatic fallback is not written to the project: if "a" was
        // asked for and the agent falls back to "b", the choice stays "a" with its original
        // effort.
        if (resolved->Selection.ExecutionMode == "auto_fallback") {
          return desktop::ModelChoice{std::string(model), std::string(effort)};
        }
        return desktop::ModelChoice{resolved->Selection.Model, resolved->Selection.ReasoningEffort};
      };
}

// Tells the agent which project a conversation belongs to and which extra folders it has. Called
// after the store has been changed, since it sends the title and folders of the project it is
// given. The id is trimmed and validated first, and the validated form is the one sent.
Error Server::persistProjectSessionMetadata(std::string_view session_id,
                                            const desktop::Project& project) {
  const std::string trimmed(TrimSpace(session_id));
  if (trimmed.empty()) return NewError("session id is required");
  Result<std::string> id = session::ValidateSessionID(trimmed);
  if (!id.ok()) return NewError("invalid session id");
  if (!agent_) return NewError("agent unavailable");
  // The binding must reach the agent even when the caller has gone away; an SSH device's
  // agent may take as long as it needs, anything else gets ten seconds.
  Context ctx = Background();
  // Starts as a function that does nothing, so the call after the request is right with and
  // without a timeout.
  CancelFunc cancel = [] {};
  if (!(project.Remote && sshDevice(project.Remote->DeviceID))) {
    std::tie(ctx, cancel) = WithTimeout(Background(), std::chrono::seconds(10));
  }
  auto op = std::make_unique<protocol::OpUpdateSessionMetadata>();
  op->ID = nextOpID("project_metadata");
  op->SessionID = *id;
  protocol::SessionProject binding;
  binding.ProjectID = project.ID;
  binding.ProjectTitle = project.Title;
  binding.AdditionalDirectories =
      project.AdditionalDirectories.value_or(std::vector<std::string>());
  // Marks the patch as a binding to a project; the project's missing folder list is sent as an
  // empty one.
  binding.Bound = true;
  op->Patch.Project = std::move(binding);
  Result<agent::EventPtr> answer = agent_->Request(ctx, std::move(op));
  cancel();
  if (!answer.ok()) return answer.err();
  // The agent can refuse with an error event inside a successful answer, so a good result alone
  // does not prove that the binding was stored.
  if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    return Errorf("%s: %s", e->Code, e->Message);
  }
  return Error();
}

// Announces a change of the conversation catalogue. Outside desktop mode it does nothing, so
// callers need not test the mode.
void Server::raiseDesktopCatalog() {
  if (DesktopMode()) chatRuns().accountCatalog().changed(kDesktopSessionCatalog);
}

void Server::writeProjectList(net::ResponseWriter& w, bool hidden) {
  if (!desktopStore_) return writeRequestError(w, 500, errNoDesktopStore);
  Result<std::vector<desktop::Project>> listed =
      hidden ? desktop::ListHiddenRemoteProjects(*desktopStore_)
             : desktop::ListProjects(*desktopStore_);
  // The published-member filter changes nothing without a personal-space publication list.
  if (!listed.ok()) return writeRequestError(w, 500, listed.err());
  std::vector<desktop::Project> visible;
  {
    // The shared lock covers the whole filter, so the projects are judged against one state of the
    // mirrors. It is released before the reply is written, and a slow client does not hold it.
    std::shared_lock lock(remoteMirrorMu_);
    for (desktop::Project& p : *listed) {
      if (projectMirrorVisible(p.Remote)) visible.push_back(std::move(p));
    }
  }
  writeJSON(w, 200, projectsJSON(visible));
}

void Server::handleProjectsList(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // The capability question is answered before the store is touched, so it works without one.
  if (r.Query().Get("capabilities") == "1") {
    return writeJSON(w, 200, json::Value{{"multi_folder_projects", true}});
  }
  writeProjectList(w, false);
}

void Server::handleHiddenRemoteProjectsList(net::ResponseWriter& w, net::Request&) {
  setCORSHeaders(w);
  writeProjectList(w, true);
}

void Server::handleHiddenRemoteProjectRestore(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string id(r.PathValue("projectId"));
  if (!desktopStore_) return writeRequestError(w, 500, errNoDesktopStore);
  // Result needs a starting value; both branches below replace it before it is read.
  Result<desktop::Project> restored = errNoDesktopStore;
  // With a personal owner, restoring means clearing the hidden flag that handleProjectsDelete
  // sets. An unknown id is 404 here and other failures are 500.
  if (!personalOwner_.empty()) {
    restored = desktop::SetProjectHidden(*desktopStore_, id, false);
    if (!restored.ok()) {
      return writeRequestError(w, Is(restored.err(), ErrNotExist) ? 404 : 500, restored.err());
    }
  } else {
    Result<desktop::Project> found = localProjectForScope(id);
    // A project of a personal space is refused when no personal owner is set. A failed lookup does
    // not end the request; RestoreRemoteProject then reports the failure, which is answered with
    // 404.
    if (found.ok() && found->Remote && found->Remote->SpaceMode == "personal") {
      return writeRemoteProxyError(w, mirrorScopeChangedError());
    }
    restored = desktop::RestoreRemoteProject(*desktopStore_, id);
    if (!restored.ok()) return writeRequestError(w, 404, restored.err());
  }
  writeJSON(w, 200, projectReply{*restored});
}

void Server::handleProjectsCreate(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = r.ReadAll(r.Context());
  projectCreateRequest req;
  // Unmarshal returns an error that is true on failure, so a body that could not be read and one
  // that could not be parsed get the same reply.
  if (!body.ok() || json::Unmarshal(*body, &req)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  if (!desktopStore_) return writeRequestError(w, 500, errNoDesktopStore);
  desktop::Project created;
  Error err = commitRemoteMirror(mirrorRefOf(req.Remote), [&](const mirrorRef& verified) {
    // The mode and owner stored are those of the verified scope and not taken straight from the
    // body. They are set before the project is created, because the reference is saved with it.
    if (req.Remote) {
      req.Remote->SpaceMode = verified.Mode;
      req.Remote->OwnerUsername = verified.Owner;
    }
    Result<desktop::Project> made = desktop::CreateProjectWithDirectories(
        *desktopStore_, req.Title, req.Description, req.FolderMode, req.FolderPath,
        req.AdditionalDirectories, req.Remote, req.Hidden);
    if (!made.ok()) return made.err();
    created = std::move(*made);
    // The remote catalogue of a verified scope exists only for SSH personal spaces.
    return Error();
  });
  if (err) {
    // A remote error carries its own status and must be picked out first; the folder wording
    // decides between 400 and 500 for the rest.
    if (isRemoteError(err)) return writeRemoteProxyError(w, err);
    return writeRequestError(w, isProjectFolderRequestError(err) ? 400 : 500, err);
  }
  // A mirrored project leaves this machine's conversation catalogue as it was, so the change is
  // announced for local projects alone.
  if (!req.Remote) raiseDesktopCatalog();
  writeJSON(w, 200, projectReply{std::move(created)});
}

void Server::handleProjectsUpdate(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string id(r.PathValue("projectId"));
  Result<std::string> body = r.ReadAll(r.Context());
  json::Value doc;
  desktop::Project patch;
  projectPatchExtras extras;
  // The body is parsed three times: as a plain document, as the patch and as the extras. The
  // document must be an object, so an array or a bare value is refused before the patch is read.
  if (!body.ok() || json::Unmarshal(*body, &doc) || !doc.is_object() ||
      json::Unmarshal(*body, &patch) || json::Unmarshal(*body, &extras)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  std::optional<std::string> effort;
  // Taken from the plain document to tell an absent field from an empty one. "" gives a set value
  // holding an empty text, while a missing field or null leaves effort unset.
  if (auto it = doc.find("default_reasoning_effort"); it != doc.end() && it->is_string()) {
    effort = it->get<std::string>();
  }
  Result<desktop::Project> stored = localProjectForScope(id);
  if (!stored.ok()) return writeRequestError(w, 404, stored.err());
  // Every conversation may join a local project: none runs on a cloud computer in this build.
  desktop::Project updated;
  Error err = commitRemoteMirror(mirrorRefOf(stored->Remote), [&](const mirrorRef&) -> Error {
    // Normalising is a request of its own: it returns before the patch is applied. The resolver
    // asks this server's agent, and a project with a remote reference is refused.
    if (extras.NormalizeModelSelection) {
      if (stored->Remote) return mirrorScopeChangedError();
      QUELT_ASSIGN_OR_RETURN(updated, desktop::NormalizeProjectModel(
                                          *desktopStore_, id, resolveStoredModel(r.Context())));
      return Error();
    }
    if (stored->Remote && sshDevice(stored->Remote->DeviceID) && patch.SessionIDs) {
      for (const std::string& sid : *patch.SessionIDs) {
        Result<std::optional<protocol::RemoteSession>> remote =
            localSessionRemote(r.Context(), sid);
        if (!remote.ok() || !*remote ||
            !sameMirror(mirrorRefOf(*remote), mirrorRefOf(stored->Remote))) {
          return mirrorScopeChangedError();
        }
      }
    }
    std::function<void()> release = filebinding::Mutation();
    Result<desktop::Project> changed = desktop::UpdateProject(*desktopStore_, id, patch, effort);
    // The guard is given back before the result is examined, so success and failure both release
    // it. It is also free again before the agent is asked about the conversations below.
    release();
    if (!changed.ok()) return changed.err();
    updated = std::move(*changed);
    return Error();
  });
  if (err) {
    // A folder error is the client's mistake and gets 400. Remote errors are excluded first, since
    // their text could contain the same phrases.
    if (!isRemoteError(err) && isProjectFolderRequestError(err)) {
      return writeRequestError(w, 400, err);
    }
    return writeMirrorError(w, err);
  }
  // {"title":"x"} changes no binding and sends nothing to the agent. {"additional_directories":[]}
  // does, because a list that is present counts even when it is empty.
  const bool binding_changed =
      !extras.NormalizeModelSelection && (!patch.FolderPath.empty() || patch.AdditionalDirectories);
  if (binding_changed && !updated.Remote) {
    // The conversations keep their own copy of the title and folders, so each one is sent the new
    // values. The project is already saved at this point; the first failure ends the loop with a
    // 500.
    for (const std::string& sid : updated.SessionIDs.value_or(std::vector<std::string>())) {
      if (persistProjectSessionMetadata(sid, updated)) {
        return writeRequestError(w, 500, NewError("failed to update project directory bindings"));
      }
    }
  }
  if (!updated.Remote) raiseDesktopCatalog();
  writeJSON(w, 200, projectReply{std::move(updated)});
}

void Server::handleProjectsDelete(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // Held until the reply is written: a deletion is kept apart from every other binding change.
  std::function<void()> release = filebinding::Mutation();
  // Calls release on every way out of the handler, early returns included. It holds a reference to
  // release and is declared after it, so it is destroyed first.
  struct releaser {
    std::function<void()>& f;
    ~releaser() { f(); }
  } hold{release};
  const std::string id(r.PathValue("projectId"));
  if (!desktopStore_) return writeRequestError(w, 500, errNoDesktopStore);
  // Stays false in the personal-owner branch, which hides the project and does not announce a
  // catalogue change.
  bool found_local = false;
  if (!personalOwner_.empty()) {
    // Here a deletion is only a hidden flag, and handleHiddenRemoteProjectRestore can take it
    // back.
    Result<desktop::Project> hidden = desktop::SetProjectHidden(*desktopStore_, id, true);
    if (!hidden.ok()) return writeRequestError(w, 500, hidden.err());
  } else {
    Result<desktop::Project> found = localProjectForScope(id);
    if (found.ok() && found->Remote && found->Remote->SpaceMode == "personal") {
      return writeRemoteProxyError(w, mirrorScopeChangedError());
    }
    // Noted before the deletion, because afterwards the store can no longer tell whether the
    // project was local.
    found_local = found.ok() && !found->Remote;
    if (Error err = desktop::DeleteProject(*desktopStore_, id)) {
      return writeRequestError(w, 500, err);
    }
  }
  if (found_local) raiseDesktopCatalog();
  writeJSON(w, 200, json::Value{{"ok", true}});
}

void Server::handleProjectAddSession(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string project_id(r.PathValue("projectId"));
  Result<std::string> body = r.ReadAll(r.Context());
  projectSessionRequest req;
  if (!body.ok() || json::Unmarshal(*body, &req) || req.SessionID.empty()) {
    return writeJSON(w, 400, json::Value{{"error", "session_id is required"}});
  }
  // An id of spaces passes the empty test above, is trimmed to nothing here and is left to the
  // validation.
  Result<std::string> session_id = session::ValidateSessionID(TrimSpace(req.SessionID));
  if (!session_id.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
  Result<desktop::Project> stored = localProjectForScope(project_id);
  if (!stored.ok()) return writeRequestError(w, 404, stored.err());
  // Every conversation may join a local project: none runs on a cloud computer in this build.
  desktop::Project reported = *stored;
  // reported carries the project for both replies. It starts as the stored project, becomes empty
  // when binding in the store fails, and is the bound project when only the agent's part fails.
  Error err = commitRemoteMirror(mirrorRefOf(stored->Remote), [&](const mirrorRef&) -> Error {
    Result<std::optional<protocol::RemoteSession>> remote =
        localSessionRemote(r.Context(), *session_id);
    if (!remote.ok()) return remote.err();
    const bool project_ssh = stored->Remote && sshDevice(stored->Remote->DeviceID);
    const bool session_ssh = *remote && sshDevice((*remote)->DeviceID);
    // If either side is on an SSH device, both must be mirrors of the same server space. A
    // conversation on an SSH device is thus refused for a local project, and nothing is written
    // before this test.
    if (project_ssh || session_ssh) {
      if (!stored->Remote || !*remote ||
          !sameMirror(mirrorRefOf(stored->Remote), mirrorRefOf(*remote))) {
        return mirrorScopeChangedError();
      }
    }
    // The store comes first, since the agent is sent the title and folders of the project that
    // BindProjectSession returns. If the agent then fails, the store keeps the binding.
    Result<desktop::Project> bound =
        desktop::BindProjectSession(*desktopStore_, project_id, *session_id);
    if (!bound.ok()) {
      reported = desktop::Project();
      return bound.err();
    }
    reported = *bound;
    return persistProjectSessionMetadata(*session_id, *bound);
  });
  if (err) {
    const remoteProxyError* remote = As<remoteProxyError>(err);
    // A remote error with a status of its own, such as a changed mirror scope, is passed on. A
    // remote 500 joins the other failures in the common reply below.
    if (remote && remote->Status != 500) return writeRemoteProxyError(w, err);
    Result<std::string> encoded = json::Marshal(reported);
    json::Value project =
        encoded.ok() ? json::Value::parse(*encoded, nullptr, false) : json::Value::object();
    // The reply includes the project as far as it got, so a client can see whether the store holds
    // the binding although the agent does not. A project that cannot be written becomes an empty
    // object.
    return writeJSON(w, 500,
                     json::Value{{"error", "failed to persist session project binding"},
                                 {"code", "session_metadata_persist_failed"},
                                 {"project", std::move(project)}});
  }
  // Announced for mirrored projects too, unlike in create and update.
  raiseDesktopCatalog();
  writeJSON(w, 200, projectReply{std::move(reported)});
}

void Server::handleDesktopAuthorizePath(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // The mode is tested before the body is read, so outside desktop mode even a malformed request
  // gets the 404.
  if (!DesktopMode()) {
    return writeJSON(
        w, 404,
        json::Value{{"error", "desktop path authorization is only available in desktop mode"}});
  }
  Result<std::string> body = r.ReadAll(r.Context());
  authorizePathRequest req;
  if (!body.ok() || json::Unmarshal(*body, &req)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  if (!desktopStore_) return writeRequestError(w, 500, errNoDesktopStore);
  Result<desktop::AuthorizedProjectFolder> folder =
      desktop::AuthorizeProjectFolder(*desktopStore_, req.Path);
  if (!folder.ok()) {
    // Errors whose text names a project folder or an absolute path are put down to the chosen path
    // and get 400; the others count as store failures.
    return writeRequestError(w, isProjectFolderRequestError(folder.err()) ? 400 : 500,
                             folder.err());
  }
  // The folder is written to text and parsed back to fit into the reply; if that fails, the reply
  // is still 200 with an empty object.
  Result<std::string> encoded = json::Marshal(*folder);
  writeJSON(w, 200,
            json::Value{{"folder", encoded.ok() ? json::Value::parse(*encoded, nullptr, false)
                                                : json::Value::object()}});
}

}  // namespace quelt::appserver
