#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/strconv.h"

namespace quelt {
namespace {

using namespace std::chrono_literals;

// Every sprintf entry of the shared reference vectors, with the C++ value that stands for the
// entry's input.
TEST(SprintfTest, MatchesReferenceVectors) {
  std::map<std::string, std::function<std::string(const std::string& verb)>> inputs = {
      {"d_int", [](auto& v) { return Sprintf(v, -42); }},
      {"f_float", [](auto& v) { return Sprintf(v, 2.5); }},
      {"g_float", [](auto& v) { return Sprintf(v, 1e-07); }},
      {"q_escapes", [](auto& v) { return Sprintf(v, std::string("a\"b\\c\n\t\x00\x7f", 9)); }},
      {"q_invalid_utf8",
       [](auto& v) {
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
  std::ifstream in(QUELT_TESTDATA_DIR "/go_compat_vectors.json");
  ASSERT_TRUE(in.good());
  nlohmann::json vectors = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& entry : vectors) {
    std::string kind = entry["kind"];
    if (kind.rfind("sprintf ", 0) != 0) continue;
    std::string name = entry["name"];
    auto it = inputs.find(name);
    ASSERT_NE(it, inputs.end()) << "no input for vector " << name;
    EXPECT_EQ(it->second(kind.substr(8)), entry["output"].get<std::string>()) << name;
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(inputs.size()));
}

TEST(SprintfTest, VerbsFlagsAndWidths) {
  struct Case {
    std::string got, want;
  };
  enum Color { kRed = 2 };
  struct Named {
    std::string String() const { return "named"; }
  };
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

TEST(ErrorfTest, WrapsOnlyPercentW) {
  Error cause = NewError("disk full");
  Error other = NewError("other");
  Error e = Errorf("save %s: %w (after %v)", "a.json", cause, other);
  EXPECT_EQ(e.Message(), "save a.json: disk full (after other)");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_FALSE(Is(e, other));
  EXPECT_EQ(Errorf("%w", 3).Message(), "%!w(int=3)");
  EXPECT_EQ(Errorf("plain").Message(), "plain");
}

TEST(FormatFloatTest, Table) {
  struct Case {
    double f;
    char fmt;
    int prec;
    int bits;
    std::string want;
  };
  const Case cases[] = {
      {1e21, 'g', -1, 64, "1e+21"},
      {123456789.123, 'f', -1, 64, "123456789.123"},
      {1e-7, 'e', -1, 64, "1e-07"},
      {0, 'g', -1, 64, "0"},
      {0, 'e', 3, 64, "0.000e+00"},
      {1.0, 'g', 3, 64, "1"},
      {1234.5678, 'g', 3, 64, "1.23e+03"},
      {0.00001234, 'g', 2, 64, "1.2e-05"},
      {2.5, 'f', 0, 64, "2"},
      {3.5, 'f', 0, 64, "4"},
      {1.0 / 3, 'g', -1, 32, "0.33333334"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1e100, 'f', -1, 64, "1" + std::string(100, '0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want) << c.f << " " << c.fmt << c.prec;
  }
}

TEST(StrconvTest, QuoteAndParse) {
  EXPECT_EQ(Quote("\u00a0x\U0001F600\xef\xbf\xbe"), "\"\\u00a0x😀\\ufffe\"");
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775808").err().Message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_TRUE(Is(ParseInt("12a").err(), ErrSyntax));
  EXPECT_EQ(*ParseInt("0x1F", 0), 31);
  EXPECT_EQ(*ParseInt("1_000", 0), 1000);
  EXPECT_TRUE(Is(ParseInt("1_000", 10).err(), ErrSyntax));
  EXPECT_TRUE(Is(ParseInt("128", 10, 8).err(), ErrRange));
  EXPECT_EQ(*ParseUint("255", 10, 8), 255u);
  EXPECT_TRUE(Is(ParseUint("-1").err(), ErrSyntax));
  EXPECT_DOUBLE_EQ(*ParseFloat("1.5e3"), 1500);
  EXPECT_TRUE(Is(ParseFloat("1e400").err(), ErrRange));
  EXPECT_TRUE(Is(ParseFloat("").err(), ErrSyntax));
  EXPECT_TRUE(*ParseBool("True"));
  EXPECT_FALSE(ParseBool("yes").ok());
}

}  // namespace
}  // namespace quelt
