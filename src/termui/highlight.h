// Syntax highlighting of code blocks: lexers as tables of patterns for the languages replies use
// most, a registry of named themes written in a small style syntax, and a 16-colour output
// ("terminal16") that draws each theme colour as the nearest palette colour through the styling
// layer, so the colour profile decides whether any colour code is written.
//
// Style syntax of a theme entry: blank-separated words, each one of "bold", "nobold", "italic",
// "noitalic", "underline", "nounderline", "#rgb" or "#rrggbb" (the foreground), or "bg:" before a
// colour (the background). An empty text is no style.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quelt::termui {

enum class TokenClass {
  kText,
  kComment,
  kCommentPreproc,
  kKeyword,
  kKeywordType,
  kOperator,
  kNameBuiltin,
  kNameFunction,
  kNameClass,
  kNameDecorator,
  kNameTag,
  kNameAttribute,
  kString,
  kNumber,
  kInserted,
  kDeleted,
  kSubheading,
  kError,
};

struct Token {
  TokenClass cls;
  std::string text;
};

// Registers (or replaces) a theme; an entry whose style does not parse rejects the whole theme.
// A class the theme leaves out is drawn plain, except that type keywords fall back to keywords
// and preprocessor comments to comments.
Error RegisterTheme(const std::string& name,
                    const std::vector<std::pair<TokenClass, std::string>>& entries);
bool HasTheme(std::string_view name);

// The lexer's canonical name for a fence's language word ("py" gives "python"), or "" when no
// lexer knows it.
std::string LexerName(std::string_view language);

// The code cut into tokens by the language's lexer; a language no lexer knows gives one text
// token. Joining the texts gives the code back.
std::vector<Token> Tokenize(std::string_view code, std::string_view language);

// The code's lines drawn in the theme by the formatter, without line breaks. Fails for an
// unknown theme or formatter ("terminal16" is the one formatter).
Result<std::vector<std::string>> Highlight(std::string_view code, std::string_view language,
                                           std::string_view theme,
                                           std::string_view formatter = "terminal16");

// The palette colour (0-15) nearest to an RGB colour, by the xterm default palette.
int NearestPaletteColor(int r, int g, int b);

}  // namespace quelt::termui
