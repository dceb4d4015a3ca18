// The session's background tasks in the chat: announcements when one stops, the running count,
// /ps and /stop.
#include "agent/agent.h"
#include "base/format.h"
#include "base/utf8.h"
#include "frontend/tui/model.h"
#include "tools/registry.h"

namespace quelt::tui {

namespace {

// s padded with blanks to n code points.
std::string PadChars(std::string_view s, size_t n) {
  std::string out(s);
  // Counts code points rather than bytes, so accented letters do not shorten the column. A longer
  // text is returned whole.
  for (size_t c = utf8::RuneCount(s); c < n; ++c) out += ' ';
  return out;
}

}  // namespace

// Waits for a single event. The message carries the channel along, so that its receiver can start
// the next wait; a closed channel or an ended context gives an empty message instead.
Cmd waitForBgEvent(Chan<std::shared_ptr<const protocol::Event>> ch) {
  return [ch](const Context& ctx) -> Msg {
    std::optional<std::shared_ptr<const protocol::Event>> ev = ch.Recv(ctx);
    if (!ev) return Msg();
    return bgEventMsg{*ev, ch};
  };
}

std::string bgAge(std::chrono::nanoseconds d) {
  // Rounds to the nearest second before splitting, so the carry reaches the larger units: 3599.6 s
  // becomes 3600 and prints as 1h0m0s, not 59m60s. Negative ages become 0s.
  int64_t s = (d.count() + 500000000) / 1000000000;
  if (s < 0) s = 0;
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return Sprintf("%dh%dm%ds", h, m, sec);
  if (m > 0) return Sprintf("%dm%ds", m, sec);
  return Sprintf("%ds", sec);
}

std::vector<tools::BackgroundTaskInfo> model::sessionBgTasks() const {
  std::vector<tools::BackgroundTaskInfo> out;
  if (!listBgTasks) return out;
  for (auto& t : listBgTasks()) {
    // A task without a session id is listed in every session.
    if (t.SessionID == sessionID || t.SessionID.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Announces a stopped task and refreshes the running count. The count is renewed for other events
// too, since the cast then yields null and only the announcement is skipped.
void model::onBgEvent(const Event* ev) {
  const auto* sc = dynamic_cast<const protocol::EventBgTaskStateChange*>(ev);
  std::vector<tools::BackgroundTaskInfo> tasks = sessionBgTasks();
  // Compares with the last status announced for this task, so a repeated event adds no second
  // line. The first lookup creates an empty entry, which differs from a real status.
  if (sc && sc->Status != "running" && sc->Status != bgAnnounced[sc->TaskID]) {
    bgAnnounced[sc->TaskID] = sc->Status;
    for (const auto& t : tasks) {
      if (t.ID != sc->TaskID) continue;
      appendTurn("system", Sprintf(Text("  ◆ background task %s %s (exit %d): %s"), t.ID,
                                   sc->Status, sc->ExitCode, truncate(oneLine(t.Command), 60)));
      break;
    }
  }
  bgRunning = 0;
  for (const auto& t : tasks) bgRunning += t.Status == "running" ? 1 : 0;
}

std::string model::describeBgTasks() const {
  std::vector<tools::BackgroundTaskInfo> tasks = sessionBgTasks();
  if (tasks.empty()) return Text("no background tasks in this session");
  std::string out = Sprintf(Text("background tasks (%d):"), tasks.size());
  Time now = clock->Now();
  for (const auto& t : tasks) {
    std::string state = t.Status;
    if (t.Status != "running") state += Sprintf(" exit %d", t.ExitCode);
    // A finished task shows how long it ran; a running one shows its age up to now.
    std::chrono::nanoseconds age =
        t.FinishedAt ? t.FinishedAt->Sub(t.StartedAt) : now.Sub(t.StartedAt);
    out += Sprintf("\n  %s %s pid %s %s %s", PadChars(t.ID, 14), PadChars(state, 16),
                   PadChars(std::to_string(t.PID), 7), PadChars(bgAge(age), 8),
                   truncate(oneLine(t.Command), std::max(width - 60, 20)));
  }
  out += Text("\n/stop <id> or /stop all to stop running tasks");
  return out;
}

// Stops the named tasks, or the running ones for "all". Given ids are passed on as typed, and each
// gets its own result line, so one failure does not keep the rest from being stopped.
void model::handleStop(const std::vector<std::string>& args) {
  if (!stopBgTask) return;
  if (args.empty()) {
    appendTurn("system", Text("usage: /stop <task-id> | all   (see /ps)"));
    return;
  }
  std::vector<std::string> ids;
  if (args[0] == "all") {
    for (const auto& t : sessionBgTasks()) {
      if (t.Status == "running") ids.push_back(t.ID);
    }
    if (ids.empty()) {
      appendTurn("system", Text("no running background tasks"));
      return;
    }
  } else {
    ids = args;
  }
  for (const auto& id : ids) {
    Result<tools::BackgroundTaskInfo> r = stopBgTask(id);
    if (!r.ok()) {
      appendTurn("error", Sprintf("stop %s: %v", id, r.err().Message()));
    } else {
      appendTurn("system", Sprintf(Text("stopped background task %s"), id));
    }
  }
  // Counts afresh from the task list instead of subtracting, since some stops may have failed.
  bgRunning = 0;
  for (const auto& t : sessionBgTasks()) bgRunning += t.Status == "running" ? 1 : 0;
}

}  // namespace quelt::tui
