/*
 * Checks the exact output of Sprintf and Errorf. The first test reads verbs and expected outputs
 * from a JSON file in the testdata directory and pairs each sprintf entry by name with a C++ value
 * held here, so the file and the table have to change together. The other Sprintf tests are tables
 * of got and want strings, compared in a loop once the rows are built. The last test covers
 * Errorf, both its message and which of its arguments Is can find.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "testutil/gtest/source_paths.h"

namespace quelt {
namespace {

using namespace std::chrono_literals;

// Every sprintf entry of the shared reference vectors, with the C++ value that stands for the
// entry's input.
TEST(SprintfTest, MatchesReferenceVectors) {
  // Each function receives the verb from the vector file, so the value here must have the C++ type
  // that the entry means: 1500ms tests duration text where 1500 would test an integer. For
  // q_escapes the explicit length 9 keeps the zero byte and the 0x7f after it.
  std::map<std::string, std::function<std::string(const std::string& verb)>> inputs = {
      {"d_int", [](auto& v) { return Sprintf(v, -42); }},
      {"f_float", [](auto& v) { return Sprintf(v, 2.5); }},
      {"g_float", [](auto& v) { return Sprintf(v, 1e-07); }},
      {"q_escapes", [](auto& v) { return Sprintf(v, std::string("a\"b\\c\n\t\x00\x7f", 9)); }},
      {"q_invalid_utf8",
       [](auto& v) {
         // The literal is split because a hex escape takes in as many hex digits as follow, and b
         // is one: unsplit, \xffb would be a single out-of-range escape.
         return Sprintf(v, std::string("a\xff"
                                       "b"));
       }},
      {"q_plain", [](auto& v) { return Sprintf(v, "hello"); }},
      {"q_unicode", [](auto& v) { return Sprintf(v, "中文é\u2028"); }},
      {"s_int_wrong_verb", [](auto& v) { return Sprintf(v, 42); }},
      {"t_bool", [](auto& v) { return Sprintf(v, true); }},
      {"time_rfc3339nano", [](auto& v) { return Sprintf(v, "2026-12-17T19:17:55.123456Z"); }},
      {"time_rfc3339nano_offset", [](auto& v) { return Sprintf(v, "2026-12-17T19:17:55+08:00"); }},
      {"v_duration_1500ms", [](auto& v) { return Sprintf(v, 1500ms); }},
      {"v_duration_1us", [](auto& v) { return Sprintf(v, 1us); }},
      {"v_duration_2h3m", [](auto& v) { return Sprintf(v, 2h + 3min); }},
      {"v_duration_90s", [](auto& v) { return Sprintf(v, 90s); }},
      {"v_duration_neg", [](auto& v) { return Sprintf(v, -5s); }},
      {"v_duration_zero", [](auto& v) { return Sprintf(v, 0s); }},
      {"v_float_1e21", [](auto& v) { return Sprintf(v, 1e21); }},
      {"v_float_1e8", [](auto& v) { return Sprintf(v, 1e8); }},
      {"v_float_third", [](auto& v) { return Sprintf(v, 1.0 / 3); }},
      {"v_nil_error", [](auto& v) { return Sprintf(v, Error()); }},
      {"v_slice",
       [](auto& v) {
         return Sprintf(v, std::vector<std::string>{"a", "b"});
       }},
      {"x_bytes",
       [](auto& v) {
         return Sprintf(v, std::vector<uint8_t>{0xde, 0xad});
       }},
  };
  std::ifstream in(testutil::TestdataDir() + "/go_compat_vectors.json");
  // A missing file stops the test here; going on would hand the parser a stream it cannot read,
  // and parse throws on that.
  ASSERT_TRUE(in.good());
  nlohmann::json vectors = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& entry : vectors) {
    std::string kind = entry["kind"];
    // rfind with position 0 is a prefix test. The prefix is 8 characters long, which is why
    // substr(8) below yields the verb: "sprintf %q" becomes "%q".
    if (kind.rfind("sprintf ", 0) != 0) continue;
    std::string name = entry["name"];
    auto it = inputs.find(name);
    // An entry with no value here stops the test, since calling through the end iterator would be
    // undefined.
    ASSERT_NE(it, inputs.end()) << "no input for vector " << name;
    EXPECT_EQ(it->second(kind.substr(8)), entry["output"].get<std::string>()) << name;
    ++checked;
  }
  // Catches the opposite gap: an input whose entry is gone from the file leaves checked below the
  // size of the table.
  EXPECT_EQ(checked, static_cast<int>(inputs.size()));
}

TEST(SprintfTest, VerbsFlagsAndWidths) {
  struct Case {
    std::string got, want;
  };
  // An unscoped enum with no text of its own: both %v and %d are expected to give its number.
  enum Color { kRed = 2 };
  struct Named {
    std::string String() const { return "named"; }
  };
  // Widths count characters, not bytes: 中文 is six bytes but two characters, so %8s adds six
  // spaces. 1.25 is exact in binary, so %.1f meets a true tie and goes to the even digit, 1.2.
  // 3723500ms is 3600 s + 120 s + 3.5 s, hence 1h2m3.5s.
  const Case cases[] = {
      {Sprintf("%-8s|", "ab"), "ab      |"},
      {Sprintf("%8s|", "中文"), "      中文|"},
      {Sprintf("  %-32s %s", "quelt", "x"), "  quelt                            x"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%.2f %8.3f %-8.1f|", 3.14159, 2.5, 1.25), "3.14    2.500 1.2     |"},
      {Sprintf("%e %g %g", 123456.0, 123456.0, 1234567.0), "1.234560e+05 123456 1.234567e+06"},
      {Sprintf("%v %v %v", 100000000.0, 0.000012, -0.0), "1e+08 1.2e-05 -0"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%q", std::vector<std::string>{"a", "b c"}), "[\"a\" \"b c\"]"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("%v %v", std::optional<int>(), std::optional<int>(7)), "<nil> 7"},
      {Sprintf("%v %d", kRed, kRed), "2 2"},
      {Sprintf("%s", Named{}), "named"},
      {Sprintf("%c %q %U", 0x4E2D, 'x', 0x1F600), "中 \"x\" U+1F600"},
      {Sprintf("%v", uint64_t(18446744073709551615u)), "18446744073709551615"},
      {Sprintf("%v", int64_t(-9223372036854775807 - 1)), "-9223372036854775808"},
      {Sprintf("%d", 1500ms), "1500000000"},
      {Sprintf("%v %v", 1h, 3723500ms), "1h0m0s 1h2m3.5s"},
      {Sprintf("%v", 1234567ns), "1.234567ms"},
      {Sprintf("%*d|%-*d|", 4, 7, 3, 1), "   7|1  |"},
      {Sprintf("100%"), "100%!(NOVERB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Widths and precisions: bounded at 10^6 as in the reference formatting, with its markers for
// arguments that are missing, not integers, negative or too large.
TEST(SprintfTest, WidthAndPrecisionBounds) {
  struct Case {
    std::string got, want;
  };
  // The magnitude of this value does not fit in int64_t, so code that negates a negative width
  // before checking its bound would overflow on it.
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  // A bad star argument is used up and the directive goes on, so 42 still prints after the marker.
  // A negative star width means left alignment, which also turns off zero padding: %0*d with -4
  // gives 42 and two spaces. %*% uses up the 20 and prints a bare percent sign, leaving 5 for %d.
  const Case cases[] = {
      {Sprintf("%*d", 10000000, 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", -10000000, 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", std::numeric_limits<int>::min(), 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", kMin64, 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", nullptr, 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", "4", 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d", 4.0, 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*d", 10000000, 42), "%!(BADPREC)42"},
      {Sprintf("%.*d", uint64_t{1} << 63, 42), "%!(BADPREC)42"},
      {Sprintf("%.*d", std::numeric_limits<uint64_t>::max(), 42), "%!(BADPREC)42"},
      {Sprintf("%.*d", -1, 42), "%!(BADPREC)42"},
      {Sprintf("%.*d", nullptr, 42), "%!(BADPREC)42"},
      {Sprintf("%*d"), "%!(BADWIDTH)%!d(MISSING)"},
      {Sprintf("%.*f"), "%!(BADPREC)%!f(MISSING)"},
      {Sprintf("%*.*d", 8), "%!(BADPREC)%!d(MISSING)"},
      {Sprintf("%*", 4), "%!(NOVERB)"},
      // Literal numbers that grow past the bound end the directive.
      {Sprintf("%2147483648d", 42), "%!(NOVERB)%!(EXTRA int=42)"},
      {Sprintf("%-2147483648d", 42), "%!(NOVERB)%!(EXTRA int=42)"},
      {Sprintf("%.2147483648d", 42), "%!(NOVERB)%!(EXTRA int=42)"},
      {Sprintf("%10000010d|", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%99999999999999999999s", "x"), "%!(NOVERB)%!(EXTRA string=x)"},
      // Widths and precisions within the bound.
      {Sprintf("%*.*d", 8, 4, 42), "    0042"},
      {Sprintf("%*d|%-*d|", -4, 42, 4, 7), "42  |7   |"},
      {Sprintf("%0*d|", -4, 42), "42  |"},
      {Sprintf("%*d", 5, "foo"), "%!d(string=  foo)"},
      {Sprintf("%*% %d", 20, 5), "% 5"},
      {Sprintf("%*d", 3u, 7), "  7"},
      {Sprintf("%*v", std::chrono::nanoseconds(3), 7), "  7"},
      // A point with nothing after it is the verb; "%.-3d" reads "-" as the verb.
      {Sprintf("%.", 42), "%!.(int=42)"},
      {Sprintf("%5.", 42), "%!.(int=   42)"},
      {Sprintf("%.-3d", 42), "%!-(int=42)3d"},
      // A verb is a whole character.
      {Sprintf("%\xc3\xa9", 1), "%!\xc3\xa9(int=1)"},
      {Sprintf("%\xff|", 1), "%!\xef\xbf\xbd(int=1)|"},
      {Sprintf("%\xc3\xa9"), "%!\xc3\xa9(MISSING)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // The largest widths and precisions are built in one pass.
  const std::string digits = Sprintf("%.1000000d", -7);
  EXPECT_EQ(digits.size(), 1000001u);
  // The first three characters are "-00" and the last two "07", so the join shows the sign, the
  // zero fill and the value without printing a megabyte on failure.
  EXPECT_EQ(digits.substr(0, 3) + digits.substr(digits.size() - 2), "-0007");
  const std::string padded = Sprintf("%*s|", 1000000, "é");
  // é is one character in two bytes, so the width leaves 999,999 spaces; the two bytes and the bar
  // make up the rest.
  EXPECT_EQ(padded.size(), 999999 + 2 + 1u);
  EXPECT_EQ(Sprintf("%01000000d", 5).find_first_not_of('0'), 999999u);
  // When the last 1 is read the number so far is 100000, still in bounds. In %10000010d above, the
  // number is already 1000001 when the eighth digit comes, so that one is refused.
  EXPECT_EQ(Sprintf("%1000001d", 5).size(), 1000001u);  // the bound is checked before each digit
  EXPECT_EQ(Sprintf("%.1000000f", 1.0).size(), 1000002u);
  EXPECT_EQ(Sprintf("%.1000000e", 1.0).size(), 1000006u);
  // %g drops trailing zeros, so what is left is the exact decimal value of the double nearest to
  // 0.1.
  EXPECT_EQ(Sprintf("%.1000000g", 0.1),
            "0.1000000000000000055511151231257827021181583404541015625");
  // For %x on a string the precision limits the input bytes used, so three bytes give six digits
  // and no padding.
  EXPECT_EQ(Sprintf("%.1000000x", std::string(3, 'a')), "616161");
  EXPECT_EQ(Sprintf("%.1000000U", 0x41).size(), 1000002u);
}

TEST(SprintfTest, FloatsAsTheReferenceFormatsThem) {
  struct Case {
    std::string got, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e+21 is five characters, so %010v puts five zeros in front; infinities are padded with spaces
  // even under the zero flag. 0.25 is an exact tie and rounds to 0.2. For 0.1f, %.10f shows the
  // stored float value, 0.1000000015, while %v shows the shortest text that reads back as the same
  // float.
  const Case cases[] = {
      // Infinity keeps its sign under %v; NaN shows a sign only when a flag asks.
      {Sprintf("%v %v", inf, -inf), "+Inf -Inf"},
      {Sprintf("%f %g %e", inf, inf, -inf), "+Inf +Inf -Inf"},
      {Sprintf("% v|%5v|%-6v|", inf, nan, inf), " Inf|  NaN|+Inf  |"},
      {Sprintf("%07v|%07.2f", inf, -inf), "   +Inf|   -Inf"},
      {Sprintf("%v %+f % f %+v", nan, nan, nan, nan), "NaN +NaN  NaN NaN"},
      // %+v names struct fields only: numbers get no sign from it.
      {Sprintf("%+v %+v %+v %+v", 5.0, -5.0, 5, uint8_t{5}), "5 -5 5 5"},
      {Sprintf("%+g %+d %+.1f", 5.0, 5, 0.25), "+5 +5 +0.2"},
      {Sprintf("%+v", std::vector<double>{1.5, -2}), "[1.5 -2]"},
      // Zero under %g with a precision.
      {Sprintf("%.3g %.3G %.0g %g", 0.0, 0.0, 0.0, -0.0), "0 0 0 -0"},
      {Sprintf("%.3g %.3g", 1.0, 123456.0), "1 1.23e+05"},
      // The # flag keeps the point, and %g's trailing zeros.
      {Sprintf("%#g %#.3g %#g", 1.0, 1.0, 0.0), "1.00000 1.00 0.00000"},
      {Sprintf("%#.0f %#e %#.0e", 1.0, 1.0, 1.0), "1. 1.000000e+00 1.e+00"},
      {Sprintf("%#.4g %#g", 123456.0, 1e-7), "1.235e+05 1.00000e-07"},
      // Zero padding goes after the sign.
      {Sprintf("%08.3f|%+08.3f|%-08.3f|% 08.3f", -3.14159, 3.14159, 3.14159, 3.14159),
       "-003.142|+003.142|3.142   | 003.142"},
      {Sprintf("%010v", 1e21), "000001e+21"},
      // A float32 shows its own digits at any precision.
      {Sprintf("%.10f %v %.3f", 0.1f, 0.1f, 0.1f), "0.1000000015 0.1 0.100"},
      {Sprintf("%F", 1.5), "1.500000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, IntegersStringsAndBytesAsTheReferenceFormatsThem) {
  struct Case {
    std::string got, want;
  };
  using std::chrono::nanoseconds;
  const std::vector<uint8_t> bytes = {1, 8, 200};
  // %#08x pads ff to eight digits and then adds 0x, giving ten characters, while %#8x counts the
  // prefix in its width. A precision switches the zero flag off, so %08.3d pads 007 with spaces.
  // %x on a duration encodes its text: 1.5µs is the bytes 31 2e 35 c2 b5 73.
  const Case cases[] = {
      // The 0 flag pads to the width before the 0x prefix goes on.
      {Sprintf("%#08x %08x %#8x", 255, 255, 255), "0x000000ff 000000ff     0xff"},
      // Precision 0 and value 0 print nothing but the padding.
      {Sprintf("[%.0d][%+.0d][%5.0d][%-5.0x]", 0, 0, 0, 0), "[][][     ][     ]"},
      {Sprintf("%.3d %08.3d %+.3d", -7, 7, 7), "-007      007 +007"},
      {Sprintf("%#o %#.3o %O %#O", 8, 8, 8, 8), "010 010 0o10 0o010"},
      {Sprintf("% d|%+ d|%x|%#b|%X", 5, 5, -255, 5, 0xabc), " 5|+5|-ff|0b101|ABC"},
      {Sprintf("%#v %#v %v", 255u, 255, uint64_t{7}), "0xff 255 7"},
      {Sprintf("%c|%c|%q|%+q", -1, 0x110000, 0x1F600, 0x1F600),
       "\xef\xbf\xbd|\xef\xbf\xbd|'\xf0\x9f\x98\x80'|'\\U0001f600'"},
      {Sprintf("%#U %.6U %U", 0x1F600, 0x41, 0xD800), "U+1F600 '\xf0\x9f\x98\x80' U+000041 U+D800"},
      // Strings: precision cuts before quoting; # quotes with backquotes where it can.
      {Sprintf("%.3q %#q %#q %#v", "abcdef", "a`b", "ab", "a"), "\"abc\" \"a`b\" `ab` \"a\""},
      {Sprintf("%#q", "\xef\xbb\xbfx"), "\"\\ufeffx\""},
      {Sprintf("%05s|%-5s|%.2s", "ab", "ab", "\xe4\xb8\xad\xe6\x96\x87x"),
       "000ab|ab   |\xe4\xb8\xad\xe6\x96\x87"},
      {Sprintf("% x|%# X|%8x|%-6x|%06x", "ab", "ab", "", "ab", "ab"),
       "61 62|0X61 0X62|        |6162  |006162"},
      // Durations: their text for the string verbs, their nanoseconds for the number verbs.
      {Sprintf("%o %x %5v|%.2s", nanoseconds(8), nanoseconds(1500), nanoseconds(1500),
               nanoseconds(1500)),
       "10 312e35c2b573 1.5\xc2\xb5s|1."},
      {Sprintf("%f", std::chrono::seconds(1)), "%!f(time.Duration=1000000000)"},
      // Byte lists: each byte under the verb and the width.
      {Sprintf("%3v|%o|%x|%.1s", bytes, bytes, bytes, bytes),
       "[  1   8 200]|[1 10 310]|0108c8|\x01"},
      {Sprintf("%t", std::vector<uint8_t>{1}), "[%!t(uint8=1)]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorfTest, WrapsOnlyPercentW) {
  Error cause = NewError("disk full");
  Error other = NewError("other");
  // Both errors appear in the message, but just the one under %w becomes a cause that Is can
  // reach; %v contributes text alone.
  Error e = Errorf("save %s: %w (after %v)", "a.json", cause, other);
  EXPECT_EQ(e.Message(), "save a.json: disk full (after other)");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_FALSE(Is(e, other));
  EXPECT_EQ(Errorf("%w", 3).Message(), "%!w(int=3)");
  EXPECT_EQ(Errorf("plain").Message(), "plain");
}

}  // namespace
}  // namespace quelt
