/*
 * Renders Markdown as styled terminal text. RenderMarkdown parses the source into a cmark tree and
 * gives it to a Walker, whose Blocks and Block call each other down the tree with a width that
 * shrinks inside quotes and lists, while Inline turns the content of a block into one styled
 * string. A highlighting failure does not stop the walk: it is kept in the Walker and returned
 * once the tree has been freed.
 */
#include "termui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "termui/highlight.h"
#include "termui/text.h"

namespace quelt::termui {

namespace {

// Nodes are compared by type name because extensions such as tables and strikethrough register
// their node types at run time, so there are no constants for a switch.
std::string Type(cmark_node* n) {
  const char* t = cmark_node_get_type_string(n);
  return t ? t : "";
}

std::string Literal(cmark_node* n) {
  const char* l = cmark_node_get_literal(n);
  return l ? l : "";
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

class Walker {
 public:
  Walker(const MarkdownStyle& s) : s_(s) {}

  std::string Inline(cmark_node* parent) {
    std::string out;
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      std::string t = Type(c);
      if (t == "text") {
        out += Literal(c);
      } else if (t == "softbreak") {
        // A line break in the source is only a space here, which leaves the line layout to Wrap.
        out += ' ';
      } else if (t == "linebreak") {
        out += '\n';
      } else if (t == "code") {
        out += s_.code.Render(Literal(c));
      } else if (t == "emph") {
        out += s_.emph.Render(Inline(c));
      } else if (t == "strong") {
        out += s_.strong.Render(Inline(c));
      } else if (t == "strikethrough") {
        out += s_.strike.Render(Inline(c));
      } else if (t == "link") {
        std::string text = Inline(c);
        const char* url = cmark_node_get_url(c);
        std::string u = url ? url : "";
        // The text may hold style escapes, which would make the comparison with the URL fail.
        std::string plain = StripEscapes(text);
        out += s_.link_text.Render(text);
        // The URL is left out when it repeats the text, as with a bare link or a mail address
        // whose URL only adds "mailto:". A link "guide" to "/docs" shows both.
        if (!u.empty() && u != plain && "mailto:" + plain != u) out += " " + s_.link.Render(u);
      } else if (t == "image") {
        const char* url = cmark_node_get_url(c);
        out += "Image: " + StripEscapes(Inline(c)) + " →";
        if (url && *url) out += " " + s_.image.Render(url);
      } else if (t == "html_inline") {
        out += Literal(c);
      } else {
        // Other inline nodes lose their own look but keep the text of their children.
        out += Inline(c);
      }
    }
    return out;
  }

  // The blocks under parent, separated by a blank line (tight lists by none).
  std::string Blocks(cmark_node* parent, int width, bool tight = false) {
    std::vector<std::string> parts;
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      std::string b = Block(c, width);
      parts.push_back(b);
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out += tight ? "\n" : "\n\n";
      out += parts[i];
    }
    return out;
  }

  std::string Block(cmark_node* n, int width) {
    // Nested quotes and lists each subtract their prefix, so the width can reach zero or less in a
    // narrow terminal.
    width = std::max(width, 1);
    std::string t = Type(n);
    if (t == "paragraph") return Wrap(Inline(n), width);
    if (t == "heading") {
      // A copy, so the changes for levels 1 and 6 do not reach the caller's style.
      Style st = s_.heading;
      int level = cmark_node_get_heading_level(n);
      if (level == 1) st.underline = true;
      if (level == 6) st.bold = false;
      return st.Render(Wrap(Inline(n), width));
    }
    if (t == "code_block") {
      std::string lit = Literal(n);
      while (!lit.empty() && lit.back() == '\n') lit.pop_back();
      std::vector<std::string> lines;
      std::string margin(static_cast<size_t>(s_.code_margin), ' ');
      if (!s_.code_theme.empty()) {
        const char* info = cmark_node_get_fence_info(n);
        std::string_view lang = info ? info : "";
        // The language is the part of the fence info before the first separator: "cpp {x}" and
        // "cpp,x" both give "cpp". With no separator the whole string is used.
        lang = lang.substr(0, lang.find_first_of(" \t{,"));
        Result<std::vector<std::string>> hl =
            Highlight(lit, lang, s_.code_theme, s_.code_formatter);
        if (!hl.ok()) {
          // Only the first error is kept. The empty block returned here never reaches the caller,
          // as RenderMarkdown returns the error in place of the text.
          if (!err_) err_ = hl.err();
          return "";
        }
        for (const auto& l : *hl) lines.push_back(margin + l);
        return JoinLines(lines);
      }
      // Styled line by line, so the margin stays outside the style. Code lines are not wrapped to
      // the width.
      for (const auto& l : Lines(lit)) lines.push_back(margin + s_.code_block.Render(l));
      return JoinLines(lines);
    }
    if (t == "html_block") {
      std::string lit = Literal(n);
      while (!lit.empty() && lit.back() == '\n') lit.pop_back();
      return lit;
    }
    if (t == "thematic_break") {
      std::string r;
      for (int i = 0; i < s_.rule_width; ++i) r += "─";
      return s_.rule.Render(r);
    }
    if (t == "block_quote") {
      int tw = StringWidth(s_.quote_token);
      // The content is laid out in what the token leaves: a token 2 columns wide in 80 leaves 78.
      std::string inner = Blocks(n, width - tw);
      std::vector<std::string> lines;
      // Blank lines between the quoted blocks get the token too, which keeps the bar unbroken.
      for (const auto& l : Lines(inner)) lines.push_back(s_.block_quote.Render(s_.quote_token) + l);
      return JoinLines(lines);
    }
    if (t == "list") {
      bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
      int number = cmark_node_get_list_start(n);
      bool tight = cmark_node_get_list_tight(n);
      std::vector<std::string> items;
      for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
        std::string prefix = ordered ? std::to_string(number++) + s_.numbered_suffix : s_.bullet;
        const char* checked = nullptr;
        if (Type(item) == "tasklist") {
          checked = cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[✓] " : "[ ] ";
        }
        // The box counts as part of the prefix, so later lines align with the text after it: "1. "
        // and "[ ] " indent by 7.
        if (checked) prefix += checked;
        // Measured in columns, not bytes, as a bullet may take several bytes, and for each item
        // anew, since "10" is wider than "9".
        int pw = StringWidth(prefix);
        std::string body = Blocks(item, width - pw, tight);
        std::vector<std::string> lines = Lines(body);
        std::string indent(static_cast<size_t>(pw), ' ');
        for (size_t i = 0; i < lines.size(); ++i) {
          // Empty lines get no indent, which avoids trailing spaces.
          lines[i] = (i == 0 ? prefix : (lines[i].empty() ? "" : indent)) + lines[i];
        }
        items.push_back(JoinLines(lines));
      }
      std::string out;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += tight ? "\n" : "\n\n";
        out += items[i];
      }
      return out;
    }
    if (t == "table") {
      std::vector<std::string> rows;
      // The header is a child like the other rows, so it becomes a line in the same way. Rows are
      // not wrapped, and cells are not padded.
      for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
        std::string line;
        for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
          if (!line.empty()) line += " │ ";
          line += Inline(cell);
        }
        rows.push_back(line);
      }
      return JoinLines(rows);
    }
    // Containers without a look of their own are replaced by their children.
    return Blocks(n, width);
  }

  const Error& err() const { return err_; }

 private:
  // Held by reference, so the style must outlive the Walker.
  const MarkdownStyle& s_;
  Error err_;
};

std::once_flag g_extensions_once;

}  // namespace

Result<std::string> RenderMarkdown(std::string_view src, const MarkdownStyle& style, int width) {
  // Registration changes state shared by the whole process, so it runs once, even when several
  // threads render at the same time.
  std::call_once(g_extensions_once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (!parser) return Errorf("markdown: no parser");
  // Registered extensions take effect only on a parser they are attached to, and this must happen
  // before the source is fed.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  cmark_parser_feed(parser, src.data(), src.size());
  cmark_node* doc = cmark_parser_finish(parser);
  if (!doc) {
    cmark_parser_free(parser);
    return Errorf("markdown: parse failed");
  }
  Walker w(style);
  std::string out = w.Blocks(doc, width);
  // The finished tree belongs to the caller and is freed apart from the parser. The output is a
  // string of its own by now, so nothing in it points into the tree.
  cmark_node_free(doc);
  cmark_parser_free(parser);
  // Looked at after both frees, so the error path releases the same memory as the normal one.
  if (w.err()) return w.err();
  return out;
}

}  // namespace quelt::termui
