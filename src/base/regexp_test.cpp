/*
 * Checks Regexp with tables of patterns, texts and expected results, from matching and replacement
 * to splitting, quoting, inline flags and error texts. Most tables go through Must, which compiles
 * a pattern and records a test failure when that goes wrong. Expected positions are byte offsets,
 * so a Japanese character counts as three. In the match table one row drives four methods: the
 * full submatch indexes are compared first, and the answers wanted from the group-less methods are
 * derived from the same row. The tests share no state.
 */
#include "base/regexp.h"

#include <gtest/gtest.h>

namespace quelt {
namespace {

using Index = std::vector<int>;
using Indexes = std::vector<std::vector<int>>;
using Strings = std::vector<std::string>;

// A pattern that does not compile is recorded with its error and the test goes on, so the later
// rows of a table are still tried.
Regexp Must(std::string_view pattern) {
  Result<Regexp> re = Regexp::Compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.err().Message();
  // value() of a failed Result stops the program, so a failed compile needs a substitute Regexp to
  // return.
  return re.ok() ? std::move(re).value() : Regexp::MustCompile("$^");
}

// Every match with its groups, as Go's FindAllStringSubmatchIndex reports them.
TEST(RegexpTest, FindAllSubmatchIndex) {
  // want holds one inner vector for each match: the start and end of the whole match, then a pair
  // for each group, with -1, -1 for a group that took no part.
  struct Case {
    std::string pattern, text;
    Indexes want;
  };
  // For a(b*) on "abbaab", the match "abb" is 0 to 3 with its group at 1 to 3, the lone "a" at 3
  // to 4 has an empty group at 4, and "ab" is 4 to 6 with its group at 5 to 6.
  const Case cases[] = {
      {"", "", {{0, 0}}},
      {"^abcdefg", "abcdefg", {{0, 7}}},
      {"a+", "baaab", {{1, 4}}},
      {"x", "y", {}},
      {"$", "abcde", {{5, 5}}},
      {"^abcd$", "abcde", {}},
      // An empty match right after a match is skipped; one elsewhere is kept.
      {"a*", "baaab", {{0, 0}, {1, 4}, {5, 5}}},
      {"[a\\-\\]z]+", "az]-bcz", {{0, 4}, {6, 7}}},
      {"[日本語]+", "日本語日本語", {{0, 18}}},
      {"()", "", {{0, 0, 0, 0}}},
      {"(.)(.)", "日a", {{0, 4, 0, 3, 3, 4}}},
      {"(([^xyz]*)(d))", "abcd", {{0, 4, 0, 4, 0, 3, 3, 4}}},
      {"((a|b|c)*(d))", "abcd", {{0, 4, 0, 4, 2, 3, 3, 4}}},
      {"/$", "/abc/", {{4, 5}}},
      {"/$", "/abc\n", {}},  // $ is the end of the text only
      {"(.)", "abc", {{0, 1, 0, 1}, {1, 2, 1, 2}, {2, 3, 2, 3}}},
      {"a(b*)", "abbaab", {{0, 3, 1, 3}, {3, 4, 4, 4}, {4, 6, 5, 6}}},
      {"(aa)*$", "a", {{1, 1, -1, -1}}},
      {"(a){0}", "", {{0, 0, -1, -1}}},
      {"(?:(?:^).)", "\n", {}},
      {"(?s)(?:(?:^).)", "\n", {{0, 1}}},
      {"\\b", "x y", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {"\\B", "xx yy", {{1, 1}, {4, 4}}},
      {"(|a)*", "aa", {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}}},
      // Leftmost-first, not leftmost-longest.
      {"a|ab", "ab", {{0, 1}}},
      {"(a+?)(b*)", "aab", {{0, 1, 0, 1, 1, 1}, {1, 3, 1, 2, 2, 3}}},
      // Matching restarts mid-text with the text before it as context.
      {"^a", "aaa", {{0, 1}}},
      {"\\ba", "aa a", {{0, 1}, {3, 4}}},
      {"(?m)^x", "x\nx", {{0, 1}, {2, 3}}},
      {"(?i)straße", "STRAßE", {{0, 7}}},
      // Empty matches step over whole characters, and over an invalid byte as one.
      {"x*", "日\xff", {{0, 0}, {3, 3}, {4, 4}}},
  };
  for (const Case& c : cases) {
    Regexp re = Must(c.pattern);
    EXPECT_EQ(re.FindAllStringSubmatchIndex(c.text, -1), c.want) << c.pattern << " on " << c.text;
    // The group-less forms agree with group 0.
    Indexes whole;
    // Keeps the first pair only: {0, 3, 1, 3} becomes {0, 3}.
    for (const Index& m : c.want) whole.push_back({m[0], m[1]});
    EXPECT_EQ(re.FindAllStringIndex(c.text, -1), whole) << c.pattern;
    // No match is an empty vector, not a pair of -1.
    EXPECT_EQ(re.FindStringIndex(c.text), whole.empty() ? Index{} : whole[0]) << c.pattern;
    // An empty match counts as a match: "$" on "abcde" gives {5, 5}, so MatchString has to be
    // true.
    EXPECT_EQ(re.MatchString(c.text), !whole.empty()) << c.pattern;
  }
}

TEST(RegexpTest, FindAllLimitsAndStrings) {
  // (x*) takes part in each match, if only with empty text, while (c)? can stay out of one; the
  // pattern yields both kinds of group.
  Regexp re = Must("a(x*)b(c)?");
  EXPECT_EQ(re.FindAllString("axxb ab axbc", -1), (Strings{"axxb", "ab", "axbc"}));
  // The limit cuts the list short although a third match exists; a limit of 0 below gives none at
  // all.
  EXPECT_EQ(re.FindAllString("axxb ab axbc", 2), (Strings{"axxb", "ab"}));
  EXPECT_EQ(re.FindAllString("axxb ab axbc", 0), Strings{});
  EXPECT_EQ(re.FindAllString("nothing", -1), Strings{});

  // Empty group, unmatched group and no match are three different answers.
  using Sub = std::vector<std::optional<std::string>>;
  EXPECT_EQ(re.FindStringSubmatch("-ab-"), (Sub{"ab", "", std::nullopt}));
  EXPECT_EQ(re.FindStringSubmatch("-axbc-"), (Sub{"axbc", "x", "c"}));
  EXPECT_EQ(re.FindStringSubmatch("-"), Sub{});
  // The match is 1 to 3, the empty first group sits at 2, between "a" and "b", and the absent
  // second group is -1, -1.
  EXPECT_EQ(re.FindStringSubmatchIndex("-ab-"), (Index{1, 3, 2, 2, -1, -1}));
  EXPECT_EQ(re.FindAllStringSubmatch("ab axbc", -1),
            (std::vector<Sub>{{"ab", "", std::nullopt}, {"axbc", "x", "c"}}));

  // FindString cannot tell an empty match from none; FindStringIndex can.
  Regexp empty = Must("x*");
  EXPECT_EQ(empty.FindString("abc"), "");
  EXPECT_EQ(empty.FindStringIndex("abc"), (Index{0, 0}));
  EXPECT_EQ(Must("y").FindStringIndex("abc"), Index{});
  EXPECT_EQ(Must("b+").FindString("abbc"), "bb");
}

TEST(RegexpTest, ReplaceAllString) {
  struct Case {
    std::string pattern, repl, input, want;
  };
  // In "abcbcdcdedef", [a-c]* first takes "abcbc". The empty match before the first "d" touches it
  // and is skipped, while the one between "d" and "e" is replaced, hence "xdxdxexdxexfx". In the
  // expansion rows, "$00" is not read as group 0 and gives nothing.
  const Case cases[] = {
      // Patterns that match the empty string: no double replacement next to a match.
      {"", "", "", ""},
      {"", "x", "", "x"},
      {"", "x", "abc", "xaxbxcx"},
      {"x*", "-", "abc", "-a-b-c-"},
      {"[a-c]*", "x", "\u65e5", "x\u65e5x"},
      {"[a-c]*", "x", "abcbcdcdedef", "xdxdxexdxexfx"},
      {"[^\u65e5]", "x", "abc\u65e5def", "xxx\u65e5xxx"},
      {"b", "x", "abc", "axc"},
      {"y", "x", "abc", "abc"},
      {"^[a-c]*", "x", "abcdabc", "xdabc"},
      {"[a-c]*$", "x", "abcdabc", "abcdx"},
      {"^[a-c]*$", "x", "", "x"},
      {"^[a-c]+", "x", "dabce", "dabce"},
      {"x", "xXx", "xxxXxxx", "xXxxXxxXxXxXxxXxxXx"},
      // Expansion.
      {"a+", "($0)", "banana", "b(a)n(a)n(a)"},
      {"a+", "(${0})$0", "banana", "b(a)an(a)an(a)a"},
      {"hello, (.+)", "goodbye, ${1}", "hello, world", "goodbye, world"},
      {"hello, (.+)", "goodbye, $1x", "hello, world", "goodbye, "},
      {"hello, (.+)", "goodbye, ${1}x", "hello, world", "goodbye, worldx"},
      {"hello, (.+)", "<$0><$1><$2><$3>", "hello, world", "<hello, world><world><><>"},
      {"hello, (?P<noun>.+)", "goodbye, $noun!", "hello, world", "goodbye, world!"},
      {"hello, (?P<noun>.+)", "goodbye, ${noun}", "hello, world", "goodbye, world"},
      {"(?P<x>hi)|(?P<x>bye)", "$x$x$x", "bye", "byebyebye"},
      {"(?P<x>hi)|(?P<x>bye)", "$xyz", "hi", ""},
      {"(?P<x>hi)|(?P<x>bye)", "hello $$x", "hi", "hello $x"},
      {"a+", "${oops", "aaa", "${oops"},
      {"a+", "$", "aaa", "$"},
      {"a+", "$$", "aaa", "$"},
      {"a+", "$01|$00", "aaa", "|"},
      {"(a)", "$\u00e9t\u00e9!", "a", "!"},  // a name may hold any letters
      {"(x)?", "$1", "123", "123"},
      {"(a)(b){0}(c)", ".$2|$3.", "xacxacx", "x.|c.x.|c.x"},
      {"a(x*)b", "$1W", "-ab-axxb-", "---"},
      {"a(x*)b", "${1}W", "-ab-axxb-", "-W-xxW-"},
      // Replacement text is not searched again.
      {"a", "aa", "aXa", "aaXaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Must(c.pattern).ReplaceAllString(c.input, c.repl), c.want)
        << c.pattern << " / " << c.repl << " on " << c.input;
  }
}

TEST(RegexpTest, ReplaceLiteralAndFunc) {
  // The empty pattern matches at 0, 1, 2 and 3, so the text appears four times, with "$0" left
  // unexpanded.
  EXPECT_EQ(Must("").ReplaceAllLiteralString("abc", "$0"), "$0a$0b$0c$0");
  EXPECT_EQ(Must("a+").ReplaceAllLiteralString("banana", "(${0})"), "b(${0})n(${0})n(${0})");
  EXPECT_EQ(Must("x*").ReplaceAllLiteralString("abc", "-"), "-a-b-c-");

  // The angle brackets make a call for an empty match visible, as "<>".
  auto upper = [](std::string_view m) {
    std::string s(m);
    // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "<" + s + ">";
  };
  // A run is one match and one call: "ueue" becomes a single "<UEUE>".
  EXPECT_EQ(Must("[aeiou]+").ReplaceAllStringFunc("banana queue", upper), "b<A>n<A>n<A> q<UEUE>");
  EXPECT_EQ(Must("x*").ReplaceAllStringFunc("ab", upper), "<>a<>b<>");

  Regexp re = Must("(?P<k>\\w+)=(?P<v>\\w+)");
  std::string src = "a=1 b=2";
  // Only the first match, "a=1", is expanded, and the result holds the template's text alone,
  // without the rest of src.
  EXPECT_EQ(re.ExpandString("$v:$k;", src, re.FindStringSubmatchIndex(src)), "1:a;");
}

TEST(RegexpTest, Split) {
  struct Case {
    std::string s, pattern;
    int n;
    Strings want;
  };
  // ba* matches "baabaab" at 0 to 3, 3 to 6 and 6 to 7; three touching matches leave four empty
  // pieces. A limit of 3 means two cuts, with the rest kept whole in the last piece. Empty text
  // gives one empty piece for "," but none for the empty pattern.
  const Case cases[] = {
      {"foo:and:bar", ":", -1, {"foo", "and", "bar"}},
      {"foo:and:bar", ":", 1, {"foo:and:bar"}},
      {"foo:and:bar", ":", 2, {"foo", "and:bar"}},
      {"foo:and:bar", "foo", -1, {"", ":and:bar"}},
      {"foo:and:bar", "bar", -1, {"foo:and:", ""}},
      {"foo:and:bar", "baz", -1, {"foo:and:bar"}},
      {"baabaab", "a", -1, {"b", "", "b", "", "b"}},
      {"baabaab", "a*", -1, {"b", "b", "b"}},
      {"baabaab", "ba*", -1, {"", "", "", ""}},
      {"foobar", "f*b*", -1, {"", "o", "o", "a", "r"}},
      {"foobar", "f+.*b+", -1, {"", "ar"}},
      {"foobooboar", "o{2}", -1, {"f", "b", "boar"}},
      {"a,b,c,d,e,f", ",", 3, {"a", "b", "c,d,e,f"}},
      {"a,b,c,d,e,f", ",", 0, {}},
      {",", ",", -1, {"", ""}},
      {",,,", ",", -1, {"", "", "", ""}},
      {"", ",", -1, {""}},
      {"", ".*", -1, {""}},
      {"", "", -1, {}},
      {"foobar", "", -1, {"f", "o", "o", "b", "a", "r"}},
      {"abaabaccadaaae", "a*", 5, {"", "b", "b", "c", "cadaaae"}},
      {":x:y:z:", ":", -1, {"", "x", "y", "z", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Must(c.pattern).Split(c.s, c.n), c.want)
        << c.pattern << " on " << c.s << " n=" << c.n;
  }
}

TEST(RegexpTest, SubexpsAndQuoteMeta) {
  Regexp re = Must("(?P<first>[a-z]+) ([0-9]+)(?P<first>x)?");
  EXPECT_EQ(re.NumSubexp(), 3);
  // One entry more than NumSubexp() reports, because index 0 stands for the whole match.
  EXPECT_EQ(re.SubexpNames(), (Strings{"", "first", "", "first"}));
  EXPECT_EQ(re.SubexpIndex("first"), 1);  // the leftmost of a repeated name
  EXPECT_EQ(re.SubexpIndex("none"), -1);
  // Unnamed groups are listed as "", yet looking up "" must not find them.
  EXPECT_EQ(re.SubexpIndex(""), -1);
  EXPECT_EQ(re.String(), "(?P<first>[a-z]+) ([0-9]+)(?P<first>x)?");

  struct Case {
    std::string in, want;
  };
  // Characters such as "-", "," and "/" have no special meaning outside a class and stay
  // unescaped.
  const Case cases[] = {
      {"", ""},
      {"foo", "foo"},
      {"foo.$", "foo\\.\\$"},
      {"!@#$%^&*()_+-/,.?;:'\"[]{}|\\~",
       "!@#\\$%\\^&\\*\\(\\)_\\+-/,\\.\\?;:'\"\\[\\]\\{\\}\\|\\\\~"},
      {"日本 語", "日本 語"},
  };
  for (const Case& c : cases) {
    std::string quoted = Regexp::QuoteMeta(c.in);
    EXPECT_EQ(quoted, c.want);
    // The anchors require the quoted pattern to match the whole input and not just a part of it.
    Regexp literal = Must("^" + quoted + "$");
    EXPECT_TRUE(literal.MatchString(c.in)) << quoted;
  }
}

// The i, s and m flags are each set against the same pattern without the flag, so behaviour that
// is switched on permanently fails too.
TEST(RegexpTest, InlineFlags) {
  EXPECT_TRUE(Must("(?i)hello").MatchString("HeLLo"));
  EXPECT_FALSE(Must("hello").MatchString("HeLLo"));
  EXPECT_FALSE(Must("a.b").MatchString("a\nb"));
  EXPECT_TRUE(Must("(?s)a.b").MatchString("a\nb"));
  EXPECT_FALSE(Must("^b$").MatchString("a\nb\nc"));
  EXPECT_TRUE(Must("(?m)^b$").MatchString("a\nb\nc"));
  // Ungreedy a+ stops at the one "a" it needs.
  EXPECT_EQ(Must("(?U)a+").FindString("aaa"), "a");
  EXPECT_EQ(Must("\\s+").FindString("a \t\n\f\rb"), " \t\n\f\r");
  EXPECT_FALSE(Must("\\w").MatchString("\u00e9"));  // ASCII word characters only
}

TEST(RegexpTest, CompileErrorsUseGoTexts) {
  struct Case {
    std::string pattern, want;
  };
  // The part in backquotes is the fragment at fault, which can be shorter than the pattern: a**
  // names only "**", and a trailing backslash names nothing.
  const Case cases[] = {
      {"a(b", "error parsing regexp: missing closing ): `a(b`"},
      {"a)b", "error parsing regexp: unexpected ): `a)b`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
      {"(?P<>a)", "error parsing regexp: invalid named capture: `(?P<>`"},
      {"(?<=a)b", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"ab\xff(", "error parsing regexp: invalid UTF-8: `\xff(`"},
      {"a{2,1}", "error parsing regexp: invalid repeat count: `{2,1}`"},
      {"x{2}{3}", "error parsing regexp: invalid nested repetition operator: `{2}{3}`"},
      {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
  };
  for (const Case& c : cases) {
    Result<Regexp> re = Regexp::Compile(c.pattern);
    // Stops the test here, since a success has no message to compare.
    ASSERT_FALSE(re.ok()) << c.pattern;
    EXPECT_EQ(re.err().Message(), c.want);
  }
}

TEST(RegexpDeathTest, MustCompileAbortsWithThePattern) {
  // The threadsafe style runs the test program anew for the child process instead of relying on a
  // bare fork, which can hang when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is itself a regular expression searched for in the child's error output, so
  // its parentheses are escaped.
  EXPECT_DEATH(Regexp::MustCompile("a(b"),
               "regexp: Compile\\(`a\\(b`\\): error parsing regexp: missing closing \\)");
}

TEST(RegexpTest, CopiesShareTheCompiledPattern) {
  Regexp a = Must("(b+)");
  Regexp b = a;
  // Both values are used after the copy, so the source must stay usable as well.
  EXPECT_EQ(b.ReplaceAllString("abbc", "[$1]"), "a[bb]c");
  EXPECT_EQ(a.NumSubexp(), b.NumSubexp());
}

}  // namespace
}  // namespace quelt
