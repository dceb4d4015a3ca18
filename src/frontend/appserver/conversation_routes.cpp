// The session routes: the list, a message window and the outline of one conversation, its goal
// and its metadata. Each is a thin adapter over one agent operation. The web mode roads belong
// to the hosted service, which this build cannot construct.
#include "frontend/appserver/conversation_routes.h"

#include <nlohmann/json.hpp>
#include <set>

#include "agent/agent.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

// Lists are engaged optionals, so that an empty one is written as [] rather than null.
struct sessionsReply {
  std::optional<std::vector<protocol::Session>> Sessions = std::vector<protocol::Session>();
};
QUELT_JSON_RECORD(sessionsReply, (Sessions, "sessions"));

struct messagesReply {
  std::optional<std::vector<json::RawMessage>> Messages = std::vector<json::RawMessage>();
  std::optional<protocol::Usage> Usage;
  int64_t Offset = 0;
  int64_t Total = 0;
  bool HasMoreBefore = false;
  bool HasMoreAfter = false;
};
QUELT_JSON_RECORD(messagesReply, (Messages, "messages"), (Usage, "usage"), (Offset, "offset"),
                  (Total, "total"), (HasMoreBefore, "has_more_before"),
                  (HasMoreAfter, "has_more_after"));

struct routesReply {
  std::optional<std::vector<protocol::MessageRoute>> Routes = std::vector<protocol::MessageRoute>();
};
QUELT_JSON_RECORD(routesReply, (Routes, "routes"));

struct goalReply {
  std::optional<protocol::SessionGoal> Goal;
};
QUELT_JSON_RECORD(goalReply, (Goal, "goal"));

// The common end of the three goal handlers. A goal update is answered with the goal, any error
// event with 400 and the agent's code, and any other event with 500.
void writeSessionGoalEvent(net::ResponseWriter& w, const agent::EventPtr& event) {
  if (auto* g = dynamic_cast<const protocol::EventSessionGoalUpdate*>(event.get())) {
    return writeJSON(w, 200, goalReply{g->Goal});
  }
  if (auto* e = dynamic_cast<const protocol::EventError*>(event.get())) {
    return writeJSON(w, 400, json::Value{{"error", e->Message}, {"code", e->Code}});
  }
  writeJSON(w, 500, json::Value{{"error", "unexpected goal response"}});
}

// A mirror reference: device, data home, space mode and owner.
struct remoteMirrorRef {
  std::string Device, Home, Mode, Owner;
};
remoteMirrorRef mirrorRefOf(const protocol::RemoteSession& r) {
  return {r.DeviceID, r.DataHomeID, r.SpaceMode, r.OwnerUsername};
}
// An empty space mode counts as "legacy_public", so a reference without a mode equals one that
// spells it out, while "" and "personal" differ. Device, home and owner have to match exactly.
bool sameMirrorRef(const remoteMirrorRef& a, const remoteMirrorRef& b) {
  auto mode = [](const std::string& m) { return m.empty() ? std::string("legacy_public") : m; };
  return a.Device == b.Device && a.Home == b.Home && mode(a.Mode) == mode(b.Mode) &&
         a.Owner == b.Owner;
}
// The second member of the parsed pair tells whether the id names an SSH device at all; the alias
// itself is not needed here.
bool isSSHDevice(std::string_view device) { return sshAliasFromDeviceID(device).second; }

}  // namespace

// Takes the route's own path value if there is one, and otherwise the segment after the first
// "sessions". A path /api/sessions/abc/fork splits into "", "api", "sessions", "abc", "fork" and
// gives "abc". The result is unchecked text, so callers pass it through ValidateSessionID.
std::string sessionIDFromPath(const net::Request& r) {
  std::string id(r.PathValue("sessionId"));
  if (!id.empty()) return id;
  std::vector<std::string> parts;
  std::string_view path = r.URL().Path;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // Without another slash the length is npos, which takes the rest of the path as the last
    // segment.
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Stopping one short of the end keeps parts[i + 1] in range; a path that ends in "sessions"
  // yields the empty string.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "sessions") return parts[i + 1];
  }
  return "";
}

// An empty optional means that the 400 has already been written, so the caller must return without
// writing again.
std::optional<std::string> validSessionIDFromPath(net::ResponseWriter& w, const net::Request& r) {
  Result<std::string> id = session::ValidateSessionID(sessionIDFromPath(r));
  if (!id.ok()) {
    writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
    return std::nullopt;
  }
  return *id;
}

protocol::MessageWindowRequest parseMessageWindowRequest(const net::Request& r) {
  protocol::MessageWindowRequest window;
  const url::Values& q = r.Query();
  // The offset is set only when the parameter is present and parses; otherwise the window keeps
  // its default, which leaves "not given" distinct from an explicit offset=0.
  if (q.Has("offset")) {
    if (Result<int64_t> n = ParseInt(q.Get("offset")); n.ok()) window.Offset = *n;
  }
  // Caps a page at 500 messages: limit=900 becomes 500 and limit=50 stays. Text that does not
  // parse keeps the default.
  if (Result<int64_t> n = ParseInt(q.Get("limit")); n.ok())
    window.Limit = std::min<int64_t>(*n, 500);
  return window;
}

net::Handler Server::conversationHandler(std::string_view handler) {
  using Method = void (Server::*)(net::ResponseWriter&, net::Request&);
  // Maps handler names to member functions. A new conversation route needs an entry here, or its
  // lookup ends in the null handler below.
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleListSessions", &Server::handleListSessions},
      {"handleGetMessages", &Server::handleGetMessages},
      {"handleGetMessageRoutes", &Server::handleGetMessageRoutes},
      {"handleGetSessionGoal", &Server::handleGetSessionGoal},
      {"handleUpdateSessionGoal", &Server::handleUpdateSessionGoal},
      {"handleDeleteSessionGoal", &Server::handleDeleteSessionGoal},
      {"handleGetSessionMetadata", &Server::handleGetSessionMetadata},
      {"handleUpdateSessionMetadata", &Server::handleUpdateSessionMetadata},
      {"handleForkSession", &Server::handleForkSession},
      {"handleDeleteSession", &Server::handleDeleteSession},
      {"handleSearchSession", &Server::handleSearchSession},
      {"handleSessionLogsDownload", &Server::handleSessionLogsDownload},
  };
  Method m = nullptr;
  for (const auto& [name, method] : kHandlers) {
    if (name == handler) m = method;
  }
  if (!m) return nullptr;
  // The handler holds only a weak reference, so a stored route does not keep the server alive.
  // This needs a server owned by a shared_ptr.
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak, m](net::ResponseWriter& w, net::Request& r) {
    // The locked pointer keeps the server alive for the length of the call. Once the server is
    // gone, the handler returns without writing anything.
    if (auto self = weak.lock()) ((*self).*m)(w, r);
  };
}

void Server::handleListSessions(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const url::Values& q = r.Query();
  // A request counts as relayed only in desktop mode, with the control header equal to "true" in
  // any letter case and a request id that is not empty. It then sees a narrower list than a direct
  // one.
  const bool relayed = DesktopMode() &&
                       AsciiEqualFold(r.Header().Get("X-Quelt-Remote-Control"), "true") &&
                       !r.Header().Get("X-Quelt-Remote-Request-ID").empty();
  const bool whole_catalog = q.Get("catalog") == "all";
  std::set<std::string, std::less<>> relay_set;
  // Without catalog=all, a relayed request lists the conversations it wants. Invalid ids are
  // dropped quietly, and if none remains the answer is an empty list without asking the agent.
  if (relayed && !whole_catalog) {
    for (const std::string& v : q.GetAll("relay_session_id")) {
      if (Result<std::string> id = session::ValidateSessionID(v); id.ok()) relay_set.insert(*id);
    }
    if (relay_set.empty()) return writeJSON(w, 200, sessionsReply{});
  }
  auto op = std::make_unique<protocol::OpListSessions>();
  op->ID = nextOpID("sessions");
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeRequestError(w, 500, answer.err());
  if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    json::Value body = {{"error", e->Message}, {"code", e->Code}};
    // The folder is added for this one code, so the client can show where the database was
    // expected.
    if (e->Code == "session_database_missing") body["path"] = filepath::Clean(sessionsDir_);
    // An unavailable catalogue is answered with 503, any other agent error with 500.
    return writeJSON(w, e->Code == "session_catalog_unavailable" ? 503 : 500, body);
  }
  auto* list = dynamic_cast<const protocol::EventSessionListUpdate*>(answer->get());
  if (!list) return writeJSON(w, 500, json::Value{{"error", "unexpected session list response"}});

  const bool all_profiles = q.Get("all_profiles") == "true";
  const std::string profile = all_profiles ? std::string() : agent_->ProfileName();
  sessionsReply reply;
  for (const protocol::Session& s : list->Sessions) {
    // The filters run from general to specific: mirror scope first, then profile, then the relay's
    // own limits.
    if (!sessionMirrorVisible(s.Remote)) continue;
    // The profile filter applies to local conversations that name a profile. Mirrored ones and
    // those with an empty profile are listed under every profile.
    if (!all_profiles && !s.Remote && !s.AgentProfile.empty() && s.AgentProfile != profile) {
      continue;
    }
    // Nobody is signed in to a cloud account, so no row belongs to another account.
    if (relayed) {
      // A relayed request gets no mirrored conversations, not even with catalog=all, which lifts
      // only the id filter below.
      if (s.Remote) continue;
      if (!whole_catalog && !relay_set.contains(s.ID)) continue;
    }
    reply.Sessions->push_back(s);
  }
  writeJSON(w, 200, reply);
}

void Server::handleGetMessages(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::optional<std::string> id = validSessionIDFromPath(w, r);
  if (!id) return;
  auto op = std::make_unique<protocol::OpGetMessages>();
  op->ID = nextOpID("messages");
  op->SessionID = *id;
  op->Window = parseMessageWindowRequest(r);
  // The scope check happens inside requestMessagesSnapshot, so a conversation outside the mirror
  // scope is refused before its messages are requested.
  Result<protocol::EventMessagesSnapshot> snap =
      requestMessagesSnapshot(r.Context(), std::move(op));
  if (!snap.ok()) return writeMirrorError(w, snap.err());
  // The operation asked for a window, and the reply's offset, total and flags come from it, so a
  // snapshot without one cannot be answered.
  if (!snap->Window) return writeJSON(w, 500, json::Value{{"error", "missing message window"}});
  messagesReply reply;
  // Assigning the list keeps the optional engaged, so a page without messages is still written as
  // [].
  reply.Messages = std::move(snap->Messages);
  reply.Usage = snap->Usage;
  reply.Offset = snap->Window->Offset;
  reply.Total = snap->Window->Total;
  reply.HasMoreBefore = snap->Window->HasMoreBefore;
  reply.HasMoreAfter = snap->Window->HasMoreAfter;
  writeJSON(w, 200, reply);
}

void Server::handleGetMessageRoutes(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> id = session::ValidateSessionID(r.PathValue("sessionId"));
  if (!id.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
  auto op = std::make_unique<protocol::OpGetMessages>();
  op->ID = nextOpID("message_routes");
  op->SessionID = *id;
  // Asks for the outline instead of a message window; the reply takes nothing but the routes from
  // the snapshot.
  op->RoutesOnly = true;
  Result<protocol::EventMessagesSnapshot> snap =
      requestMessagesSnapshot(r.Context(), std::move(op));
  if (!snap.ok()) return writeMirrorError(w, snap.err());
  routesReply reply;
  reply.Routes = std::move(snap->Routes);
  writeJSON(w, 200, reply);
}

void Server::handleGetSessionGoal(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::optional<std::string> id = validSessionIDFromPath(w, r);
  if (!id) return;
  auto op = std::make_unique<protocol::OpGetSessionGoal>();
  op->ID = nextOpID("goal");
  op->SessionID = *id;
  // An error returned here means that the request itself failed and gives 500. An error event from
  // the agent is a normal answer and is mapped by writeSessionGoalEvent.
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeRequestError(w, 500, answer.err());
  writeSessionGoalEvent(w, *answer);
}

void Server::handleUpdateSessionGoal(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::optional<std::string> id = validSessionIDFromPath(w, r);
  if (!id) return;
  auto op = std::make_unique<protocol::OpUpdateSessionGoal>();
  op->ID = nextOpID("goal");
  op->SessionID = *id;
  Result<std::string> body = r.ReadAll(r.Context());
  json::Value doc;
  // From here on, decoded collects every reason to refuse the body, so that one check further down
  // answers them all.
  bool decoded = body.ok() && !json::Unmarshal(*body, &doc) && doc.is_object();
  // A missing or null objective leaves the field of the operation untouched; a string sets it and
  // any other type refuses the body. The status below follows the same rule.
  if (decoded && doc.contains("objective")) {
    if (doc["objective"].is_string()) {
      op->Objective = doc["objective"].get<std::string>();
    } else if (!doc["objective"].is_null()) {
      decoded = false;
    }
  }
  if (decoded && doc.contains("status")) {
    if (doc["status"].is_string()) {
      op->Status = doc["status"].get<std::string>();
    } else if (!doc["status"].is_null()) {
      decoded = false;
    }
  }
  if (!decoded) return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  // Here, unlike above, null and missing differ: a missing budget changes nothing, null clears it,
  // and a positive integer sets it.
  if (doc.contains("token_budget")) {
    const json::Value& budget = doc["token_budget"];
    if (budget.is_null()) {
      op->ClearTokenBudget = true;
    } else if (budget.is_number_integer() && budget.get<int64_t>() > 0 &&
               !(budget.is_number_unsigned() && budget.get<uint64_t>() > INT64_MAX)) {
      op->TokenBudget = budget.get<int64_t>();
    } else {
      return writeJSON(w, 400,
                       json::Value{{"error", "token_budget must be a positive integer or null"}});
    }
  }
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeRequestError(w, 500, answer.err());
  writeSessionGoalEvent(w, *answer);
}

void Server::handleDeleteSessionGoal(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::optional<std::string> id = validSessionIDFromPath(w, r);
  if (!id) return;
  auto op = std::make_unique<protocol::OpUpdateSessionGoal>();
  op->ID = nextOpID("goal");
  op->SessionID = *id;
  // Deleting is an update with the clear flag, so it shares the operation and the reply of the
  // update route.
  op->Clear = true;
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeRequestError(w, 500, answer.err());
  writeSessionGoalEvent(w, *answer);
}

void Server::handleGetSessionMetadata(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // The raw value: an invalid id comes back from the agent as "invalid_session_id".
  std::string id(r.PathValue("sessionId"));
  // The mirror scope is checked before the metadata is requested, so the metadata of a
  // conversation outside it is not returned.
  if (Error err = requireLocalSessionScope(r.Context(), id)) return writeMirrorError(w, err);
  auto op = std::make_unique<protocol::OpGetSessionMetadata>();
  op->ID = nextOpID("get_metadata");
  op->SessionID = id;
  writeSessionMetadataResult(w, agent_->Request(r.Context(), std::move(op)));
}

void Server::handleUpdateSessionMetadata(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::optional<std::string> id = validSessionIDFromPath(w, r);
  if (!id) return;
  Result<std::string> body = r.ReadAll(r.Context());
  json::Value doc;
  protocol::SessionMetadataPatch patch;
  std::string mutation_id, ssh_connection_id;
  // The body has to be an object and also decode as a patch. The string fields outside the patch
  // are read by the loop below.
  bool decoded = body.ok() && !json::Unmarshal(*body, &doc) && doc.is_object() &&
                 !json::Unmarshal(*body, &patch);
  for (auto [key, out] : {std::pair{"mutation_id", &mutation_id},
                          std::pair{"ssh_connection_id", &ssh_connection_id}}) {
    // A missing or null field leaves its string empty. After the first wrong type the remaining
    // fields are skipped, since the body is refused anyway.
    if (!decoded || !doc.contains(key) || doc[key].is_null()) continue;
    if (!doc[key].is_string()) {
      decoded = false;
      continue;
    }
    *out = doc[key].get<std::string>();
  }
  if (!decoded) return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});

  // The commit outlives a client that disconnects meanwhile.
  const Context commit_ctx = WithoutCancel(r.Context());
  const bool ssh_policy = !sshRuntimeInstanceID_.empty();
  // Placeholder until commit replaces it. The branches that do not commit set err, which is
  // answered before event is looked at.
  Result<agent::EventPtr> event = NewError("metadata commit did not run");
  // Stores the agent's answer in event for the final reply and returns only a failure of the
  // request itself. An error event counts as success here and is turned into its status by
  // writeSessionMetadataResult.
  auto commit = [&](const protocol::SessionMetadataPatch& p) -> Error {
    auto op = std::make_unique<protocol::OpUpdateSessionMetadata>();
    op->ID = nextOpID("metadata");
    op->SessionID = *id;
    op->MutationID = mutation_id;
    op->Patch = p;
    op->SSHModelPolicy = ssh_policy;
    event = agent_->Request(commit_ctx, std::move(op));
    return event.ok() ? Error() : event.err();
  };

  Error err;
  // With a personal owner set, the patch is committed without comparing mirror references.
  if (!personalOwner_.empty()) {
    err = commit(patch);
  } else {
    Result<std::optional<protocol::RemoteSession>> existing = localSessionRemote(r.Context(), *id);
    if (!existing.ok()) return writeMirrorError(w, existing.err());
    const std::optional<protocol::RemoteSession>& requested = patch.Remote;
    // The reference that would hold after the commit: the one in the patch if given, otherwise the
    // stored one.
    const std::optional<protocol::RemoteSession>& effective = requested ? requested : *existing;
    const bool existing_ssh = *existing && isSSHDevice((*existing)->DeviceID);
    const bool requested_ssh = requested && isSSHDevice(requested->DeviceID);
    // Once SSH is involved on either side, a patch may not change the reference. With a stored SSH
    // device and a patch that names another device, the references differ and the patch is
    // refused, so it cannot reach the commit as a non-SSH mirror.
    if ((existing_ssh || requested_ssh) && *existing && requested &&
        !(sameMirrorRef(mirrorRefOf(**existing), mirrorRefOf(*requested)) &&
          (*existing)->SessionID == requested->SessionID)) {
      err = mirrorScopeChangedError();
    } else if (*existing && (*existing)->SpaceMode == "personal" && patch.Archived && !requested) {
      err = mirrorScopeChangedError();
    } else if (effective && isSSHDevice(effective->DeviceID)) {
      // An SSH mirror commits only against a verified server space, and without an SSH
      // remote manager none is verified.
      err = mirrorScopeChangedError();
    } else {
      // Any other device commits with the reference as given.
      err = commit(patch);
    }
  }
  if (err) {
    // A scope refusal keeps the status it carries. Other errors go through
    // writeSessionMetadataResult, which answers 503 with "commit_unknown", because the agent may
    // have applied the patch.
    if (As<remoteProxyError>(err)) return writeRemoteProxyError(w, err);
    return writeSessionMetadataResult(w, err);
  }
  // The event can still be an error event from the agent; its code then decides the status, for
  // example 409 for "SESSION_BUSY".
  writeSessionMetadataResult(w, event);
}

}  // namespace quelt::appserver
