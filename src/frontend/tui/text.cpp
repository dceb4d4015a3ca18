// Small text helpers of the chat, the styles and the colour profile.
#include "termui/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "frontend/tui/model.h"

namespace quelt::tui {

using termui::Border;
using termui::Style;

// Shapes strings for the chat: cuts and pads text, sums up tool calls and results in one line,
// shortens paths and turns error codes into hints. It also holds the styles and decides the colour
// profile. formatToolCall reads its JSON through StringField, where missing or wrongly typed
// fields become empty strings and are then left out of the label. truncateLeft and bulleted
// measure terminal cells, while tailBytes counts bytes.
std::string oneLine(std::string_view s) {
  // With no line break, cut is npos and the whole text is kept. Text that starts with a break
  // gives an empty result, so formatToolResult trims before calling this.
  size_t cut = s.find_first_of("\r\n");
  return std::string(TrimSpace(s.substr(0, cut)));
}

std::string truncate(std::string_view s, int n) { return termui::Truncate(s, n); }

std::string padRight(std::string_view s, int n) { return termui::PadRight(s, n); }

// Returns at most n bytes from the end of s. A cut text loses its leading partial character and
// then everything up to the first line break, so it starts on a whole line. Without a break in the
// tail, the partial line is kept.
std::string tailBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string_view tail = s.substr(s.size() - n);
  // Never start inside a character.
  while (!tail.empty() && !utf8::RuneStart(static_cast<unsigned char>(tail[0]))) {
    tail.remove_prefix(1);
  }
  size_t nl = tail.find('\n');
  if (nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return std::string(tail);
}

// Returns the last n lines and how many lines before them were dropped; trailing newlines do not
// count as lines. n must not be negative, or the start offset would lie past the end.
std::pair<std::vector<std::string>, int> lastLines(std::string_view s, int n) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::vector<std::string> lines = termui::Lines(s);
  if (static_cast<int>(lines.size()) <= n) return {lines, 0};
  int left = static_cast<int>(lines.size()) - n;
  return {std::vector<std::string>(lines.begin() + left, lines.end()), left};
}

std::string bulleted(std::string_view prefix, std::string_view body) {
  // The indent is as wide as the prefix on screen, not as long in bytes, so later lines align
  // under the first when the prefix holds a multi-byte bullet.
  std::string indent(static_cast<size_t>(termui::StringWidth(prefix)), ' ');
  std::vector<std::string> lines = termui::Lines(body);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    if (i == 0) {
      out += std::string(prefix) + lines[i];
    } else if (!lines[i].empty()) {
      out += indent + lines[i];
    }
  }
  return out;
}

namespace {

std::string StringField(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string FirstOf(const json::Value& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string v = StringField(obj, k);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

std::string formatToolCall(std::string_view name, std::string_view args) {
  json::Value obj = json::Value::object();
  try {
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, so obj
    // stays empty and the lookups below find nothing.
    json::Value parsed = json::Value::parse(args, nullptr, false);
    if (parsed.is_object()) obj = parsed;
  } catch (...) {
  }
  std::string n(name);
  if (n == "exec") {
    std::string cmd = StringField(obj, "command");
    if (cmd.empty()) return n;
    // The command may span lines; the label must stay on one.
    std::replace(cmd.begin(), cmd.end(), '\n', ' ');
    return n + " " + truncate(cmd, 60);
  }
  if (n == "list_dir" || n == "read_file" || n == "edit_file" || n == "write_file") {
    std::string p = StringField(obj, "path");
    return p.empty() ? n : n + " " + p;
  }
  if (n == "web_search" || n == "web_fetch") {
    std::string q = FirstOf(obj, {"query", "url"});
    return q.empty() ? n : n + " " + truncate(q, 60);
  }
  if (n == "load_skill" || n == "install_skill") {
    std::string v = StringField(obj, "name");
    return v.empty() ? n : n + " " + v;
  }
  if (n == "task_write") {
    auto it = obj.find("tasks");
    if (it != obj.end() && it->is_array()) {
      return Sprintf(Text("%s (%d items)"), n, static_cast<int>(it->size()));
    }
    return n;
  }
  if (n == "spawn_agent") {
    std::string type = StringField(obj, "type");
    if (type.empty()) return n;
    std::string out = n + " " + type;
    std::string task = FirstOf(obj, {"prompt", "task", "input"});
    if (!task.empty()) out += ": " + truncate(task, 40);
    return out;
  }
  return n;
}

std::string formatToolResult(std::string_view result, bool is_error) {
  std::string_view r = TrimSpace(result);
  if (r.empty()) return "";
  if (!is_error) return truncate(oneLine(r), 60);
  std::string_view body = r;
  constexpr std::string_view kPrefix = "[tool_error]";
  // The marker is removed only when text follows it: "[tool_error] no such file" gives "ERR: no
  // such file", while a bare marker stays so that the error is not blank.
  if (body.substr(0, kPrefix.size()) == kPrefix &&
      !TrimSpace(body.substr(kPrefix.size())).empty()) {
    body = TrimSpace(body.substr(kPrefix.size()));
  }
  return "ERR: " + truncate(oneLine(body), 100);
}

std::string formatElapsed(std::chrono::nanoseconds d) {
  // Rounds to the nearest second before choosing a unit, so 59.6 s becomes 60 and prints "1m 00s".
  // From one hour up the seconds are dropped: 3725 s prints "1h 02m".
  int64_t s = static_cast<int64_t>(std::llround(static_cast<double>(d.count()) / 1e9));
  if (s < 0) s = 0;
  if (s < 60) return Sprintf("%ds", s);
  if (s < 3600) return Sprintf("%dm %02ds", s / 60, s % 60);
  return Sprintf("%dh %02dm", s / 3600, (s % 3600) / 60);
}

std::string shortPath(std::string_view p, std::string_view home) {
  // Only the home folder itself or a path inside it: /home/al must not shorten /home/alice.
  if (home.empty() || p.size() < home.size() || p.substr(0, home.size()) != home) {
    return std::string(p);
  }
  if (p.size() == home.size()) return "~";
  // For a path inside it to be shortened, home must come without a trailing slash: the byte right
  // after it has to be the slash.
  if (p[home.size()] != '/') return std::string(p);
  return "~" + std::string(p.substr(home.size()));
}

// Cuts from the left, so the end of the text stays visible. One cell is reserved for the ellipsis:
// "abcdef" at width 4 gives "…def". If nothing fits, the ellipsis alone is returned.
std::string truncateLeft(std::string_view s, int w) {
  if (termui::StringWidth(s) <= w) return std::string(s);
  size_t pos = 0;
  while (pos < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s, pos);
    pos += d.size;
    std::string_view tail = s.substr(pos);
    if (termui::StringWidth(tail) + 1 <= w) return "…" + std::string(tail);
  }
  return "…";
}

std::string errorHint(std::string_view code) {
  if (code == "auth_required") return Text("sign in again: quit and run quelt login");
  if (code == "op_id_conflict") return Text("this message was not run; press ↑ to send it again");
  if (code == "quota_exceeded") {
    return Text(
        "the model provider's quota is used up; check that account, or pick another model with "
        "/model");
  }
  if (code == "model_unsupported" || code == "catalog_unavailable") {
    return Text("pick an available model with /model");
  }
  if (code == "insufficient_quota") {
    return Text(
        "top up your balance (quelt login, or Recharge in the desktop app), then press ↑ to "
        "resend");
  }
  if (code == "provider_unreachable" || code == "provider_retry_timeout") {
    return Text("check your network or proxy, then press ↑ to resend");
  }
  return "";
}

// Counts the rows after wrapping each line separately. A width of 0 or less is treated as 1.
int inputRows(std::string_view text, int width) {
  if (width <= 0) width = 1;
  int rows = 0;
  for (const auto& piece : termui::Lines(text)) {
    std::u32string r;
    for (size_t p = 0; p < piece.size();) {
      utf8::Decoded d = utf8::DecodeRune(piece, p);
      r.push_back(d.rune);
      p += d.size;
    }
    rows += static_cast<int>(termui::WrapRunes(r, width).size());
  }
  return rows;
}

styles defaultStyles() {
  styles s;
  s.you = Style().Fg(12).Bold();
  s.userBlock = Style().Bg(8).Fg(15);
  s.bullet = Style().Fg(6).Bold();
  s.sep = Style().Faint();
  s.errLabel = Style().Fg(1).Bold();
  s.toolOk = Style().Fg(2);
  s.toolErr = Style().Fg(1);
  s.approvalTitle = Style().Fg(3).Bold();
  s.ask = Style().WithBorder(Border::kRounded, 4).Padding(0, 1, 0, 1);
  s.askTitle = Style().Fg(12).Bold();
  s.reasoning = Style().Faint().Italic();
  s.activity = Style().Fg(12);
  s.activityLabel = Style().Bold();
  s.flat = Style().Padding(0, 0, 0, 1);
  s.welcome = Style().WithBorder(Border::kRounded, 8).Padding(0, 1, 0, 1).MarginLeft(1);
  s.panel = Style().WithBorder(Border::kThickLeft, 4).Padding(1, 2, 0, 1);
  s.approvalCmd = Style().Fg(3);
  s.browse = Style().Padding(1, 2, 0, 2);
  s.browseSel = Style().Fg(6).Bold();
  s.browseTab = Style().Fg(6).Bold();
  s.inputBox = Style().WithBorder(Border::kRounded, 8).Padding(0, 1, 0, 1);
  s.toolName = Style().Bold();
  s.reasoningHead = Style().Italic().Bold();
  s.infoModel = Style().Fg(6);
  s.accent = Style().Fg(6);
  s.selected = Style().Fg(6).Bold();
  s.key = Style().Bold();
  return s;
}

std::pair<termui::TextareaStyle, termui::TextareaStyle> textareaStyles() {
  termui::TextareaStyle focused;
  focused.end_of_buffer = Style().Faint();
  focused.placeholder = Style().Faint();
  focused.prompt = Style().Fg(6).Bold();
  // Copied after focused is filled, so both share every style but the text, which is made faint
  // only without focus.
  termui::TextareaStyle blurred = focused;
  blurred.text = Style().Faint();
  return {focused, blurred};
}

// The first rule that applies wins: QUELT_COLOR, then NO_COLOR, then TERM, then the detected
// profile. An unrecognised QUELT_COLOR value is ignored.
termui::ColorProfile colorProfile(const std::function<std::string(const std::string&)>& getenv,
                                  termui::ColorProfile detected) {
  std::string force = ToLower(TrimSpace(getenv("QUELT_COLOR")));
  if (force == "0" || force == "no" || force == "off" || force == "false" || force == "never") {
    return termui::ColorProfile::kAscii;
  }
  if (force == "1" || force == "on" || force == "yes" || force == "true" || force == "always") {
    // Forcing colour on raises plain output to basic ANSI but keeps a richer detected profile.
    return detected == termui::ColorProfile::kAscii ? termui::ColorProfile::kANSI : detected;
  }
  // An empty NO_COLOR counts as unset. One TERM_PROGRAM value is exempt and goes on to the TERM
  // check.
  if (!getenv("NO_COLOR").empty() && getenv("TERM_PROGRAM") != "claude-desktop") {
    return termui::ColorProfile::kAscii;
  }
  std::string term = getenv("TERM");
  // A named terminal other than "dumb" gets basic colour even when detection found none.
  if (detected == termui::ColorProfile::kAscii && !term.empty() && term != "dumb") {
    return termui::ColorProfile::kANSI;
  }
  return detected;
}

void applyColorProfile() {
  auto env = [](const std::string& name) -> std::string {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  termui::SetColorProfile(colorProfile(env, termui::DetectColorProfile(1)));
}

}  // namespace quelt::tui
