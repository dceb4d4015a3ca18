// Agent events into the transcript, and the end of a turn.
#include "agent/agent.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

// Limit passed to tailBytes for the live output of a running tool, so a chatty command does not
// grow its turn without bound.
constexpr size_t maxToolDetailBytes = 4096;

// Gives null when the event is of another type, which lets the handler below test one type after
// another.
template <class T>
const T* As(const Event& ev) {
  return dynamic_cast<const T*>(&ev);
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

void model::appendTurn(std::string role, std::string content) {
  history.push_back(turn{std::move(role), std::move(content), "", {}});
  refreshViewport();
}

// Each matching branch returns, and an event of no listed type is ignored. agentIdx and
// reasoningIdx point at the turn now being streamed into, with -1 meaning the next delta opens a
// new one. Positions are stored rather than pointers because history grows and may move its
// elements.
void model::handleAgentEvent(const Event& ev) {
  using namespace protocol;
  if (const auto* e = As<EventAgentMessageDelta>(ev)) {
    if (e->Delta.empty()) return;
    // Closes the reasoning turn, so later reasoning starts a new turn below this reply instead of
    // growing the one above it.
    reasoningIdx = -1;
    if (agentIdx < 0) {
      history.push_back(turn{"agent", "", "", {}});
      agentIdx = static_cast<int>(history.size()) - 1;
    }
    history[static_cast<size_t>(agentIdx)].content += e->Delta;
    refreshViewport();
    return;
  }
  if (const auto* e = As<EventAgentMessage>(ev)) {
    if (e->Text.empty()) return;
    if (agentIdx < 0) {
      history.push_back(turn{"agent", "", "", {}});
      agentIdx = static_cast<int>(history.size()) - 1;
    }
    history[static_cast<size_t>(agentIdx)].content += e->Text;
    refreshViewport();
    return;
  }
  if (const auto* e = As<EventAgentReasoningDelta>(ev)) {
    if (e->Delta.empty()) return;
    agentIdx = -1;
    if (reasoningIdx < 0) {
      history.push_back(turn{"reasoning", "", "", {}});
      reasoningIdx = static_cast<int>(history.size()) - 1;
    }
    history[static_cast<size_t>(reasoningIdx)].content += e->Delta;
    refreshViewport();
    return;
  }
  if (const auto* e = As<EventToolCallBegin>(ev)) {
    std::string summary = formatToolCall(e->Name, e->Input);
    std::shared_ptr<editDiff> diff = toolDiff(e->Name, e->Input);
    // A null diff means the call has no edit to show, and the summary then carries no counts.
    if (diff) summary += Sprintf(" (+%d −%d)", diff->added, diff->removed);
    history.push_back(turn{"tool_pending", summary, "", {}, diff});
    if (!e->CallID.empty()) pendingTools[e->CallID] = static_cast<int>(history.size()) - 1;
    // Text that arrives after the call must open a new turn beneath it, not extend the one above.
    agentIdx = reasoningIdx = -1;
    refreshViewport();
    return;
  }
  if (const auto* e = As<EventToolCallOutputDelta>(ev)) {
    auto it = pendingTools.find(e->CallID);
    if (it == pendingTools.end() || e->Delta.empty()) return;
    if (it->second < 0 || it->second >= static_cast<int>(history.size())) return;
    turn& t = history[static_cast<size_t>(it->second)];
    t.detail = tailBytes(t.detail + e->Delta, maxToolDetailBytes);
    refreshViewport();
    return;
  }
  if (const auto* e = As<EventToolCallEnd>(ev)) {
    auto it = pendingTools.find(e->CallID);
    if (it == pendingTools.end()) return;
    int idx = it->second;
    // The index was copied out first because erasing invalidates the iterator. The entry goes even
    // if the index turns out to be out of range.
    pendingTools.erase(it);
    if (idx < 0 || idx >= static_cast<int>(history.size())) return;
    turn& t = history[static_cast<size_t>(idx)];
    t.role = e->IsError ? "tool_err" : "tool_ok";
    // The diff was built from the arguments, not from what happened on disk, so a failed call must
    // not keep showing it.
    if (e->IsError) t.diff.reset();
    // Live output gives way to the short result appended to the summary line.
    t.detail.clear();
    std::string res = formatToolResult(e->Output, e->IsError);
    if (!res.empty()) t.content += "  →  " + res;
    refreshViewport();
    return;
  }
  if (const auto* e = As<EventSubagentBegin>(ev)) {
    std::string note = Sprintf(Text("▸ sub-agent %q started"), e->Agent);
    if (!e->Task.empty()) note += " · " + truncate(e->Task, 60);
    appendTurn("system", note);
    return;
  }
  if (const auto* e = As<EventSubagentDelta>(ev)) {
    if (e->Delta.empty()) return;
    auto it = subagentIdx.find(e->Agent);
    // Text from one sub-agent keeps growing its own turn, found by agent name, even when other
    // turns were added in between.
    if (it != subagentIdx.end() && it->second < static_cast<int>(history.size())) {
      history[static_cast<size_t>(it->second)].content += e->Delta;
    } else {
      history.push_back(turn{"subagent", "[" + e->Agent + "] " + e->Delta, "", {}});
      subagentIdx[e->Agent] = static_cast<int>(history.size()) - 1;
    }
    refreshViewport();
    return;
  }
  if (const auto* e = As<EventSubagentToolCallBegin>(ev)) {
    appendTurn("system", Sprintf(Text("  [%s] ▸ %s"), e->Agent, e->Name));
    // Forgetting the turn makes the agent's next text start a new one below this tool note.
    subagentIdx.erase(e->Agent);
    return;
  }
  if (const auto* e = As<EventSubagentToolCallEnd>(ev)) {
    appendTurn("system", Sprintf(Text("  [%s] %s %s"), e->Agent, e->IsError ? "✗" : "✓", e->Name));
    return;
  }
  if (const auto* e = As<EventSubagentEnd>(ev)) {
    subagentIdx.erase(e->Agent);
    std::string text;
    // Tested before IsError, so a partial outcome that also carries the error flag is still
    // reported as partial.
    if (e->Outcome == "partial") {
      text = Sprintf(Text("◐ sub-agent %q partially completed"), e->Agent);
    } else if (e->IsError || e->Outcome == "failed") {
      text = Sprintf(Text("✗ sub-agent %q failed"), e->Agent);
    } else {
      text = Sprintf(Text("✓ sub-agent %q done"), e->Agent);
    }
    appendTurn("system", text);
    return;
  }
  if (const auto* e = As<EventTaskSnapshot>(ev)) {
    int done = 0;
    for (const auto& t : e->Tasks) {
      if (t.Status == "completed") ++done;
    }
    // An empty task list clears the summary; otherwise two completed tasks out of five read "tasks
    // 2/5".
    taskSummary = e->Tasks.empty()
                      ? ""
                      : Sprintf(Text("tasks %d/%d"), done, static_cast<int>(e->Tasks.size()));
    return;
  }
  if (const auto* e = As<EventSteerAck>(ev)) {
    auto it = pendingSteers.find(e->ID);
    if (it == pendingSteers.end()) return;
    std::string text = it->second;
    pendingSteers.erase(it);
    // A folded message needs nothing more. Any other must still be sent: queued while a turn is
    // running, submitted at once when idle.
    if (e->Folded) return;
    if (inflight) {
      queuedMsg q;
      q.text = text;
      // endTurn looks at this flag: a queue headed by an echoed message is flushed even if the
      // turn stops short.
      q.echoed = true;
      queued.push_back(q);
      appendTurn("system", Text("  ↳ the turn was finishing; this message will be sent next"));
      relayout();
    } else {
      submitTurnWith(text, false, {});
    }
    return;
  }
  if (const auto* e = As<EventContextUsageUpdated>(ev)) {
    // An update without usage keeps the last known figures.
    if (e->Usage) contextUsage = e->Usage;
    return;
  }
  if (const auto* e = As<EventContextCompaction>(ev)) {
    std::string m =
        std::string(TrimSpace(e->Message)).empty() ? Text("compacting context") : e->Message;
    appendTurn("system", "  ⟳ " + m);
    return;
  }
  if (const auto* e = As<EventAgentStatus>(ev)) {
    if (e->Clear) {
      // A clear that names a kind removes only a status of that kind, so a late clear cannot wipe
      // a newer status. An empty kind clears whatever is there.
      if (!e->Kind.empty() && e->Kind != agentStatusKind) return;
      agentStatus.clear();
      agentStatusKind.clear();
      return;
    }
    // These two kinds are kept in the transcript and leave the current status line as it is.
    if (e->Kind == "history_recovery" || e->Kind == "verification_required") {
      appendTurn("system", "  ◆ " + e->Message);
      return;
    }
    agentStatus = e->Message;
    agentStatusKind = e->Kind;
    return;
  }
  if (const auto* e = As<EventError>(ev)) {
    if (HasPrefix(e->ID, "tui_req_")) return;
    // A busy session is not shown as an error when it concerns the current operation and the sent
    // message is still held; requeueBusy takes over instead.
    if (e->Code == "SESSION_BUSY" && e->ID == currentOpID && lastSent) {
      requeueBusy();
      return;
    }
    std::string msg = e->Message.empty() ? Text("(unknown error)") : e->Message;
    agentStatus.clear();
    agentStatusKind.clear();
    appendTurn("error", msg);
    std::string hint = errorHint(e->Code);
    if (!hint.empty()) appendTurn("system", "  → " + hint);
    return;
  }
  if (const auto* e = As<EventEditedFiles>(ev)) {
    recordEditedFiles(e->Files);
    std::string line = editedFilesLine(e->Files);
    if (!line.empty()) appendTurn("system", termui::Sanitize(line));
    return;
  }
  if (const auto* e = As<EventRunState>(ev)) {
    // Adopts a run that was not started here: it must belong to this session, arrive while idle,
    // and have an ID that is neither the current one nor prefixed tui_. Setting the start time
    // lets endTurn report how long it took.
    if (e->Disposition == "admitted" && e->Run.SessionID == sessionID && !inflight &&
        e->ID != currentOpID && !HasPrefix(e->ID, "tui_")) {
      inflight = true;
      currentOpID = e->ID;
      turnStarted = clock->Now();
      appendTurn("system", Text("  ◆ Quelt continues on its own (a background task finished)"));
    }
    // The current operation has reported another session, so the model follows it there. The old
    // ID is kept just for the note, and the new session is bound to the project.
    if (e->ID == currentOpID && !e->Run.SessionID.empty() && e->Run.SessionID != sessionID) {
      std::string old = sessionID;
      sessionID = e->Run.SessionID;
      appendTurn("system",
                 Sprintf(Text("  ↳ edit continues in branch %s (the original %s is kept)"),
                         sessionID, old));
      if (Cmd bind = bindProjectCmd(sessionID, project)) pendingCmds.push_back(bind);
    }
    return;
  }
}

// Marks calls that never received an end event as failed, so none of the tracked ones stays
// pending after the turn. The diff goes too, since nothing confirms the edit was made.
void model::settlePendingTools() {
  for (const auto& [id, idx] : pendingTools) {
    if (idx < 0 || idx >= static_cast<int>(history.size())) continue;
    turn& t = history[static_cast<size_t>(idx)];
    if (t.role != "tool_pending") continue;
    t.role = "tool_err";
    t.diff.reset();
    t.detail.clear();
    t.content += "  →  " + Text("no result recorded (not run, or the turn stopped)");
  }
  pendingTools.clear();
}

// An empty outcome counts as completed and adds no note, while an unknown one is shown word for
// word.
void model::noteTurnOutcome(const std::string& o) {
  if (o.empty() || o == "completed") return;
  if (o == "error" || o == "failed") {
    appendTurn("error", Text("the turn ended with an error"));
  } else if (o == "partial" || o == "incomplete") {
    appendTurn("system", Text("  ◼ the turn stopped before finishing"));
  } else if (o == "canceled" || o == "cancelled" || o == "interrupted") {
    appendTurn("system", Text("  ◼ interrupted"));
  } else if (o == "max_tokens") {
    appendTurn("system", Text("  ◼ the reply reached its length limit"));
  } else if (o == "iteration_limit") {
    appendTurn("system", Text("  ◼ the turn reached its step limit"));
  } else {
    appendTurn("error", Sprintf(Text("the turn ended: %s"), o));
  }
}

// Closes the turn in a fixed order: notes and footer first, then the reset of per-turn state, and
// only then queued messages, so flushQueued and offerPlan run with inflight already false. The
// returned command is a quit, a retry timer for a refused turn, or null.
Cmd model::endTurn(const protocol::EventTurnComplete& ev) {
  noteTurnOutcome(ev.Outcome);
  clearInteractions();
  // Read and cleared at once, so one refusal affects one turn end. A refused turn gets no footer
  // and keeps its retry count; any other end resets the count.
  bool refused = turnRejected;
  turnRejected = false;
  if (!refused) busyRetries = 0;
  settlePendingTools();
  if (turnStarted && !refused) {
    auto elapsed = clock->Since(*turnStarted);
    attention(Text("Quelt: turn finished"), elapsed);
    Time now = clock->Now().Local();
    appendTurn("footer", Sprintf(Text("Worked for %s • %s"), formatElapsed(elapsed),
                                 Sprintf("%02d:%02d", now.Hour(), now.Minute())));
  }
  inflight = false;
  currentOpID.clear();
  agentIdx = reasoningIdx = -1;
  agentStatus.clear();
  agentStatusKind.clear();
  pendingTools.clear();
  subagentIdx.clear();
  if (ev.Usage) {
    contextUsage = ev.Usage;
    // A blank model name in the usage keeps the current one.
    if (!std::string(TrimSpace(ev.Usage->Model)).empty()) modelName = ev.Usage->Model;
  }
  refreshWorkspaceFiles();
  if (quitting) return termui::Quit();
  // An empty outcome passes as completed unless the reason is "error".
  bool completed = (ev.Outcome.empty() || ev.Outcome == "completed") && ev.Reason != "error";
  if (completed && queued.empty()) offerPlan();
  if (!refused) {
    if (completed) {
      flushQueued();
    } else if (!queued.empty()) {
      // After a turn that stopped short, only the head of the queue decides: an echoed message or
      // a goal goes out now, others wait and the user is told.
      if (queued.front().echoed || queued.front().goal) {
        flushQueued();
      } else {
        flashMessage(
            Text("the turn stopped; queued messages wait until your next message finishes"));
      }
    }
    return nullptr;
  }
  // The refused turn is tried again through a message one second later; the queue is left alone
  // until then.
  return termui::Tick(*clock, std::chrono::seconds(1), [](Time) -> Msg { return busyRetryMsg{}; });
}

}  // namespace quelt::tui
