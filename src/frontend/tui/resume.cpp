// Bringing a stored conversation back: /resume, the start-up resumes, and the transcript rebuilt
// from the stored messages.
#include "frontend/resume/resume.h"

#include <algorithm>
#include <map>

#include "agent/agent.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::tui {

namespace {

// Limits the other sessions in the picker; the open session is listed on top of these, which makes
// 101 rows at most.
constexpr size_t maxResumeCandidates = 100;
// How many messages a resume asks for. What lies before them is only counted, in a line at the top
// of the transcript.
constexpr int64_t resumeWindow = 200;

// One flat record serves all block types, and Type tells which fields matter: Text for text, ID,
// Name and Input for a tool call, ToolUseID, Content and IsError for its result, Files for edited
// files.
struct historyBlock {
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
  json::RawMessage Input;
  std::string ToolUseID;
  json::RawMessage Content;
  bool IsError = false;
  std::vector<protocol::EditedFile> Files;
};

struct historyEntry {
  std::string Role;
  // Kept raw because stored content is either a plain string or a list of blocks; historyTurns
  // tries the string first.
  json::RawMessage Content;
};

QUELT_JSON_RECORD(historyBlock, (Type, "type"), (Text, "text"), (ID, "id"), (Name, "name"),
                  (Input, "input"), (ToolUseID, "tool_use_id"), (Content, "content"),
                  (IsError, "is_error"), (Files, "files"));
QUELT_JSON_RECORD(historyEntry, (Role, "role"), (Content, "content"));

}  // namespace

// The NUL in front keeps the marker apart from the word "latest", which is looked up like any
// other id. It is built from a one-character string because a literal that starts with NUL would
// convert to an empty string, and onSessionList takes that as a request for the picker.
const std::string latestSessionMarker = std::string(1, '\0') + "latest";

// The reminder must be the whole text apart from outer blanks. A message that merely quotes one,
// such as "see <system-reminder>x</system-reminder> here", is still the user's.
bool isSystemReminder(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return t.starts_with("<system-reminder>") && t.ends_with("</system-reminder>");
}

// Blanks decide only whether a text is skipped; the chosen one is returned untrimmed. If all are
// blank the result is empty.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

// Units are cut, not rounded: 23 hours 59 minutes gives "23h ago" and 167 hours gives "6d ago".
// From 168 hours on the local date is shown. A time in the future makes d negative and so reads
// "just now".
std::string relativeTime(Time t, Time now) {
  auto d = now.Sub(t);
  if (d < std::chrono::minutes(1)) return Text("just now");
  if (d < std::chrono::hours(1)) {
    return Sprintf(Text("%dm ago"), std::chrono::duration_cast<std::chrono::minutes>(d).count());
  }
  auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (hours < 24) return Sprintf(Text("%dh ago"), hours);
  if (hours < 168) return Sprintf(Text("%dd ago"), hours / 24);
  return t.Local().Format("2006-01-02");
}

// Falls back from title to preview to id, and a title of blanks counts as missing. The label has
// to fit one picker row, so a preview of "first line\nsecond" shows as "first line".
std::string sessionLabel(const protocol::Session& s) {
  std::string label(TrimSpace(s.Title));
  if (label.empty()) label = TrimSpace(s.Preview);
  if (label.empty()) label = s.ID;
  return oneLine(label);
}

// Parts without a value are left out together with their separator, so a session with nothing
// known gives an empty string.
std::string sessionDetail(const protocol::Session& s, Time now) {
  std::vector<std::string> parts;
  if (s.UpdatedAt > 0) parts.push_back(relativeTime(Time::UnixMilli(s.UpdatedAt), now));
  if (s.TurnCount > 0) parts.push_back(Sprintf(Text("%d turns"), s.TurnCount));
  if (!s.Model.empty()) parts.push_back(s.Model);
  if (s.Project && !s.Project->ProjectTitle.empty())
    parts.push_back("▣ " + s.Project->ProjectTitle);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
  return out;
}

// Expects the list sorted newest first. A chat session wins over a newer one of another kind; only
// when there is none does the newest of any kind count.
std::optional<protocol::Session> mostRecent(const std::vector<protocol::Session>& newestFirst) {
  for (const auto& s : newestFirst) {
    if (s.ID.starts_with("chat_")) return s;
  }
  if (newestFirst.empty()) return std::nullopt;
  return newestFirst.front();
}

// Turns stored messages into transcript entries. Content that is a string becomes one entry, a
// list of blocks one entry per visible block. A tool call is added as pending and completed in
// place when its result turns up, usually in a later message, so it keeps its position in the
// conversation.
std::vector<turn> historyTurns(const std::vector<json::RawMessage>& messages) {
  std::vector<historyEntry> entries;
  // The messages are joined into one JSON array and decoded in one go, so a single message of the
  // wrong shape replaces the whole transcript with one error entry.
  auto encoded = json::Marshal(messages);
  Error err = encoded.ok() ? json::Unmarshal(*encoded, &entries) : encoded.err();
  if (err) return {turn{"error", Text("decode history: ") + err.Message()}};
  std::vector<turn> out;
  // Maps the id of a call still waiting for its result to its index in out. An index stays valid
  // when the vector grows, a pointer or reference would not.
  std::map<std::string, size_t> open;
  for (const auto& e : entries) {
    std::string text;
    // Unmarshal returns an Error, which is false on success, so this branch is the string case.
    if (!json::Unmarshal(e.Content.bytes, &text)) {
      if (TrimSpace(text).empty()) continue;
      if (e.Role == "user") {
        if (isSystemReminder(text)) continue;
        // Goal messages sent automatically carry the user role but were not typed by the user, so
        // they appear as system notices.
        if (auto [notice, automatic] = goalNotice(text); automatic) {
          out.push_back(turn{"system", notice});
          continue;
        }
        auto [shown, workflow] = splitWorkflowReference(text);
        turn t{"you", shown};
        if (!workflow.empty()) t.attachments.push_back(Sprintf(Text("workflow: %s"), workflow));
        out.push_back(std::move(t));
      } else {
        out.push_back(turn{"agent", text});
      }
      continue;
    }
    std::vector<historyBlock> blocks;
    // Content that is neither a string nor a list of blocks is passed over, and the rest of the
    // transcript is still built.
    if (json::Unmarshal(e.Content.bytes, &blocks)) continue;
    for (const auto& b : blocks) {
      if (b.Type == "text") {
        // Text blocks are shown as the agent's whatever the role of the message that holds them.
        if (!TrimSpace(b.Text).empty()) out.push_back(turn{"agent", b.Text});
      } else if (b.Type == "tool_use") {
        turn t{"tool_pending", formatToolCall(b.Name, b.Input.bytes)};
        t.diff = toolDiff(b.Name, b.Input.bytes);
        if (t.diff) t.content += " " + Sprintf("(+%d −%d)", t.diff->added, t.diff->removed);
        open[b.ID] = out.size();
        out.push_back(std::move(t));
      } else if (b.Type == "tool_result") {
        auto it = open.find(b.ToolUseID);
        // The call may lie before the loaded window; a result without its call has no entry to
        // complete and is dropped.
        if (it == open.end()) continue;
        std::string result;
        // A result that is not a JSON string is shown as its raw JSON.
        if (json::Unmarshal(b.Content.bytes, &result)) result = b.Content.bytes;
        turn& t = out[it->second];
        t.role = b.IsError ? "tool_err" : "tool_ok";
        // The diff was worked out from the call's input, so after a failure it would show an edit
        // that did not happen.
        if (b.IsError) t.diff.reset();
        std::string shown = formatToolResult(result, b.IsError);
        if (!shown.empty()) t.content += "  →  " + shown;
        // What is left in open after the loop is exactly the calls that never got a result.
        open.erase(it);
      } else if (b.Type == "edited_files") {
        std::string line = editedFilesLine(b.Files);
        if (!line.empty()) out.push_back(turn{"system", line});
      }
    }
  }
  // No agent is going to answer these calls any more, so they are closed as failed instead of
  // staying pending for good.
  for (const auto& [id, idx] : open) {
    (void)id;
    turn& t = out[idx];
    t.role = "tool_err";
    t.diff.reset();
    t.content += "  →  " + Text("no result recorded (not run, or the turn stopped)");
  }
  return out;
}

void model::rememberTitles(const std::vector<protocol::Session>& sessions) {
  for (const auto& s : sessions) titles[s.ID] = firstNonEmpty({s.Title, s.Preview});
}

// The wanted value travels with the request and comes back to onSessionList with the answer, where
// it picks one of three paths: empty opens the picker, latestSessionMarker takes the most recent
// session, and anything else is looked up as an id.
Cmd model::listSessionsFor(const std::string& wanted) {
  auto op = std::make_shared<protocol::OpListSessions>();
  op->ID = newOpID("req");
  return request("resume_list", op, wanted);
}

Cmd model::handleResume(const std::vector<std::string>& args) {
  if (refuseWhileInflight("/resume")) return nullptr;
  return listSessionsFor(args.empty() ? "" : args[0]);
}

Cmd model::onSessionList(const Event* ev, const std::string& wanted) {
  const auto* u = dynamic_cast<const protocol::EventSessionListUpdate*>(ev);
  if (!u) return nullptr;
  rememberTitles(u->Sessions);
  std::optional<protocol::Session> current;
  std::vector<protocol::Session> candidates;
  // The open session is set apart before the archive check, so it is known even when archived.
  // Other archived sessions are not offered.
  for (const auto& s : u->Sessions) {
    if (s.ID == sessionID) {
      current = s;
    } else if (!s.Archived) {
      candidates.push_back(s);
    }
  }
  // Both mostRecent and the cut to maxResumeCandidates rely on this order.
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  if (current && !current->Title.empty()) sessionTitle = current->Title;

  if (wanted == latestSessionMarker) {
    auto pick = mostRecent(candidates);
    if (!pick) {
      appendTurn("system", Text("no earlier session to continue; starting a new one"));
      // Tells the start-up that no session is coming, so that it can go on with a new one.
      startupResumed(false);
      return nullptr;
    }
    return loadSession(*pick);
  }
  if (wanted.empty()) {
    if (candidates.empty() && !current) {
      appendTurn("system", Text("no other sessions to resume"));
      return nullptr;
    }
    if (candidates.size() > maxResumeCandidates) candidates.resize(maxResumeCandidates);
    Time now = clock->Now();
    std::vector<pickerItem> items;
    if (current) {
      items.push_back({sessionLabel(*current),
                       Text("current") + " · " + sessionDetail(*current, now), current->ID});
    }
    for (const auto& s : candidates)
      items.push_back({sessionLabel(s), sessionDetail(s, now), s.ID});
    // The open session is always the first row when listed, so the cursor starts on the newest
    // other session if there is one.
    int cursor = !candidates.empty() && current ? 1 : 0;
    // Taken now because the items are moved into the picker before the subtitle is written.
    size_t count = items.size();
    // The callback runs long after this function has returned, so it holds its own copy of the
    // candidates.
    openPicker(Text("Resume a session"), std::move(items), cursor,
               [candidates](model& m, const pickerItem& it) -> Cmd {
                 if (it.value == m.sessionID) {
                   m.flashMessage(Text("already in this session"));
                   return nullptr;
                 }
                 for (const auto& s : candidates) {
                   if (s.ID == it.value) return m.loadSession(s);
                 }
                 return nullptr;
               });
    picker->search = true;
    picker->subtitle = Sprintf(Text("%d sessions, newest first. Type to search titles."), count);
    picker->hint = Text("ctrl+a archive · ctrl+x delete");
    // The bool tells the picker whether the key was handled here; other keys go back to it.
    picker->onKey = [](model& m, const pickerItem& it,
                       const std::string& key) -> std::pair<bool, Cmd> {
      // Closing the picker frees the item: keep its id first.
      std::string id = it.value;
      if (key == "ctrl+a") {
        m.closePicker();
        return {true, m.handleArchive(id, false)};
      }
      if (key == "ctrl+x") {
        m.closePicker();
        m.confirmDelete(id, false);
        return {true, nullptr};
      }
      return {false, nullptr};
    };
    return nullptr;
  }
  // The lookup gets the full list, not the shortened candidates, so a session too old for the
  // picker can still be named.
  auto found = resume::Find(u->Sessions, wanted, sessionID);
  if (!found.ok()) {
    appendTurn(
        "system",
        Sprintf(Text("no unique session matches %q (try /resume to pick from a list)"), wanted));
    startupResumed(false);
    return nullptr;
  }
  return loadSession(*found);
}

// The place is worked out before anything is requested, so a session that cannot be placed leaves
// the open one as it was. The session and its place then travel with the request to
// onSessionMessages, which makes the switch.
Cmd model::loadSession(const protocol::Session& s) {
  Result<sessionPlace> place = placeFor(s);
  if (!place.ok()) {
    appendTurn("error", Sprintf(Text("cannot resume %s: %v"), s.ID, place.err().Message()));
    startupResumed(false);
    return nullptr;
  }
  auto op = std::make_shared<protocol::OpGetMessages>();
  op->ID = newOpID("req");
  op->SessionID = s.ID;
  op->Window = protocol::MessageWindowRequest{std::nullopt, resumeWindow};
  return request("resume_messages", op, resumeTarget{s, *place});
}

// The switch happens only here, once the messages have arrived. The new id is set first, then the
// state that belongs to the session, then the transcript; the closing lines are appended last so
// that they stand below the restored messages.
void model::onSessionMessages(const Event* ev, const resumeTarget& target) {
  const auto* snap = dynamic_cast<const protocol::EventMessagesSnapshot*>(ev);
  if (!snap) return;
  const protocol::Session& s = target.session;
  switchSession(s.ID);
  sessionTitle = s.Title;
  // A session stored without a model keeps the name now in use.
  modelName = firstNonEmpty({s.Model, modelName});
  // Choices made for the previous session must not follow into this one, which brings its own
  // model and effort.
  modelOverride.clear();
  effortOverride.clear();
  effort = s.ReasoningEffort;
  collabMode = s.CollaborationMode.empty() ? "default" : s.CollaborationMode;
  turnCount = static_cast<int>(s.TurnCount);
  contextUsage = snap->Usage ? snap->Usage : s.Usage;
  applyPlace(target.place);
  refreshWorkspaceFiles();
  history = historyTurns(snap->Messages);
  // Offset is the number of messages before the window: with 250 stored and the last 200 loaded it
  // is 50.
  if (snap->Window && snap->Window->HasMoreBefore) {
    history.insert(history.begin(), turn{"system", Sprintf(Text("(%d earlier messages not shown)"),
                                                           snap->Window->Offset)});
  }
  // The history was replaced as a whole, so renderings kept for the old entries no longer match.
  resetRenderCaches();
  appendTurn("system", Sprintf(Text("resumed session %s · %s"), s.ID, sessionLabel(s)));
  appendTurn("system", placeLine());
  if (!target.place.note.empty()) appendTurn("system", "  " + target.place.note);
  startupResumed(true);
  refreshViewport();
  // Comes after the refresh, since the bottom depends on the new content.
  viewport.GotoBottom();
}

// Asks how the run of the session now open stands. Without an agent there is nobody to ask.
Cmd model::recoverRun() {
  if (!ag) return nullptr;
  auto op = std::make_shared<protocol::OpGetRunState>();
  op->ID = newOpID("req");
  op->SessionID = sessionID;
  return request("run_recover", op);
}

}  // namespace quelt::tui
