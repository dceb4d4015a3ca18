// Sending, steering, queueing and interrupting turns; the start-up prompt.
#include "agent/agent.h"
#include "base/format.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

// requeueBusy raises its counter before comparing with ">", so counts 1 to 60 put the message back
// and count 61 gives up and starts again from 0.
constexpr int maxBusyRetries = 60;
constexpr int maxQueueLines = 3;
// Attempts count from 0 and the test is attempt + 1 >= 5, so RUN_NOT_FOUND is tolerated on
// attempts 0 to 3 and taken as a cancelled run on attempt 4.
constexpr int stopWatchGiveUp = 5;
constexpr auto stopWatchInterval = std::chrono::seconds(1);
constexpr auto stopWatchTimeout = std::chrono::seconds(3);

// The run ID and attempt travel inside the message, so a tick that fires late can be matched
// against the current run and dropped if that run is over.
Cmd stopWatchTick(const Clock& clock, std::string run_id, int attempt) {
  return termui::Tick(clock, stopWatchInterval, [run_id, attempt](Time) -> Msg {
    return stopWatchMsg{run_id, attempt};
  });
}

}  // namespace

// Ordinary messages are submitted directly by the methods called here and yield nullptr; a command
// comes back just for handled slash commands and for "!" shell lines.
Cmd model::send() {
  if (quitting) return nullptr;
  std::string text(TrimSpace(textarea.Value()));
  if (text.empty() && attachments.empty()) return nullptr;
  // This return comes before the input is reset, so the refused text stays in the box. Slash
  // commands still pass during compaction.
  if (compacting && !text.starts_with("/")) {
    flashMessage(Text("wait for compaction to finish before sending"));
    return nullptr;
  }
  textarea.Reset();
  growInput();
  updatePopup();
  rememberInput(text);
  // While an edit is open, skill and "!" handling are skipped so that such text is resent as the
  // edited message; slash commands are still recognised.
  if (!edit && sendWithSkill(text)) return nullptr;
  auto [handled, cmd] = handleSlash(text);
  if (handled) return cmd;
  if (!text.empty() && text[0] == '!' && !edit) {
    std::string rest(TrimSpace(std::string_view(text).substr(1)));
    if (rest.empty()) {
      appendTurn("system", Text("usage: !<shell command>  (runs in the launch directory)"));
      return nullptr;
    }
    return runShell(rest);
  }
  std::vector<protocol::Attachment> atts = std::move(attachments);
  // A moved-from vector has an unspecified content, so it is cleared explicitly before new
  // attachments can collect in it.
  attachments.clear();
  for (auto& a : atAttachments(text, workdir, home)) atts.push_back(std::move(a));
  if (edit && inflight) {
    appendTurn("system", Text("cannot resend an edit while a turn is running"));
    return nullptr;
  }
  if (edit) {
    resendEdit(text, atts);
  } else if (inflight) {
    steer(text, atts);
  } else {
    startTurnWith(text, false, atts);
  }
  return nullptr;
}

// Needs edit to be set. The edit position is copied out first because edit is reset before the new
// turn starts; submitTurnWith then picks it up through pendingEdit.
void model::resendEdit(const std::string& text, const std::vector<protocol::Attachment>& atts) {
  int64_t fromEnd = edit->fromEnd;
  if (edit->historyIdx < history.size()) {
    // Drops the edited entry and what follows it. With historyIdx 4 and seven entries, 0 to 3
    // remain; an agentIdx of 5 would now point past the end and becomes -1, while 3 stays valid.
    history.resize(edit->historyIdx);
    if (agentIdx >= static_cast<int>(history.size())) agentIdx = -1;
    if (reasoningIdx >= static_cast<int>(history.size())) reasoningIdx = -1;
  }
  edit.reset();
  resetRenderCaches();
  pendingEdit = fromEnd;
  startTurnWith(text, false, atts);
}

// Shows the message in the transcript, then submits it. A message that is already on screen must
// go to submitTurnWith directly, or it would appear twice.
void model::startTurnWith(const std::string& text, bool goal,
                          const std::vector<protocol::Attachment>& atts) {
  turn t{"you", text, "", {}};
  if (!nextCapLabel.empty()) t.attachments.push_back(nextCapLabel);
  nextCapLabel.clear();
  for (const auto& a : atts) t.attachments.push_back(a.Name);
  history.push_back(std::move(t));
  refreshViewport();
  submitTurnWith(text, goal, atts);
}

void model::submitTurnWith(const std::string& text, bool goal,
                           const std::vector<protocol::Attachment>& atts) {
  turnStarted = clock->Now();
  ++turnCount;
  std::string mode = permission;
  // nextPermission overrides the standing permission for one turn and is used up here.
  if (!nextPermission.empty()) {
    mode = nextPermission;
    nextPermission.clear();
  }
  std::string sent = withShellContext(text);
  // This record lets requeueBusy send the message again after a busy rejection. It is marked as
  // echoed because the transcript already shows it.
  queuedMsg last;
  last.text = sent;
  last.atts = atts;
  last.echoed = true;
  // An empty perm means the standing permission, so a retry follows whatever that is when it is
  // finally sent, unless this turn had its own mode.
  if (mode != permission) last.perm = mode;
  lastSent = last;
  turnOptions o;
  o.permission = mode;
  o.model = modelOverride;
  o.effort = effortOverride;
  o.collabMode = collabMode;
  o.editFromEnd = pendingEdit;
  // Cleared after use so that the next ordinary turn is not sent as an edit.
  pendingEdit.reset();
  o.goalMode = goal;
  o.attachments = atts;
  o.workspace = override;
  o.requireExisting = project != nullptr;
  o.capabilities = std::move(nextCaps);
  nextCaps.clear();
  auto [id, err] = submitUserTurn(submit, sessionID, sent, o);
  if (err) {
    appendTurn("error", Text("submit failed: ") + err.Message());
    return;
  }
  // Set after a successful submit, so a failed one leaves the model free to start another turn.
  inflight = true;
  currentOpID = id;
}

// The text is shown before it is submitted, so on failure the entry stays and an error line
// follows it. Accepted steers are remembered by operation ID in pendingSteers.
void model::steer(const std::string& text, const std::vector<protocol::Attachment>& atts) {
  history.push_back(turn{"steer", text, "", {}});
  refreshViewport();
  std::vector<protocol::CapabilitySelection> caps = std::move(nextCaps);
  nextCaps.clear();
  nextCapLabel.clear();
  auto [id, err] = submitSteer(submit, sessionID, withShellContext(text), atts, caps);
  if (err) {
    appendTurn("error", Text("steer failed: ") + err.Message());
    return;
  }
  pendingSteers[id] = text;
}

// Nothing is written to the transcript here; flushQueued does that through startTurnWith when the
// message's turn comes.
void model::queueMessage() {
  std::string text(TrimSpace(textarea.Value()));
  rememberInput(text);
  queuedMsg q;
  q.text = text;
  q.atts = std::move(attachments);
  attachments.clear();
  for (auto& a : atAttachments(text, workdir, home)) q.atts.push_back(std::move(a));
  queued.push_back(q);
  textarea.Reset();
  growInput();
  relayout();
}

// Searches from the newest entry back and skips echoed ones, since those are already in the
// transcript. False means nothing was editable and the input is unchanged.
bool model::unqueueLast() {
  for (size_t i = queued.size(); i-- > 0;) {
    if (queued[i].echoed) continue;
    queuedMsg q = queued[i];
    queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(i));
    // A goal is stored without its command word, so the prefix is put back to make the recalled
    // text a goal again when sent.
    textarea.SetValue(q.goal ? "/goal " + q.text : q.text);
    growInput();
    relayout();
    return true;
  }
  return false;
}

// Sends one message per call. It is copied before the erase, which would invalidate a reference to
// the front.
void model::flushQueued() {
  if (queued.empty()) return;
  queuedMsg q = queued.front();
  queued.erase(queued.begin());
  // Assigned even when empty, so that an override left from elsewhere does not leak into this
  // message.
  nextPermission = q.perm;
  if (q.echoed) {
    submitTurnWith(q.text, q.goal, q.atts);
  } else {
    startTurnWith(q.text, q.goal, q.atts);
  }
  relayout();
}

// Needs lastSent to be set, as it is dereferenced without a check. The message returns to the
// front of the queue, ahead of anything typed after it.
void model::requeueBusy() {
  turnRejected = true;
  ++busyRetries;
  if (busyRetries > maxBusyRetries) {
    busyRetries = 0;
    appendTurn("error",
               Text("the session stayed busy; your message was not sent (press ↑ to recall it)"));
    return;
  }
  queuedMsg q = *lastSent;
  q.waitRetry = true;
  queued.insert(queued.begin(), q);
  // Announced on the first retry alone, so a long wait does not fill the transcript.
  if (busyRetries == 1) {
    appendTurn("system", Text("  ⋯ the session is still busy; your message will be sent as soon "
                              "as it is free"));
  }
}

std::string model::renderQueue() const {
  if (queued.empty()) return "";
  std::vector<std::string> lines;
  // Width 100 gives a cut of 92; the floor of 10 keeps some text in very narrow windows.
  int cut = std::max(width - 8, 10);
  for (size_t i = 0; i < queued.size() && i < maxQueueLines; ++i) {
    lines.push_back(st.sep.Render("  ⏎ ") +
                    termui::Sanitize(truncate(oneLine(queued[i].text), cut)));
  }
  if (queued.size() > maxQueueLines) {
    lines.push_back(st.sep.Render(
        Sprintf(Text("    … %d more"), static_cast<int>(queued.size()) - maxQueueLines)));
  }
  // The hint depends on the front entry, the next to be sent.
  lines.push_back(st.sep.Render(
      queued.front().goal ? Text("    stopping this turn; it then starts as the new goal")
                          : Text("    queued for after this turn · Alt+↑ edit the last one")));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// inflight stays set until the turn is ended, so the stop watch started here polls the run's state
// in case no completion arrives.
Cmd model::interruptTurn() {
  if (!inflight || !submit) return nullptr;
  submitInterrupt(submit, sessionID, currentOpID).IgnoreError();
  return stopWatchTick(*clock, currentOpID, 0);
}

Cmd model::onStopWatchTick(const stopWatchMsg& m) {
  // Ends the polling chain once the turn is over or another run has taken its place.
  if (!inflight || m.runID.empty() || currentOpID != m.runID || !ag) return nullptr;
  auto op = std::make_shared<protocol::OpGetRunState>();
  op->ID = newOpID("req");
  op->SessionID = sessionID;
  op->RunID = m.runID;
  return requestCmdTimeout(ag, "stop_watch", op, m, stopWatchTimeout);
}

// Turns a final run state into a turn completion through endTurn. The tick message comes back as
// the request's context and supplies the run ID and attempt.
Cmd model::onStopWatchResult(const requestResultMsg& r) {
  const auto* m = std::any_cast<stopWatchMsg>(&r.ctx);
  if (!m || !inflight || currentOpID != m->runID) return nullptr;
  protocol::EventTurnComplete tc;
  tc.ID = m->runID;
  if (!r.err) {
    if (const auto* rs = dynamic_cast<const protocol::EventRunState*>(r.ev.get())) {
      const std::string& s = rs->Run.State;
      if (s == "failed") {
        tc.Outcome = tc.Reason = "error";
        return endTurn(tc);
      }
      if (s == "cancelled") {
        tc.Outcome = tc.Reason = "cancelled";
        return endTurn(tc);
      }
      if (s == "completed") {
        tc.Outcome = "completed";
        return endTurn(tc);
      }
    }
  } else if (const auto* re = As<requestError>(r.err)) {
    if (re->code == "RUN_ENDED" ||
        (re->code == "RUN_NOT_FOUND" && m->attempt + 1 >= stopWatchGiveUp)) {
      tc.Outcome = tc.Reason = "cancelled";
      return endTurn(tc);
    }
  }
  // Reached for a state that is not final, another kind of event or any other error. These have no
  // attempt limit; polling goes on while this run is current.
  return stopWatchTick(*clock, m->runID, m->attempt + 1);
}

// May be called repeatedly: it does nothing until the model is ready and no resume is pending, and
// the sent flag lets the prompt go out once.
void model::sendStartupPrompt() {
  if (startup.resuming || startup.sent || startup.prompt.empty() || !ready) return;
  startup.sent = true;
  std::string prompt = std::move(startup.prompt);
  startup.prompt.clear();
  rememberInput(prompt);
  startTurnWith(prompt, false, atAttachments(prompt, workdir, home));
}

void model::startupResumed(bool ok) {
  if (!startup.resuming) return;
  // Cleared first, because sendStartupPrompt returns early while it is set.
  startup.resuming = false;
  if (ok) {
    if (!startup.model.empty()) modelName = modelOverride = startup.model;
    sendStartupPrompt();
    return;
  }
  if (startup.prompt.empty() || startup.sent) return;
  // Marked as sent although it goes to the input box, so a later call cannot submit it
  // automatically.
  startup.sent = true;
  appendTurn("system",
             Text("  the prompt from the command line was not sent; it is in the input box"));
  textarea.SetValue(startup.prompt);
  startup.prompt.clear();
  growInput();
}

// With both options given, latest wins over a specific session.
Cmd model::startupCmd() {
  if (!startup.latest && startup.resume.empty()) return nullptr;
  return listSessionsFor(startup.latest ? latestSessionMarker : startup.resume);
}

}  // namespace quelt::tui
