/*
 * Checks the highlighter from its tokens up to rendered markdown. The first tests compare token
 * classes and confirm that joining the tokens restores the input; the later ones register small
 * themes, draw code with them and compare the lines with what Style renders directly. Themes and
 * the colour profile are process-wide state, so the tests use theme names of their own, and those
 * that set the profile save it first and put it back at the end.
 */
#include "termui/highlight.h"

#include <gtest/gtest.h>

#include "termui/markdown.h"
#include "termui/style.h"
#include "termui/text.h"

namespace quelt::termui {
namespace {

using TC = TokenClass;

// The class of the first token whose text is exactly `text`, or none.
std::optional<TC> ClassOf(const std::vector<Token>& toks, const std::string& text) {
  for (const auto& t : toks) {
    if (t.text == text) return t.cls;
  }
  // Also the result when the text exists only as part of a longer token, as happens to plain words
  // that were joined with their neighbours.
  return std::nullopt;
}

// Undoes the split, to show that a lexer neither loses nor repeats any text.
std::string Joined(const std::vector<Token>& toks) {
  std::string out;
  for (const auto& t : toks) out += t.text;
  return out;
}

// One sample for a language, with the tokens it must contain. `want` need not list them all, nor
// in order.
struct LexCase {
  const char* lang;
  const char* code;
  std::vector<std::pair<std::string, TC>> want;
};

TEST(Highlight, LexersClassifyTheTokensOfEachLanguage) {
  // The samples put rules that compete close together: a variable inside a string, a method name
  // after a receiver, a lifetime next to a type parameter, a doubled quote in SQL, and a key named
  // "on" in YAML. The language words are mostly aliases, so the lookup of names is exercised too.
  const LexCase cases[] = {
      {"bash",
       "# setup\nif [ -n \"$HOME\" ]; then echo 'hi' $USER; fi # done\nx#y",
       {{"# setup", TC::kComment},
        {"if", TC::kKeyword},
        {"\"$HOME\"", TC::kString},
        {"'hi'", TC::kString},
        {"$USER", TC::kNameBuiltin},
        {"echo", TC::kNameBuiltin},
        {"# done", TC::kComment}}},
      {"py",
       "@cache\ndef area(r):\n    \"\"\"Doc\n    more\"\"\"\n    return 3.14 * r  # pi\nclass "
       "Shape: pass",
       {{"@cache", TC::kNameDecorator},
        {"def", TC::kKeyword},
        {"area", TC::kNameFunction},
        {"\"\"\"Doc\n    more\"\"\"", TC::kString},
        {"return", TC::kKeyword},
        {"3.14", TC::kNumber},
        {"# pi", TC::kComment},
        {"Shape", TC::kNameClass}}},
      {"ts",
       "const n: number = 0x1F; /* a\nb */ function go() { return `t${n}`; }",
       {{"const", TC::kKeyword},
        {"number", TC::kKeywordType},
        {"0x1F", TC::kNumber},
        {"/* a\nb */", TC::kComment},
        {"go", TC::kNameFunction},
        {"`t${n}`", TC::kString}}},
      {"go",
       "func (s *S) Run(x int) error { return fmt.Errorf(`raw`) } // c",
       {{"func", TC::kKeyword},
        {"Run", TC::kNameFunction},
        {"int", TC::kKeywordType},
        {"error", TC::kKeywordType},
        {"Errorf", TC::kNameFunction},
        {"`raw`", TC::kString},
        {"// c", TC::kComment}}},
      {"c++",
       "#include <vector>\nstruct Point { int x; };\nauto s = \"a\\\"b\"; char c = 'q';",
       {{"#include <vector>", TC::kCommentPreproc},
        {"struct", TC::kKeyword},
        {"Point", TC::kNameClass},
        {"int", TC::kKeywordType},
        {"\"a\\\"b\"", TC::kString},
        {"'q'", TC::kString}}},
      {"rust",
       "#[derive(Debug)]\nfn main<'a>() { let v: Vec<u8> = vec![1]; println!(\"x\"); }",
       {{"#[derive(Debug)]", TC::kNameDecorator},
        {"fn", TC::kKeyword},
        {"main", TC::kNameFunction},
        {"'a", TC::kNameDecorator},
        {"let", TC::kKeyword},
        {"Vec", TC::kKeywordType},
        {"vec!", TC::kNameBuiltin},
        {"\"x\"", TC::kString}}},
      {"java",
       "@Override public class App extends Base { int n = 42; }",
       {{"@Override", TC::kNameDecorator},
        {"public", TC::kKeyword},
        {"App", TC::kNameClass},
        {"Base", TC::kNameClass},
        {"42", TC::kNumber}}},
      {"json",
       "{\"name\": \"quelt\", \"n\": -1.5e3, \"ok\": true}",
       {{"\"name\"", TC::kNameTag},
        {"\"quelt\"", TC::kString},
        {"-1.5e3", TC::kNumber},
        {"true", TC::kKeyword}}},
      {"yaml",
       "# conf\nname: quelt\nlist:\n  - port: 80\n    on: yes\n",
       {{"# conf", TC::kComment},
        {"name", TC::kNameTag},
        {"port", TC::kNameTag},
        {"80", TC::kNumber},
        {"yes", TC::kKeyword}}},
      {"SQL",
       "SELECT id, count(*) FROM t WHERE name = 'it''s' -- note",
       {{"SELECT", TC::kKeyword},
        {"count", TC::kNameFunction},
        {"FROM", TC::kKeyword},
        {"'it''s'", TC::kString},
        {"-- note", TC::kComment}}},
      {"html",
       "<!-- c --><a href=\"/x\" class='y'>it's &amp; more</a>",
       {{"<!-- c -->", TC::kComment},
        {"a", TC::kNameTag},
        {"href", TC::kNameAttribute},
        {"\"/x\"", TC::kString},
        {"'y'", TC::kString},
        {"&amp;", TC::kNameBuiltin}}},
      {"diff",
       "@@ -1 +1 @@\n-old\n+new\n context",
       {{"@@ -1 +1 @@", TC::kSubheading}, {"-old", TC::kDeleted}, {"+new", TC::kInserted}}},
  };
  for (const auto& c : cases) {
    std::vector<Token> toks = Tokenize(c.code, c.lang);
    // Holds for the whole sample, including the parts that `want` does not mention.
    EXPECT_EQ(Joined(toks), c.code) << c.lang;
    for (const auto& [text, cls] : c.want) {
      EXPECT_EQ(ClassOf(toks, text), cls) << c.lang << ": " << text;
    }
  }
  // Words inside identifiers and text inside tags are not tokens of their own.
  EXPECT_EQ(ClassOf(Tokenize("form_if = iffy", "python"), "if"), std::nullopt);
  // An apostrophe in the text between tags must not open a string, although quotes inside a tag
  // do.
  EXPECT_EQ(ClassOf(Tokenize("<p>it's</p>", "html"), "'s"), std::nullopt);
}

TEST(Highlight, UnknownLanguagesAndBrokenInputStayPlain) {
  // None of these is an alias, so Tokenize takes its plain path; "text" gets no special treatment.
  for (const char* lang : {"", "cobol", "text"}) {
    std::vector<Token> toks = Tokenize("if x { }", lang);
    // Has to stop the test on failure, because the next line reads the first token.
    ASSERT_EQ(toks.size(), 1u) << lang;
    EXPECT_EQ(toks[0].cls, TC::kText);
  }
  // Unterminated comments and strings run to the end without losing text.
  for (const auto& [lang, code] :
       std::vector<std::pair<const char*, const char*>>{{"c", "int x; /* never closed\n more"},
                                                        {"python", "s = '''open\nstill"},
                                                        {"js", "let t = `open"},
                                                        {"rust", "let s = r#\"raw"},
                                                        {"html", "<a href=\"x"}}) {
    // Only the text is compared here, not the classes, since the point is that unclosed input
    // survives whole.
    EXPECT_EQ(Joined(Tokenize(code, lang)), code) << lang;
  }
  // The lookup ignores case.
  EXPECT_EQ(LexerName("Py"), "python");
  EXPECT_EQ(LexerName("golang"), "go");
  EXPECT_EQ(LexerName("brainfuck"), "");
}

TEST(Highlight, ThemesParseTheirStylesAndRejectBadOnes) {
  // An Error is true when something failed, so EXPECT_FALSE means that the theme was accepted. The
  // entries cover a three-digit colour, a background and an empty style.
  EXPECT_FALSE(RegisterTheme("t-good", {{TC::kComment, "italic #555"},
                                        {TC::kKeyword, "bold #00007f bg:#ffffff"},
                                        {TC::kOperator, ""}}));
  EXPECT_TRUE(HasTheme("t-good"));
  // The four fail for different reasons: five digits, a word outside the style syntax, a
  // background without #, and letters that are not hex digits.
  for (const char* bad : {"#12345", "blink", "bg:red", "#gg0000"}) {
    Error err = RegisterTheme("t-bad", {{TC::kString, bad}});
    EXPECT_TRUE(err) << bad;
  }
  // The failed attempts must leave no theme behind, not even an empty one.
  EXPECT_FALSE(HasTheme("t-bad"));
  EXPECT_FALSE(Highlight("x", "c", "no-such-theme").ok());
  // The theme exists here, so the failure can only come from the formatter.
  EXPECT_FALSE(Highlight("x", "c", "t-good", "html").ok());
}

TEST(Highlight, TerminalSixteenPicksTheNearestPaletteColour) {
  // The halved channels show that the nearest entry wins and not black: #7f0000 is 78 away from
  // the 205 of entry 1, 127 away from black and 128 away from the 255 of entry 9.
  const std::pair<const char*, int> cases[] = {
      {"#555555", 8},  {"#7f007f", 5}, {"#00007f", 4}, {"#007f7f", 6},
      {"#7f7fe0", 12}, {"#007f00", 2}, {"#7f0000", 1}, {"#ffffff", 15},
  };
  ColorProfile saved = CurrentColorProfile();
  SetColorProfile(ColorProfile::kANSI);
  for (const auto& [color, want] : cases) {
    // The same theme name and the same code are used in every round, so this also needs
    // RegisterTheme to empty the cache; otherwise the second round would get the colour of the
    // first.
    ASSERT_FALSE(RegisterTheme("t-one", {{TC::kKeyword, color}}));
    Result<std::vector<std::string>> lines = Highlight("return", "go", "t-one");
    ASSERT_TRUE(lines.ok());
    ASSERT_EQ(lines->size(), 1u);
    // The expected text is made by Style itself, so the test fixes the chosen palette index and
    // not the exact escape codes.
    EXPECT_EQ((*lines)[0], Style().Fg(want).Render("return")) << color;
  }
  SetColorProfile(saved);
}

TEST(Highlight, LinesKeepTheirOwnStylesAndTheProfileDecidesColour) {
  ASSERT_FALSE(RegisterTheme("t-lines", {{TC::kComment, "italic #555555"}}));
  ColorProfile saved = CurrentColorProfile();
  SetColorProfile(ColorProfile::kANSI);
  // Three line breaks give four lines, the third of them empty. The comment crosses the first
  // break, so its style has to appear on both sides of it.
  const char* code = "a = 1 /* one\ntwo */ b\n\nlast";
  Result<std::vector<std::string>> lines = Highlight(code, "c", "t-lines");
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 4u);
  // The theme covers only comments, so the operator and the number before it are drawn plain.
  // #555555 becomes palette entry 8.
  EXPECT_EQ((*lines)[0], "a = 1 " + Style().Fg(8).Italic().Render("/* one"));
  EXPECT_EQ((*lines)[1], Style().Fg(8).Italic().Render("two */") + " b");
  EXPECT_EQ((*lines)[2], "");
  EXPECT_EQ((*lines)[3], "last");
  // No colour codes without colour; the attribute stays. A cached block from the coloured
  // profile must not leak into this one.
  SetColorProfile(ColorProfile::kAscii);
  lines = Highlight(code, "c", "t-lines");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ((*lines)[0], "a = 1 " + Style().Italic().Render("/* one"));
  // Code 90 is the bright black foreground, the one that palette entry 8 gives under the ANSI
  // profile.
  EXPECT_EQ((*lines)[0].find("\x1b[90"), std::string::npos);
  SetColorProfile(saved);
}

TEST(Highlight, MarkdownCodeBlocksGoThroughTheTheme) {
  ASSERT_FALSE(RegisterTheme("t-md", {{TC::kKeyword, "#00007f"}}));
  ColorProfile saved = CurrentColorProfile();
  SetColorProfile(ColorProfile::kANSI);
  MarkdownStyle st;
  st.code_theme = "t-md";
  // The first fence names a language and the second does not, so one document shows both the
  // themed and the plain path.
  Result<std::string> out = RenderMarkdown("```go\nreturn x\n```\n\n```\nreturn y\n```", st, 40);
  ASSERT_TRUE(out.ok());
  std::vector<std::string> lines = Lines(*out);
  // The two code lines with one line between them; the checks below read the first and the last.
  ASSERT_EQ(lines.size(), 3u) << *out;
  EXPECT_EQ(lines[0], "  " + Style().Fg(4).Render("return") + " x");
  EXPECT_EQ(lines[2], "  return y");  // no language: plain
  st.code_theme = "t-missing";
  // An unknown theme must surface as an error from the markdown renderer instead of quietly giving
  // plain code.
  EXPECT_FALSE(RenderMarkdown("```go\nreturn\n```", st, 40).ok());
  SetColorProfile(saved);
}

}  // namespace
}  // namespace quelt::termui
