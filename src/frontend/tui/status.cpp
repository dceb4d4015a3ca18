// /status and /usage: reports about the open session, printed into the transcript.
#include <cmath>

#include "agent/agent.h"
#include "base/format.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "termui/text.h"

namespace quelt::tui {

// Builds the text of the /status and /usage reports. Both normally begin by requesting the session
// list; the reply handlers pick the entry whose ID is the open session, and the describe functions
// turn it into lines for the transcript. Without an agent, /status skips the request and reports
// at once. The live contextUsage wins over the usage stored in the session entry. contextPercent
// gives the share used, or -1 when neither a percentage nor both token counts are known, so
// callers must check before printing it.
int contextPercent(const protocol::Usage& u) {
  if (u.ContextPercent > 0) return static_cast<int>(u.ContextPercent);
  if (u.ModelContextWindow > 0 && u.ContextTokens > 0) {
    return static_cast<int>(u.ContextTokens * 100 / u.ModelContextWindow);
  }
  return -1;
}

// Draws 20 cells of 5 percent each, rounded to the nearest cell: 45 gives 47 / 5 = 9 filled. The
// clamp keeps the width at 20 for values outside 0 to 100.
std::string usageBar(int left) {
  int filled = std::clamp((left + 2) / 5, 0, 20);
  std::string out = "[";
  for (int i = 0; i < 20; ++i) out += i < filled ? "█" : "░";
  return out + "]";
}

// Shortens a count to one decimal and drops a trailing ".0": 1500 becomes "1.5K" and 1000 becomes
// "1K". Values below 1000, negatives included, stay plain digits.
std::string compactTokens(int64_t n) {
  auto scaled = [](double v, const char* unit) {
    std::string s = Sprintf("%.1f", v);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s + unit;
  };
  if (n < 1000) return std::to_string(n);
  if (n <= 999999) return scaled(static_cast<double>(n) / 1000, "K");
  return scaled(static_cast<double>(n) / 1000000, "M");
}

std::string groupDigits(int64_t n) {
  // Negating as unsigned keeps the lowest int64_t defined, where a signed negation would overflow.
  // The sign is put back at the end.
  std::string digits = std::to_string(n < 0 ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Puts a comma where the number of digits still to come is a multiple of three: in 1234567
    // that is before index 1 and index 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// A mode outside these three is shown by its raw name.
std::string permissionLabel(const std::string& mode) {
  if (mode == "full") return Text("full (runs every tool without asking)");
  if (mode == "confirm") return Text("confirm (asks before writing files or running commands)");
  if (mode == "readonly") return Text("readonly (refuses anything that changes files)");
  return mode;
}

Cmd model::handleStatus() {
  if (!ag) {
    appendTurn("system", describeStatusWith(std::nullopt));
    return nullptr;
  }
  auto op = std::make_shared<protocol::OpListSessions>();
  op->ID = newOpID("req");
  return request("status", op);
}

Cmd model::handleUsage() {
  auto op = std::make_shared<protocol::OpListSessions>();
  op->ID = newOpID("req");
  return request("usage", op);
}

void model::onStatus(const Event* ev) {
  // Stays empty when the event is null, of another type, or lists no such session; the report is
  // still printed, without the session's totals.
  std::optional<protocol::Session> s;
  if (const auto* u = dynamic_cast<const protocol::EventSessionListUpdate*>(ev)) {
    rememberTitles(u->Sessions);
    for (const auto& x : u->Sessions) {
      if (x.ID == sessionID) s = x;
    }
  }
  appendTurn("system", describeStatusWith(s));
}

std::string model::describeStatusWith(const std::optional<protocol::Session>& s) const {
  std::string header = "Quelt";
  if (!version.empty() && version != "dev") header += " (" + version + ")";
  std::string path = workdir;
  if (path.empty() && ag) path = ag->SessionWorkspace(sessionID);
  std::vector<std::pair<std::string, std::string>> rows;
  rows.push_back(
      {Text("Session:"), sessionID + (sessionTitle.empty() ? "" : Sprintf(" (%q)", sessionTitle))});
  rows.push_back({Text("Model:"), modelLabel()});
  if (!account.empty()) rows.push_back({Text("Account:"), account});
  rows.push_back({Text("Agent mode:"), ag ? ag->ProfileName() : "general"});
  rows.push_back({Text("Permissions:"), permissionLabel(permission)});
  rows.push_back({Text("Collaboration mode:"), collabMode.empty() ? "default" : collabMode});
  rows.push_back({Text("Directory:"), shortPath(path, home)});
  if (project) {
    rows.push_back({Text("Project:"), project->title});
    for (size_t i = 0; i < project->extra.size(); ++i) {
      rows.push_back({i == 0 ? Text("Also folders:") : "", shortPath(project->extra[i], home)});
    }
  }
  if (!editedFiles.empty()) {
    rows.push_back({Text("Edited files:"), Sprintf(Text("%d (see /diff)"), editedFiles.size())});
  }
  // The column fits the widest label collected so far, measured in terminal cells rather than
  // bytes. With the labels as written here that is "Collaboration mode:", 19 cells, so values
  // start 21 cells after the indent. The context and usage rows below reuse col without widening
  // it.
  int col = 0;
  for (const auto& r : rows) col = std::max(col, termui::StringWidth(r.first));
  col += 2;
  std::vector<std::string> lines = {"  " + header, ""};
  for (const auto& r : rows) lines.push_back("  " + padRight(r.first, col) + r.second);
  lines.push_back("");
  std::optional<protocol::Usage> u = contextUsage;
  if (!u && s) u = s->Usage;
  // Both counts are needed for the percentage and for the "used / window" pair, so a window of 0
  // counts as no known context.
  bool known = u && u->ContextTokens > 0 && u->ModelContextWindow > 0;
  std::string value = Text("no model call yet");
  if (known) {
    // The report shows what is left, the inverse of contextPercent: 110000 of 200000 is 55 used,
    // so 45 left. Usage above the window shows 0.
    int left = std::max(100 - contextPercent(*u), 0);
    value = Sprintf(Text("%s %d%% left (%s used / %s)"), usageBar(left), left,
                    compactTokens(u->ContextTokens), compactTokens(u->ModelContextWindow));
    if (u->Estimated) value += Text(" (estimated)");
  }
  lines.push_back("  " + padRight(Text("Context window:"), col) + value);
  // known also guarantees that u holds a value here.
  if (known && u->AutoCompactTokens > 0) {
    lines.push_back(
        "  " + std::string(static_cast<size_t>(col), ' ') +
        st.sep.Render(Sprintf(Text("compacts automatically at %s; /compact does it now"),
                              compactTokens(u->AutoCompactTokens))));
  }
  if (s && s->CumulativeUsage) {
    const auto& c = *s->CumulativeUsage;
    lines.push_back("  " + padRight(Text("Session usage:"), col) +
                    Sprintf(Text("%s tokens in %d turns (input %s · output %s)"),
                            compactTokens(c.TotalTokens), s->TurnCount,
                            compactTokens(c.InputTokens), compactTokens(c.OutputTokens)));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

void model::onUsage(const Event* ev) {
  const auto* u = dynamic_cast<const protocol::EventSessionListUpdate*>(ev);
  // Unlike onStatus, a reply of another type prints nothing.
  if (!u) return;
  for (const auto& s : u->Sessions) {
    if (s.ID == sessionID) {
      appendTurn("system", describeUsage(contextUsage, s));
      return;
    }
  }
  // Reached when the list has no entry for the open session.
  appendTurn("system", Text("no usage yet: nothing has been sent in this session"));
}

std::string describeUsage(const std::optional<protocol::Usage>& current,
                          const protocol::Session& s) {
  if (!s.CumulativeUsage) return Text("no usage yet: no model call has completed in this session");
  const auto& c = *s.CumulativeUsage;
  std::vector<std::string> lines = {
      Text("usage for this session:"),
      Sprintf(Text("  turns       %d"), s.TurnCount),
      Sprintf(Text("  input       %s tokens"), groupDigits(c.InputTokens)),
      Sprintf(Text("  output      %s tokens"), groupDigits(c.OutputTokens)),
      Sprintf(Text("  total       %s tokens"), groupDigits(c.TotalTokens)),
  };
  if (c.CacheTokens > 0) {
    lines.push_back(
        Sprintf(Text("  cached      %s tokens (part of the input)"), groupDigits(c.CacheTokens)));
  }
  if (!s.Models.empty()) {
    std::string models;
    for (const auto& m : s.Models) models += (models.empty() ? "" : ", ") + m;
    lines.push_back(Sprintf(Text("  models      %s"), models));
  }
  std::optional<protocol::Usage> now = current ? current : s.Usage;
  if (now && now->ContextTokens > 0) {
    std::string line = Sprintf(Text("  context now %s tokens"), groupDigits(now->ContextTokens));
    int pct = contextPercent(*now);
    // A reported percentage can exist with no window size, so the window is checked on its own
    // before it is printed.
    if (pct >= 0 && now->ModelContextWindow > 0) {
      line += Sprintf(Text(" of %s (%d%%)"), groupDigits(now->ModelContextWindow), pct);
    }
    lines.push_back(line);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace quelt::tui
