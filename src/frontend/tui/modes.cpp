// The work-mode cycle, the reasoning-effort steps and the keyboard-shortcut panel.
#include <algorithm>

#include "agent/agent.h"
#include "base/format.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

// Bounds both catalog requests, the one behind /model and the one stepEffort sends when no catalog
// is held yet.
constexpr auto catalogTimeout = std::chrono::seconds(20);

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

// The order of this table is the order of the cycle. Plan mode is not a permission of its own: it
// is "confirm" with the plan flag set, so two entries share that permission and only the pair
// tells them apart.
const std::vector<workMode>& workModes() {
  static const std::vector<workMode> modes = {
      {"confirm", false}, {"confirm", true}, {"full", false}, {"readonly", false}};
  return modes;
}

// Finds the current pair of permission and plan flag in workModes() and moves one entry on,
// wrapping at the end: from "readonly" at index 3, (3 + 1) % 4 gives 0, plain "confirm". A pair
// that is not in the table, such as "full" with plan on, leaves cur at 0, so the next mode is
// "confirm" with plan.
void model::cycleMode() {
  const auto& modes = workModes();
  size_t cur = 0;
  bool plan = collabMode == "plan";
  for (size_t i = 0; i < modes.size(); ++i) {
    if (permission == modes[i].permission && plan == modes[i].plan) {
      cur = i;
      break;
    }
  }
  const workMode& next = modes[(cur + 1) % modes.size()];
  permission = next.permission;
  // The permission is kept in the model even without an agent; the agent is told only when there
  // is one.
  if (ag) ag->SetPermissionMode(permission);
  if (next.plan) {
    collabMode = "plan";
  } else if (collabMode == "plan") {
    // Only "plan" is reset on leaving plan mode; a collabMode with another value is left as it
    // was.
    collabMode = "default";
  }
  std::string hint = permission;
  if (collabMode == "plan") hint += " · " + Text("plan mode");
  flashMessage(hint);
}

// Moves the effort by dir places within the current model's levels. Without a catalog it sends a
// request that carries dir as its context; onRequestResult stores the answer and calls this again,
// so the key press that caused the fetch still takes effect.
Cmd model::stepEffort(int dir) {
  if (!catalog) {
    auto op = std::make_shared<protocol::OpGetModelCatalog>();
    op->ID = newOpID("req");
    return requestCmdTimeout(ag, "effort_step", op, dir, catalogTimeout);
  }
  const protocol::CatalogModel* cm = nullptr;
  for (const auto& c : *catalog) {
    if (c.ID == modelName) cm = &c;
  }
  // Fewer than two levels leave nothing to step through. The check also guarantees a valid index
  // range for the clamp below.
  if (!cm || !cm->ReasoningLevels || cm->ReasoningLevels->size() < 2) {
    flashMessage(Sprintf(Text("%s has no reasoning levels to choose from"), modelName));
    return nullptr;
  }
  const auto& levels = *cm->ReasoningLevels;
  // With no effort set, stepping starts from the model's own default level.
  std::string current =
      !Blank(effort) ? effort : (!Blank(cm->ReasoningDefault) ? cm->ReasoningDefault : "");
  int cur = -1;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i].ID == current) cur = static_cast<int>(i);
  }
  // The ends do not wrap: with three levels and cur at 2, a step of +1 clamps 3 back to 2. An
  // effort that matches no level starts at the first one, whatever the direction.
  int next = cur == -1 ? 0 : std::clamp(cur + dir, 0, static_cast<int>(levels.size()) - 1);
  // The model is written as an override together with the effort, the same pairing setModel makes.
  modelOverride = modelName;
  effort = effortOverride = levels[static_cast<size_t>(next)].ID;
  flashMessage(Sprintf(Text("reasoning effort: %s"), effort));
  return nullptr;
}

// Dispatches an answer by the kind string given when the request was sent. The context comes back
// as std::any and is read with the pointer form of any_cast, which yields null on a type mismatch
// instead of throwing. The returned command is follow-up work, or null when there is none.
Cmd model::onRequestResult(const requestResultMsg& r) {
  // The run-state query is sent only for its side effect: its answer is dropped.
  if (r.kind == "run_recover") return nullptr;
  // Cleared before the error check, so a failed compaction also ends the compacting state.
  if (r.kind == "compact") compacting = false;
  // Handled ahead of the general error branch because a failure here is partial: the branch exists
  // either way, and the message has to say so.
  if (r.kind == "bind_project") {
    const auto* title = std::any_cast<std::string>(&r.ctx);
    std::string t = title ? *title : "";
    if (r.err) {
      appendTurn("error",
                 Sprintf(Text("the branch was created but could not be added to project %q: %v (it "
                              "keeps running in the project folder here; rebind it in the desktop "
                              "app)"),
                         t, r.err.Message()));
    } else {
      appendTurn("system", Sprintf(Text("  ▣ branch added to project %q"), t));
    }
    return nullptr;
  }
  if (r.err) {
    appendTurn("error", Sprintf(Text("%s failed: %v"), r.kind, r.err.Message()));
    // Both steps of resuming a session report their failure to startupResumed as well as to the
    // transcript.
    if (r.kind == "resume_list" || r.kind == "resume_messages") startupResumed(false);
    return nullptr;
  }
  if (r.kind == "fork") return onForked(r);
  if (r.kind == "compact") {
    onCompacted(r.ev.get());
    return nullptr;
  }
  if (r.kind == "status" || r.kind == "usage") {
    if (r.kind == "status") {
      onStatus(r.ev.get());
    } else {
      onUsage(r.ev.get());
    }
    return nullptr;
  }
  if (r.kind == "resume_list") {
    const auto* wanted = std::any_cast<std::string>(&r.ctx);
    return onSessionList(r.ev.get(), wanted ? *wanted : "");
  }
  if (r.kind == "resume_messages") {
    const auto* target = std::any_cast<resumeTarget>(&r.ctx);
    // A turn started meanwhile keeps its session: the answer is dropped.
    if (!target || inflight) return nullptr;
    onSessionMessages(r.ev.get(), *target);
    // The run is recovered only if onSessionMessages left the model on the requested session.
    return sessionID == target->session.ID ? recoverRun() : nullptr;
  }
  if (r.kind == "model_catalog") {
    onModelCatalog(r.ev.get());
    return nullptr;
  }
  if (r.kind == "rename" || r.kind == "archive" || r.kind == "delete") {
    if (const auto* a = std::any_cast<sessionAction>(&r.ctx)) onSessionAction(r.kind, *a);
    return nullptr;
  }
  if (r.kind == "mcp") {
    const bool* listing = std::any_cast<bool>(&r.ctx);
    onMCP(r.ev.get(), listing && *listing);
    return nullptr;
  }
  if (r.kind == "skills") {
    onSkills(r.ev.get());
    return nullptr;
  }
  // Stores the callable models and repeats the step that was waiting. An empty list still counts
  // as a held catalog, so the repeated stepEffort reports that there are no levels and does not
  // send another request.
  if (r.kind == "effort_step") {
    const auto* mc = dynamic_cast<const protocol::EventModelCatalog*>(r.ev.get());
    if (!mc) return nullptr;
    std::vector<protocol::CatalogModel> callable;
    if (mc->Catalog.Models) {
      for (const auto& c : *mc->Catalog.Models) {
        if (c.Callable) callable.push_back(c);
      }
    }
    catalog = std::move(callable);
    const int* dir = std::any_cast<int>(&r.ctx);
    return stepEffort(dir ? *dir : 1);
  }
  return nullptr;
}

// Joins the known facts about a model with " · " for the detail column of the picker. Missing
// facts are left out, so the result may be empty. A context window of 200000 is shown as 200k by
// integer division.
std::string modelSummary(const protocol::CatalogModel& cm) {
  std::vector<std::string> parts;
  if (cm.ContextWindow > 0) parts.push_back(Sprintf(Text("%dk context"), cm.ContextWindow / 1000));
  if (cm.RateBadge && !cm.RateBadge->empty())
    parts.push_back(Sprintf(Text("rate %s"), *cm.RateBadge));
  for (const auto& m : cm.InputModalities) {
    if (m == "image") {
      parts.push_back(Text("reads images"));
      break;
    }
  }
  if (cm.ReasoningLevels && cm.ReasoningLevels->size() > 1) {
    parts.push_back(Sprintf(Text("%d reasoning levels"), cm.ReasoningLevels->size()));
  }
  // The ID is added only when the picker's label shows a different display name; otherwise it
  // would appear twice.
  if (!cm.DisplayName.empty() && cm.DisplayName != cm.ID) parts.push_back(cm.ID);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  return out;
}

// With arguments the model is set at once, without looking it up in a catalog, and an omitted
// effort clears the previous one. Without arguments the catalog is requested, and the picker opens
// when onRequestResult passes the answer to onModelCatalog.
Cmd model::handleModel(const std::vector<std::string>& args) {
  if (!args.empty()) {
    setModel(args[0], args.size() > 1 ? args[1] : "");
    return nullptr;
  }
  auto op = std::make_shared<protocol::OpGetModelCatalog>();
  op->ID = newOpID("req");
  return requestCmdTimeout(ag, "model_catalog", op, {}, catalogTimeout);
}

void model::onModelCatalog(const Event* ev) {
  const auto* mc = dynamic_cast<const protocol::EventModelCatalog*>(ev);
  if (!mc) return;
  std::vector<protocol::CatalogModel> callable;
  if (mc->Catalog.Models) {
    for (const auto& c : *mc->Catalog.Models) {
      if (c.Callable) callable.push_back(c);
    }
  }
  // With no callable model there is nothing to pick. The held catalog is not replaced, and the
  // message explains how to set a model by hand.
  if (callable.empty()) {
    std::string why = !mc->Catalog.FetchError.empty() ? mc->Catalog.FetchError
                                                      : Text("no catalog for this provider");
    appendTurn("system", Sprintf(Text("model catalog unavailable (%s)\ncurrent model: %s\nset one "
                                      "directly with /model <model-id> [reasoning-effort]"),
                                 why, modelLabel()));
    return;
  }
  // Copied, not moved, because the loop below still reads callable.
  catalog = callable;
  std::vector<pickerItem> items;
  std::map<std::string, protocol::CatalogModel> byID;
  int cursor = 0;
  for (const auto& c : callable) {
    std::string label = !Blank(c.DisplayName) ? c.DisplayName : c.ID;
    if (c.ID == modelName) {
      label += Text(" (current)");
      cursor = static_cast<int>(items.size());
    }
    items.push_back({label, modelSummary(c), c.ID});
    byID[c.ID] = c;
  }
  // The callback captures byID by value, since it runs after this function has returned. A model
  // with several levels leads on to the effort picker; one with fewer is set directly with its
  // default effort.
  openPicker(Text("Select Model and Effort"), items, cursor,
             [byID](model& m, const pickerItem& it) -> Cmd {
               auto found = byID.find(it.value);
               if (found == byID.end()) return nullptr;
               const protocol::CatalogModel& cm = found->second;
               if (cm.ReasoningLevels && cm.ReasoningLevels->size() > 1) {
                 m.openEffortPicker(cm);
               } else {
                 m.setModel(cm.ID, cm.ReasoningDefault);
               }
               return nullptr;
             });
}

// The caller must have checked that ReasoningLevels is present, as it is dereferenced here without
// a test. Choosing an entry sets model and effort together.
void model::openEffortPicker(const protocol::CatalogModel& cm) {
  std::vector<pickerItem> items;
  int cursor = 0;
  for (const auto& l : *cm.ReasoningLevels) {
    std::string text = !Blank(l.Label.ZH) ? l.Label.ZH : (!Blank(l.Label.EN) ? l.Label.EN : "");
    // The ID is put in brackets only when the label differs from it: label "High" with ID "high"
    // gives "High (high)".
    std::string label = !text.empty() && text != l.ID ? text + " (" + l.ID + ")" : l.ID;
    std::string detail;
    bool isDefault = l.ID == cm.ReasoningDefault;
    // The model has to match too, because another model may use the same level ID.
    bool isCurrent = cm.ID == modelName && l.ID == effort;
    if (isDefault) detail = Text("default");
    if (isCurrent) detail += (detail.empty() ? "" : " · ") + Text("current");
    if (isDefault || isCurrent) cursor = static_cast<int>(items.size());
    items.push_back({label, detail, l.ID});
  }
  std::string name = !Blank(cm.DisplayName) ? cm.DisplayName : cm.ID;
  std::string id = cm.ID;
  openPicker(Sprintf(Text("Reasoning effort for %s"), name), items, cursor,
             [id](model& m, const pickerItem& it) -> Cmd {
               m.setModel(id, it.value);
               return nullptr;
             });
}

// Sets the values in use and their overrides together. An empty eff makes stepEffort start from
// the model's default level.
void model::setModel(const std::string& id, const std::string& eff) {
  modelName = modelOverride = id;
  effort = effortOverride = eff;
  std::string note = Sprintf(Text("model set to %s"), modelLabel());
  if (inflight) note += Text(" (applies from your next message)");
  appendTurn("system", note);
}

// Builds the panel from the current key bindings, so rebound keys show their new labels; keys
// written as literals here are fixed text.
std::string model::renderShortcuts(int w) const {
  auto pair = [](const keyBinding& a, const keyBinding& b) {
    return keyLabel(a) + " / " + keyLabel(b);
  };
  std::vector<std::pair<std::string, std::string>> rows = {
      {keyLabel(keys.Send), Text("send · while a turn runs: steer it")},
      {keyLabel(keys.Newline), Text("new line")},
      {"Esc", Text("stop the turn or ! command · twice when idle: edit your last message")},
      {keyLabel(keys.CycleMode), Text("cycle mode: confirm → plan → full → readonly")},
      {pair(keys.EffortDown, keys.EffortUp), Text("lower / raise reasoning effort")},
      {"↑ / ↓", Text("previous / next message you sent")},
      {keyLabel(keys.Search), Text("search messages you sent")},
      {keyLabel(keys.Find), Text("find text in the conversation")},
      {"Tab (running)", Sprintf(Text("queue the message for after this turn · %s takes it back"),
                                keyLabel(keys.Unqueue))},
      {"Tab", Text("complete / commands and @ files")},
      {"@path", Text("attach a file")},
      {"!command", Text("run a shell command; output goes with your next message")},
      {keyLabel(keys.PasteImage), Text("paste an image")},
      {keyLabel(keys.Editor), Text("write the message in $VISUAL / $EDITOR")},
      {keyLabel(keys.Reasoning), Text("show / hide full thinking")},
      {pair(keys.ScrollUp, keys.ScrollDn), Text("scroll the conversation (or the mouse wheel)")},
      {pair(keys.ScrollTop, keys.ScrollEnd), Text("jump to the start / end of the conversation")},
      {keyLabel(keys.Quit), Text("quit")},
  };
  if (vim) {
    rows.push_back(
        {"Vim", Text("Esc normal · i a I A o O insert · hjkl w b e 0 ^ $ gg G · x dd D C "
                     "cc dw cw yy p P u")});
  }
  // Measured in terminal cells, not bytes, so labels with arrows still line up.
  int col = 0;
  for (const auto& r : rows) col = std::max(col, termui::StringWidth(r.first));
  // Six cells go to the indent, the gap and a right margin: a width of 80 and a column of 16 leave
  // 58 for the description. Narrow terminals still get 10.
  int room = std::max(w - col - 6, 10);
  std::string out = st.askTitle.Render(Text("Keyboard shortcuts")) + "\n";
  for (const auto& [k, d] : rows) {
    out += "  " + padRight(k, col) + "  " + truncate(d, room) + "\n";
  }
  out += st.sep.Render(Text("/help lists commands · /keys to rebind · any key closes"));
  return out;
}

}  // namespace quelt::tui
