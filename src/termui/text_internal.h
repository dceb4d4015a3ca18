// Iteration over the drawable units of a text: escape sequences and grapheme clusters.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelt::termui::text_internal {

struct Unit {
  size_t begin = 0;
  size_t end = 0;
  int width = 0;
  bool escape = false;  // an escape sequence (width 0)
  bool newline = false;
  bool space = false;  // a single blank or tab
};

// The unit starting at s[pos] (pos < s.size()).
Unit NextUnit(std::string_view s, size_t pos);

}  // namespace quelt::termui::text_internal
