// Markdown and table rendering of agent replies, cached per transcript entry and width.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "termui/markdown.h"

namespace quelt::tui {

struct mdTable {
  std::vector<std::string> header;
  std::vector<double> align;  // 0 left, 0.5 centre, 1 right
  std::vector<std::vector<std::string>> rows;
};

struct mdSegment {
  std::string text;
  std::shared_ptr<mdTable> table;
};

// One piece of a reply: a proposed-plan block or the text around it.
struct planSegment {
  bool plan = false;
  std::string text;
  bool complete = false;
  friend bool operator==(const planSegment&, const planSegment&) = default;
};

// The reply's plan blocks (between "<proposed_plan>" and "</proposed_plan>" lines outside code
// fences) and the text between them, in order; an unclosed block is the last, incomplete piece.
std::vector<planSegment> parseProposedPlans(std::string_view content);

struct renderedEntry {
  std::string src;
  int width = 0;
  std::string out;
};

// The renderer of one chat session with its cache.
struct markdown {
  int width = 0;
  std::map<int, renderedEntry> cache;
  // The rendered top-level pieces of long replies by their text, at chunkWidth.
  std::unordered_map<std::string, std::string> chunks;
  size_t chunkBytes = 0;
  int chunkWidth = 0;

  std::string render(int index, std::string_view src, int width);
  std::string renderBody(std::string_view src, int width);
  std::string renderText(std::string_view src, int width);
  // One plan block as a titled box of the given width.
  std::string renderPlan(const planSegment& seg, int width);
};

// render on a possibly absent value.
std::string render(markdown* md, int index, std::string_view src, int width);

std::vector<mdSegment> splitTables(std::string_view src);
// The top-level pieces of a Markdown text that render alone as they do inside it: cut before a
// line that starts in the first column after a blank line, never inside fenced code.
std::vector<std::string_view> markdownChunks(std::string_view src);
std::vector<std::string> splitRow(std::string_view line);
std::string renderTable(const mdTable& t, int maxWidth);
std::string alignCell(std::string_view s, int width, double pos);
std::string renderInline(std::string_view s);
std::string trimTrailingSpace(std::string_view s);
std::string trimBlankLines(std::string_view s);
termui::MarkdownStyle tuiMarkdownStyle();
// Registers the code-highlighting theme "quelt-tui" that the style sheet names.
Error registerCodeTheme();

}  // namespace quelt::tui
