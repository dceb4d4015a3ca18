/*
 * Rewrites a file's text from parsed update chunks. updatedPatchContent refuses chunks without a
 * change, splits the text into lines, has computeReplacements turn the chunks into runs of line
 * indexes, and applies those runs from last to first before joining. computeReplacements carries a
 * search position down the file, and seekSequence finds first a chunk's anchor and then its old
 * lines, in forms that grow more tolerant. The indexes refer to the unedited lines, so locating
 * must be finished before the first edit.
 */
#include "tools/patch_content.h"

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "textutil/truncate.h"

namespace quelt::tools {
namespace {

constexpr size_t kPreviewBytes = 200;

std::string_view TrimTrailingBlanks(std::string_view s) {
  size_t end = s.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// Replacement of one typographic character, or 0 to keep it.
char AsciiFor(char32_t r) {
  // Both ends of each range count. The ranges leave gaps on purpose of the result: U+2000, U+2001
  // and U+200B match none of them and stay as they are.
  if ((r >= 0x2010 && r <= 0x2015) || r == 0x2212) return '-';
  if (r >= 0x2018 && r <= 0x201B) return '\'';
  if ((r >= 0x201C && r <= 0x201F) || (r >= 0x300A && r <= 0x3011)) return '"';
  if (r == 0x00A0 || (r >= 0x2002 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000) {
    return ' ';
  }
  return 0;
}

using LineForm = std::function<std::string(std::string_view)>;

std::vector<std::string> Transform(const std::vector<std::string>& lines, const LineForm& form) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) out.push_back(form(line));
  return out;
}

std::string Join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(lines[i]);
  }
  return out;
}

std::string Preview(const std::vector<std::string>& old_lines) {
  std::string text = Join(old_lines, "\n");
  if (text.size() <= kPreviewBytes) return text;
  // The limit is in bytes, but the cut falls on a character boundary, so the preview can be
  // shorter than 200 bytes before the dots.
  return textutil::PrefixBytes(text, kPreviewBytes) + "...";
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound includes text.size() because start lands there after a final newline. For "a\n" the
  // second round has start 2, finds no newline, adds nothing and stops.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  std::string out = Join(lines, "\n");
  // Join only puts separators between lines, so {"a", ""} gives "a\n" there and "a\n\n" with this
  // last newline.
  out.push_back('\n');
  return out;
}

std::string normaliseUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    if (char ascii = AsciiFor(d.rune)) {
      out.push_back(ascii);
    } else if (d.rune == utf8::kRuneError && d.size == 1) {
      utf8::AppendRune(out, utf8::kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

seekResult seekSequence(const std::vector<std::string>& lines,
                        const std::vector<std::string>& pattern, size_t start, bool eof) {
  if (pattern.empty()) return {start, true};
  // Must come before the subtraction below, which is unsigned and would wrap for a pattern longer
  // than the file.
  if (pattern.size() > lines.size()) return {};
  const size_t last = lines.size() - pattern.size();
  // With eof the range shrinks to one window: for lines x, m, x and pattern x, first and last are
  // both 2.
  const size_t first = eof ? last : start;
  if (first > last) return {};

  static const LineForm kForms[] = {
      [](std::string_view s) { return std::string(s); },
      [](std::string_view s) { return std::string(TrimTrailingBlanks(s)); },
      [](std::string_view s) { return std::string(TrimSpace(s)); },
      [](std::string_view s) { return normaliseUnicode(TrimSpace(s)); },
  };
  for (const LineForm& form : kForms) {
    const std::vector<std::string> want = Transform(pattern, form);
    // Only the candidate window is transformed: earlier lines can never match.
    std::vector<std::string> have;
    have.reserve(lines.size() - first);
    for (size_t i = first; i < lines.size(); ++i) have.push_back(form(lines[i]));
    // have starts at lines[first], so c is shifted by first for the comparison but returned
    // unshifted as an index into lines. c <= last keeps the window inside have.
    for (size_t c = first; c <= last; ++c) {
      if (std::equal(want.begin(), want.end(), have.begin() + (c - first))) return {c, true};
    }
  }
  return {};
}

Result<std::vector<replacement>> computeReplacements(const std::vector<std::string>& lines,
                                                     std::string_view path,
                                                     const std::vector<updateChunk>& chunks) {
  std::vector<replacement> out;
  size_t search = 0;
  for (const updateChunk& chunk : chunks) {
    if (chunk.changeContext) {
      seekResult at = seekSequence(lines, {*chunk.changeContext}, search, false);
      if (!at.found) {
        return Errorf(
            "failed to find @@ context %q in %s (searched from line %d). Make sure the context "
            "line matches the file exactly — read the file first if unsure",
            *chunk.changeContext, path, static_cast<int64_t>(search + 1));
      }
      // The old lines must start below the anchor line. For f, x, g, x with anchor g at 2, the
      // search goes on from 3 and skips the x at 1.
      search = at.index + 1;
    }
    if (chunk.oldLines.empty()) {
      size_t at = lines.size();
      // New lines go before a final empty line: {"a", ""} gives at 1. The anchor only has to
      // exist; it doesn't set the place, and search stays where the anchor left it.
      if (!lines.empty() && lines.back().empty()) --at;
      out.push_back({at, 0, chunk.newLines});
      continue;
    }
    // Copies, because the retry below may shorten both while the error message still shows the
    // chunk's full old lines.
    std::vector<std::string> pattern = chunk.oldLines;
    std::vector<std::string> repl = chunk.newLines;
    seekResult at = seekSequence(lines, pattern, search, chunk.isEOF);
    if (!at.found && pattern.back().empty()) {
      // A blank line before the end marker reads as an empty context line the file may lack.
      pattern.pop_back();
      if (!repl.empty() && repl.back().empty()) repl.pop_back();
      at = seekSequence(lines, pattern, search, chunk.isEOF);
    }
    if (!at.found) {
      return Errorf(
          "failed to find the old lines in %s (searched from line %d). The context/removed lines "
          "in your patch don't match the actual file content. Read the file first, then make "
          "sure your ' ' and '-' lines match exactly.\nExpected to find:\n%s",
          path, static_cast<int64_t>(search + 1), Preview(chunk.oldLines));
    }
    // Context lines keep the file's own bytes, whichever tolerance matched them.
    for (const contextLineRef& ref : chunk.contextRefs) {
      // After the retry a reference can point at the dropped line: {2, 2} with two lines left on
      // each side is skipped here.
      if (ref.oldIdx < pattern.size() && ref.newIdx < repl.size()) {
        repl[ref.newIdx] = lines[at.index + ref.oldIdx];
      }
    }
    out.push_back({at.index, pattern.size(), std::move(repl)});
    search = at.index + pattern.size();
  }
  // Needed because chunks without old lines point near the end of the file while later chunks may
  // lie above them. Stability keeps chunks with the same start in patch order.
  std::stable_sort(out.begin(), out.end(), [](const replacement& a, const replacement& b) {
    return a.startIdx < b.startIdx;
  });
  return out;
}

Result<std::string> updatedPatchContent(std::string_view text, const patchOp& op) {
  // Runs over the whole operation before anything is located, so this message wins over a failed
  // match. It also means that a chunk without old lines has at least one line to add.
  for (const updateChunk& chunk : op.chunks) {
    if (!chunk.hasChange) {
      return Errorf(
          "update %s has a hunk with no explicit '-' or '+' lines; @@ lines are anchors and are "
          "not edited",
          op.path);
    }
  }
  std::vector<std::string> lines = splitLines(text);
  QUELT_ASSIGN_OR_RETURN(std::vector<replacement> repls,
                         computeReplacements(lines, op.path, op.chunks));
  // Going backwards keeps the smaller indexes valid while the line count changes. Two insertions
  // at the same index also come out in patch order, since the earlier one is inserted last and
  // lands in front.
  for (auto it = repls.rbegin(); it != repls.rend(); ++it) {
    const size_t from = std::min(it->startIdx, lines.size());
    const size_t to = std::min(it->startIdx + it->oldLen, lines.size());
    lines.erase(lines.begin() + from, lines.begin() + to);
    lines.insert(lines.begin() + from, it->newLines.begin(), it->newLines.end());
  }
  return joinLines(lines);
}

}  // namespace quelt::tools
