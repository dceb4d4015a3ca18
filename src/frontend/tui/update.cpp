// The update loop: Init, message routing, key routing and the Esc cascade.
#include "agent/agent.h"
#include "base/format.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"
#include "tools/registry.h"

namespace quelt::tui {

namespace {

using termui::KeyMsg;

// Drives the chat: Init starts the first commands, Update receives each message and picks its
// handler, and the result is a Cmd to run next. Timers and background reads are one-shot, so their
// handlers must return a new one or they stop. Keys go through routeKey first; what it does not
// take reaches defaultPath, which feeds the text area and the viewport. Turn state such as
// inflight and currentOpID decides what quitting, Esc, Tab and clearing do.
Cmd clockTick(const Clock& clock, bool busy) {
  return termui::Tick(clock, busy ? std::chrono::milliseconds(120) : std::chrono::seconds(1),
                      [](Time) -> Msg { return clockTickMsg{}; });
}

// Leaves the interrupted turn half a second to wind down before delayedQuitMsg ends the program.
Cmd delayedQuit(const Clock& clock) {
  return termui::Tick(clock, std::chrono::milliseconds(500),
                      [](Time) -> Msg { return delayedQuitMsg{}; });
}

}  // namespace

model::model(std::shared_ptr<agent::Agent> a, std::string session_id, std::string model_name,
             std::string perm)
    : ag(std::move(a)),
      sessionID(std::move(session_id)),
      modelName(std::move(model_name)),
      permission(std::move(perm)) {
  submit = agentSubmit(ag);
  textarea.placeholder = Text("Ask Quelt anything · / for commands · Ctrl+J newline");
  textarea.prompt = "› ";
  textarea.other_prompt = "  ";
  textarea.SetWidth(80);
  textarea.SetHeight(1);
  textarea.max_height = 10;
  textarea.Focus();
  auto [focused_style, blurred_style] = textareaStyles();
  textarea.focused_style = focused_style;
  textarea.blurred_style = blurred_style;
  textarea.insert_newline_keys = {"ctrl+j"};
  viewport.SetSize(80, 20);
  st = defaultStyles();
}

Cmd model::Init() {
  std::vector<Cmd> cmds;
  if (ag) {
    auto [ch, unsubscribe] = ag->ToolsRegistry()->SubscribeBackgroundEvents();
    (void)unsubscribe;  // the subscription lasts as long as the process
    // Waits for one event; Update asks again on the same channel after each bgEventMsg.
    cmds.push_back(waitForBgEvent(ch));
  }
  cmds.push_back(clockTick(*clock, false));
  cmds.push_back(startupCmd());
  return termui::Batch(std::move(cmds));
}

// Passes an agent event on, unless it ends the current turn. A turn can end by its own completion
// event or by a run state for the same id; the second is turned into an EventTurnComplete so that
// endTurn handles both. Completions and run states for other ids go to handleAgentEvent.
Cmd model::streamEvent(const EventPtr& evp) {
  const Event& ev = *evp;
  if (const auto* tc = dynamic_cast<const protocol::EventTurnComplete*>(&ev)) {
    if (!currentOpID.empty() && tc->ID == currentOpID) return endTurn(*tc);
  }
  if (const auto* rs = dynamic_cast<const protocol::EventRunState*>(&ev)) {
    if (inflight && !currentOpID.empty() && rs->Run.RunID == currentOpID) {
      protocol::EventTurnComplete tc;
      tc.ID = currentOpID;
      // Checked before the run's state, because a replayed answer describes the earlier run with
      // this id, not the message just sent.
      if (rs->Disposition == "replayed") {
        appendTurn("error", Text("this message was not run: the session already has a run with "
                                 "its id (press ↑ to send it again)"));
        tc.Reason = "error";
        return endTurn(tc);
      }
      if (rs->Run.State == "failed") {
        tc.Outcome = "error";
        tc.Reason = "error";
        return endTurn(tc);
      }
      if (rs->Run.State == "cancelled") {
        tc.Outcome = tc.Reason = "cancelled";
        return endTurn(tc);
      }
      if (rs->Run.State == "completed") {
        tc.Outcome = "completed";
        return endTurn(tc);
      }
    }
  }
  handleAgentEvent(ev);
  // The commands are taken out and the list emptied, so none is handed out twice; a moved-from
  // vector has no guaranteed content until it is cleared.
  std::vector<Cmd> cmds = std::move(pendingCmds);
  pendingCmds.clear();
  return termui::Batch(std::move(cmds));
}

Cmd model::Update(const Msg& msg) {
  pruneInteractions();
  if (const auto* ws = std::any_cast<termui::WindowSizeMsg>(&msg)) {
    width = ws->width;
    height = ws->height;
    relayout();
    ready = true;
    sendStartupPrompt();
    return nullptr;
  }
  if (msg.type() == typeid(termui::FocusMsg) || msg.type() == typeid(termui::BlurMsg)) {
    focused = msg.type() == typeid(termui::FocusMsg);
    focusKnown = true;
    return nullptr;
  }
  if (const auto* m = std::any_cast<termui::MouseMsg>(&msg)) {
    if (m->action == termui::MouseAction::kPress) {
      if (m->button == termui::MouseButton::kWheelUp) viewport.LineUp(3);
      if (m->button == termui::MouseButton::kWheelDown) viewport.LineDown(3);
    }
    return nullptr;
  }
  if (const auto* se = std::any_cast<streamEventMsg>(&msg)) return streamEvent(se->ev);
  if (msg.type() == typeid(streamDoneMsg)) return termui::Quit();
  if (msg.type() == typeid(streamOverflowMsg)) {
    // Events were lost: a lost turn end must not leave the chat running, so ask the agent how
    // the current run stands.
    if (inflight && !currentOpID.empty()) return onStopWatchTick(stopWatchMsg{currentOpID, 0});
    return nullptr;
  }
  if (const auto* r = std::any_cast<requestResultMsg>(&msg)) {
    if (r->kind == "stop_watch") return onStopWatchResult(*r);
    return onRequestResult(*r);
  }
  if (const auto* b = std::any_cast<bgEventMsg>(&msg)) {
    onBgEvent(b->ev.get());
    return waitForBgEvent(b->ch);
  }
  if (const auto* p = std::any_cast<pastedImageMsg>(&msg)) {
    Cmd out;
    onPastedImage(*p, out);
    return out;
  }
  if (const auto* p = std::any_cast<pastedTextMsg>(&msg)) {
    // Pasted text becomes a key message marked as a paste and skips routeKey, so its characters
    // cannot trigger the bindings there. Failed or empty pastes do nothing.
    if (!p->err && !p->text.empty()) {
      termui::KeyMsg paste;
      paste.runes = p->text;
      paste.name = p->text;
      paste.paste = true;
      return defaultPath(paste);
    }
    return nullptr;
  }
  if (const auto* sm = std::any_cast<skillsMenuMsg>(&msg)) {
    onSkillsMenu(*sm);
    return nullptr;
  }
  if (const auto* pm = std::any_cast<pluginsMsg>(&msg)) {
    onPlugins(*pm);
    return nullptr;
  }
  if (const auto* sb = std::any_cast<skillsBrowseMsg>(&msg)) {
    onSkillsBrowse(*sb);
    return nullptr;
  }
  if (const auto* f = std::any_cast<fileIndexMsg>(&msg)) {
    onFileIndex(*f);
    return updateFilePopup();
  }
  if (const auto* sd = std::any_cast<shellDoneMsg>(&msg)) {
    onShellDone(*sd);
    return nullptr;
  }
  if (const auto* ed = std::any_cast<editorDoneMsg>(&msg)) {
    onEditorDone(*ed);
    return nullptr;
  }
  if (const auto* a = std::any_cast<std::shared_ptr<askUserRequestMsg>>(&msg)) {
    receiveAskUser(*a);
    if (ask) attention(Text("Quelt: a question is waiting for you"), SinceTurn());
    return leaveRawForPanel();
  }
  if (const auto* a = std::any_cast<std::shared_ptr<approvalRequestMsg>>(&msg)) {
    receiveApproval(*a);
    if (!approvals.empty()) attention(Text("Quelt: approval needed"), SinceTurn());
    return leaveRawForPanel();
  }
  if (msg.type() == typeid(clockTickMsg)) {
    bool busy = inflight || compacting || shellCancel != nullptr;
    if (busy) ++spinFrame;
    return clockTick(*clock, busy);
  }
  if (msg.type() == typeid(delayedQuitMsg)) return termui::Quit();
  if (const auto* g = std::any_cast<gitDiffMsg>(&msg)) {
    onGitDiff(*g);
    return nullptr;
  }
  if (msg.type() == typeid(notifyTestMsg)) {
    sendNotification(Text("Quelt: test notification"));
    return nullptr;
  }
  if (msg.type() == typeid(busyRetryMsg)) {
    if (!inflight && !queued.empty() && queued.front().waitRetry) {
      queued.front().waitRetry = false;
      flushQueued();
    }
    return nullptr;
  }
  if (const auto* sw = std::any_cast<stopWatchMsg>(&msg)) return onStopWatchTick(*sw);
  if (const auto* k = std::any_cast<KeyMsg>(&msg)) {
    bool taken = false;
    // A taken key ends here even when c is null; otherwise it would also be passed to the text
    // area.
    Cmd c = routeKey(*k, taken);
    if (taken) return c;
  }
  return defaultPath(msg);
}

// Offers the key to each state in a fixed order, and the first that wants it wins: quit, the raw
// view, approval and question panels, overlays, then the bindings of the input. taken starts true,
// so only the last lines leave the key to defaultPath. Moving a check changes which keys an open
// panel can block.
Cmd model::routeKey(const KeyMsg& k, bool& taken) {
  taken = true;
  const std::string& key = k.name;
  if (keys.Quit.Matches(key)) {
    if (inflight) {
      submitInterrupt(submit, sessionID, currentOpID).IgnoreError();
      quitting = true;
      appendTurn("system", Text("(quitting — waiting for in-flight turn to wind down)"));
      return delayedQuit(*clock);
    }
    return termui::Quit();
  }
  if (raw) {
    if (key == "enter" || key == "esc" || k.runes == "q") {
      raw = false;
      relayout();
      return termui::EnterAltScreen();
    }
    return nullptr;
  }
  // While a panel is still settling it does not get the key, which then goes on as if the panel
  // were not there. Approvals come before a question.
  if ((!approvals.empty() || ask) && !panelSettling()) {
    if (!approvals.empty()) return handleApprovalKey(k);
    return handleAskKey(k);
  }
  if (picker) return handlePickerKey(k);
  if (browser) return handleBrowserKey(k);
  if (search) {
    handleSearchKey(k);
    return nullptr;
  }
  if (find) {
    handleFindKey(k);
    scrollToFind();
    return nullptr;
  }
  if (helpOpen) {
    helpOpen = false;
    relayout();
    return nullptr;
  }
  // Any other key between two Esc presses disarms the second one.
  if (key != "esc") escArmed = false;
  if (vim && handleVimKey(k)) return nullptr;
  if (keys.Unqueue.Matches(key) && TrimSpace(textarea.Value()).empty() && !queued.empty()) {
    unqueueLast();
    return nullptr;
  }
  if (keys.CycleMode.Matches(key)) {
    cycleMode();
    return nullptr;
  }
  if (int step = effortStep(keys, key); step != 0) return stepEffort(step);
  // A question mark opens the help only when typed into an empty input; within a text or a paste
  // it is ordinary input.
  if (k.runes == "?" && !k.paste && textarea.Empty() && !overlayOpen()) {
    helpOpen = true;
    relayout();
    return nullptr;
  }
  if (keys.Reasoning.Matches(key)) {
    showReasoning = !showReasoning;
    // Cached entries were drawn with the old setting, so they must be dropped before the refresh.
    resetRenderCaches();
    refreshViewport();
    return nullptr;
  }
  if (keys.Find.Matches(key)) {
    find = findState{};
    relayout();
    return nullptr;
  }
  if (keys.Search.Matches(key)) {
    openSearch();
    return nullptr;
  }
  if (keys.Editor.Matches(key)) return openEditor();
  if (keys.PasteImage.Matches(key)) return pasteImageCmd(pasteDir);
  if (key == "ctrl+x" && !attachments.empty()) {
    attachments.clear();
    relayout();
    return nullptr;
  }
  if (key == "ctrl+u" && edit) {
    cancelEdit();
    return nullptr;
  }
  std::string trimmed(TrimSpace(textarea.Value()));
  if ((key == "up" || key == "down") && fileMatches.empty() && popupActive &&
      trimmed.find(' ') == std::string::npos && !popupCmds.empty()) {
    int n = static_cast<int>(popupCmds.size());
    // Wraps at both ends; adding n - 1 steps back without a negative remainder. With 12 commands,
    // Up from 0 gives 11, and the ten-row window below then starts at 11 - 9 = 2.
    popupCursor = (popupCursor + (key == "up" ? n - 1 : 1)) % n;
    if (n > 10) {
      if (popupCursor < popupTop) popupTop = popupCursor;
      if (popupCursor >= popupTop + 10) popupTop = popupCursor - 9;
      popupTop = std::clamp(popupTop, 0, n - 10);
    } else {
      popupTop = 0;
    }
    return nullptr;
  }
  if ((key == "up" || key == "down") && !fileMatches.empty()) {
    int n = static_cast<int>(fileMatches.size());
    fileCursor = (fileCursor + (key == "up" ? n - 1 : 1)) % n;
    return nullptr;
  }
  // Up recalls history only from the first line, and Down only while an entry is recalled and the
  // cursor is on the last line, so arrows still move inside multi-line text. If historyStep
  // returns false, the key goes on to the checks below.
  if ((key == "up" && textarea.Line() == 0) ||
      (key == "down" && histIdx != -1 && textarea.Line() == textarea.LineCount() - 1)) {
    if (historyStep(key == "up" ? -1 : 1)) {
      growInput();
      updatePopup();
      return nullptr;
    }
  }
  if (keys.Clear.Matches(key)) {
    if (!inflight) {
      // An open edit points into the transcript: it ends with it.
      edit.reset();
      history.clear();
      resetRenderCaches();
      viewport.SetContent("");
      refreshViewport();
    }
    return nullptr;
  }
  if (keys.ScrollTop.Matches(key)) {
    viewport.GotoTop();
    return nullptr;
  }
  if (keys.ScrollEnd.Matches(key)) {
    viewport.GotoBottom();
    return nullptr;
  }
  if (keys.ScrollUp.Matches(key)) {
    if (!viewport.AtTop()) viewport.LineUp(viewport.Height() / 2);
    return nullptr;
  }
  if (keys.ScrollDn.Matches(key)) {
    viewport.LineDown(viewport.Height() / 2);
    return nullptr;
  }
  if (key == "esc") return handleEsc();
  // While a turn runs, Tab queues the text for later. Slash commands and open popups are left to
  // the completion below.
  if (key == "tab" && inflight && !popupActive && fileMatches.empty() && !trimmed.empty() &&
      trimmed[0] != '/') {
    queueMessage();
    return nullptr;
  }
  if (key == "tab") {
    if (!fileMatches.empty()) {
      acceptFileMatch();
    } else if (popupActive && !popupCmds.empty()) {
      std::string prefix = commonSlashPrefix(popupCmds);
      // With several matches and the cursor on the first, Tab extends the input to their common
      // prefix if that adds characters; otherwise it accepts the selected command.
      if (popupCursor == 0 && popupCmds.size() >= 2 && prefix.size() > trimmed.size() &&
          prefix.substr(0, trimmed.size()) == trimmed) {
        textarea.SetValue(prefix);
      } else {
        acceptPopup(popupCursor);
      }
      updatePopup();
      growInput();
    }
    return nullptr;
  }
  if (keys.Send.Matches(key)) {
    // With file matches open, the send key only accepts the chosen file; a command popup choice,
    // by contrast, is accepted and sent with the same press.
    if (!fileMatches.empty()) {
      acceptFileMatch();
      return nullptr;
    }
    if (popupChoosing()) {
      acceptPopup(popupCursor);
      updatePopup();
      textarea.SetValue(std::string(TrimSpace(textarea.Value())));
    }
    Cmd c = send();
    if (vim && textarea.Empty()) {
      vim->insert = true;
      vim->pending.clear();
    }
    return c;
  }
  taken = false;
  return nullptr;
}

// Brings back the full screen when an approval or question arrives, since the raw view swallows
// the keys needed to answer it.
Cmd model::leaveRawForPanel() {
  if (!raw) return nullptr;
  raw = false;
  relayout();
  return termui::EnterAltScreen();
}

Cmd model::defaultPath(const Msg& msg) {
  textarea.Update(msg);
  viewport.Update(msg);
  // The input is resized and the popups recomputed after the text area has taken the message,
  // since they depend on its new text.
  growInput();
  updatePopup();
  Cmd files = updateFilePopup();
  Cmd skills = ensureSkillsCmd();
  if (!skills) return files;
  if (!files) return skills;
  return termui::Batch({files, skills});
}

// Esc deals with one thing per press, in this order: the running turn, a shell command, the file
// popup, then an open edit. With none of these and a blank input, the first press arms and the
// second starts editing an earlier message.
Cmd model::handleEsc() {
  if (inflight) {
    appendTurn("system", Text("(cancelled by user)"));
    return interruptTurn();
  }
  if (shellCancel) {
    shellCancel();
    return nullptr;
  }
  if (!fileMatches.empty()) {
    fileMatches.clear();
    relayout();
    return nullptr;
  }
  if (edit) {
    // Each further press moves the edit one message further back.
    beginEdit(edit->fromEnd + 1);
    return nullptr;
  }
  if (TrimSpace(textarea.Value()).empty()) {
    if (escArmed) {
      escArmed = false;
      if (!beginEdit(0)) appendTurn("system", Text("no earlier message to edit"));
    } else {
      escArmed = true;
    }
  }
  return nullptr;
}

}  // namespace quelt::tui
