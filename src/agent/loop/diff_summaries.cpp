/*
 * Condenses the unified diffs in tool results to one line per file block. summarizeToolDiffs
 * chooses messages by tool name and passes their content to summarizeUnifiedDiffs, which moves one
 * cursor over the lines: lines outside a block are copied, while a block is recognised by its
 * header pair, measured from its hunk header, counted and replaced. Text without a block comes
 * back as it was with false, and the caller then leaves that message and its raw data alone.
 */
#include "agent/loop/diff_summaries.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "base/format.h"
#include "provider/history_hygiene.h"

namespace quelt::agent {
namespace {

bool isDiffSummaryTool(std::string_view name) {
  return std::find(std::begin(diffSummaryTools), std::end(diffSummaryTools), name) !=
         std::end(diffSummaryTools);
}

// White space of the header's ASCII fields; the bytes of a multi-byte character never are.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer, or 0 when text is not one.
int parseIntOrZero(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, so "12x" gives 0 rather than 12; an empty text and
  // a number too large for int give 0 too.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // What follows the last line feed is a line as well, even when empty: "a\n" gives "a" and "", so
  // joining with line feeds restores the text.
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

std::pair<std::string, bool> diffBlockPath(const std::vector<std::string_view>& lines, size_t i) {
  if (i + 1 >= lines.size() || !lines[i].starts_with("--- a/")) return {"", false};
  std::string_view path = lines[i].substr(6);
  std::string_view next = lines[i + 1];
  if (!next.starts_with("+++ b/") || next.substr(6) != path) return {"", false};
  return {std::string(path), true};
}

std::pair<int, int> hunkNewRange(std::string_view header) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < header.size()) {
    while (pos < header.size() && isAsciiSpace(header[pos])) ++pos;
    size_t start = pos;
    while (pos < header.size() && !isAsciiSpace(header[pos])) ++pos;
    if (pos > start) fields.push_back(header.substr(start, pos - start));
  }
  // The fields of "@@ -3,2 +3,3 @@" are "@@", "-3,2", "+3,3" and "@@", so the new range is the
  // third. Without a comma it covers one line.
  if (fields.size() < 3 || !fields[2].starts_with("+")) return {0, 0};
  std::string_view range = fields[2].substr(1);
  size_t comma = range.find(',');
  if (comma == std::string_view::npos) return {parseIntOrZero(range), 1};
  return {parseIntOrZero(range.substr(0, comma)), parseIntOrZero(range.substr(comma + 1))};
}

std::string diffSummaryLine(std::string_view path, int start, int count, int removed, int added) {
  if (count == 0) return Sprintf("%s: all %d lines removed", path, removed);
  if (removed == 0 && start == 1 && count == added) {
    return Sprintf("%s: %d lines written", path, added);
  }
  if (count == 1) {
    return Sprintf("%s: changed at line %d (%d removed, %d added)", path, start, removed, added);
  }
  return Sprintf("%s: changed at lines %d-%d (%d removed, %d added)", path, start,
                 start + count - 1, removed, added);
}

std::pair<std::string, bool> summarizeUnifiedDiffs(std::string_view text) {
  if (text.find("--- a/") == std::string_view::npos) return {std::string(text), false};
  const std::vector<std::string_view> lines = splitLines(text);
  // The passed-through and summary lines, joined with line feeds as they come.
  std::string out;
  out.reserve(text.size() / 4);
  bool found = false;
  for (size_t i = 0; i < lines.size();) {
    if (i > 0) out += '\n';
    auto [path, ok] = diffBlockPath(lines, i);
    if (!ok) {
      out += lines[i++];
      continue;
    }
    found = true;
    int start = 0, count = 0, removed = 0, added = 0;
    size_t body = i + 2;
    if (body < lines.size() && lines[body].starts_with("@@ ")) {
      std::tie(start, count) = hunkNewRange(lines[body]);
      ++body;
    }
    while (body < lines.size()) {
      std::string_view line = lines[body];
      if (line.empty() || (line[0] != ' ' && line[0] != '+' && line[0] != '-')) break;
      // The next block's "--- a/" header also begins with '-'. Without this test it would count as
      // a removed line and two adjacent blocks would merge into one.
      if (diffBlockPath(lines, body).second) break;
      if (line[0] == '-') ++removed;
      if (line[0] == '+') ++added;
      ++body;
    }
    out += diffSummaryLine(path, start, count, removed, added);
    i = body;
  }
  // The quick search at the top also hits "--- a/" inside a line or above a different path. The
  // original text is returned then, with its trailing line feeds kept.
  if (!found) return {std::string(text), false};
  while (out.ends_with('\n')) out.pop_back();
  out += '\n';
  return {std::move(out), true};
}

std::vector<provider::Message> summarizeToolDiffs(std::vector<provider::Message> messages) {
  std::unordered_map<std::string_view, std::string_view> names;
  for (provider::Message& m : messages) {
    // Calls are noted as the loop passes them, so a result finds only calls that stand before it
    // or in its own message; a repeated id takes the newest name.
    for (const provider::ToolCall& call : m.ToolCalls) names[call.ID] = call.Function.Name;
    if (m.Role != "tool" || m.ToolResultError || m.Content.empty()) continue;
    auto it = names.find(m.ToolCallID);
    std::string_view name = it != names.end() ? it->second : std::string_view(m.Name);
    if (!isDiffSummaryTool(name)) continue;
    auto [condensed, changed] = summarizeUnifiedDiffs(m.Content);
    if (!changed) continue;
    m.Content = std::move(condensed);
    // The raw data belongs to the full content and would no longer match the condensed one.
    provider::InvalidateRaw(m);
  }
  return messages;
}

}  // namespace quelt::agent
