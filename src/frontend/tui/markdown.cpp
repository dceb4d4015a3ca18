// Agent replies as styled text: pipe tables cut out and laid out here, the rest through the
// terminal layer's Markdown renderer with the chat's style sheet.
#include "frontend/tui/markdown.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/regexp.h"
#include "base/strings.h"
#include "termui/highlight.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

using termui::StringWidth;
using termui::Style;

// The width budget and the rule separator in renderTable count on this gap of two, so all three
// must change together.
constexpr int tableColGap = 2;
constexpr const char* codeThemeName = "quelt-tui";
// Replies from this size on are rendered by top-level pieces.
constexpr size_t chunkedFrom = 1024;
// 2097152 bytes, counting both the source and the drawn text of each piece.
constexpr size_t chunkCacheBytes = 2 << 20;

// Matches rows such as "|:--|--:|" but also a bare "---", so splitTables asks as well for a pipe
// in the line above and for equal column counts.
const Regexp& tableDelimRow() {
  static const Regexp re =
      Regexp::MustCompile(R"(^\s*\|?\s*:?-{1,}:?\s*(\|\s*:?-{1,}:?\s*)*\|?\s*$)");
  return re;
}
// Group 1 holds just three fence characters, even for a longer fence, and tells backtick fences
// from tilde ones.
const Regexp& fenceLine() {
  static const Regexp re = Regexp::MustCompile(R"(^\s*(```|~~~))");
  return re;
}

Style codeStyle() { return Style().Fg(6); }
Style boldStyle() { return Style().Bold(); }
Style italicStyle() { return Style().Italic(); }
Style tableHeadStyle() { return Style().Fg(3).Bold(); }
Style tableRuleStyle() { return Style().Faint(); }

std::string JoinLines(const std::vector<std::string>& lines, std::string_view sep = "\n") {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

// Replaces every match of re in s with fn of its groups (group 0 the whole match; a group that
// took no part is "").
std::string ReplaceGroups(const Regexp& re, std::string_view s,
                          const std::function<std::string(const std::vector<std::string>&)>& fn) {
  std::string out;
  size_t last = 0;
  // The text between matches is copied as it stands; last marks the end of the previous match.
  for (const auto& idx : re.FindAllStringSubmatchIndex(s, -1)) {
    std::vector<std::string> groups;
    for (size_t g = 0; g + 1 < idx.size(); g += 2) {
      groups.push_back(idx[g] < 0
                           ? std::string()
                           : std::string(s.substr(static_cast<size_t>(idx[g]),
                                                  static_cast<size_t>(idx[g + 1] - idx[g]))));
    }
    out.append(s.substr(last, static_cast<size_t>(idx[0]) - last));
    out += fn(groups);
    last = static_cast<size_t>(idx[1]);
  }
  out.append(s.substr(last));
  return out;
}

// Whether s shows nothing but white space. Most texts show a character within their first
// bytes, so the whole text is stripped only when it starts with something else.
bool Blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      size_t n = termui::EscapeLength(s, i);
      // No length for this escape: leave the quick scan and let the full strip below decide.
      if (n == 0) break;
      i += n;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++i;
    } else if (c < 0x80) {
      return false;
    } else {
      // The character may be white space outside ASCII, so the rest goes through the full strip
      // and trim.
      return TrimSpace(termui::StripEscapes(s.substr(i))).empty();
    }
  }
  return TrimSpace(termui::StripEscapes(s)).empty();
}

// Below 10 columns the text is left unwrapped.
std::string WrapOrPlain(std::string_view src, int width) {
  return width >= 10 ? termui::Wrap(src, width) : std::string(src);
}

}  // namespace

termui::MarkdownStyle tuiMarkdownStyle() {
  termui::MarkdownStyle s;
  s.heading = Style().Fg(6).Bold();
  s.block_quote = Style().Faint();
  s.strike = Style().Strike();
  s.emph = Style().Italic();
  s.strong = Style().Bold();
  s.rule = Style().Faint();
  s.link = Style().Fg(12).Underline();
  s.link_text = Style().Bold();
  s.image = Style().Fg(5).Underline();
  s.code = Style().Fg(3);
  s.code_block = Style();
  s.code_margin = 2;
  // Only a name: renderText has the theme registered under it before it draws.
  s.code_theme = codeThemeName;
  s.code_formatter = "terminal16";
  return s;
}

// Drops at most one pipe from each end, so "| a | b |" gives "a" and "b". The result has at least
// one cell, even for an empty line.
std::vector<std::string> splitRow(std::string_view line) {
  std::string_view s = TrimSpace(line);
  if (!s.empty() && s.front() == '|') s.remove_prefix(1);
  // A closing pipe behind a backslash is cell text and stays.
  if (!s.empty() && s.back() == '|' && !(s.size() >= 2 && s[s.size() - 2] == '\\')) {
    s.remove_suffix(1);
  }
  std::vector<std::string> cells;
  std::string cur;
  bool code = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Tested before the code state, so an escaped pipe loses its backslash inside a code span too.
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      cur += '|';
      ++i;
    } else if (c == '`') {
      cur += c;
      // Between backticks a pipe is text and does not end the cell.
      code = !code;
    } else if (c == '|' && !code) {
      cells.emplace_back(TrimSpace(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  cells.emplace_back(TrimSpace(cur));
  return cells;
}

// Cuts the source into text and table segments in their original order. A table needs a header
// line with a pipe and, right below it, a delimiter row with as many cells; inside a code fence
// nothing counts as a table.
std::vector<mdSegment> splitTables(std::string_view src) {
  std::vector<std::string> lines = termui::Lines(src);
  std::vector<mdSegment> out;
  std::vector<std::string> buf;
  bool any_buf = false;
  std::string fence;
  auto flush = [&] {
    if (!any_buf) return;
    out.push_back(mdSegment{JoinLines(buf), nullptr});
    buf.clear();
    any_buf = false;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Only a line with a fence character can be a fence line; most lines skip the pattern.
    std::vector<std::optional<std::string>> m;
    if (line.find_first_of("`~") != std::string::npos) m = fenceLine().FindStringSubmatch(line);
    if (!m.empty() && m[1]) {
      // An opening fence line falls through to the buffer below, and the set fence turns table
      // detection off. A different marker inside the block leaves it open.
      if (fence.empty()) {
        fence = *m[1];
      } else if (*m[1] == fence) {
        fence.clear();
        buf.push_back(line);
        any_buf = true;
        // The fence is already cleared here, so without this jump the closing line could be taken
        // for a table header.
        continue;
      }
    }
    if (fence.empty() && line.find('|') != std::string::npos && i + 1 < lines.size() &&
        tableDelimRow().MatchString(lines[i + 1]) && lines[i + 1].find('-') != std::string::npos) {
      std::vector<std::string> header = splitRow(line);
      std::vector<std::string> delim = splitRow(lines[i + 1]);
      if (!header.empty() && header.size() == delim.size()) {
        auto t = std::make_shared<mdTable>();
        t->header = header;
        for (const auto& d : delim) {
          std::string c(TrimSpace(d));
          bool left = !c.empty() && c.front() == ':';
          bool right = !c.empty() && c.back() == ':';
          // ":-:" gives 0.5 for centre, "-:" gives 1.0 for right, and "-" or ":-" gives 0.0 for
          // left.
          t->align.push_back(left && right ? 0.5 : (right ? 1.0 : 0.0));
        }
        size_t j = i + 2;
        for (; j < lines.size(); ++j) {
          // The first line without a pipe ends the table and becomes text again.
          if (lines[j].find('|') == std::string::npos || TrimSpace(lines[j]).empty()) break;
          std::vector<std::string> row = splitRow(lines[j]);
          // Short rows gain empty cells and long ones lose the extra; renderTable indexes each row
          // up to the header's size.
          row.resize(header.size());
          t->rows.push_back(row);
        }
        // The text gathered so far stands before the table, so it must go out first.
        flush();
        out.push_back(mdSegment{"", t});
        // j is the first line after the table, and the loop's increment lands on it.
        i = j - 1;
        continue;
      }
    }
    buf.push_back(line);
    any_buf = true;
  }
  flush();
  return out;
}

// Only pads and never cuts: text wider than width comes back unchanged. When centring, an odd
// space goes to the right, so a pad of 5 splits into 2 and 3.
std::string alignCell(std::string_view s, int width, double pos) {
  int pad = std::max(width - StringWidth(s), 0);
  if (pos == 0.5) {
    return std::string(static_cast<size_t>(pad / 2), ' ') + std::string(s) +
           std::string(static_cast<size_t>(pad - pad / 2), ' ');
  }
  if (pos == 1) return std::string(static_cast<size_t>(pad), ' ') + std::string(s);
  return std::string(s) + std::string(static_cast<size_t>(pad), ' ');
}

// Styles code, strong and emphasis within a table cell. Code spans are taken out first and put
// back last, so stars and underscores inside them are not read as markup.
std::string renderInline(std::string_view in) {
  static const Regexp code = Regexp::MustCompile("`([^`]+)`");
  static const Regexp strong = Regexp::MustCompile(R"(\*\*([^*]+)\*\*|__([^_]+)__)");
  static const Regexp emph = Regexp::MustCompile(R"((^|[^*\w])\*([^*\s][^*]*)\*)");
  std::string s(in);
  std::vector<std::string> codes;
  s = ReplaceGroups(code, s, [&](const std::vector<std::string>& m) {
    codes.push_back(codeStyle().Render(m[1]));
    // The placeholder is a letter between two NUL bytes, "a" for the first span, whose size is 1
    // after the push. The loop at the end rebuilds it from k = 0 as 97, the same letter.
    return std::string("\0", 1) + static_cast<char>(96 + codes.size()) + std::string("\0", 1);
  });
  s = ReplaceGroups(strong, s, [](const std::vector<std::string>& m) {
    // Group 1 is filled by the star form and group 2 by the underscore form; the other one is
    // empty.
    return boldStyle().Render(!m[1].empty() ? m[1] : m[2]);
  });
  // Runs after strong, when matched double stars are gone. The pattern also takes in the character
  // before the star, so m[1] has to be written back; a word character there prevents a match,
  // which leaves "2*3*4" alone.
  s = ReplaceGroups(
      emph, s, [](const std::vector<std::string>& m) { return m[1] + italicStyle().Render(m[2]); });
  for (size_t k = 0; k < codes.size(); ++k) {
    std::string ph = std::string("\0", 1) + static_cast<char>(97 + k) + std::string("\0", 1);
    size_t p = s.find(ph);
    if (p != std::string::npos) s.replace(p, ph.size(), codes[k]);
  }
  return s;
}

// Styles all cells, fits the column widths to maxWidth, then draws each row as wrapped lines with
// a rule between rows. It relies on align and every row being as long as the header, as
// splitTables builds them.
std::string renderTable(const mdTable& t, int maxWidth) {
  size_t n = t.header.size();
  std::vector<std::vector<std::string>> rows;
  rows.push_back(t.header);
  for (const auto& r : t.rows) rows.push_back(r);
  for (auto& r : rows) {
    // Styled before measuring and wrapping, so the markup characters that disappear do not widen a
    // column.
    for (auto& c : r) c = renderInline(c);
  }
  std::vector<int> w(n, 0);
  for (const auto& r : rows) {
    for (size_t c = 0; c < n; ++c) {
      for (const auto& l : termui::Lines(r[c])) w[c] = std::max(w[c], StringWidth(l));
    }
  }
  // Each of the n columns has a space on both sides and a gap of 2 stands between columns, so 2n +
  // 2(n - 1) = 4n - 2 columns are not text. Two columns in a width of 40 leave 34.
  int budget = maxWidth - 4 * static_cast<int>(n) + 2;
  for (;;) {
    int sum = 0;
    for (int x : w) sum += x;
    if (sum <= budget) break;
    // The widest column gives up one column at a time, the leftmost on a tie. Widths 30 and 10
    // with a budget of 34 end at 24 and 10.
    size_t widest = 0;
    for (size_t c = 1; c < n; ++c) {
      if (w[c] > w[widest]) widest = c;
    }
    // No column is squeezed below 4, so a table with many columns may stay wider than maxWidth.
    if (w[widest] <= 4) break;
    --w[widest];
  }
  std::vector<std::string> out;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::vector<std::string>> cells(n);
    size_t height = 1;
    for (size_t c = 0; c < n; ++c) {
      // A column whose cells are all empty has width 0, and the wrap is given at least 1.
      cells[c] = termui::Lines(termui::Wrap(rows[r][c], std::max(w[c], 1)));
      height = std::max(height, cells[c].size());
    }
    for (size_t li = 0; li < height; ++li) {
      std::string line;
      for (size_t c = 0; c < n; ++c) {
        // Cells with fewer lines than the tallest one in the row are filled up with empty pieces.
        std::string piece = li < cells[c].size() ? cells[c][li] : "";
        // Inline styles are removed from the header first, since a reset inside it would end the
        // head style early.
        if (r == 0) piece = tableHeadStyle().Render(termui::StripEscapes(piece));
        if (c > 0) line += std::string(tableColGap, ' ');
        line += " " + alignCell(piece, w[c], t.align[c]) + " ";
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    if (r + 1 < rows.size()) {
      std::vector<std::string> runs;
      for (size_t c = 0; c < n; ++c) {
        std::string run;
        // The extra 2 covers the spaces on both sides of a cell, and the separator used below
        // covers the gap, so rules line up with the columns.
        for (int i = 0; i < w[c] + 2; ++i) run += r == 0 ? "━" : "─";
        runs.push_back(run);
      }
      out.push_back(tableRuleStyle().Render(JoinLines(runs, "  ")));
    }
  }
  return JoinLines(out);
}

// Walks back from each line's end over spaces and colour sequences. A line ending in a space, a
// colour, two spaces and a reset loses all of these and gets one reset back.
std::string trimTrailingSpace(std::string_view s) {
  std::vector<std::string> lines = termui::Lines(s);
  for (auto& l : lines) {
    std::string_view v = l;
    size_t cut = v.size();
    // The trailing run of blanks and colour sequences.
    while (cut > 0) {
      if (v[cut - 1] == ' ') {
        --cut;
        continue;
      }
      if (v[cut - 1] == 'm') {
        size_t esc = v.rfind("\x1b[", cut - 1);
        // Only digits and semicolons may stand between the escape and the final m; otherwise the m
        // is ordinary text and the walk stops.
        if (esc != std::string_view::npos &&
            v.substr(esc + 2, cut - 1 - esc - 2).find_first_not_of("0123456789;") ==
                std::string_view::npos) {
          cut = esc;
          continue;
        }
      }
      break;
    }
    if (cut == v.size()) continue;
    bool had_escape = v.substr(cut).find('\x1b') != std::string_view::npos;
    l = std::string(v.substr(0, cut));
    // The part cut off may have held the reset for a colour still open in the kept text.
    if (had_escape) l += "\x1b[0m";
  }
  return JoinLines(lines);
}

// Lines that hold only colour sequences count as blank too. Blank lines in the middle stay, and
// text of nothing but blank lines gives "".
std::string trimBlankLines(std::string_view s) {
  std::vector<std::string> lines = termui::Lines(s);
  size_t b = 0, e = lines.size();
  while (b < e && Blank(lines[b])) ++b;
  while (e > b && Blank(lines[e - 1])) --e;
  return JoinLines(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(b),
                                            lines.begin() + static_cast<std::ptrdiff_t>(e)));
}

// The name must equal the one in tuiMarkdownStyle, which is why both use the constant.
Error registerCodeTheme() {
  using termui::TokenClass;
  return termui::RegisterTheme(codeThemeName, {
                                                  {TokenClass::kComment, "italic #555555"},
                                                  {TokenClass::kCommentPreproc, "#7f007f"},
                                                  {TokenClass::kKeyword, "#00007f"},
                                                  {TokenClass::kKeywordType, "#007f7f"},
                                                  {TokenClass::kOperator, ""},
                                                  {TokenClass::kNameBuiltin, "#007f7f"},
                                                  {TokenClass::kNameFunction, "#7f7fe0"},
                                                  {TokenClass::kNameClass, "#7f7fe0"},
                                                  {TokenClass::kNameDecorator, "#7f007f"},
                                                  {TokenClass::kNameTag, "#00007f"},
                                                  {TokenClass::kNameAttribute, "#007f7f"},
                                                  {TokenClass::kString, "#007f00"},
                                                  {TokenClass::kNumber, "#7f007f"},
                                                  {TokenClass::kInserted, "#007f00"},
                                                  {TokenClass::kDeleted, "#7f0000"},
                                                  {TokenClass::kSubheading, "#555555"},
                                                  {TokenClass::kError, "#7f0000"},
                                              });
}

std::string markdown::renderText(std::string_view src, int w) {
  // Run registers the theme first and stops on its error; this covers renderers made without it.
  static const bool themed = !registerCodeTheme();
  (void)themed;
  width = w;
  // Short text is drawn whole each time and leaves the piece cache alone.
  if (src.size() < chunkedFrom) {
    Result<std::string> out = termui::RenderMarkdown(src, tuiMarkdownStyle(), w);
    if (!out.ok()) return WrapOrPlain(src, w);
    return trimTrailingSpace(trimBlankLines(*out));
  }
  // A long reply is drawn by its top-level pieces, each kept by its text: while it streams,
  // only the last piece changes, so a delta costs the piece it lands in.
  if (chunkWidth != w) {
    // Kept pieces were wrapped for the old width, so none can be reused.
    chunks.clear();
    chunkBytes = 0;
    chunkWidth = w;
  }
  std::vector<std::string> parts;
  std::vector<std::string_view> pieces = markdownChunks(src);
  for (std::string_view piece : pieces) {
    auto it = chunks.find(std::string(piece));
    if (it == chunks.end()) {
      Result<std::string> out = termui::RenderMarkdown(piece, tuiMarkdownStyle(), w);
      // One failing piece turns the whole reply into plain wrapped source, so it never mixes drawn
      // and raw parts.
      if (!out.ok()) return WrapOrPlain(src, w);
      // Source and drawn text both count, and the rebuild below sums the same two sizes.
      chunkBytes += piece.size() + out->size();
      it = chunks.emplace(std::string(piece), trimTrailingSpace(trimBlankLines(*out))).first;
    }
    if (!Blank(it->second)) parts.push_back(it->second);
  }
  // Every delta of a stream leaves the earlier form of its last piece behind. Past the bound only
  // this reply's pieces stay: other replies are kept whole by their entry.
  if (chunkBytes > chunkCacheBytes) {
    std::unordered_map<std::string, std::string> kept;
    chunkBytes = 0;
    for (std::string_view piece : pieces) {
      auto it = chunks.find(std::string(piece));
      // A piece that occurs twice in the reply is moved and counted once; its second turn finds it
      // already in kept.
      if (it == chunks.end() || kept.count(it->first)) continue;
      chunkBytes += it->first.size() + it->second.size();
      // Moving out of the old map is fine here, since parts already holds copies of the drawn
      // text.
      kept.emplace(it->first, std::move(it->second));
    }
    chunks = std::move(kept);
  }
  return JoinLines(parts, "\n\n");
}

// Starts a new piece at an unindented line that follows a blank one outside a fence: "a\n\nb\n\n
// c" gives "a\n\n" and "b\n\n  c". The pieces join back to the exact source. They are views into
// src, which must outlive them.
std::vector<std::string_view> markdownChunks(std::string_view src) {
  std::vector<std::string_view> out;
  std::string fence;
  size_t start = 0, pos = 0;
  bool after_blank = false;
  while (pos < src.size()) {
    size_t end = src.find('\n', pos);
    if (end == std::string_view::npos) end = src.size();
    std::string_view line = src.substr(pos, end - pos);
    bool blank = TrimSpace(line).empty();
    // Tested before the fence state is updated, so an opening fence line can start a piece while
    // the lines inside the block cannot.
    if (fence.empty() && after_blank && !blank && pos > start && line[0] != ' ' &&
        line[0] != '\t') {
      out.push_back(src.substr(start, pos - start));
      start = pos;
    }
    if (line.find_first_of("`~") != std::string_view::npos) {
      std::vector<std::optional<std::string>> m = fenceLine().FindStringSubmatch(line);
      if (m.size() > 1 && m[1]) {
        if (fence.empty()) {
          fence = *m[1];
        } else if (*m[1] == fence) {
          fence.clear();
        }
      }
    }
    after_blank = blank;
    // For a last line without a newline this lands one past the end, which ends the loop.
    pos = end + 1;
  }
  if (start < src.size()) out.push_back(src.substr(start));
  return out;
}

std::string markdown::renderBody(std::string_view src, int w) {
  std::vector<std::string> parts;
  for (const auto& seg : splitTables(src)) {
    std::string p = seg.table ? renderTable(*seg.table, w) : renderText(seg.text, w);
    // Parts that show nothing are dropped, or the join would leave extra blank lines.
    if (!Blank(p)) parts.push_back(p);
  }
  return JoinLines(parts, "\n\n");
}

// Keeps one result per index, reused only while width and source are both unchanged. A growing
// reply therefore overwrites its own entry, and within it renderText redraws just the pieces it
// has not kept.
std::string markdown::render(int index, std::string_view src, int w) {
  auto it = cache.find(index);
  if (it != cache.end() && it->second.width == w && it->second.src == src) return it->second.out;
  std::vector<std::string> parts;
  for (const auto& seg : parseProposedPlans(src)) {
    std::string p = seg.plan ? renderPlan(seg, w) : renderBody(seg.text, w);
    if (!Blank(p)) parts.push_back(p);
  }
  std::string out = JoinLines(parts, "\n\n");
  cache[index] = renderedEntry{std::string(src), w, out};
  return out;
}

std::string render(markdown* md, int index, std::string_view src, int width) {
  // Without a renderer the source is shown as plain text, wrapped from 10 columns up.
  if (!md) return width < 10 ? std::string(src) : termui::Wrap(src, width);
  return md->render(index, src, width);
}

}  // namespace quelt::tui
