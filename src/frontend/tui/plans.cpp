// Proposed plans: the plan blocks of a reply, drawn as boxes, and after a completed turn the
// offer to carry out the newest one.
#include <algorithm>

#include "base/json.h"
#include "base/regexp.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

// Group 1 captures the run of backticks or tildes, because a closing fence is judged by its
// character and length. Up to three leading spaces are allowed.
const Regexp& planFence() {
  static const Regexp re = Regexp::MustCompile("^ {0,3}(`{3,}|~{3,})");
  return re;
}
// The tag must stand alone on its line; trailing blanks and a carriage return are tolerated, so
// CRLF text works.
const Regexp& planOpen() {
  static const Regexp re = Regexp::MustCompile("^ {0,3}<proposed_plan>[ \t]*\r?$");
  return re;
}
const Regexp& planClose() {
  static const Regexp re = Regexp::MustCompile("^ {0,3}</proposed_plan>[ \t]*\r?$");
  return re;
}

termui::Style planBoxStyle() {
  return termui::Style().WithBorder(termui::Border::kRounded, 4).Padding(0, 1, 0, 1);
}

// The instruction that has the agent carry out a confirmed plan in the chosen folder. It goes to
// the model as it is, in the language the agent is instructed in.
constexpr const char* kImplementPlan =
    "请按以下已确认的方案实施，并完成验证：\n\n"
    "%s"
    "\n\n## 本次执行的保存位置\n\n"
    "用户选择的成果目录：%s"
    "\n\n本次执行以这个目录为准，覆盖方案中默认的 sessions/workspace 或其他保存位置。"
    "所有交付成果、相关脚本和中间文件应写入该目录或其子目录。"
    "若目录不可写或与任务要求冲突，先说明原因并询问用户，不要静默回退到内部会话目录。"
    "完成后给出每个交付文件的完整路径。";

}  // namespace

// Splits a reply line by line into plain and plan segments, in order. Code fences are tracked
// inside and outside plans, so a plan tag within a fence is ordinary text; a fence left open hides
// the tags after it too.
std::vector<planSegment> parseProposedPlans(std::string_view content) {
  std::vector<planSegment> out;
  std::vector<std::string> buf;
  char fenceChar = 0;
  size_t fenceLen = 0;
  bool inPlan = false;
  auto flush = [&](bool plan, bool complete) {
    std::string text;
    for (size_t i = 0; i < buf.size(); ++i) {
      if (i) text += "\n";
      text += buf[i];
    }
    buf.clear();
    if (plan) {
      // A plan is trimmed and kept even when empty. Plain text keeps its spacing and is dropped
      // only if blank.
      out.push_back(planSegment{true, std::string(TrimSpace(text)), complete});
    } else if (!TrimSpace(text).empty()) {
      out.push_back(planSegment{false, std::move(text), complete});
    }
  };
  for (std::string_view line : SplitLines(content)) {
    std::vector<int> m = planFence().FindStringSubmatchIndex(line);
    if (!m.empty()) {
      buf.emplace_back(line);
      // m holds offset pairs: m[1] ends the whole match, m[2] and m[3] bound the marker.
      std::string_view marker =
          line.substr(static_cast<size_t>(m[2]), static_cast<size_t>(m[3] - m[2]));
      if (fenceChar == 0) {
        fenceChar = marker[0];
        // A closing fence needs the same character, at least this length and nothing after it.
        // Three backticks don't close a fence of four, and "```cpp" closes none.
        fenceLen = marker.size();
      } else if (marker[0] == fenceChar && marker.size() >= fenceLen &&
                 TrimSpace(line.substr(static_cast<size_t>(m[1]))).empty()) {
        fenceChar = 0;
        fenceLen = 0;
      }
      continue;
    }
    if (fenceChar == 0 && !inPlan && planOpen().MatchString(line)) {
      flush(false, false);
      inPlan = true;
      continue;
    }
    if (fenceChar == 0 && inPlan && planClose().MatchString(line)) {
      flush(true, true);
      inPlan = false;
      continue;
    }
    buf.emplace_back(line);
  }
  // A plan still open at the end comes out as incomplete, which renderPlan marks as drafting.
  flush(inPlan, false);
  return out;
}

std::string markdown::renderPlan(const planSegment& seg, int w) {
  std::string title = Text("Proposed plan");
  if (!seg.complete) title += Text(" (drafting…)");
  // Border and padding take two columns each, so 80 columns leave 76 for the text, with a floor of
  // 20.
  std::string body = renderText(seg.text, std::max(w - 4, 20));
  termui::Style box = planBoxStyle();
  box.Width(w - 2);
  return box.Render(termui::Style().Bold().Fg(4).Render(title) + "\n\n" + body);
}

// Looks only at the last agent turn, and gives up if a user or steering turn is newer. The last
// plan in that turn decides: if it is unfinished or empty, an earlier one isn't offered instead.
std::pair<std::string, bool> model::latestPlan() const {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == "you" || it->role == "steer") return {"", false};
    if (it->role != "agent") continue;
    std::vector<planSegment> segs = parseProposedPlans(it->content);
    for (auto s = segs.rbegin(); s != segs.rend(); ++s) {
      if (!s->plan) continue;
      if (s->complete && !s->text.empty()) return {s->text, true};
      return {"", false};
    }
    return {"", false};
  }
  return {"", false};
}

void model::offerPlan() {
  std::pair<std::string, bool> latest = latestPlan();
  if (!latest.second) return;
  std::string plan = latest.first;
  // Another open prompt or view takes precedence, and the offer is skipped.
  if (picker || !approvals.empty() || ask || browser || search || helpOpen || find) return;
  std::string dir = workdir;
  std::vector<pickerItem> items = {
      {Text("Implement this plan"),
       Sprintf(Text("leave plan mode; results go to %s"), shortPath(dir, home)), "implement"},
      {Text("Keep planning"), Text("stay in plan mode and say what to change"), "revise"},
      {Text("Not now"), "", "dismiss"},
  };
  openPicker(Text("What next with this plan?"), std::move(items), 0,
             [plan, dir](model& m, const pickerItem& it) -> Cmd {
               if (it.value == "implement") {
                 m.implementPlan(plan, dir);
               } else if (it.value == "revise") {
                 m.collabMode = "plan";
                 m.flashMessage(Text("plan mode: type what to change in the plan"));
               }
               return nullptr;
             });
}

void model::implementPlan(const std::string& plan, const std::string& dir) {
  // Checked before anything changes, so a running turn leaves mode and transcript untouched.
  if (inflight) return;
  // JSON quoting marks where the path starts and ends and escapes quotes within it; plain quotes
  // are the fallback.
  Result<std::string> quoted = json::Marshal(dir);
  std::string folder = quoted.ok() ? *quoted : "\"" + dir + "\"";
  std::string instruction = Sprintf(kImplementPlan, plan, folder);
  collabMode = "default";
  // The transcript gets a short line while the agent receives the full plan. This "you" turn also
  // stops latestPlan from finding the same plan again.
  appendTurn("you", Text("Implement the plan above"));
  submitTurnWith(instruction, false, {});
}

}  // namespace quelt::tui
