// Styles: a value with colours, text attributes, a border, padding, a left margin and a width,
// applied by rendering a text (one line or a block) through it. Colours are the 16 palette
// colours of the terminal by number. The colour profile is set once for the process; with no
// colour, attributes and borders stay and no colour code is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt::termui {

enum class ColorProfile { kTrueColor, kANSI256, kANSI, kAscii };

// The profile of standard output from COLORTERM and TERM (a non-terminal gives kAscii).
ColorProfile DetectColorProfile(int fd);
// The profile every style renders with.
void SetColorProfile(ColorProfile p);
ColorProfile CurrentColorProfile();

enum class Border { kNone, kRounded, kThick, kThickLeft };

struct Style {
  std::optional<int> fg;
  std::optional<int> bg;
  bool bold = false;
  bool italic = false;
  bool faint = false;
  bool underline = false;
  bool strike = false;
  bool reverse = false;
  Border border = Border::kNone;
  std::optional<int> border_fg;
  int pad_top = 0, pad_right = 0, pad_bottom = 0, pad_left = 0;
  int margin_left = 0;
  int width = 0;  // cells of the block inside the border, padding included; 0 for none

  Style& Fg(int c) {
    fg = c;
    return *this;
  }
  Style& Bg(int c) {
    bg = c;
    return *this;
  }
  Style& Bold() {
    bold = true;
    return *this;
  }
  Style& Italic() {
    italic = true;
    return *this;
  }
  Style& Faint() {
    faint = true;
    return *this;
  }
  Style& Underline() {
    underline = true;
    return *this;
  }
  Style& Strike() {
    strike = true;
    return *this;
  }
  Style& Reverse() {
    reverse = true;
    return *this;
  }
  Style& WithBorder(Border b, std::optional<int> color = std::nullopt) {
    border = b;
    border_fg = color;
    return *this;
  }
  Style& Padding(int top, int right, int bottom, int left) {
    pad_top = top, pad_right = right, pad_bottom = bottom, pad_left = left;
    return *this;
  }
  Style& MarginLeft(int m) {
    margin_left = m;
    return *this;
  }
  Style& Width(int w) {
    width = w;
    return *this;
  }

  // The text drawn in this style. A text without line breaks and a style without block
  // settings gives the text between the style's codes and a reset.
  std::string Render(std::string_view text) const;
  // The SGR sequence of the text attributes under the current profile ("" when none).
  std::string Sgr() const;
  bool IsBlock() const;
};

}  // namespace quelt::termui
