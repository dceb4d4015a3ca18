// Run: the chat's set-up, the event pump and the program run.
#include <unistd.h>

#include <cstdlib>

#include "agent/agent.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/task.h"
#include "frontend/tui/model.h"
#include "termui/terminal.h"
#include "tools/registry.h"

namespace quelt::tui {

namespace {

// Moves every agent event into the update loop's queue as it arrives, so a slow frame never
// makes the agent drop one. An overflow of the subscription (the loop's queue is unbounded, so
// only a stalled pump overflows) subscribes again at once and tells the loop, which then asks
// the agent how the running turn stands. Only the agent's own close ends the stream.
void pumpEvents(const Context& ctx, std::shared_ptr<agent::Agent> ag,
                std::weak_ptr<termui::Program> weak) {
  // Each round of the outer loop is one subscription; the inner loop empties it until its channel
  // ends.
  for (;;) {
    std::shared_ptr<agent::LossAwareSubscription> sub = ag->SubscribeLossAware();
    Chan<EventPtr> events = sub->Events();
    for (;;) {
      // An empty result means either that the stream ended or that ctx was cancelled; the checks
      // after the loop tell which.
      std::optional<EventPtr> ev = events.Recv(ctx);
      if (!ev) break;
      // The program is held only while one event is sent, so the pump does not keep it alive, and
      // a program that is gone ends the pump.
      auto p = weak.lock();
      if (!p) {
        sub->Unsubscribe();
        return;
      }
      p->Send(streamEventMsg{*ev});
    }
    if (ctx.Err()) {
      sub->Unsubscribe();
      return;
    }
    // The reason for the end is read while the subscription is still in place, since it decides
    // between subscribing again and reporting the end.
    bool overflow = Is(sub->Err(), agent::ErrSubscriberOverflow);
    sub->Unsubscribe();
    auto p = weak.lock();
    if (!p) return;
    if (!overflow) {
      p->Send(streamDoneMsg{});
      return;
    }
    p->Send(streamOverflowMsg{});
  }
}

// Splits at the first mark and drops the mark itself: "a%vb" at "%v" gives "a" and "b". Without
// the mark the whole text is the first part and the second is empty.
std::pair<std::string, std::string> SplitAt(const std::string& s, std::string_view mark) {
  size_t p = s.find(mark);
  if (p == std::string::npos) return {s, ""};
  return {s.substr(0, p), s.substr(p + mark.size())};
}

}  // namespace

// Fills the model, starts the program and feeds it the agent's events until it ends. The agent may
// be null: then the worktrees, projects, settings, key bindings and input history are not loaded,
// and no events are pumped.
Error Run(std::shared_ptr<agent::Agent> ag, const std::string& session_id,
          const std::string& model_name, Options opts) {
  applyColorProfile();
  if (Error err = registerCodeTheme()) return err;
  model m(ag, session_id, model_name, opts.Permission);
  m.launchDir = opts.Workdir;
  m.workdir = opts.Workdir;
  if (const char* h = std::getenv("HOME")) m.home = h;
  m.startup.resume = opts.Resume;
  m.startup.latest = opts.Continue;
  m.startup.model = opts.Model;
  m.startup.prompt = opts.Prompt;
  m.startup.resuming = !opts.Resume.empty() || opts.Continue;
  m.version = opts.Version;
  m.account = opts.Account;
  // The name is what the chat shows and the override is what was asked for by hand, so an explicit
  // model sets both.
  if (!opts.Model.empty()) {
    m.modelName = opts.Model;
    m.modelOverride = opts.Model;
  }
  m.opts = opts;
  m.skillNames = opts.SkillNames;
  m.plugins = opts.Plugins;
  m.installedPlugins = opts.InstalledPlugins;
  m.skillLabels = opts.SkillLabels;
  if (ag) {
    m.worktreesPath = filepath::Join(ag->HomePath(), "tui_worktrees.json");
    m.worktrees = loadWorktrees(m.worktreesPath);
  }
  m.applyPlace(m.launchPlace());
  if (ag) {
    m.projects = OpenProjectStore(ag->HomePath());
    m.settingsPath = filepath::Join(ag->HomePath(), "tui_settings.json");
  }
  if (const char* tp = std::getenv("TERM_PROGRAM")) m.termProgram = tp;
  if (ag) {
    std::shared_ptr<tools::Registry> reg = ag->ToolsRegistry();
    // The callbacks share ownership of the registry, so it lives as long as the model can call
    // them.
    m.listBgTasks = [reg] { return reg->ListBackgroundTasks(); };
    m.stopBgTask = [reg](const std::string& id) { return reg->StopBackgroundTask(id); };
    m.histPath = filepath::Join(ag->HomePath(), "tui_history.jsonl");
    m.inputHist = loadInputHistory(m.histPath);
    m.pasteDir = filepath::Join(ag->HomePath(), "attachments", "tui");
  } else {
    m.pasteDir = TempDir();
  }
  if (ag) {
    m.keysPath = filepath::Join(ag->HomePath(), "tui_keys.json");
    m.applyKeys(loadKeys(m.keysPath, m.home));
  }
  // Without a settings path the defaults are used and there is no error.
  auto [settings, settings_err] = m.settingsPath.empty() ? std::pair<tuiSettings, Error>{}
                                                         : loadTUISettings(m.settingsPath, m.home);
  // Unreadable settings do not stop the chat; the message becomes an entry of the transcript.
  if (settings_err) m.history.push_back(turn{"error", settings_err.Message(), "", {}});
  m.notifyCfg = settings.Notifications;
  m.mouse = settings.Mouse.value_or(true);
  const char* notify_env = std::getenv("QUELT_TUI_NOTIFY");
  bool notify_off = notify_env && std::string_view(notify_env) == "off";

  termui::ProgramOptions po;
  po.alt_screen = true;
  po.report_focus = true;
  po.mouse_cell_motion = m.mouse;
  // The program works on the model by pointer. The model is declared earlier in this function and
  // so outlives it.
  std::shared_ptr<termui::Program> program = termui::Program::New(&m, po);
  // The notifier and the functions given to the registry can outlive the program. Holding it
  // weakly turns their late calls into nothing instead of keeping it alive.
  std::weak_ptr<termui::Program> weak = program;
  if (!notify_off) {
    m.notify = [weak](std::string_view bytes) {
      if (auto p = weak.lock()) p->Write(bytes);
    };
  }
  auto send = [weak](Msg msg) {
    if (auto p = weak.lock()) p->Send(std::move(msg));
  };
  if (ag) {
    ag->SetPermissionMode(opts.Permission);
    ag->ToolsRegistry()->SetApprovalFn(newApprovalFunc(send));
    ag->ToolsRegistry()->SetAskUserFn(newAskUserFunc(send));
  }

  // The translated text is cut at its placeholders beforehand, so the crash guard receives
  // finished pieces. A translation has to keep %v before %s, because the second cut searches only
  // what follows the first.
  std::string panic = Text("panic in TUI: %v\n%s\n");
  auto [head, rest] = SplitAt(panic, "%v");
  auto [mid, tail] = SplitAt(rest, "%s");
  // The sequence leaves the alternate screen, shows the cursor again and resets the colours, so
  // the message lands on a usable terminal.
  termui::ArmCrashGuard("\033[?1049l\033[?25h\033[0m\n", head, mid, tail);

  auto [pump_ctx, stop_pump] = WithCancel(Background());
  TaskGroup pump;
  if (ag) pump.Go([pump_ctx = pump_ctx, ag, weak] { pumpEvents(pump_ctx, ag, weak); });
  Error err = program->Run();
  // Cancelling must come before the wait: the pump may be blocked on a quiet stream, and Wait
  // would then not return until the agent closed it.
  stop_pump();
  pump.Wait();
  termui::DisarmCrashGuard();
  return err;
}

}  // namespace quelt::tui
