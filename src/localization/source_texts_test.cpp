// The catalogue check: every string literal the program's sources pass to Text or Translate as
// the source text must have an entry in all seven languages.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "localization/catalog.h"
#include "localization/localization.h"
#include "testutil/gtest/source_paths.h"

namespace quelt::localization {
namespace {

// A C++ source reduced to what the check needs: identifiers, string literals with their decoded
// value, and punctuation. Comments, character literals and numbers are dropped, so a call named
// in a comment or written inside a string is never mistaken for a real one.
struct Token {
  enum class Kind { kIdentifier, kString, kPunct };
  Kind kind;
  std::string text;  // identifier or punctuation; the decoded value of a string literal
  int line;
};

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A single forward pass over the source: Run picks a branch from the character at pos_, and each
// helper leaves pos_ just past what it consumed. line_ must move along with every newline passed,
// since the check's failure messages are built from it. An instance is good for one Run, because
// pos_ stays at the end afterwards.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The order of the branches matters: comments are tried before punctuation, so a slash is an
  // operator only when neither form matches, and words before quotes, so that a prefix such as u8
  // stays with its literal.
  std::vector<Token> Run() {
    std::vector<Token> tokens;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      // Handled ahead of isspace, which accepts a newline too but whose branch would not count it.
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (Starts("//")) {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (Starts("/*")) {
        // Searching from pos_ + 2 keeps the opener's star from also counting as part of the
        // closer. An unclosed comment runs to the end of the source.
        size_t end = src_.find("*/", pos_ + 2);
        end = end == std::string_view::npos ? src_.size() : end + 2;
        Advance(end);
      } else if (IsIdentStart(c)) {
        LexIdentifierOrLiteral(tokens);
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && pos_ + 1 < src_.size() &&
                  std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
        SkipNumber();
      } else if (c == '"') {
        // Saved first, because a line continuation inside the literal raises line_ while it is
        // being read.
        int line = line_;
        tokens.push_back({Token::Kind::kString, LexQuoted('"'), line});
        SkipSuffix();
      } else if (c == '\'') {
        // Read in full though the value is dropped: a quote or bracket inside a character literal
        // would otherwise open a string or upset the depth count in FindSourceTexts.
        LexQuoted('\'');
        SkipSuffix();
      } else if (Starts("::") || Starts("->")) {
        // Kept as one token because IsLocalizationCall compares the token before a name with the
        // whole operator.
        tokens.push_back({Token::Kind::kPunct, std::string(src_.substr(pos_, 2)), line_});
        pos_ += 2;
      } else {
        tokens.push_back({Token::Kind::kPunct, std::string(1, c), line_});
        ++pos_;
      }
    }
    return tokens;
  }

 private:
  bool Starts(std::string_view s) const { return src_.substr(pos_).starts_with(s); }

  // Moves to end, counting the lines passed.
  void Advance(size_t end) {
    for (; pos_ < end; ++pos_) {
      if (src_[pos_] == '\n') ++line_;
    }
  }

  // Reads a word, then decides what it was by the character right after it. In u8"second" the word
  // touches the quote, so a string token comes out and no identifier. Prefixed character literals
  // such as L'x' are consumed without a token.
  void LexIdentifierOrLiteral(std::vector<Token>& tokens) {
    size_t start = pos_;
    while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
    std::string_view word = src_.substr(start, pos_ - start);
    bool quote_follows = pos_ < src_.size() && (src_[pos_] == '"' || src_[pos_] == '\'');
    bool is_prefix = word == "u8" || word == "u" || word == "U" || word == "L";
    bool is_raw_prefix =
        word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
    if (quote_follows && is_raw_prefix && src_[pos_] == '"') {
      int line = line_;
      tokens.push_back({Token::Kind::kString, LexRaw(), line});
      SkipSuffix();
    } else if (quote_follows && is_prefix) {
      int line = line_;
      char quote = src_[pos_];
      std::string value = LexQuoted(quote);
      if (quote == '"') tokens.push_back({Token::Kind::kString, std::move(value), line});
      SkipSuffix();
    } else {
      tokens.push_back({Token::Kind::kIdentifier, std::string(word), line_});
    }
  }

  // A pp-number, digit separators and exponent signs included.
  void SkipNumber() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if ((c == '+' || c == '-') && pos_ > 0 &&
          std::string_view("eEpP").find(src_[pos_ - 1]) != std::string_view::npos) {
        ++pos_;
      } else if (IsIdentChar(c) || c == '.' ||
                 (c == '\'' && pos_ + 1 < src_.size() && IsIdentChar(src_[pos_ + 1]))) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // A user-defined literal suffix ("text"sv).
  void SkipSuffix() {
    while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
  }

  // R"delim( ... )delim", pos_ at the opening quote.
  std::string LexRaw() {
    size_t open = src_.find('(', pos_);
    if (open == std::string_view::npos) {
      Advance(src_.size());
      return "";
    }
    // The text between the quote and the first parenthesis is the delimiter, so R"x(...)x" ends at
    // )x" and a lone quote or parenthesis inside does not end it. Backslashes are kept as they
    // are.
    std::string close = ")" + std::string(src_.substr(pos_ + 1, open - pos_ - 1)) + "\"";
    size_t end = src_.find(close, open + 1);
    if (end == std::string_view::npos) end = src_.size();
    std::string value(src_.substr(open + 1, end - open - 1));
    Advance(std::min(src_.size(), end + close.size()));
    return value;
  }

  // A quoted literal with its escapes decoded, pos_ at the opening quote.
  std::string LexQuoted(char quote) {
    std::string value;
    ++pos_;
    // A newline ends an unclosed literal and is left in place for Run to count, so a stray quote
    // affects the rest of its own line and no more.
    while (pos_ < src_.size() && src_[pos_] != quote && src_[pos_] != '\n') {
      if (src_[pos_] != '\\') {
        value += src_[pos_++];
        continue;
      }
      ++pos_;
      if (pos_ >= src_.size()) break;
      DecodeEscape(value);
    }
    if (pos_ < src_.size() && src_[pos_] == quote) ++pos_;
    return value;
  }

  // One escape after its backslash.
  void DecodeEscape(std::string& value) {
    char c = src_[pos_++];
    switch (c) {
      case 'n':
        value += '\n';
        return;
      case 't':
        value += '\t';
        return;
      case 'r':
        value += '\r';
        return;
      case 'a':
        value += '\a';
        return;
      case 'b':
        value += '\b';
        return;
      case 'f':
        value += '\f';
        return;
      case 'v':
        value += '\v';
        return;
      case '\n':  // a line continuation inside the literal
        ++line_;
        return;
      case 'x': {
        // A hex escape takes every hex digit that follows, so \x41 gives 4 * 16 + 1 = 65, the
        // letter A; a longer run keeps its low eight bits.
        unsigned v = 0;
        while (pos_ < src_.size() && HexValue(src_[pos_]) >= 0) v = v * 16 + HexValue(src_[pos_++]);
        value += static_cast<char>(v & 0xFF);
        return;
      }
      case 'u':
      case 'U': {
        int digits = c == 'u' ? 4 : 8;
        char32_t r = 0;
        for (int i = 0; i < digits && pos_ < src_.size() && HexValue(src_[pos_]) >= 0; ++i) {
          r = r * 16 + HexValue(src_[pos_++]);
        }
        utf8::AppendRune(value, r);
        return;
      }
      default:
        break;
    }
    // Octal escapes end after three digits at most: \101 is 1, then 8, then 65, again the letter
    // A.
    if (c >= '0' && c <= '7') {
      unsigned v = c - '0';
      for (int i = 0; i < 2 && pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '7'; ++i) {
        v = v * 8 + (src_[pos_++] - '0');
      }
      value += static_cast<char>(v & 0xFF);
      return;
    }
    value += c;  // \\ \" \' \?
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
};

struct SourceText {
  std::string text;
  int line;
};

// The kind is compared too, so a string literal whose value is "(" never passes for a bracket.
bool IsPunct(const Token& t, std::string_view p) {
  return t.kind == Token::Kind::kPunct && t.text == p;
}

// True when the call at tokens[i] is ours: unqualified, or qualified through `localization::`.
// Member calls (x.Text(...)) and other namespaces' functions of the same name are not.
bool IsLocalizationCall(const std::vector<Token>& tokens, size_t i) {
  if (i == 0) return true;
  // Only the tokens just in front are looked at, so quelt::localization::Text passes by its last
  // qualifier. A declaration of a function named Text can pass as well; its parameter list is not
  // made of literals, so FindSourceTexts leaves it out.
  const Token& before = tokens[i - 1];
  if (IsPunct(before, ".") || IsPunct(before, "->")) return false;
  if (!IsPunct(before, "::")) return true;
  return i >= 2 && tokens[i - 2].kind == Token::Kind::kIdentifier &&
         tokens[i - 2].text == "localization";
}

// The source texts passed as string literals to Text (first argument) and Translate (second).
// An argument that is anything but one or more adjacent literals is not a literal source text.
std::vector<SourceText> FindSourceTexts(std::string_view src) {
  std::vector<Token> tokens = Lexer(src).Run();
  std::vector<SourceText> found;
  // Written as i + 1 so an empty token list ends the loop at once instead of wrapping below zero.
  // i moves on by one token even after a match, so a call nested in another's arguments is
  // examined in its own right.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const Token& name = tokens[i];
    if (name.kind != Token::Kind::kIdentifier || !IsPunct(tokens[i + 1], "(")) continue;
    size_t wanted_arg;
    if (name.text == "Text") {
      wanted_arg = 0;
    } else if (name.text == "Translate") {
      wanted_arg = 1;
    } else {
      continue;
    }
    if (!IsLocalizationCall(tokens, i)) continue;

    size_t arg = 0;
    // Depth 0 is the inside of the call's own parentheses. In Translate(Normalize(lang,
    // "ignored"), u8"second") the inner comma sits at depth 1 and is passed over; the next comma,
    // at depth 0, raises arg to 1, and "second" is collected until the closing parenthesis.
    int depth = 0;
    bool only_literals = true;
    SourceText text{"", 0};
    bool any = false;
    for (size_t j = i + 2; j < tokens.size(); ++j) {
      const Token& t = tokens[j];
      bool opens = IsPunct(t, "(") || IsPunct(t, "[") || IsPunct(t, "{");
      bool closes = IsPunct(t, ")") || IsPunct(t, "]") || IsPunct(t, "}");
      if (depth == 0 && (closes || IsPunct(t, ","))) {
        if (arg == wanted_arg) break;
        // A call that closes too early, such as Translate("a"), also raises arg to the wanted
        // number, but any is still false and nothing is recorded.
        ++arg;
        if (closes) break;
        continue;
      }
      if (opens) ++depth;
      if (closes) --depth;
      if (arg != wanted_arg) continue;
      if (t.kind == Token::Kind::kString && depth == 0) {
        if (!any) text.line = t.line;
        text.text += t.text;
        any = true;
      } else {
        only_literals = false;
      }
    }
    if (any && only_literals && arg == wanted_arg) found.push_back(std::move(text));
  }
  return found;
}

TEST(SourceTextScanTest, FindsLiteralArguments) {
  const std::string src = R"fixture(#include "localization/localization.h"
// Text("in a comment") is not a call.
/* Neither is Text("in a block comment")
   spanning lines. */
void F(std::string_view lang, std::string x) {
  auto a = Text("plain");
  auto b = localization::Text("qualified" " and "
                              "joined");
  auto c = quelt::localization::Translate(lang, "esc\"aped\t\x41\101\u00e9\n");
  auto d = Translate(Normalize(lang, "ignored"), u8"second");
  auto e = Text(x);                // not a literal
  auto f = Text("lit" + x);        // not only literals
  auto g = Translate("de-DE", x);  // the source is not a literal
  auto h = widget.Text("member");  // not ours
  auto i = ui::Text("other");      // not ours
  auto j = std::string("Text(\"inside a string\")");
  auto k = R"x(Text("inside a raw string"))x";
  auto l = 1'000'000 + 'x' + '\'';
  auto m = Text(
      "over "
      R"(two
lines)");
  auto n = Translate(lang, "sv"sv);
  auto o = Text("line \
continued");
}
)fixture";
  std::vector<SourceText> got = FindSourceTexts(src);
  const std::vector<std::pair<std::string, int>> want = {
      {"plain", 6},           {"qualified and joined", 7}, {"esc\"aped\tAA\u00e9\n", 9},
      {"second", 10},         {"over two\nlines", 20},     {"sv", 23},
      {"line continued", 24},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].first);
    EXPECT_EQ(got[i].line, want[i].second) << got[i].text;
  }
}

// Every *.cpp and *.h file under dir, recursively, in byte order.
Error ListSources(const std::string& dir, std::vector<std::string>& out) {
  QUELT_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(dir));
  for (const DirEntry& e : entries) {
    std::string full = filepath::Join(dir, e.name);
    if (e.IsDir()) {
      QUELT_RETURN_IF_ERROR(ListSources(full, out));
    } else if (e.IsRegular() && (e.name.ends_with(".cpp") || e.name.ends_with(".h"))) {
      out.push_back(full);
    }
  }
  return Error();
}

// Walks the real source tree, so a new call with an untranslated literal fails here without any
// list to maintain. The sample calls in the fixture above do not count, since the lexer sees the
// whole fixture as one string.
TEST(SourceTextScanTest, EverySourceTextHasAllTranslations) {
  const std::string root = filepath::Join(testutil::SourceDir(), "src");
  std::vector<std::string> files;
  Error err = ListSources(root, files);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(files.empty());

  size_t checked = 0;
  for (const std::string& file : files) {
    Result<std::string> src = ReadFile(file);
    // An unreadable file ends the test, whereas a missing translation below is reported and the
    // scan goes on, so one run shows all the gaps.
    ASSERT_TRUE(src.ok()) << src.err().Message();
    for (const SourceText& text : FindSourceTexts(*src)) {
      ++checked;
      const CatalogEntry* entry = FindCatalogEntry(text.text);
      std::string missing;
      for (size_t lang = 0; lang < kLanguageTags.size(); ++lang) {
        const char* translation = entry == nullptr ? nullptr : entry->TranslationAt(lang);
        if (translation == nullptr || *translation == '\0') {
          missing += (missing.empty() ? "" : ", ") + std::string(kLanguageTags[lang]);
        }
      }
      EXPECT_TRUE(missing.empty()) << Sprintf("%s:%d: source text %q has no translation for %s",
                                              file, text.line, text.text, missing);
    }
  }
  // The program entry alone passes more than twenty texts; finding none means the scan broke.
  EXPECT_GT(checked, 20u);
}

}  // namespace
}  // namespace quelt::localization
