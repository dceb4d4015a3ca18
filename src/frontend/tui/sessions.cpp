// Actions on whole sessions (/new, /fork, /rename, /archive, /delete), the small agent commands
// (/mcp, /skills, /plan) and the routing of request answers.
#include <algorithm>

#include "agent/agent.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "frontend/tui/model.h"
#include "protocol/settings_events.h"
#include "protocol/settings_ops.h"

namespace quelt::tui {

namespace {

// Applies to requests made through model::request; the stop watch passes its own limit of 3
// seconds.
constexpr auto requestTimeout = std::chrono::seconds(20);

// s padded with blanks to n code points.
std::string PadChars(std::string_view s, size_t n) {
  // Counting code points instead of bytes keeps columns with accented names from falling short.
  // "stdio" padded to 6 gains one blank; text longer than n is returned uncut.
  std::string out(s);
  for (size_t c = utf8::RuneCount(s); c < n; ++c) out += ' ';
  return out;
}

}  // namespace

// The kind and ctx return with the answer: kind selects the handler and names the request in a
// failure line, ctx carries what that handler needs to know.
Cmd model::request(const std::string& kind, std::shared_ptr<protocol::Op> op, std::any ctx) {
  return requestCmdTimeout(ag, kind, std::move(op), std::move(ctx), requestTimeout);
}

// True means the command was refused and the user told, so the caller must return without acting.
bool model::refuseWhileInflight(const std::string& cmd) {
  if (!inflight) return false;
  appendTurn("system", Sprintf(Text("cannot %s during a turn (Esc to stop it first)"), cmd));
  return true;
}

// Clears what belongs to a single conversation, including tool approvals. The chosen model, effort
// and plan mode are not touched and carry over.
void model::switchSession(const std::string& id) {
  sessionID = id;
  sessionTitle.clear();
  history.clear();
  edit.reset();
  // These are positions in history, so they must be dropped together with it; otherwise later
  // output could address entries that no longer exist.
  agentIdx = reasoningIdx = -1;
  pendingTools.clear();
  subagentIdx.clear();
  turnCount = 0;
  workspaceFiles = 0;
  allowed.clear();
  allowedBatches.clear();
  agentStatus.clear();
  agentStatusKind.clear();
  contextUsage.reset();
  taskSummary.clear();
  editedFiles.clear();
  resetRenderCaches();
  refreshViewport();
}

// The notes come last because switchSession empties the transcript, and the place is applied
// before placeLine describes it.
void model::startNewSession() {
  switchSession(newChatSessionID());
  applyPlace(launchPlace());
  refreshViewport();
  appendTurn("system", "new session: " + sessionID);
  appendTurn("system", placeLine());
}

Cmd model::handleFork() {
  if (refuseWhileInflight("/fork")) return nullptr;
  // Both must be empty to refuse. A single note in the transcript, even one from this command, is
  // enough to let the next /fork through.
  if (turnCount == 0 && history.empty()) {
    appendTurn("system", Text("nothing to fork yet: send a message first"));
    return nullptr;
  }
  auto op = std::make_shared<protocol::OpForkSession>();
  op->ID = newOpID("req");
  op->SourceSessionID = sessionID;
  op->NewSessionID = newChatSessionID();
  op->AfterUserTurnFromEnd = 0;
  return request("fork", op);
}

// An answer without a fork event is ignored and leaves the current session in place.
Cmd model::onForked(const requestResultMsg& r) {
  const auto* f = dynamic_cast<const protocol::EventSessionForked*>(r.ev.get());
  if (!f) return nullptr;
  // Saved before sessionID is overwritten, since the note names both sessions.
  std::string source = sessionID;
  // The copy holds the same conversation: the transcript on screen stays as it is.
  sessionID = f->Session.ID;
  sessionTitle = f->Session.Title;
  turnCount = static_cast<int>(f->Session.TurnCount);
  // Unlike switchSession, only details tied to the session's identity are replaced here; the usage
  // figure of the source is dropped.
  contextUsage.reset();
  refreshWorkspaceFiles();
  appendTurn("system", Sprintf(Text("forked %s → %s (the original session is unchanged)"), source,
                               sessionID));
  viewport.GotoBottom();
  return bindProjectCmd(sessionID, project);
}

// Allowed during a turn. The session ID and title go along as context, so the answer can be
// applied correctly even if another session is open by then.
Cmd model::handleRename(const std::string& title) {
  if (title.empty()) {
    appendTurn("system", Text("usage: /rename <new title>"));
    return nullptr;
  }
  auto op = std::make_shared<protocol::OpUpdateSessionMetadata>();
  op->ID = newOpID("req");
  op->SessionID = sessionID;
  op->Patch.Title = title;
  return request("rename", op, sessionAction{sessionID, true, title});
}

Cmd model::handleArchive(const std::string& id, bool current) {
  // A running turn blocks archiving the open session but not another one from the list.
  if (current && refuseWhileInflight("/archive")) return nullptr;
  auto op = std::make_shared<protocol::OpUpdateSessionMetadata>();
  op->ID = newOpID("req");
  op->SessionID = id;
  op->Patch.Archived = true;
  op->Patch.ArchivedAt = clock->Now().UnixMilli();
  return request("archive", op, sessionAction{id, current, ""});
}

// Opens a confirmation picker with the cursor on Cancel, so pressing Enter straight away deletes
// nothing. The request is made from the picker's callback.
void model::confirmDelete(const std::string& id, bool current) {
  if (current && refuseWhileInflight("/delete")) return;
  if (current && turnCount == 0 && history.empty()) {
    appendTurn("system", Text("this session has nothing in it yet"));
    return;
  }
  std::vector<pickerItem> items = {
      {Text("Cancel"), "", "cancel"},
      {Text("Delete for good"), Text("removes its messages and workspace files"), "delete"}};
  openPicker(Sprintf(Text("Delete session %s? This cannot be undone."), id), items, 0,
             [id, current](model& m, const pickerItem& it) -> Cmd {
               if (it.value != "delete") return nullptr;
               auto op = std::make_shared<protocol::OpDeleteSession>();
               op->ID = newOpID("req");
               op->SessionID = id;
               return m.request("delete", op, sessionAction{id, current, ""});
             });
}

// Runs after the request succeeded and brings the local state in line with it.
void model::onSessionAction(const std::string& kind, const sessionAction& a) {
  if (kind != "rename" && kind != "delete" && kind != "archive") return;
  // Must precede the notes below, as starting a session clears the transcript. The ID is compared
  // again because the user may have switched sessions while the request was pending.
  if (kind != "rename" && a.current && a.id == sessionID) startNewSession();
  if (kind == "delete") {
    // A failure here does not undo the deletion, so its error is shown and the deletion note still
    // follows.
    if (projects) {
      if (Error err = projects->RemoveSessionFromProjects(a.id)) {
        appendTurn("error",
                   Sprintf(Text("the session was deleted but its project entry remains: %v"),
                           err.Message()));
      }
    }
    appendTurn("system", Sprintf(Text("deleted session %s"), a.id));
  } else if (kind == "rename") {
    // Judged by the session open now, not by the one open when the request was made; other
    // sessions get their new title in the titles map.
    if (a.id == sessionID) {
      sessionTitle = a.title;
      appendTurn("system", Sprintf(Text("renamed this session to %q"), a.title));
    } else {
      titles[a.id] = a.title;
      appendTurn("system", Sprintf(Text("renamed session %s to %q"), a.id, a.title));
    }
  } else {
    appendTurn("system",
               Sprintf(Text("archived session %s (restore it from the desktop app)"), a.id));
  }
  refreshViewport();
}

Cmd model::handleMCP(const std::vector<std::string>& args) {
  // Fewer than two words always means a listing, so "/mcp", "/mcp list" and a bare "/mcp on"
  // behave alike.
  if (args.size() >= 2) {
    std::string verb = ToLower(args[0]);
    if (verb == "on" || verb == "off" || verb == "enable" || verb == "disable") {
      auto op = std::make_shared<protocol::OpToggleMCPServer>();
      op->ID = newOpID("req");
      op->Name = args[1];
      op->Enabled = verb == "on" || verb == "enable";
      // Listing and toggling are answered by the same kind of event; this flag tells onMCP which
      // of them was asked for.
      return request("mcp", op, false);
    }
    appendTurn("system", Text("usage: /mcp [on|off <server>]"));
    return nullptr;
  }
  auto op = std::make_shared<protocol::OpListMCPServers>();
  op->ID = newOpID("req");
  return request("mcp", op, true);
}

// A listing opens the browser, a toggle prints the table as text. The empty case is tested first,
// so it gives a note for both.
void model::onMCP(const Event* ev, bool listing) {
  const auto* u = dynamic_cast<const protocol::EventMCPServersUpdate*>(ev);
  if (!u) return;
  if (u->Servers.empty()) {
    appendTurn("system", Text("no MCP servers configured"));
    return;
  }
  if (listing) {
    openBrowser(mcpBrowser(u->Servers));
    return;
  }
  std::string out = Text("MCP servers:");
  for (const auto& s : u->Servers) {
    std::string state = Text("disabled");
    // Health replaces the word "enabled" when it is not blank. A disabled server shows "disabled"
    // whatever its health says.
    if (s.Enabled) state = !TrimSpace(s.Health).empty() ? s.Health : Text("enabled");
    out += Sprintf("\n  %s %s %s %s %d tools", s.Enabled ? "●" : "○", PadChars(s.Name, 20),
                   PadChars(s.Type, 6), PadChars(state, 10), s.Tools.size());
    if (!s.Error.empty()) out += "  " + truncate(oneLine(s.Error), 60);
  }
  out += "\n" + Text("/mcp on|off <server> to toggle");
  appendTurn("system", out);
}

// Both requests use the kind "skills", so onSkills prints a reload's result in the same way as a
// listing.
Cmd model::handleSkills(const std::vector<std::string>& args) {
  if (!args.empty() && ToLower(args[0]) == "reload") {
    auto op = std::make_shared<protocol::OpReloadSkills>();
    op->ID = newOpID("req");
    return request("skills", op);
  }
  auto op = std::make_shared<protocol::OpListSkills>();
  op->ID = newOpID("req");
  return request("skills", op);
}

void model::onSkills(const Event* ev) {
  const auto* u = dynamic_cast<const protocol::EventSkillsListUpdate*>(ev);
  if (!u) return;
  if (u->Skills.empty()) {
    appendTurn("system", Text("no skills installed"));
    return;
  }
  // Sorted in a copy, because the event is const.
  auto skills = u->Skills;
  std::sort(skills.begin(), skills.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::string out = Sprintf(Text("skills (%d):"), skills.size());
  for (const auto& s : skills) {
    // The star is added before padding, so it counts towards the 24 columns. At width 100 a
    // description may take 70 columns; below width 70 the floor of 40 applies.
    out += Sprintf("\n  %s %s", PadChars(s.Name + (s.Always ? "*" : ""), 24),
                   truncate(oneLine(s.Description), std::max(width - 30, 40)));
  }
  out += "\n" + Text("(* always loaded) · /skills reload to rescan");
  appendTurn("system", out);
}

// Without an argument the mode is toggled; an unknown word leaves it as it was.
void model::handlePlan(const std::vector<std::string>& args) {
  std::string target = collabMode == "plan" ? "default" : "plan";
  if (!args.empty()) {
    std::string w = ToLower(args[0]);
    if (w == "on" || w == "plan") {
      target = "plan";
    } else if (w == "off" || w == "default") {
      target = "default";
    } else {
      appendTurn("system", Text("usage: /plan [on|off]"));
      return;
    }
  }
  // No request is sent. submitTurnWith reads this value for the next turn, hence the extra note
  // while one is running.
  collabMode = target;
  std::string note = target == "plan"
                         ? Text("plan mode on: the agent plans and asks before making changes")
                         : Text("plan mode off");
  if (inflight) note += Text(" (applies from your next message)");
  appendTurn("system", note);
}

}  // namespace quelt::tui
