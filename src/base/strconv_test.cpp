#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quelt {
namespace {

// Outcome of a parse: the value's text in %v form (shortest round trip, "-0" kept), or the
// sentinel the error wraps.
std::string Outcome(const Result<double>& r) {
  if (r.ok()) {
    if (std::isnan(*r)) return "NaN";
    if (std::isinf(*r)) return *r > 0 ? "+Inf" : "-Inf";
    return FormatFloat(*r, 'g', -1, 64);
  }
  if (Is(r.err(), ErrSyntax)) return "syntax";
  if (Is(r.err(), ErrRange)) return "range";
  return "other: " + r.err().Message();
}

TEST(ParseFloatTest, Table) {
  struct Case {
    const char* in;
    int bits;
    const char* want;
  } cases[] = {
      // Underscores only between digits, or right after a base prefix.
      {"1_000.5", 64, "1000.5"},
      {"1_000_000", 64, "1e+06"},
      {"1e1_0", 64, "1e+10"},
      {"0x_1p0", 64, "1"},
      {"0x1_0p0", 64, "16"},
      {"_1__0_", 64, "syntax"},
      {"_1", 64, "syntax"},
      {"1_", 64, "syntax"},
      {"1__0", 64, "syntax"},
      {"1_.5", 64, "syntax"},
      {"1._5", 64, "syntax"},
      {"-_1", 64, "syntax"},
      // Too small gives zero (with its sign) and no error; too large is out of range.
      {"1e-400", 64, "0"},
      {"-1e-400", 64, "-0"},
      {"2e-324", 64, "0"},
      {"3e-324", 64, "5e-324"},
      {"1e400", 64, "range"},
      {"-1e400", 64, "range"},
      {"1e100000000000", 64, "range"},
      {"1e-100000000000", 64, "0"},
      {"1.7976931348623158e308", 64, "1.7976931348623157e+308"},
      {"1.7976931348623159e308", 64, "range"},
      // Hexadecimal floats need their p exponent.
      {"0x1.8", 64, "syntax"},
      {"0x1", 64, "syntax"},
      {"0x", 64, "syntax"},
      {"0x1.8p1", 64, "3"},
      {"0X1P-2", 64, "0.25"},
      {"0x.8p1", 64, "1"},
      {"-0x1p-1074", 64, "-5e-324"},
      {"0x1p-1075", 64, "0"},
      {"0x1.0000000000001p-1074", 64, "5e-324"},
      {"0x1.fffffffffffffp1023", 64, "1.7976931348623157e+308"},
      {"0x1.fffffffffffff8p1023", 64, "range"},
      {"0x1p1024", 64, "range"},
      {"0x1p-149", 32, "1.401298464324817e-45"},
      {"0x1p128", 32, "range"},
      // Infinities and NaN, in any case; NaN takes no sign.
      {"inf", 64, "+Inf"},
      {"+Inf", 64, "+Inf"},
      {"-infinity", 64, "-Inf"},
      {"INFINITY", 64, "+Inf"},
      {"infin", 64, "syntax"},
      {"infinityx", 64, "syntax"},
      {"nan", 64, "NaN"},
      {"NaN", 64, "NaN"},
      {"-nan", 64, "syntax"},
      {"+NaN", 64, "syntax"},
      // Other forms.
      {".5", 64, "0.5"},
      {"5.", 64, "5"},
      {"-0", 64, "-0"},
      {"000.000e+5", 64, "0"},
      {".", 64, "syntax"},
      {"", 64, "syntax"},
      {"+", 64, "syntax"},
      {"1e", 64, "syntax"},
      {"1e+", 64, "syntax"},
      {"1.5.5", 64, "syntax"},
      {"1e400x", 64, "syntax"},
      {" 1", 64, "syntax"},
      // Bit size 32 rounds the text once, to a float: this text lies just above the midpoint
      // between 1 and the next float, where a double would have stopped on the midpoint.
      {"1.000000059604644775390626", 32, "1.0000001192092896"},
      {"1.000000059604644775390625", 32, "1"},
      {"3.4028235e38", 32, "3.4028234663852886e+38"},
      {"3.4028236e38", 32, "range"},
      {"1e-46", 32, "0"},
      {"0.1", 32, "0.10000000149011612"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ParseFloat(c.in, c.bits)), c.want) << c.in << " bits " << c.bits;
  }
  EXPECT_EQ(ParseFloat("0x1.8").err().Message(),
            "strconv.ParseFloat: parsing \"0x1.8\": invalid syntax");
  EXPECT_EQ(ParseFloat("1e400").err().Message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

TEST(ParseIntTest, Table) {
  struct Case {
    const char* in;
    int base;
    int bits;
    const char* want;  // the value, or the error's text after "parsing \"...\": "
  } cases[] = {
      // Underscores only with base 0, only between digits or after a prefix.
      {"1_000", 0, 64, "1000"},
      {"-1_000", 0, 64, "-1000"},
      {"1_000", 10, 64, "invalid syntax"},
      {"_1000", 0, 64, "invalid syntax"},
      {"1000_", 0, 64, "invalid syntax"},
      {"1__000", 0, 64, "invalid syntax"},
      {"-_1", 0, 64, "invalid syntax"},
      {"0x_1F", 0, 64, "31"},
      {"0b1_0", 0, 64, "2"},
      {"0o_17", 0, 64, "15"},
      {"0_17", 0, 64, "15"},
      {"0", 0, 64, "0"},
      {"0x", 0, 64, "invalid syntax"},
      {"-", 10, 64, "invalid syntax"},
      {"+12", 10, 64, "12"},
      // An overflow is reported before a later byte that does not parse.
      {"99999999999999999999x", 10, 64, "value out of range"},
      {"-9223372036854775809", 10, 64, "value out of range"},
      {"-9223372036854775808", 10, 64, "-9223372036854775808"},
      {"-128", 10, 8, "-128"},
      {"-129", 10, 8, "value out of range"},
      {"zz", 36, 64, "1295"},
      {"12", 0, 0, "12"},
      {"12", 1, 64, "invalid base 1"},
      {"12", 37, 64, "invalid base 37"},
      {"12", 10, 65, "invalid bit size 65"},
      {"", 10, 64, "invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
    const std::string got = r.ok() ? std::to_string(*r) : r.err().Message();
    const std::string want =
        r.ok() ? c.want : "strconv.ParseInt: parsing " + Quote(c.in) + ": " + c.want;
    EXPECT_EQ(got, want) << c.in << " base " << c.base << " bits " << c.bits;
  }
  EXPECT_EQ(ParseUint("18446744073709551616x").err().Message(),
            "strconv.ParseUint: parsing \"18446744073709551616x\": value out of range");
  EXPECT_EQ(*ParseUint("0x_ff", 0, 8), 255u);
  EXPECT_TRUE(Is(ParseUint("0x_100", 0, 8).err(), ErrRange));
  EXPECT_TRUE(Is(ParseUint("+1").err(), ErrSyntax));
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
      // Zero has no exponent to speak of: %g writes it as 0 at any precision.
      {0, 'g', 3, 64, "0"},
      {0, 'G', 10, 64, "0"},
      {-0.0, 'g', 3, 64, "-0"},
      {0, 'g', 0, 64, "0"},
      {0, 'e', -1, 64, "0e+00"},
      {0, 'f', 2, 64, "0.00"},
      // A precision at bit size 32 writes the float's exact digits.
      {0.1, 'f', 20, 32, "0.10000000149011611938"},
      {0.1, 'f', 20, 64, "0.10000000000000000555"},
      {0.1, 'e', 10, 32, "1.0000000149e-01"},
      {0.1, 'g', 12, 32, "0.10000000149"},
      {1e300, 'g', -1, 32, "+Inf"},
      {-1e300, 'f', 3, 32, "-Inf"},
      // Long precisions: exact digits, then zeros.
      {1.0 / 3, 'f', 1200, 64,
       "0.333333333333333314829616256247390992939472198486328125" + std::string(1146, '0')},
      {1.5, 'g', 1000, 64, "1.5"},
      {1e23, 'e', 30, 64, "9.999999999999999161139200000000e+22"},
      {123456.0, 'f', 0, 64, "123456"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want)
        << c.f << " " << c.fmt << c.prec << " bits " << c.bits;
  }
}

// Precisions past the digits a double has: exact digits, then zeros.
TEST(FormatFloatTest, LongPrecisions) {
  const std::string tiny = FormatFloat(5e-324, 'e', 2000, 64);
  EXPECT_EQ(tiny.size(), 2 + 2000 + 5u);
  EXPECT_EQ(tiny.substr(0, 32), "4.940656458412465441765687928682");
  // 2^-1074 has 751 significant digits, the last a 5; zeros fill the rest.
  EXPECT_EQ(tiny.find_last_not_of('0', tiny.size() - 6), 2 + 749u);
  EXPECT_EQ(tiny[2 + 749], '5');
  EXPECT_EQ(tiny.substr(tiny.size() - 9), "0000e-324");
  const std::string wide = FormatFloat(123456789.0, 'e', 1000000, 64);
  EXPECT_EQ(wide.size(), 2 + 1000000 + 4u);
  EXPECT_EQ(wide.substr(0, 13), "1.23456789000");
  EXPECT_EQ(wide.substr(wide.size() - 8), "0000e+08");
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
