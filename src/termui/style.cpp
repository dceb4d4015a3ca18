/*
 * Turns a style value into terminal escape codes around a text. Sgr builds the opening codes from
 * the attributes and the process-wide colour profile, and Render puts them around each line, or,
 * for a block, first wraps and pads the text to a rectangle and then adds border and margin.
 * Widths are measured in cells by the text helpers, so text that already carries escape codes
 * still lines up.
 */
#include "termui/style.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "termui/text.h"

namespace quelt::termui {

namespace {

std::atomic<ColorProfile> g_profile{ColorProfile::kANSI};

constexpr std::string_view kReset = "\x1b[0m";

// Appends one palette code, taking color as 0 to 15. Foreground 1 gives 31 and 9 gives 91;
// background 12 gives 100 + (12 - 8) = 104.
void AppendColor(std::string& codes, int color, bool background) {
  int base;
  if (color < 8) {
    base = (background ? 40 : 30) + color;
  } else {
    base = (background ? 100 : 90) + (color - 8);
  }
  if (!codes.empty()) codes += ';';
  codes += std::to_string(base);
}

struct BorderGlyphs {
  std::string_view tl, tr, bl, br, h, v;
};

constexpr BorderGlyphs kRounded{"╭", "╮", "╰", "╯", "─", "│"};
constexpr BorderGlyphs kThick{"┏", "┓", "┗", "┛", "━", "┃"};

}  // namespace

// The order of the tests decides: a descriptor that is no terminal gets no colour whatever the
// environment says, and COLORTERM is asked before TERM, so it wins when the two disagree.
ColorProfile DetectColorProfile(int fd) {
  if (!isatty(fd)) return ColorProfile::kAscii;
  const char* term = std::getenv("TERM");
  const char* colorterm = std::getenv("COLORTERM");
  std::string t = term ? term : "";
  std::string ct = colorterm ? colorterm : "";
  if (ct == "truecolor" || ct == "24bit") return ColorProfile::kTrueColor;
  if (t.empty() || t == "dumb") return ColorProfile::kAscii;
  if (t.find("256color") != std::string::npos) return ColorProfile::kANSI256;
  if (t.find("truecolor") != std::string::npos || t.find("direct") != std::string::npos) {
    return ColorProfile::kTrueColor;
  }
  return ColorProfile::kANSI;
}

void SetColorProfile(ColorProfile p) { g_profile.store(p); }
ColorProfile CurrentColorProfile() { return g_profile.load(); }

// Joins the codes with semicolons: bold with foreground 1 gives "\x1b[1;31m", or "\x1b[1m" under
// kAscii.
std::string Style::Sgr() const {
  std::string codes;
  auto add = [&](std::string_view c) {
    if (!codes.empty()) codes += ';';
    codes += c;
  };
  if (bold) add("1");
  if (faint) add("2");
  if (italic) add("3");
  if (underline) add("4");
  if (reverse) add("7");
  if (strike) add("9");
  if (CurrentColorProfile() != ColorProfile::kAscii) {
    if (fg) AppendColor(codes, *fg, false);
    if (bg) AppendColor(codes, *bg, true);
  }
  // An empty code list must not be written out, because "\x1b[m" is itself a reset.
  if (codes.empty()) return "";
  return "\x1b[" + codes + "m";
}

bool Style::IsBlock() const {
  return border != Border::kNone || pad_top || pad_right || pad_bottom || pad_left || margin_left ||
         width;
}

std::string Style::Render(std::string_view text) const {
  std::string sgr = Sgr();
  auto paint = [&](std::string_view s) -> std::string {
    // Empty text stays empty, so blank lines of an unpadded text carry no codes.
    if (sgr.empty() || s.empty()) return std::string(s);
    std::string out = sgr;
    // A reset inside the text (a styled part) would end this style: take it up again after it.
    size_t start = 0;
    // In bold, "a\x1b[0mb" becomes "\x1b[1ma\x1b[0m\x1b[1mb\x1b[0m". Only the exact bytes of
    // kReset are recognised.
    for (;;) {
      size_t r = s.find(kReset, start);
      if (r == std::string_view::npos) break;
      out.append(s.substr(start, r + kReset.size() - start));
      out += sgr;
      start = r + kReset.size();
    }
    out.append(s.substr(start));
    out += kReset;
    return out;
  };
  if (!IsBlock()) {
    if (text.find('\n') == std::string_view::npos) return paint(text);
    std::string out;
    std::vector<std::string> lines = Lines(text);
    // Each line opens and closes its own codes, so no style runs across a line break.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += paint(lines[i]);
    }
    return out;
  }
  std::string body(text);
  int inner = 0;
  if (width > 0) {
    // Width 20 with side paddings 2 and 1 wraps the text at 17 cells; padding wider than the block
    // still leaves 1.
    inner = std::max(1, width - pad_left - pad_right);
    body = Wrap(body, inner);
  }
  std::vector<std::string> lines = Lines(body);
  int content_w = 0;
  for (const auto& l : lines) content_w = std::max(content_w, StringWidth(l));
  // A set width fills short text out to inner. The larger value is kept because a two-cell
  // character cannot be broken to fit an inner width of 1.
  if (width > 0) content_w = std::max(content_w, inner);
  int block_w = content_w + pad_left + pad_right;
  std::vector<std::string> rows;
  std::string blank_row = paint(std::string(static_cast<size_t>(block_w), ' '));
  for (int i = 0; i < pad_top; ++i) rows.push_back(blank_row);
  for (const auto& l : lines) {
    std::string row(static_cast<size_t>(pad_left), ' ');
    // Padding goes on before painting, so background and reverse video cover the whole rectangle,
    // not just the letters.
    row += PadRight(l, content_w);
    row.append(static_cast<size_t>(pad_right), ' ');
    rows.push_back(paint(row));
  }
  for (int i = 0; i < pad_bottom; ++i) rows.push_back(blank_row);

  std::string bsgr;
  if (border_fg && CurrentColorProfile() != ColorProfile::kAscii) {
    std::string codes;
    AppendColor(codes, *border_fg, false);
    bsgr = "\x1b[" + codes + "m";
  }
  // The border has its own colour and reset, so the text's style does not reach it.
  auto bpaint = [&](std::string s) {
    if (bsgr.empty()) return s;
    return bsgr + s + std::string(kReset);
  };
  std::string margin(static_cast<size_t>(margin_left), ' ');
  std::string out;
  auto emit = [&](const std::string& row) {
    if (!out.empty()) out += '\n';
    out += margin;
    out += row;
  };
  if (border == Border::kRounded || border == Border::kThick) {
    const BorderGlyphs& g = border == Border::kRounded ? kRounded : kThick;
    std::string h;
    // One glyph per cell of block_w, with the corners above the side bars: a full border makes the
    // box block_w + 2 cells wide, margin not counted.
    for (int i = 0; i < block_w; ++i) h += g.h;
    emit(bpaint(std::string(g.tl) + h + std::string(g.tr)));
    for (const auto& r : rows) {
      emit(bpaint(std::string(g.v)) + r + bpaint(std::string(g.v)));
    }
    emit(bpaint(std::string(g.bl) + h + std::string(g.br)));
  } else if (border == Border::kThickLeft) {
    for (const auto& r : rows) emit(bpaint(std::string(kThick.v)) + r);
  } else {
    for (const auto& r : rows) emit(r);
  }
  return out;
}

}  // namespace quelt::termui
