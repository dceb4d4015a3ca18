// Markdown for the terminal: cmark-gfm (tables, strikethrough, autolinks, task lists) walked into
// styled text wrapped to a width, by a style sheet.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "termui/style.h"

namespace quelt::termui {

struct MarkdownStyle {
  Style heading;      // every level
  Style heading1;     // laid over heading for the first level
  Style block_quote;  // the indent token's style
  std::string quote_token = "│ ";
  int list_indent = 2;
  Style strike, emph, strong, rule, link, link_text, image, code, code_block;
  std::string bullet = "• ";
  std::string numbered_suffix = ". ";
  int code_margin = 2;
  // Code blocks are highlighted in this theme by the formatter (see highlight.h); an empty theme
  // draws them in code_block.
  std::string code_theme;
  std::string code_formatter = "terminal16";
  int rule_width = 16;
};

// The text rendered at width cells; an error when the parser fails or the code theme or
// formatter is unknown.
Result<std::string> RenderMarkdown(std::string_view src, const MarkdownStyle& style, int width);

}  // namespace quelt::termui
