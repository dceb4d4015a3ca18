/*
 * Cuts source code into classified tokens with one combined regular expression per language, then
 * draws the tokens line by line in a theme's colours. The rule tables are compiled once, on first
 * use. A language word is mapped to a lexer name, that lexer splits the code, and the class of a
 * token is looked up in the theme and turned into a terminal style. A theme must be registered
 * before code can be drawn in it. One mutex guards both the themes and the cache of finished
 * blocks, and registering a theme empties that cache.
 */
#include "termui/highlight.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "base/regexp.h"
#include "base/strings.h"
#include "termui/style.h"
#include "termui/text.h"

namespace quelt::termui {

namespace {

using TC = TokenClass;

// One inner group of a rule: its class, or the lexer that cuts it further.
struct Group {
  // Used when `sub` is null or names no lexer; otherwise the sub-lexer decides the classes inside
  // the group.
  TC cls = TC::kText;
  // A lexer name as FindLexer takes it, not an alias.
  const char* sub = nullptr;
};

// A pattern without empty matches. The match is drawn in `whole`, except the parts its capture
// groups cover, which take the group's class (groups in order, none nested in another).
struct Rule {
  std::string pattern;
  TC whole;
  // The first entry goes with the first capture group of the pattern, and so on. A capture group
  // without an entry keeps the class `whole`.
  std::vector<Group> groups = {};
};

// The name is the key for FindLexer and for Group::sub. The aliases are what LexerName accepts, so
// a lexer without aliases can be reached from another lexer's rule but not from a language word.
struct LexerDef {
  const char* name;
  std::vector<const char*> aliases;
  // Order is priority: where two rules match at the same place, the earlier one wins. Specific
  // patterns therefore stand before general ones, such as keywords before plain identifiers.
  std::vector<Rule> rules;
};

// The blank-separated words of a fixed list or a style text.
std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Trailing blanks leave i and j both at the end, and this test keeps them from adding an empty
    // word.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Builds one pattern from a word list: "if else" gives \b(?:if|else)\b. The word boundaries keep
// "if" from matching inside "iffy", and the non-capturing group adds nothing to the group numbers
// that Lex relies on.
std::string Words(std::string_view words) {
  std::string out = "\\b(?:";
  bool first = true;
  for (const auto& w : SplitBlanks(words)) {
    if (!first) out += '|';
    first = false;
    out += Regexp::QuoteMeta(w);
  }
  return out + ")\\b";
}

// Pieces shared by the C family.
const char* const kLineComment = R"(//[^\n]*)";
// The lazy middle stops at the first closing mark. The \z branch lets an unclosed comment run to
// the end of the code, which matters while a block is still incomplete.
const char* const kBlockComment = R"(/\*(?s:.*?)(?:\*/|\z))";
// A backslash takes the next character with it, so "a\"b" is one string. The closing quote is
// optional and a bare line break is excluded, so an unclosed string ends at its line instead of
// swallowing the rest.
const char* const kDoubleString = R"("(?:[^"\\\n]|\\.)*"?)";
const char* const kSingleString = R"('(?:[^'\\\n]|\\.)*'?)";
// The tail of letters and digits keeps a suffix in the same token, as in 10UL or 1.5e3f. A leading
// sign is not part of the match and is left to the operator rule.
const char* const kNumber =
    R"(\b(?:0[xX][0-9a-fA-F_]+|0[bB][01_]+|[0-9][0-9_]*(?:\.[0-9_]+)?(?:[eE][+-]?[0-9]+)?)[a-zA-Z0-9_]*)";
// Only the name is captured; the blanks and the parenthesis stay in the rule's `whole` class. It
// has to follow the keyword rules, or "if (" would be drawn as a call.
const char* const kCall = R"(([A-Za-z_]\w*)\s*\()";
// Although it is drawn as plain text, this rule matters because it consumes a whole word. Without
// it, a search in python could begin inside bar"x" and take r"x" as a prefixed string.
const char* const kIdent = R"([A-Za-z_]\w*)";
// A run of operator characters becomes one token, so += is not split. Comment rules come earlier
// in the lists, so that // at the same place is read as a comment.
const char* const kOperators = R"([-+*/%=<>!&|^~?:]+)";

// Builds the tables that AllLexers compiles. A pattern may capture only the parts that its
// `groups` list describes; grouping for other purposes is written as (?:...), because an extra
// capture would shift the classes onto the wrong parts.
std::vector<LexerDef> Defs() {
  std::vector<LexerDef> d;
  // A # starts a comment only at the start of a line or after a blank or semicolon, so x#y stays
  // plain. That leading character belongs to the match but not to the group, and so is drawn as
  // text.
  d.push_back({"shell",
               {"sh", "bash", "shell", "zsh", "ksh", "console", "shell-session"},
               {
                   {R"((?:(?m:^)|[ \t;])(#[^\n]*))", TC::kText, {{TC::kComment}}},
                   {R"("(?:[^"\\]|\\.)*"?)", TC::kString},
                   {R"('[^']*'?)", TC::kString},
                   {R"(\$\{[^}\n]*\}?|\$[A-Za-z_]\w*|\$[@*#?$!0-9-])", TC::kNameBuiltin},
                   {Words("if then else elif fi for while until do done case esac in function "
                          "select return break continue local export readonly declare unset "
                          "shift"),
                    TC::kKeyword},
                   {Words("echo cd pwd printf read source test exit eval exec set trap alias "
                          "type kill wait true false"),
                    TC::kNameBuiltin},
                   {R"(\b[0-9]+\b)", TC::kNumber},
                   {R"([A-Za-z_][\w.-]*)", TC::kText},
                   {R"(&&|\|\||[|&;<>])", TC::kOperator},
               }});
  // Triple-quoted strings come before ordinary ones, because """ would otherwise begin with an
  // empty "" string. The def and class rules come before the keyword list, which would take the
  // keyword alone and lose the class of the name after it. Decorators must be first on their line,
  // so an @ between operands is not one.
  d.push_back(
      {"python",
       {"python", "py", "python3", "py3"},
       {
           {R"(#[^\n]*)", TC::kComment},
           {R"((?m:^[ \t]*)(@[\w.]+))", TC::kText, {{TC::kNameDecorator}}},
           {R"([rRbBfFuU]{0,2}"""(?s:.*?)(?:"""|\z))", TC::kString},
           {R"([rRbBfFuU]{0,2}'''(?s:.*?)(?:'''|\z))", TC::kString},
           {std::string(R"([rRbBfFuU]{0,2})") + kDoubleString, TC::kString},
           {std::string(R"([rRbBfFuU]{0,2})") + kSingleString, TC::kString},
           {R"(\b(def)\s+([A-Za-z_]\w*))", TC::kText, {{TC::kKeyword}, {TC::kNameFunction}}},
           {R"(\b(class)\s+([A-Za-z_]\w*))", TC::kText, {{TC::kKeyword}, {TC::kNameClass}}},
           {Words("False None True and as assert async await break class continue def "
                  "del elif else except finally for from global if import in is lambda "
                  "nonlocal not or pass raise return try while with yield match case"),
            TC::kKeyword},
           {Words("print len range str int float list dict set tuple bool bytes open "
                  "super isinstance type object enumerate zip map filter sorted min max "
                  "sum abs any all iter next repr hasattr getattr setattr self cls "
                  "Exception ValueError TypeError KeyError RuntimeError"),
            TC::kNameBuiltin},
           {kNumber, TC::kNumber},
           {kCall, TC::kText, {{TC::kNameFunction}}},
           {kIdent, TC::kText},
           {kOperators, TC::kOperator},
       }});
  // One list serves both JavaScript and TypeScript, so words such as readonly or namespace are
  // drawn as keywords in plain JavaScript too.
  const std::string js_keywords =
      "break case catch class const continue debugger default delete do else export extends "
      "finally for function if import in instanceof let new return super switch this throw try "
      "typeof var void while with yield async await of static get set from as null undefined "
      "true false interface type enum implements private public protected readonly abstract "
      "declare namespace module keyof infer is satisfies";
  // Identifiers have their own patterns here because $ may be part of a name, which the shared
  // kCall and kIdent do not allow. A template literal is one string token, including its ${...}
  // parts.
  d.push_back({"javascript",
               {"javascript", "js", "jsx", "mjs", "cjs", "typescript", "ts", "tsx", "node"},
               {
                   {kLineComment, TC::kComment},
                   {kBlockComment, TC::kComment},
                   {kDoubleString, TC::kString},
                   {kSingleString, TC::kString},
                   {R"(`(?:[^`\\]|\\.)*`?)", TC::kString},
                   {R"(@[A-Za-z_$][\w$]*)", TC::kNameDecorator},
                   {R"(\b(class|interface|extends|implements|new)\s+([A-Za-z_$][\w$]*))",
                    TC::kText,
                    {{TC::kKeyword}, {TC::kNameClass}}},
                   {R"(\b(function)\s*\*?\s*([A-Za-z_$][\w$]*))",
                    TC::kText,
                    {{TC::kKeyword}, {TC::kNameFunction}}},
                   {Words(js_keywords), TC::kKeyword},
                   {Words("string number boolean any unknown never object symbol bigint"),
                    TC::kKeywordType},
                   {Words("console window document Math JSON Object Array Promise Map Set "
                          "Error require process"),
                    TC::kNameBuiltin},
                   {kNumber, TC::kNumber},
                   {R"(([A-Za-z_$][\w$]*)\s*\()", TC::kText, {{TC::kNameFunction}}},
                   {R"([A-Za-z_$][\w$]*)", TC::kText},
                   {kOperators, TC::kOperator},
               }});
  // The func rule steps over an optional receiver, so in func (s *S) Run the name found is Run.
  // The receiver lies inside the match but outside both groups, and is drawn as text. Raw strings
  // in backquotes may span lines.
  d.push_back({"go",
               {"go", "golang"},
               {
                   {kLineComment, TC::kComment},
                   {kBlockComment, TC::kComment},
                   {kDoubleString, TC::kString},
                   {R"(`[^`]*`?)", TC::kString},
                   {R"('(?:[^'\\\n]|\\.)*')", TC::kString},
                   {R"(\b(func)\s+(?:\([^)\n]*\)\s*)?([A-Za-z_]\w*))",
                    TC::kText,
                    {{TC::kKeyword}, {TC::kNameFunction}}},
                   {R"(\b(type)\s+([A-Za-z_]\w*))", TC::kText, {{TC::kKeyword}, {TC::kNameClass}}},
                   {Words("break case chan const continue default defer else fallthrough for "
                          "func go goto if import interface map package range return select "
                          "struct switch type var"),
                    TC::kKeyword},
                   {Words("bool byte complex64 complex128 error float32 float64 int int8 int16 "
                          "int32 int64 rune string uint uint8 uint16 uint32 uint64 uintptr any"),
                    TC::kKeywordType},
                   {Words("append cap close complex copy delete imag len make new panic print "
                          "println real recover nil true false iota"),
                    TC::kNameBuiltin},
                   {kNumber, TC::kNumber},
                   {kCall, TC::kText, {{TC::kNameFunction}}},
                   {kIdent, TC::kText},
                   {kOperators, TC::kOperator},
               }});
  // The preprocessor rule is first and takes the whole directive, going on to the next line after
  // a backslash. The string rule has two branches: the raw form R"(...)", which may span lines,
  // and an ordinary string with an optional prefix.
  d.push_back(
      {"cpp",
       {"c", "h", "cpp", "c++", "cc", "cxx", "hpp", "hh", "hxx", "objc", "cuda"},
       {
           {R"((?m:^[ \t]*#[ \t]*[A-Za-z]+(?:[^\n\\]|\\\n?)*))", TC::kCommentPreproc},
           {kLineComment, TC::kComment},
           {kBlockComment, TC::kComment},
           {std::string(R"re((?:u8|[uUL])?R"\((?s:.*?)\)"|(?:u8|[uUL])?)re") + kDoubleString,
            TC::kString},
           {R"((?:u8|[uUL])?'(?:[^'\\\n]|\\.)*')", TC::kString},
           {R"(\b(class|struct|enum|union|namespace)\s+([A-Za-z_]\w*))",
            TC::kText,
            {{TC::kKeyword}, {TC::kNameClass}}},
           {Words("auto break case const continue default do else enum extern for goto if "
                  "inline register restrict return sizeof static struct switch typedef union "
                  "volatile while alignas alignof asm catch class constexpr consteval constinit "
                  "co_await co_return co_yield concept decltype delete explicit export friend "
                  "mutable namespace new noexcept operator private protected public requires "
                  "static_assert static_cast dynamic_cast reinterpret_cast const_cast template "
                  "this thread_local throw try typeid typename using virtual override final "
                  "nullptr true false NULL"),
            TC::kKeyword},
           {Words("void char short int long float double signed unsigned bool size_t ssize_t "
                  "int8_t int16_t int32_t int64_t uint8_t uint16_t uint32_t uint64_t wchar_t "
                  "char8_t char16_t char32_t"),
            TC::kKeywordType},
           {Words("std printf malloc free memcpy strlen"), TC::kNameBuiltin},
           {kNumber, TC::kNumber},
           {kCall, TC::kText, {{TC::kNameFunction}}},
           {kIdent, TC::kText},
           {kOperators, TC::kOperator},
       }});
  // The character literal needs its closing quote and must precede the lifetime rule: 'a' is a
  // string, while the 'a in <'a> fails that pattern and falls through to the lifetime. The macro
  // rule takes the ! along with the name, so vec! is one token.
  d.push_back({"rust",
               {"rust", "rs"},
               {
                   {kLineComment, TC::kComment},
                   {kBlockComment, TC::kComment},
                   {R"(#!?\[[^\]\n]*\]?)", TC::kNameDecorator},
                   {R"re(b?r#*"(?s:.*?)(?:"#*|\z))re", TC::kString},
                   {std::string("b?") + R"("(?:[^"\\]|\\.)*"?)", TC::kString},
                   {R"(b?'(?:[^'\\\n]|\\.[^'\n]*)')", TC::kString},
                   {R"('[A-Za-z_]\w*)", TC::kNameDecorator},
                   {R"(\b(fn)\s+([A-Za-z_]\w*))", TC::kText, {{TC::kKeyword}, {TC::kNameFunction}}},
                   {R"(\b(struct|enum|trait|impl|type|union)\s+([A-Za-z_]\w*))",
                    TC::kText,
                    {{TC::kKeyword}, {TC::kNameClass}}},
                   {Words("as async await break const continue crate dyn else enum extern false "
                          "fn for if impl in let loop match mod move mut pub ref return self "
                          "Self static struct super trait true type unsafe use where while"),
                    TC::kKeyword},
                   {Words("i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64 bool "
                          "char str String Vec Option Result Box Some None Ok Err"),
                    TC::kKeywordType},
                   {R"(\b[A-Za-z_]\w*!)", TC::kNameBuiltin},
                   {kNumber, TC::kNumber},
                   {kCall, TC::kText, {{TC::kNameFunction}}},
                   {kIdent, TC::kText},
                   {kOperators, TC::kOperator},
               }});
  // The text block rule must precede the ordinary string, which would read the first two quotes of
  // """ as an empty string.
  d.push_back({"java",
               {"java"},
               {
                   {kLineComment, TC::kComment},
                   {kBlockComment, TC::kComment},
                   {R"("""(?s:.*?)(?:"""|\z))", TC::kString},
                   {kDoubleString, TC::kString},
                   {R"('(?:[^'\\\n]|\\.)*')", TC::kString},
                   {R"(@[A-Za-z_]\w*)", TC::kNameDecorator},
                   {R"(\b(class|interface|enum|record|extends|implements|new)\s+([A-Za-z_]\w*))",
                    TC::kText,
                    {{TC::kKeyword}, {TC::kNameClass}}},
                   {Words("abstract assert break case catch class continue default do else enum "
                          "extends final finally for if implements import instanceof interface "
                          "native new package private protected public return static strictfp "
                          "super switch synchronized this throw throws transient try volatile "
                          "while var record yield sealed permits true false null"),
                    TC::kKeyword},
                   {Words("boolean byte char double float int long short void"), TC::kKeywordType},
                   {Words("String Object Integer Long Double Boolean System List Map Set "
                          "ArrayList HashMap Exception"),
                    TC::kNameBuiltin},
                   {kNumber, TC::kNumber},
                   {kCall, TC::kText, {{TC::kNameFunction}}},
                   {kIdent, TC::kText},
                   {kOperators, TC::kOperator},
               }});
  // The key rule comes first, since a key is also a valid string; the colon after it is what tells
  // them apart. Numbers include their minus sign here because this lexer has no operator rule.
  d.push_back({"json",
               {"json", "jsonc", "json5", "jsonl", "geojson"},
               {
                   {R"(("(?:[^"\\\n]|\\.)*")\s*:)", TC::kText, {{TC::kNameTag}}},
                   {kDoubleString, TC::kString},
                   {R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)", TC::kNumber},
                   {Words("true false null"), TC::kKeyword},
                   {kLineComment, TC::kComment},
               }});
  d.push_back(
      {"yaml",
       {"yaml", "yml"},
       {
           {R"((?:(?m:^)|[ \t])(#[^\n]*))", TC::kText, {{TC::kComment}}},
           {R"((?m:^[ \t]*(?:- +)?)([^\s#:'"\-][^:\n#]*?|"[^"\n]*"|'[^'\n]*')[ \t]*:(?:[ \t]|(?m:$)))",
            TC::kText,
            {{TC::kNameTag}}},
           {R"((?m:^(?:---|\.\.\.)$))", TC::kSubheading},
           {R"("(?:[^"\\]|\\.)*"?)", TC::kString},
           {R"('(?:[^']|'')*'?)", TC::kString},
           {R"([&*][A-Za-z0-9_-]+)", TC::kNameDecorator},
           {R"(![A-Za-z0-9_!/.:-]+)", TC::kNameBuiltin},
           {Words("true false yes no null on off True False Null"), TC::kKeyword},
           {R"(-?\b[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\b)", TC::kNumber},
           {R"([A-Za-z_][\w-]*)", TC::kText},
       }});
  // The (?i) flag makes the two word lists ignore case, and its reach ends with the parentheses
  // that AllLexers puts around a rule. A doubled quote stays inside a string, so 'it''s' is one
  // token.
  d.push_back(
      {"sql",
       {"sql", "mysql", "postgresql", "postgres", "psql", "sqlite", "plsql", "tsql"},
       {
           {R"(--[^\n]*)", TC::kComment},
           {kBlockComment, TC::kComment},
           {R"('(?:[^']|'')*'?)", TC::kString},
           {R"("(?:[^"]|"")*"?|`[^`\n]*`?)", TC::kText},
           {"(?i)" + Words("select from where and or not insert into values update set delete "
                           "create table drop alter add column index view on join left right "
                           "inner outer full cross group by order having limit offset as "
                           "distinct union all exists in is null like between case when then "
                           "else end primary key foreign references default unique check "
                           "begin commit rollback transaction with recursive returning if asc "
                           "desc true false"),
            TC::kKeyword},
           {"(?i)" + Words("int integer bigint smallint tinyint varchar char text boolean bool "
                           "date time timestamp timestamptz numeric decimal real float double "
                           "blob serial bigserial json jsonb uuid"),
            TC::kKeywordType},
           {kNumber, TC::kNumber},
           {kCall, TC::kText, {{TC::kNameFunction}}},
           {kIdent, TC::kText},
           {R"([-+*/%=<>!|]+)", TC::kOperator},
       }});
  // Runs only on the attribute part of a tag, through the `sub` of the xml tag rule. It has no
  // aliases, so no language word selects it.
  d.push_back({"xml-attrs",
               {},
               {
                   {R"([A-Za-z_:][\w:.-]*)", TC::kNameAttribute},
                   {R"("[^"]*"?|'[^']*'?)", TC::kString},
               }});
  // Comments and CDATA come before the general <! rule, which would stop at the first > inside
  // them. Quoted values are matched as units in the attribute group, so a > within quotes does not
  // end the tag. Text between tags matches no string rule, and an apostrophe there stays plain.
  d.push_back({"xml",
               {"html", "htm", "xhtml", "xml", "svg", "xsl", "xslt", "plist", "vue"},
               {
                   {R"(<!--(?s:.*?)(?:-->|\z))", TC::kComment},
                   {R"(<!\[CDATA\[(?s:.*?)(?:\]\]>|\z))", TC::kText},
                   {R"(<[!?][^>]*>?)", TC::kCommentPreproc},
                   {R"(</?([A-Za-z][\w:.-]*)((?:[^<>"']|"[^"]*"|'[^']*')*)/?>?)",
                    TC::kText,
                    {{TC::kNameTag}, {TC::kText, "xml-attrs"}}},
                   {R"(&(?:[A-Za-z]+|#[0-9]+|#x[0-9a-fA-F]+);)", TC::kNameBuiltin},
               }});
  // The mark must be the first character of the line. Context lines match nothing and stay plain,
  // while file header lines that begin with +++ or --- take the inserted and deleted classes.
  d.push_back({"diff",
               {"diff", "patch", "udiff"},
               {
                   {R"((?m:^\+[^\n]*))", TC::kInserted},
                   {R"((?m:^-[^\n]*))", TC::kDeleted},
                   {R"((?m:^@[^\n]*))", TC::kSubheading},
               }});
  return d;
}

struct CompiledLexer {
  // Points into Lexers::defs, so that vector must not grow or move once the lexers are compiled.
  const LexerDef* def = nullptr;
  std::optional<Regexp> re;
  std::vector<int> outer;    // the capture group of each rule in re
  std::vector<int> ngroups;  // the inner groups of each rule
};

// Owns the rule tables and what is compiled from them. `by_name` is keyed by lexer name, and
// `alias` leads from a language word to such a name; its keys are lower case, as LexerName looks
// them up.
struct Lexers {
  std::vector<LexerDef> defs;
  std::map<std::string, std::unique_ptr<CompiledLexer>> by_name;
  std::map<std::string, std::string> alias;
};

// The initializer of a local static runs once, even when several threads get here first. The
// object is deliberately kept for the life of the process, so pointers from FindLexer stay valid.
const Lexers& AllLexers() {
  static const Lexers* lexers = [] {
    auto* l = new Lexers;
    l->defs = Defs();
    for (const auto& def : l->defs) {
      auto c = std::make_unique<CompiledLexer>();
      c->def = &def;
      std::string combined;
      // Group 0 is the whole match, so numbering starts at 1. In json the key rule has one inner
      // group: its outer group is 1 and its inner group 2, so the next rule starts at 3.
      int group = 1;
      for (size_t i = 0; i < def.rules.size(); ++i) {
        const Rule& r = def.rules[i];
        // The rule is compiled alone just to count its capture groups; matching uses the combined
        // expression.
        int n = Regexp::MustCompile(r.pattern).NumSubexp();
        if (i) combined += '|';
        // The parentheses keep a rule's own | branches together and give the rule a group that
        // tells Lex which rule matched.
        combined += "(" + r.pattern + ")";
        c->outer.push_back(group);
        c->ngroups.push_back(n);
        group += 1 + n;
      }
      c->re.emplace(Regexp::MustCompile(combined));
      for (const char* a : def.aliases) l->alias[a] = def.name;
      l->by_name[def.name] = std::move(c);
    }
    return l;
  }();
  return *lexers;
}

// Takes lexer names, not aliases. On nullptr, Tokenize gives plain text and Lex falls back to the
// group's own class.
const CompiledLexer* FindLexer(std::string_view name) {
  const Lexers& l = AllLexers();
  auto it = l.by_name.find(std::string(name));
  return it == l.by_name.end() ? nullptr : it->second.get();
}

// Appends text to the token list, dropping empty pieces and joining neighbours of the same class.
// Lex can thus push freely without checking for empty gaps, and plain words with blanks between
// them become one token.
void Push(std::vector<Token>& out, TC cls, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().cls == cls) {
    out.back().text.append(text);
    return;
  }
  out.push_back(Token{cls, std::string(text)});
}

// Pushes the bytes of `code` once and in order: the gap before a match, the match, then the tail.
// For "n": 1 in json, the key rule matches four bytes; "n" is pushed as a tag and the colon as
// text, the blank gap joins the colon, and 1 becomes a number.
void Lex(const CompiledLexer& lx, std::string_view code, std::vector<Token>& out) {
  size_t last = 0;
  for (const auto& m : lx.re->FindAllStringSubmatchIndex(code, -1)) {
    size_t start = static_cast<size_t>(m[0]), end = static_cast<size_t>(m[1]);
    Push(out, TC::kText, code.substr(last, start - last));
    last = end;
    // Groups of rules that did not match have a negative index, so the first outer group with a
    // real start names the rule.
    size_t rule = 0;
    while (rule < lx.outer.size() && m[2 * lx.outer[rule]] < 0) ++rule;
    if (rule == lx.outer.size()) {
      // Keeps the matched text even if no rule claims it, so joining the tokens still gives the
      // code back.
      Push(out, TC::kText, code.substr(start, end - start));
      continue;
    }
    const Rule& r = lx.def->rules[rule];
    // Marks how far the match has been pushed. Text between `at` and the next group takes the
    // class `whole`.
    size_t at = start;
    for (size_t g = 0; g < r.groups.size() && static_cast<int>(g) < lx.ngroups[rule]; ++g) {
      int gi = lx.outer[rule] + 1 + static_cast<int>(g);
      int gs = m[2 * gi], ge = m[2 * gi + 1];
      // An optional group that took no part has a negative start. One that starts before `at`
      // would repeat text already pushed. Either way its text is left to the surrounding pushes.
      if (gs < 0 || static_cast<size_t>(gs) < at) continue;
      Push(out, r.whole, code.substr(at, static_cast<size_t>(gs) - at));
      std::string_view piece = code.substr(static_cast<size_t>(gs), static_cast<size_t>(ge - gs));
      const CompiledLexer* sub = r.groups[g].sub ? FindLexer(r.groups[g].sub) : nullptr;
      if (sub) {
        // The sub-lexer sees only the piece, so its offsets count from the start of the piece, and
        // it appends to the same token list.
        Lex(*sub, piece, out);
      } else {
        Push(out, r.groups[g].cls, piece);
      }
      at = static_cast<size_t>(ge);
    }
    Push(out, r.whole, code.substr(at, end - at));
  }
  Push(out, TC::kText, code.substr(last));
}

struct ThemeStyle {
  // Unset means the style text did not mention the property. When a word of the same kind is
  // repeated, the last one wins.
  std::optional<std::array<int, 3>> fg, bg;
  std::optional<bool> bold, italic, underline;
};

using Theme = std::map<TC, ThemeStyle>;

// Guards Themes() and Cache(). Neither function locks by itself, so a caller must hold this mutex
// for as long as it uses the reference or an iterator from it.
std::mutex g_mu;
// The transparent comparator std::less<> allows a lookup by string_view without building a string.
std::map<std::string, Theme, std::less<>>& Themes() {
  static auto* themes = new std::map<std::string, Theme, std::less<>>;
  return *themes;
}

// Accepts # followed by exactly three or six hex digits in either case, and gives nullopt for
// anything else.
std::optional<std::array<int, 3>> ParseColor(std::string_view s) {
  if (s.empty() || s[0] != '#') return std::nullopt;
  s.remove_prefix(1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<int, 3> rgb{};
  if (s.size() == 3) {
    for (int i = 0; i < 3; ++i) {
      int v = hex(s[static_cast<size_t>(i)]);
      if (v < 0) return std::nullopt;
      // Multiplying by 17 doubles the digit: 5 gives 85, which is 0x55, so #555 equals #555555.
      rgb[static_cast<size_t>(i)] = v * 17;
    }
    return rgb;
  }
  if (s.size() != 6) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    int hi = hex(s[static_cast<size_t>(2 * i)]), lo = hex(s[static_cast<size_t>(2 * i + 1)]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one channel: 7f gives 7 * 16 + 15 = 127.
    rgb[static_cast<size_t>(i)] = hi * 16 + lo;
  }
  return rgb;
}

// Reads the words from left to right and stops at the first bad one. An empty text succeeds with
// nothing set.
Result<ThemeStyle> ParseStyle(std::string_view text) {
  ThemeStyle st;
  for (const auto& w : SplitBlanks(text)) {
    if (w == "bold" || w == "nobold") {
      st.bold = w == "bold";
    } else if (w == "italic" || w == "noitalic") {
      st.italic = w == "italic";
    } else if (w == "underline" || w == "nounderline") {
      st.underline = w == "underline";
    } else if (w.rfind("bg:", 0) == 0) {
      // Skips the three characters of "bg:"; what remains must be a colour, so "bg:red" is an
      // error.
      st.bg = ParseColor(std::string_view(w).substr(3));
      if (!st.bg) return Errorf("bad colour %q in style %q", w, text);
    } else if (auto c = ParseColor(w)) {
      st.fg = c;
    } else {
      // A malformed foreground also ends here: #12345 has five digits, ParseColor refuses it, and
      // it is reported as an unknown word.
      return Errorf("unknown style word %q in style %q", w, text);
    }
  }
  return st;
}

// The style of a class in a theme, with the two fallbacks.
const ThemeStyle* StyleOf(const Theme& t, TC cls) {
  auto it = t.find(cls);
  // An entry with an empty style counts as found, so a theme can draw type keywords plain by
  // naming them with an empty text instead of letting them fall back.
  if (it != t.end()) return &it->second;
  if (cls == TC::kKeywordType) return StyleOf(t, TC::kKeyword);
  if (cls == TC::kCommentPreproc) return StyleOf(t, TC::kComment);
  return nullptr;
}

// Maps a theme style to the 16-colour palette. Null, which StyleOf gives for a class the theme
// does not cover, yields the default style, and unset attributes are off.
Style Terminal16(const ThemeStyle* ts) {
  Style s;
  if (!ts) return s;
  if (ts->fg) s.Fg(NearestPaletteColor((*ts->fg)[0], (*ts->fg)[1], (*ts->fg)[2]));
  if (ts->bg) s.Bg(NearestPaletteColor((*ts->bg)[0], (*ts->bg)[1], (*ts->bg)[2]));
  s.bold = ts->bold.value_or(false);
  s.italic = ts->italic.value_or(false);
  s.underline = ts->underline.value_or(false);
  return s;
}

// Highlighted blocks by what drew them: a reply being streamed is drawn again at every frame
// while its finished code blocks stay the same. Bounded by the bytes of the keys.
struct BlockCache {
  std::unordered_map<std::string, std::shared_ptr<const std::vector<std::string>>> map;
  // The sum of the key sizes; the drawn lines are not counted. It must be reset whenever the map
  // is cleared.
  size_t bytes = 0;
};
// 8 << 20 is 8388608 bytes, or 8 MiB.
constexpr size_t kCacheBytes = 8 << 20;

BlockCache& Cache() {
  static auto* c = new BlockCache;
  return *c;
}

}  // namespace

// Picks the smallest squared distance over the three channels. For #555555, which is 85 in each
// channel, black is at 3 * 85 * 85 = 21675 and entry 8 at 3 * 42 * 42 = 5292, so 8 is chosen.
int NearestPaletteColor(int r, int g, int b) {
  static constexpr int kPalette[16][3] = {
      {0, 0, 0},     {205, 0, 0},     {0, 205, 0},     {205, 205, 0},   {0, 0, 238}, {205, 0, 205},
      {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0},     {0, 255, 0}, {255, 255, 0},
      {92, 92, 255}, {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
  };
  int best = 0;
  // A negative value means that no entry has been measured yet, so the first one is taken. The
  // strict comparison below leaves a tie with the lower index.
  long best_d = -1;
  for (int i = 0; i < 16; ++i) {
    long dr = r - kPalette[i][0], dg = g - kPalette[i][1], db = b - kPalette[i][2];
    long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

Error RegisterTheme(const std::string& name,
                    const std::vector<std::pair<TokenClass, std::string>>& entries) {
  // The theme is built in a local first, so a bad entry returns before anything shared changes and
  // an earlier theme of the same name stays in place.
  Theme t;
  for (const auto& [cls, text] : entries) {
    Result<ThemeStyle> st = ParseStyle(text);
    if (!st.ok()) return Errorf("theme %s: %w", name, st.err());
    // If a class is listed twice, the later entry replaces the earlier one whole; the two are not
    // merged.
    t[cls] = *st;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  Themes()[name] = std::move(t);
  // Cache keys hold the theme's name, not its styles. Without this, blocks drawn with a replaced
  // theme would keep coming back in the old colours.
  Cache().map.clear();
  Cache().bytes = 0;
  return Error();
}

bool HasTheme(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_mu);
  return Themes().find(name) != Themes().end();
}

std::string LexerName(std::string_view language) {
  const Lexers& l = AllLexers();
  // Blanks around the word and its case do not matter: " Py " finds "py". The canonical names with
  // aliases are listed among them too, so such a name maps to itself.
  auto it = l.alias.find(ToLower(TrimSpace(language)));
  return it == l.alias.end() ? "" : it->second;
}

std::vector<Token> Tokenize(std::string_view code, std::string_view language) {
  std::vector<Token> out;
  std::string name = LexerName(language);
  const CompiledLexer* lx = name.empty() ? nullptr : FindLexer(name);
  if (!lx) {
    // Push drops empty text, so empty code gives no token at all here, rather than one empty
    // token.
    Push(out, TC::kText, code);
    return out;
  }
  Lex(*lx, code, out);
  return out;
}

Result<std::vector<std::string>> Highlight(std::string_view code, std::string_view language,
                                           std::string_view theme, std::string_view formatter) {
  if (formatter != "terminal16") return Errorf("unknown highlight formatter %q", formatter);
  std::string key;
  key.reserve(code.size() + language.size() + theme.size() + 4);
  // The zero bytes separate the theme from the lexer name and that from the rest, so different
  // pairs do not run together into one key. Using the lexer name lets "py" and "python" share an
  // entry.
  key.append(theme).append(1, '\0').append(LexerName(language)).append(1, '\0');
  // The colour profile changes what Render writes, so a block drawn under one profile must not be
  // returned under another.
  key += static_cast<char>('0' + static_cast<int>(CurrentColorProfile()));
  key.append(code);
  // A copy of the theme, so that the slow lexing and drawing can run without holding the mutex.
  Theme t;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = Themes().find(theme);
    if (it == Themes().end()) return Errorf("unknown highlight theme %q", theme);
    auto hit = Cache().map.find(key);
    // Returns a copy made under the lock. The theme was looked up first, so an unknown theme fails
    // before the cache is asked.
    if (hit != Cache().map.end()) return *hit->second;
    t = it->second;
  }
  std::map<TC, Style> styles;
  // Starts with one empty line, and a line break adds another: empty code gives one empty line,
  // and "a\n" gives two.
  std::vector<std::string> lines(1);
  for (const Token& tok : Tokenize(code, language)) {
    auto sit = styles.find(tok.cls);
    // The style of a class is worked out once per call and then reused for later tokens of that
    // class.
    if (sit == styles.end()) sit = styles.emplace(tok.cls, Terminal16(StyleOf(t, tok.cls))).first;
    std::string_view text = tok.text;
    for (;;) {
      size_t nl = text.find('\n');
      std::string_view piece = text.substr(0, nl);
      // A token that spans lines is rendered piece by piece, so a line carries its own style codes
      // and can be placed on its own. Empty pieces are skipped, which leaves blank lines as empty
      // strings.
      if (!piece.empty()) lines.back() += sit->second.Render(piece);
      if (nl == std::string_view::npos) break;
      lines.emplace_back();
      text.remove_prefix(nl + 1);
    }
  }
  std::lock_guard<std::mutex> lock(g_mu);
  BlockCache& c = Cache();
  // When the next key would pass the limit, the whole cache is dropped rather than single entries,
  // so no record of age or use is needed.
  if (c.bytes + key.size() > kCacheBytes) {
    c.map.clear();
    c.bytes = 0;
  }
  // The size is added before the next line moves the key away.
  c.bytes += key.size();
  c.map[std::move(key)] = std::make_shared<const std::vector<std::string>>(lines);
  return lines;
}

}  // namespace quelt::termui
