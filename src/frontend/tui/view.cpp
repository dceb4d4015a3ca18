// Transcript rendering, the screen layout and the view.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "agent/agent.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

using termui::Sanitize;
using termui::StringWidth;

// fitInput clamps the input's row count to this range, so an empty input still takes one row and a
// long draft stops growing at ten.
constexpr int minInputHeight = 1;
constexpr int maxInputHeight = 10;
// The popup shows a window of this many commands, which renderPopup moves along with the cursor.
constexpr int maxPopupRows = 10;
constexpr int toolDetailLines = 5;
constexpr int maxInlineDiffLines = 16;
// While collapsed reasoning streams, its last three lines stay visible; once finished,
// renderReasoning keeps one.
constexpr int reasoningTailLines = 3;

// activityLine picks a frame with spinFrame % 10, so the number of frames and that modulus must
// change together.
const char* const spinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Roles drawn without a blank line between them (by length first: this runs for every entry of
// every frame).
bool Compact(const std::string& role) {
  // A role listed under the wrong length can never match, so a new compact role goes under the
  // case equal to its byte count, as "subagent" does under 8.
  switch (role.size()) {
    case 4:
      return role == "help";
    case 6:
      return role == "system";
    case 7:
      return role == "tool_ok";
    case 8:
      return role == "tool_err" || role == "subagent";
    case 9:
      return role == "reasoning";
    case 12:
      return role == "tool_pending";
    default:
      return false;
  }
}

// An empty string counts as one line. View relies on this for an empty activity line, which still
// takes a row; relayout therefore tests a panel or queue for emptiness before counting it.
int CountLines(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Draws both "you" and "steer" turns, which differ in marker and in the note at the end. The text
// is wrapped before the band is applied, and the band is rendered line by line so that the space
// in front of each line stays outside it. At width 80 the text wraps at 76, and the band of 79
// plus that space makes 80.
std::string model::renderUser(const turn& t) const {
  std::string text = Sanitize(t.content);
  if (!t.attachments.empty()) text += "  [+ " + Sanitize(Join(t.attachments, ", ")) + "]";
  if (t.role == "steer") text += Text("  (sent to the running turn)");
  std::string marker = t.role == "you" ? "› " : "↳ ";
  std::string body = bulleted(marker, termui::Wrap(text, std::max(width - 4, 10)));
  termui::Style band = st.userBlock;
  band.Width(std::max(width - 1, 1));
  std::vector<std::string> out;
  for (const auto& line : termui::Lines(body)) out.push_back(" " + band.Render(line));
  return Join(out, "\n");
}

std::string model::renderReasoning(const std::string& raw, bool streaming) const {
  std::string text(TrimSpace(Sanitize(raw)));
  std::string head = st.reasoning.Render("  ✻ " + (streaming ? Text("thinking") : Text("thought")));
  std::vector<std::string> lines = termui::Lines(text);
  // Splits a line at each "**", so the pieces at odd positions are those between a pair of
  // markers: "a **b** c" gives "a ", "b" and " c", and only "b" gets the head style.
  auto line_of = [&](const std::string& l) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t p = l.find("**", start);
      if (p == std::string::npos) {
        parts.push_back(l.substr(start));
        break;
      }
      parts.push_back(l.substr(start, p - start));
      start = p + 2;
    }
    // Fewer than three pieces means there is no closed pair, so the line is drawn as it came, with
    // a lone "**" still visible.
    if (parts.size() < 3) return st.reasoning.Render(l);
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      // The last piece has no marker after it, so it stays plain even at an odd position, as "d"
      // does in "a**b**c**d".
      bool strong = i % 2 == 1 && i + 1 < parts.size();
      out += (strong ? st.reasoningHead : st.reasoning).Render(parts[i]);
    }
    return out;
  };
  std::string out = head;
  // Expanded lines are not cut here; historyBlocks wraps them to the width afterwards.
  if (showReasoning) {
    for (const auto& l : lines) out += "\n" + line_of("    " + l);
    return out;
  }
  size_t keep = streaming ? reasoningTailLines : 1;
  size_t left = lines.size() > keep ? lines.size() - keep : 0;
  if (left > 0) {
    out += st.sep.Render(
        Sprintf(Text("  (%d more lines · Ctrl+T to expand)"), static_cast<int>(left)));
  }
  for (size_t i = left; i < lines.size(); ++i) {
    out += "\n" + line_of("    " + truncate(lines[i], std::max(width - 6, 20)));
  }
  return out;
}

namespace {

// The first word is taken as the tool's name and the rest is drawn quietly. A summary without a
// space is styled as a name throughout.
std::string ToolText(const styles& st, const std::string& summary) {
  size_t sp = summary.find(' ');
  if (sp == std::string::npos) return st.toolName.Render(summary);
  return st.toolName.Render(summary.substr(0, sp)) + st.sep.Render(" " + summary.substr(sp + 1));
}

}  // namespace

// Draws the roles that historyBlocks does not handle itself. The result may be wider than the
// screen, since the caller wraps it. The index serves only to tell whether a reasoning entry is
// the one now streaming.
std::string model::renderTurn(size_t idx, const turn& t) {
  std::string content = Sanitize(t.content);
  const std::string& r = t.role;
  if (r == "help") return styleHelp(t.content);
  if (r == "error") return st.errLabel.Render(Text("error")) + ": " + content;
  if (r == "footer") return "  " + st.sep.Render(content);
  if (r == "system") return st.sep.Render(content);
  if (r == "shell") {
    std::string out = st.you.Render("!") + " " + content;
    std::string d = Sanitize(t.detail);
    while (!d.empty() && d.back() == '\n') d.pop_back();
    // Trailing line breaks are gone by now, so the output does not end in empty gutter rows, and a
    // command that printed nothing but line breaks shows as its header alone.
    if (d.empty()) return out;
    std::string body = "  │ ";
    for (char c : d) body += c == '\n' ? std::string("\n  │ ") : std::string(1, c);
    return out + "\n" + st.sep.Render(body);
  }
  if (r == "gitdiff") return st.you.Render("±") + " " + content + "\n" + t.detail;
  if (r == "tool_ok") {
    std::string out = "  " + st.toolOk.Render("✓") + " " + ToolText(st, content);
    // A turn without a diff passes null here, and an empty result leaves just the header line.
    std::string d = renderEditDiff(t.diff.get(), width, maxInlineDiffLines);
    if (!d.empty()) out += "\n" + d;
    return out;
  }
  if (r == "tool_err") return "  " + st.toolErr.Render("✗") + " " + ToolText(st, content);
  if (r == "subagent") return "  " + st.sep.Render(content);
  if (r == "reasoning") return renderReasoning(t.content, static_cast<int>(idx) == reasoningIdx);
  if (r == "tool_pending") {
    std::string out =
        "  " + st.activity.Render("▸") + " " + ToolText(st, content) + st.sep.Render(" ...");
    if (!t.detail.empty()) {
      // A running tool shows only the tail of its output, so the entry stays at most six rows high
      // before wrapping: the header and five lines.
      auto [lines, left] = lastLines(Sanitize(t.detail), toolDetailLines);
      for (const auto& l : lines) {
        out += "\n" + st.sep.Render("    │ " + truncate(l, std::max(width - 8, 20)));
      }
    }
    return out;
  }
  // A role not matched above is still shown, with its name as the label.
  return r + ": " + content;
}

// Packs what affects an entry's drawing but is not in its role, content or detail, one bit each. A
// streaming reasoning entry in the expanded view gives 2 | 4 = 6. If drawing comes to depend on
// further state, it needs a bit here, or historyBlocks will go on reusing old lines.
int model::entryFlags(size_t i) const {
  return (history[i].diff ? 1 : 0) | (static_cast<int>(i) == reasoningIdx ? 2 : 0) |
         (showReasoning ? 4 : 0) | (edit && edit->historyIdx == i ? 8 : 0);
}

// A slot that was only created by growing the cache has no lines yet and fails the first test. The
// long content and detail strings are compared after the width and role, so a resize is noticed
// without reading them.
bool model::cacheValid(const rendered& r, size_t i) const {
  const turn& t = history[i];
  return r.lines && r.width == width && r.role == t.role && r.content == t.content &&
         r.detail == t.detail && r.flags == entryFlags(i);
}

std::vector<termui::LineBlock> model::historyBlocks() {
  std::vector<termui::LineBlock> out;
  // The welcome card stands in for an empty history and is built anew on each call. Its tips are
  // dropped while the command popup is open.
  if (history.empty()) {
    out.push_back(std::make_shared<const std::vector<std::string>>(
        termui::Lines(renderWelcome(!popupActive))));
    return out;
  }
  // A block holding one empty string is one blank line. All gaps share this block, so spacing
  // allocates nothing per entry.
  static const termui::LineBlock blank = std::make_shared<const std::vector<std::string>>(1);
  out.reserve(history.size() * 2);
  for (size_t i = 0; i < history.size(); ++i) {
    const turn& t = history[i];
    // Consecutive entries join with a line break, which the block boundary gives; two that are
    // not both compact also have a blank line between them.
    if (i > 0 && !(Compact(t.role) && Compact(history[i - 1].role))) out.push_back(blank);
    // Rendered entries are kept by index with what they were drawn from, so a streamed piece
    // renders only the entry that changed and a frame reads only the lines it shows.
    if (i < entryCache.size() && cacheValid(entryCache[i], i)) {
      out.push_back(entryCache[i].lines);
      continue;
    }
    std::string text;
    if (t.role == "you" || t.role == "steer") {
      text = renderUser(t);
    } else if (t.role == "agent") {
      // The bullet and its space take two columns, hence the body is rendered at width - 2.
      std::string body =
          md.render(static_cast<int>(i), Sanitize(t.content), std::max(width - 2, 20));
      text = bulleted(st.bullet.Render("•") + " ", body);
    } else {
      text = renderTurn(i, t);
      // Only this branch wraps here: user text was wrapped by renderUser, and agent text was
      // rendered to a given width.
      if (width >= 10) text = termui::Wrap(text, width);
    }
    // The banner becomes part of the cached lines, which is why entryFlags has a bit for the
    // edited entry: moving the edit redraws both the old and the new one.
    if (edit && edit->historyIdx == i) {
      text = st.approvalTitle.Render(Text(
                 "── editing from here: Enter resend · Esc older message · Ctrl+U cancel ──")) +
             "\n" + text;
    }
    auto lines = std::make_shared<const std::vector<std::string>>(termui::Lines(text));
    if (entryCache.size() <= i) entryCache.resize(i + 1);
    // The cache and the returned list share the same immutable lines, so replacing a slot later
    // does not alter blocks that a reader still holds.
    entryCache[i] = rendered{t.role, t.content, t.detail, entryFlags(i), width, lines};
    out.push_back(std::move(lines));
  }
  return out;
}

// Uses a flag rather than testing whether out is empty, because the first line may itself be empty
// and still needs a line break after it.
std::string model::renderHistory() {
  std::string out;
  bool first = true;
  for (const auto& b : historyBlocks()) {
    for (const auto& l : *b) {
      if (!first) out += '\n';
      first = false;
      out += l;
    }
  }
  return out;
}

std::string model::modelLabel() const {
  return effort.empty() ? modelName : modelName + " · " + effort;
}

std::string model::renderWelcome(bool withTips) const {
  int inner = std::max(width - 5, 10);
  auto label = [&](const std::string& word) { return st.sep.Render(padRight(Text(word), 8)); };
  std::string title = st.activityLabel.Render(">_ Quelt");
  if (!version.empty()) title += st.sep.Render(" (" + version + ")");
  // The name falls back to "general" both without an agent and with an agent whose profile name is
  // empty.
  std::string profile = ag ? ag->ProfileName() : "general";
  if (profile.empty()) profile = "general";
  std::string folder_label = padRight(Text("folder:"), 8);
  std::vector<std::string> card = {
      title,
      "",
      label("model:") + "  " + st.accent.Render(modelLabel()) + "   " + st.accent.Render("/model") +
          " " + st.sep.Render(Text("to change")),
      label("mode:") + "  " + profile + st.sep.Render(" · ") + permission + "   " +
          st.accent.Render("/profile") + st.sep.Render(" · ") + st.key.Render("Shift+Tab"),
      label("folder:") + "  " +
          truncateLeft(shortPath(workdir, home), inner - StringWidth(folder_label) - 2),
  };
  for (auto& l : card) {
    if (StringWidth(l) > inner) l = termui::Truncate(l, inner);
  }
  std::string out = st.welcome.Render(Join(card, "\n"));
  if (!withTips) return out;
  int cut = std::max(width, 10);
  std::vector<std::string> tips = {
      st.sep.Render(Text("  To get started, describe a task or try one of these:")),
      "",
  };
  const std::pair<const char*, const char*> entries[] = {
      {"/help", "see every command and shortcut"},
      {"/plugins", "see the plugins you can use"},
      {"/skills", "browse the installed skills"},
      {"/goal", "set a goal the agent keeps working toward"},
  };
  for (const auto& [c, d] : entries) {
    tips.push_back("  " + st.accent.Render(padRight(c, 10)) + st.sep.Render(Text(d)));
  }
  out += "\n";
  for (auto& l : tips) out += "\n" + termui::Truncate(l, cut);
  return out;
}

// The layout of a line decides its style: no indent makes a heading, an indent alone makes a quiet
// note, and a run of two or more spaces after the indent separates a key from its description. In
// "  /help  show help" the gap is at 5 and the description starts at 7 of the unindented text. The
// original spacing is kept, so columns still line up.
std::string model::styleHelp(const std::string& text) const {
  std::vector<std::string> out;
  for (const auto& line : termui::Lines(text)) {
    if (line.empty()) {
      out.push_back("");
      continue;
    }
    if (line[0] != ' ') {
      out.push_back(st.activityLabel.Render(line));
      continue;
    }
    size_t indent = line.find_first_not_of(' ');
    std::string rest = line.substr(indent);
    size_t gap = rest.find("  ");
    if (gap == std::string::npos) {
      out.push_back(line.substr(0, indent) + st.sep.Render(rest));
      continue;
    }
    size_t after = rest.find_first_not_of(' ', gap);
    out.push_back(line.substr(0, indent) + st.accent.Render(rest.substr(0, gap)) +
                  rest.substr(gap, after - gap) + st.sep.Render(rest.substr(after)));
  }
  return Join(out, "\n");
}

void model::flashMessage(const std::string& text) {
  flash = text;
  flashUntil = clock->Now().Add(std::chrono::seconds(2));
}

// An expired message is not cleared, only no longer returned; the deadline itself already counts
// as expired.
std::string model::currentFlash() const {
  if (flash.empty() || !flashUntil || clock->Now() >= *flashUntil) return "";
  return flash;
}

// The first state that holds wins: a pending approval hides the running turn, which hides
// compaction, then a shell command. A flash message shows only when none of these is active. With
// nothing to show the result is empty, but View still gives it a row, so the layout does not jump.
std::string model::activityLine() const {
  std::string label, glyph, detail;
  std::optional<Time> start;
  if (!approvals.empty()) {
    label = Text("Waiting for your approval");
    glyph = st.approvalTitle.Render("◆");
  } else if (inflight) {
    glyph = agentStatusKind == "network_retry" ? st.approvalTitle.Render("↻")
                                               : st.activity.Render(spinnerFrames[spinFrame % 10]);
    label = agentStatus;
    // Without a status from the agent, an open reasoning entry decides between the two default
    // labels.
    if (label.empty()) label = reasoningIdx >= 0 ? Text("Thinking") : Text("Working");
    start = turnStarted;
    detail = quitting ? Text("quitting") : Text("Esc to interrupt");
  } else if (compacting) {
    glyph = st.activity.Render(spinnerFrames[spinFrame % 10]);
    label = Text("Compacting context");
    start = compactStarted;
  } else if (shellCancel) {
    glyph = st.activity.Render(spinnerFrames[spinFrame % 10]);
    label = Text("Running shell command");
    start = shellStarted;
    detail = Text("Esc to stop");
  } else {
    std::string f = currentFlash();
    if (f.empty()) return "";
    return st.activity.Render("◇") + " " + st.sep.Render(f);
  }
  std::string out =
      glyph + " " +
      st.activityLabel.Render(truncate(Sanitize(oneLine(label)), std::max(width / 2, 10)));
  std::vector<std::string> extra;
  if (start) extra.push_back(formatElapsed(clock->Since(*start)));
  if (!detail.empty()) extra.push_back(detail);
  // An approval sets neither a start time nor a detail, so it gets no parentheses.
  if (!extra.empty()) out += st.sep.Render(" (" + Join(extra, " • ") + ")");
  return out;
}

std::string model::infoLine() const {
  std::vector<std::string> items;
  std::string label = modelLabel();
  items.push_back(st.infoModel.Render(label));
  if (permission == "full") {
    items.push_back(st.errLabel.Render(permission));
  } else if (permission == "readonly") {
    items.push_back(st.toolOk.Render(permission));
  } else {
    items.push_back(st.sep.Render(permission));
  }
  if (collabMode == "plan") items.push_back(st.sep.Render(Text("plan mode")));
  if (!workdir.empty()) items.push_back(st.sep.Render(shortPath(workdir, home)));
  std::string line = " " + Join(items, st.sep.Render(" · "));
  return termui::Truncate(line, std::max(width - 1, 10));
}

// The left side holds one hint for the current state, the right side the counters. When space is
// short the hint gives way first, and the final cut covers what still does not fit.
std::string model::statusLine() const {
  std::string hint;
  if (escArmed) {
    hint = Text("press Esc again to edit your previous message");
  } else if (edit) {
    hint = Text("editing an earlier message · Enter resend · Esc older · Ctrl+U cancel");
  } else if (shellCancel) {
    hint = Text("! command running · Esc to stop it");
  } else if (inflight) {
    hint = Text("Enter steer · Tab queue for next turn · Esc cancel · Ctrl+T thinking");
  } else {
    hint = Sprintf(Text("Enter send · ↑ history · ← sessions · %s search · @ file · ! shell · %s "
                        "editor · /help"),
                   keyLabel(keys.Search), keyLabel(keys.Editor));
  }
  std::vector<std::string> right = {Sprintf(Text("turn %d"), turnCount)};
  if (contextUsage) {
    // -1 means unknown and leaves the item out. A reported percentage below 1 falls back to the
    // token counts: 50000 of 200000 gives 25. Multiplying before dividing keeps the integer result
    // from dropping to 0, and a true 0 is still shown.
    int64_t pct = -1;
    if (contextUsage->ContextPercent >= 1) {
      pct = contextUsage->ContextPercent;
    } else if (contextUsage->ModelContextWindow >= 1 && contextUsage->ContextTokens >= 1) {
      pct = contextUsage->ContextTokens * 100 / contextUsage->ModelContextWindow;
    }
    if (pct >= 0) right.push_back(Sprintf(Text("ctx %d%%"), pct));
  }
  if (!taskSummary.empty()) right.push_back(taskSummary);
  if (bgRunning > 0) right.push_back(Sprintf(Text("bg %d"), bgRunning));
  if (!attachments.empty()) {
    right.push_back(Sprintf(Text("+%d attached (Ctrl+X clear)"), attachments.size()));
  }
  if (!shellContext.empty()) right.push_back(Text("! output goes with next message"));
  if (workspaceFiles > 0) right.push_back(Sprintf(Text("ws %d files"), workspaceFiles));
  std::string rtext = Join(right, " · ");
  std::string vimPart;
  if (!vimLabel().empty()) vimPart = st.accent.Render(vimLabel()) + "  ";
  int room = width - StringWidth(vimPart) - StringWidth(rtext);
  std::string status;
  // A hint that would get fewer than 12 columns is dropped. At width 100 with 30 columns of
  // counters and no vim label, room is 70 and the hint is cut to 62; with the leading space and
  // the five-column separator the line is 98 wide, within the limit of 99.
  if (room - 7 < 12) {
    status = st.sep.Render(rtext);
  } else {
    std::string cut = truncate(hint, room - 8);
    // The hint's pieces: the first word of each as the key.
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t p = cut.find(" · ", start);
      pieces.push_back(cut.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      // The dot takes more than one byte, so the step uses the separator's byte size rather than
      // its three columns.
      start = p + std::string_view(" · ").size();
    }
    std::string styled;
    // A hint without separators is a plain sentence, so its first word is not styled as a key.
    if (pieces.size() < 2) {
      styled = st.sep.Render(cut);
    } else {
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) styled += st.sep.Render(" · ");
        size_t sp = pieces[i].find(' ');
        if (sp == std::string::npos) {
          styled += st.key.Render(pieces[i]);
        } else {
          styled += st.key.Render(pieces[i].substr(0, sp)) + st.sep.Render(pieces[i].substr(sp));
        }
      }
    }
    status = styled + st.sep.Render("  ·  " + rtext);
  }
  return termui::Truncate(" " + vimPart + status, std::max(width - 1, 10));
}

// The border color follows the draft: a leading "!" wins even without focus, then comes any other
// text in a focused input, then the default. The box is two columns wider than the text area set
// in relayout, also at their minimums of 12 and 10.
std::string model::inputBox() const {
  std::string trimmed(TrimSpace(textarea.Value()));
  int color = 8;
  if (!trimmed.empty() && trimmed[0] == '!') {
    color = 3;
  } else if (!trimmed.empty() && textarea.Focused()) {
    color = 4;
  }
  termui::Style box = st.inputBox;
  box.border_fg = color;
  box.Width(std::max(width - 2, 12));
  return box.Render(textarea.View());
}

std::string model::renderPopup() const {
  if (!popupActive || popupCmds.empty()) return "";
  int n = static_cast<int>(popupCmds.size());
  int start = 0, end = n;
  if (n > maxPopupRows) {
    // The window starts at popupTop and moves just far enough to include the cursor, without
    // storing the result. With 15 commands, popupTop 0 and the cursor at 12, start becomes 3 and
    // rows 3 to 12 are shown.
    start = popupTop;
    if (popupCursor < start) start = popupCursor;
    if (popupCursor >= start + maxPopupRows) start = popupCursor - (maxPopupRows - 1);
    start = std::clamp(start, 0, n - maxPopupRows);
    end = start + maxPopupRows;
  }
  // Only the visible names are measured, so a long name outside the window does not widen the
  // column. The column is also capped at a third of the width, or 12 if that is more.
  int widest = 0;
  for (int i = start; i < end; ++i) widest = std::max(widest, StringWidth(popupCmds[i].name));
  int col = std::min(std::max(width / 3, 12), widest);
  std::vector<std::string> rows;
  for (int i = start; i < end; ++i) {
    const slashCmd& c = popupCmds[static_cast<size_t>(i)];
    std::string desc = c.plugin  ? Text("plugin · ") + c.desc
                       : c.skill ? Text("skill · ") + c.desc
                                 : Text(c.desc);
    desc = truncate(oneLine(desc), std::max(width - col - 7, 10));
    std::string name = padRight(truncate(c.name, col), col);
    if (i == popupCursor) {
      rows.push_back("› " + st.selected.Render(name) + "   " + desc);
    } else {
      rows.push_back("  " + name + "   " + st.sep.Render(desc));
    }
  }
  return st.flat.Render(Join(rows, "\n"));
}

void model::updatePopup() {
  std::vector<slashCmd> matches;
  if (!overlayOpen()) matches = matchCommands(textarea.Value());
  // Compared with the old popup state, so this must run before popupActive and popupCmds are
  // replaced below.
  bool heightChanged = popupActive != !matches.empty() || matches.size() != popupCmds.size();
  if (heightChanged ||
      (!matches.empty() && !popupCmds.empty() && matches[0].name != popupCmds[0].name)) {
    // The selection returns to the top when the number of matches or the first name changes;
    // otherwise typing on keeps the cursor where it was.
    popupCursor = popupTop = 0;
  }
  popupActive = !matches.empty();
  popupCmds = std::move(matches);
  // Runs last because relayout measures the popup from the new matches.
  if (heightChanged) relayout();
}

// Replaces the whole input, not just the typed prefix. Afterwards popupChoosing is false, since
// the trimmed text equals a command's name.
void model::acceptPopup(int i) {
  if (i < 0 || i >= static_cast<int>(popupCmds.size())) return;
  textarea.SetValue(popupCmds[static_cast<size_t>(i)].name + " ");
}

// True while the highlighted row is still a suggestion: the input has no argument yet and is not
// already the full name of a listed command.
bool model::popupChoosing() const {
  if (!popupActive) return false;
  std::string trimmed(TrimSpace(textarea.Value()));
  if (trimmed.find(' ') != std::string::npos) return false;
  if (popupCursor < 0 || popupCursor >= static_cast<int>(popupCmds.size())) return false;
  for (const auto& c : popupCmds) {
    if (c.name == trimmed) return false;
  }
  return true;
}

bool model::fitInput() {
  int desired =
      std::clamp(inputRows(textarea.Value(), textarea.Width()), minInputHeight, maxInputHeight);
  if (desired == textarea.Height()) return false;
  textarea.SetHeight(desired);
  textarea.ClearTargetColumn();
  textarea.Update(Msg());
  return true;
}

void model::growInput() {
  if (fitInput()) relayout();
}

// Gives the viewport the rows that the other parts leave over. The panel, file list and command
// popup are tested in the same order as in View, because the measured height must belong to the
// part that is drawn.
void model::relayout() {
  // The width is set first, since the number of rows fitInput computes depends on it.
  textarea.SetWidth(std::max(width - 4, 10));
  fitInput();
  int popupH = 0;
  std::string panel = renderInteraction();
  if (!panel.empty()) {
    popupH = CountLines(panel);
  } else if (!fileMatches.empty()) {
    // Counted as one row per match, which renderFilePopup has to keep to.
    popupH = static_cast<int>(fileMatches.size());
  } else if (popupActive) {
    popupH = CountLines(renderPopup());
  }
  std::string q = renderQueue();
  int queueH = q.empty() ? 0 : CountLines(q);
  // Whether the view sat at its bottom is decided before the size changes: a smaller viewport
  // over the same content would otherwise no longer be at the bottom.
  bool atBottom = viewport.AtBottom();
  // Besides the measured parts, View draws the activity, info and status rows, and the input box
  // has a border above and below: five rows. At height 40 with a one-row input and nothing else
  // open, the viewport gets 34. It keeps at least 3 on a very low screen.
  viewport.SetSize(width, std::max(3, height - textarea.Height() - popupH - queueH - 5));
  if (atBottom) viewport.GotoBottom();
  refreshViewport();
}

void model::refreshViewport() {
  // Built when the viewport is next read (at the latest for the next frame), so a burst of
  // streamed pieces renders the changed entry once. Find works on the content it has just
  // highlighted, so it builds at once.
  if (find) {
    bool atBottom = viewport.AtBottom();
    viewport.SetBlocks(viewportBlocks());
    if (atBottom) viewport.GotoBottom();
    return;
  }
  // Both callbacks capture this model by pointer, so it must stay alive and in place while the
  // viewport holds them. The second gives a line count without rendering anything.
  viewport.SetContentLater([this] { return historyBlocks(); }, [this] { return cachedLines(); });
}

// Counts the blank lines and the entries with valid cached lines, so the sum is a lower bound
// while some entries still need drawing. The spacing test must match the one in historyBlocks, or
// the count could exceed the real one.
int model::cachedLines() const {
  int n = 0;
  for (size_t i = 0; i < history.size(); ++i) {
    const turn& t = history[i];
    if (i > 0 && !(Compact(t.role) && Compact(history[i - 1].role))) ++n;
    // An entry that will be drawn anew may take any number of lines.
    if (i < entryCache.size() && cacheValid(entryCache[i], i)) {
      n += static_cast<int>(entryCache[i].lines->size());
    }
  }
  return n;
}

// During a find the content arrives as one highlighted text and becomes a single block, so the
// per-entry blocks are not used.
std::vector<termui::LineBlock> model::viewportBlocks() {
  if (!find) return historyBlocks();
  std::vector<termui::LineBlock> out;
  out.push_back(std::make_shared<const std::vector<std::string>>(termui::Lines(viewportContent())));
  return out;
}

void model::refreshWorkspaceFiles() {
  // Without an agent the previous count is kept.
  if (!ag) return;
  std::string dir = !workdir.empty() ? workdir : ag->SessionWorkspace(sessionID);
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Links are followed: one to a folder is not counted, and neither is one whose target is
      // gone. Subfolders are not entered. If the folder cannot be opened the count becomes 0 and
      // the status line omits it.
      struct stat s {};
      if (stat((dir + "/" + name).c_str(), &s) == 0 && !S_ISDIR(s.st_mode)) ++n;
    }
    closedir(d);
  }
  workspaceFiles = n;
}

std::string model::View() {
  if (!ready) return "loading...";
  if (raw) return rawView();
  std::vector<std::string> parts;
  parts.push_back(viewport.View());
  parts.push_back(activityLine());
  std::string panel = renderInteraction();
  if (!panel.empty()) {
    parts.push_back(panel);
  } else if (!fileMatches.empty()) {
    parts.push_back(renderFilePopup());
  } else if (popupActive) {
    parts.push_back(renderPopup());
  }
  std::string q = renderQueue();
  if (!q.empty()) parts.push_back(q);
  // The rows above the input box are counted before it is added, and Cursor uses the sum to place
  // the terminal cursor.
  int before = 0;
  for (const auto& p : parts) before += CountLines(p);
  vpLines_ = before;
  parts.push_back(inputBox());
  parts.push_back(infoLine());
  parts.push_back(statusLine());
  return Join(parts, "\n");
}

// Relies on the row count stored by the latest View, so View has to run first for the same frame.
// One row is added for the box's top border and two columns for what precedes the text on the
// left.
std::optional<termui::CursorPos> model::Cursor() {
  if (!ready || !textarea.Focused()) return std::nullopt;
  termui::CursorPos p = textarea.CursorPosition();
  return termui::CursorPos{vpLines_ + 1 + p.row, 2 + p.col};
}

}  // namespace quelt::tui
