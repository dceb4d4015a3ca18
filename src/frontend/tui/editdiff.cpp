/*
 * Turns the JSON arguments of file-changing tool calls into a flat list of op-tagged lines, and
 * draws such a list as styled terminal text. toolDiff and approvalDiff decode the arguments and
 * pick a builder by tool name: lineDiff for replaced text, patchDiff for patch text. They part
 * ways at write_file, where toolDiff gives just a line count and approvalDiff lists the content as
 * additions. A null result means there is no diff, and renderEditDiff accepts it and draws
 * nothing.
 */
#include "frontend/tui/editdiff.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

// Caps the table lineDiff allocates, which has a cell for each pair of old and new lines: 500 by
// 500 lines is still matched.
constexpr size_t maxDiffCells = 250000;
constexpr int diffContextLines = 2;

bool Has(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Drops a carriage return only when a newline follows, so a lone one stays in the text and CRLF
// and LF versions of a line compare equal.
std::string CRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Parsing with exceptions off gives a discarded value for malformed JSON, so callers must test
// is_discarded() before using it.
json::Value Decode(std::string_view args) { return json::Value::parse(args, nullptr, false); }

std::string Str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : ""; }

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::string t = CRLF(text);
  // Just one final newline goes, so "a" and "a\n" both give one line and do not show up as a
  // change.
  if (!t.empty() && t.back() == '\n') t.pop_back();
  if (t.empty()) return {};
  return termui::Lines(t);
}

std::vector<diffLine> lineDiff(std::string_view a_text, std::string_view b_text) {
  std::vector<std::string> a = splitLines(a_text), b = splitLines(b_text);
  size_t m = a.size(), n = b.size();
  std::vector<diffLine> out;
  // Too large to match: the whole old text is listed as removed, then the whole new text as added.
  if (m * n > maxDiffCells) {
    for (const auto& l : a) out.push_back({'-', l});
    for (const auto& l : b) out.push_back({'+', l});
    return out;
  }
  // L[i][j] is the length of the longest common subsequence of a from i and b from j. The extra
  // zero row and column are the base case, and filling from the end lets the walk below emit lines
  // front to back.
  std::vector<std::vector<int>> L(m + 1, std::vector<int>(n + 1, 0));
  for (size_t i = m; i-- > 0;) {
    for (size_t j = n; j-- > 0;) {
      L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
    }
  }
  size_t i = 0, j = 0;
  while (i < m && j < n) {
    if (a[i] == b[j]) {
      out.push_back({' ', a[i]});
      ++i;
      ++j;
    } else if (L[i + 1][j] < L[i][j + 1]) {
      out.push_back({'+', b[j++]});
    } else {
      // Ties land here because the test above is strict, so a replaced line shows its removal
      // first: a,b,c against a,x,c has 1 on both sides at b/x and gives -b, then +x.
      out.push_back({'-', a[i++]});
    }
  }
  for (; i < m; ++i) out.push_back({'-', a[i]});
  for (; j < n; ++j) out.push_back({'+', b[j]});
  return out;
}

std::shared_ptr<editDiff> patchDiff(std::string_view patch) {
  auto d = std::make_shared<editDiff>();
  for (const auto& line : termui::Lines(CRLF(patch))) {
    if (line == "*** Begin Patch" || line == "*** End Patch" || line == "*** End of File") continue;
    if (Has(line, "*** Add File: ")) {
      d->lines.push_back({'F', Text("new file") + " " + line.substr(14)});
    } else if (Has(line, "*** Delete File: ")) {
      d->lines.push_back({'F', Text("delete") + " " + line.substr(17)});
    } else if (Has(line, "*** Update File: ")) {
      d->lines.push_back({'F', line.substr(17)});
    } else if (Has(line, "*** Move to: ")) {
      d->lines.push_back({'F', "→ " + line.substr(13)});
    } else if (Has(line, "@@")) {
      // A hunk marker becomes a gap only between hunks; at the start or right after a file heading
      // there is nothing to separate.
      if (!d->lines.empty() && d->lines.back().op != 'F') d->lines.push_back({' ', "⋯"});
    } else if (Has(line, "+")) {
      d->lines.push_back({'+', line.substr(1)});
      ++d->added;
    } else if (Has(line, "-")) {
      d->lines.push_back({'-', line.substr(1)});
      ++d->removed;
    } else if (Has(line, " ")) {
      d->lines.push_back({' ', line.substr(1)});
    }
  }
  // Lines with no known prefix were skipped, so text that holds no patch at all ends up here.
  if (d->lines.empty()) return nullptr;
  return d;
}

std::shared_ptr<editDiff> toolDiff(std::string_view name, std::string_view args) {
  json::Value v = Decode(args);
  if (v.is_discarded() || !v.is_object()) return nullptr;
  if (name == "edit_file") {
    auto edits = v.find("edits");
    if (edits == v.end() || !edits->is_array() || edits->empty()) return nullptr;
    auto d = std::make_shared<editDiff>();
    bool first = true;
    for (const auto& e : *edits) {
      if (!e.is_object()) continue;
      if (!first) d->lines.push_back({' ', "⋯"});
      // Cleared only by an entry that is an object, so skipped entries never cause a leading gap.
      first = false;
      std::string o = e.contains("old_text") ? Str(e["old_text"]) : "";
      std::string nw = e.contains("new_text") ? Str(e["new_text"]) : "";
      for (auto& l : lineDiff(o, nw)) {
        if (l.op == '+') ++d->added;
        if (l.op == '-') ++d->removed;
        d->lines.push_back(std::move(l));
      }
    }
    return d;
  }
  if (name == "write_file") {
    auto c = v.find("content");
    if (c == v.end() || c->is_null()) return nullptr;
    auto d = std::make_shared<editDiff>();
    // Lines stay empty on purpose of the count: the caller can show +N while renderEditDiff
    // returns an empty string.
    d->added = static_cast<int>(splitLines(Str(*c)).size());
    return d;
  }
  if (name == "apply_patch") {
    auto p = v.find("patch");
    if (p == v.end() || TrimSpace(Str(*p)).empty()) return nullptr;
    return patchDiff(Str(*p));
  }
  return nullptr;
}

std::shared_ptr<editDiff> approvalDiff(std::string_view name, std::string_view args) {
  if (name != "write_file") return toolDiff(name, args);
  json::Value v = Decode(args);
  if (v.is_discarded() || !v.is_object()) return nullptr;
  auto c = v.find("content");
  if (c == v.end() || c->is_null()) return nullptr;
  auto d = std::make_shared<editDiff>();
  for (auto& l : splitLines(Str(*c))) d->lines.push_back({'+', l});
  d->added = static_cast<int>(d->lines.size());
  return d;
}

std::string renderEditDiff(const editDiff* d, int width, int limit) {
  if (!d || d->lines.empty()) return "";
  size_t n = d->lines.size();
  std::vector<bool> marked(n, false);
  for (size_t i = 0; i < n; ++i) {
    char op = d->lines[i].op;
    if (op == 'F') marked[i] = true;
    if (op == '+' || op == '-') {
      // The index is unsigned, so subtracting at i = 0 or 1 would wrap; the range is clamped to
      // the first line instead.
      size_t from = i >= diffContextLines ? i - diffContextLines : 0;
      size_t to = std::min(i + diffContextLines, n - 1);
      for (size_t k = from; k <= to; ++k) marked[k] = true;
    }
  }
  termui::Style add = termui::Style().Fg(2), del = termui::Style().Fg(1),
                hunk = termui::Style().Fg(6), dim = termui::Style().Faint();
  std::vector<std::string> out;
  int shown = 0;
  bool prev_hidden = false;
  for (size_t i = 0; i < n; ++i) {
    if (!marked[i]) {
      prev_hidden = true;
      continue;
    }
    // Hidden lines before the first drawn one leave no gap mark, and neither do those after the
    // last.
    if (prev_hidden && !out.empty()) out.push_back(dim.Render("    ⋯"));
    prev_hidden = false;
    // Checked before drawing, so the count includes the current line: with five marked lines and a
    // limit of 2, it reports 3 more.
    if (shown == limit) {
      int rest = 0;
      for (size_t k = i; k < n; ++k) rest += marked[k] ? 1 : 0;
      out.push_back(dim.Render(Sprintf(Text("    … %d more lines"), rest)));
      break;
    }
    // File contents from outside: made safe before they are measured and styled.
    std::string text = truncate(termui::Sanitize(d->lines[i].text), std::max(width - 6, 10));
    switch (d->lines[i].op) {
      case '+':
        out.push_back(add.Render("    + " + text));
        break;
      case '-':
        out.push_back(del.Render("    - " + text));
        break;
      case 'F':
        out.push_back("  " + hunk.Render(text));
        break;
      default:
        out.push_back(dim.Render("      " + text));
        break;
    }
    ++shown;
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) joined += (i ? "\n" : "") + out[i];
  return joined;
}

}  // namespace quelt::tui
