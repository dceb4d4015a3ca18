// What the Go reference vectors do not cover: integer limits, nested optionals, integer-keyed maps,
// the strict document rules, error offsets, embedding, custom codecs and the canonical form.
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/time.h"
#include "base/utf8.h"

namespace quelt::json {
namespace {

// Neither member has kOmitEmpty, so both are written even when zero. The int32_t type sets the
// range the decoder enforces, which the limit tests below rely on.
struct Point {
  int32_t X = 0;
  int32_t Y = 0;
};
QUELT_JSON_RECORD(Point, (X, "x"), (Y, "y"));

// Gathers the member forms the encoder treats differently: a list, an optional record, an
// integer-keyed map, a nested optional and an owning pointer to its own type. Expected texts below
// begin with "name" and "points" because those two are written even when empty; an empty Points
// comes out as null, not [].
struct Shape {
  std::string Name;
  std::vector<Point> Points;
  std::optional<Point> Center;
  std::map<int64_t, std::string> Labels;
  // Two levels separate "not present" from "present but null". An unset outer optional is left out
  // under kOmitEmpty, an engaged outer with an unset inner is written as null, and a number needs
  // both engaged.
  std::optional<std::optional<int>> Layer;
  std::unique_ptr<Shape> Child;
  uint64_t Big = 0;
  float Scale = 0;
  std::chrono::nanoseconds Timeout{0};
  std::string cache;
};
// The order of the entries is the order of the output, so moving one changes the expected texts in
// the tests. The entry for cache gives no JSON name, only the flag that keeps it out of the text.
QUELT_JSON_RECORD(Shape, (Name, "name"), (Points, "points"), (Center, "center", kOmitEmpty),
                  (Labels, "labels", kOmitEmpty), (Layer, "layer", kOmitEmpty),
                  (Child, "child", kOmitEmpty), (Big, "big", kOmitEmpty),
                  (Scale, "scale", kOmitEmpty), (Timeout, "timeout", kOmitEmpty),
                  (cache, kInProcessOnly));

// Uses EXPECT and not ASSERT because a fatal assertion needs a function that returns void. After a
// failure it returns an empty string, so the caller's own comparison fails too and the test
// carries on. The error message is only read when the check fails.
std::string MustMarshal(const auto& v) {
  Result<std::string> r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return r.ok() ? *r : "";
}

TEST(JsonEncode, IntegerLimitsRoundTrip) {
  Shape s;
  s.Big = std::numeric_limits<uint64_t>::max();
  s.Labels = {{std::numeric_limits<int64_t>::min(), "min"},
              {std::numeric_limits<int64_t>::max(), "max"}};
  // Integer keys are written as quoted strings, since JSON has no other kind of key. The uint64
  // maximum must come out digit for digit; a detour through double would round it.
  std::string out = MustMarshal(s);
  EXPECT_EQ(out, R"({"name":"","points":null,"labels":{"-9223372036854775808":"min",)"
                 R"("9223372036854775807":"max"},"big":18446744073709551615})");
  Shape back;
  // An Error converts to true when something went wrong, so ASSERT_FALSE around Unmarshal means
  // the decode succeeded. The same reading holds for the calls to Unmarshal and AppendJSON
  // throughout these tests.
  ASSERT_FALSE(Unmarshal(out, &back));
  EXPECT_EQ(back.Big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(back.Labels, s.Labels);

  // One past the range of the member is a type error that leaves the member alone.
  Shape over;
  // 18446744073709551616 is 2^64, while the largest uint64_t is 2^64 - 1. The message has to carry
  // the number as it was spelled, the record and member name, and the Go name of the type.
  Error err = Unmarshal(R"({"big":18446744073709551616})", &over);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal number 18446744073709551616 into Go struct field Shape.big "
            "of type uint64");
  EXPECT_EQ(over.Big, 0u);
  // A negative number is out of range for an unsigned member and must not wrap round to a huge
  // value.
  EXPECT_TRUE(Unmarshal(R"({"big":-1})", &over));
  Point p;
  // 2147483648 is 2^31, one more than int32_t can hold, whereas -2^31 on the next line is its
  // exact minimum and is accepted. The range is not symmetric, so both ends are tried.
  EXPECT_TRUE(Unmarshal(R"({"x":2147483648})", &p));
  EXPECT_FALSE(Unmarshal(R"({"x":-2147483648})", &p));
  EXPECT_EQ(p.X, std::numeric_limits<int32_t>::min());
}

TEST(JsonEncode, NestedOptionalsAndPointers) {
  Shape s;
  s.Layer.emplace();  // engaged outer, unset inner: written as null, not left out
  // Child is a whole Shape, so its own "points" is written as null inside it, while its unset
  // Layer and empty Labels are left out by the same rules as at the top level.
  s.Child = std::make_unique<Shape>();
  s.Child->Name = "kid";
  s.Child->Center = Point{1, 2};
  EXPECT_EQ(MustMarshal(s),
            R"({"name":"","points":null,"layer":null,"child":{"name":"kid","points":null,)"
            R"("center":{"x":1,"y":2}}})");

  Shape back;
  // Filled beforehand so that the null in the input has something to clear; with an unset Layer
  // the check below would pass even if null were ignored. It also means that an engaged outer
  // optional with an unset inner one does not survive a round trip: it is written as null and read
  // back as unset.
  back.Layer = 5;
  ASSERT_FALSE(Unmarshal(R"({"layer":null,"child":{"center":{"y":9}}})", &back));
  EXPECT_FALSE(back.Layer.has_value());  // null resets the outer optional
  ASSERT_NE(back.Child, nullptr);
  // Child and Center were both unset before the decode, so the decoder had to create each of them
  // on the way to "y".
  EXPECT_EQ(back.Child->Center->Y, 9);

  // An engaged optional record is decoded into, keeping fields the input does not mention.
  back.Child->Center->X = 4;
  // X can only still be 4 if neither the Shape behind Child nor the Point in Center was replaced
  // by a fresh one. Decoding into a used object therefore merges with it.
  ASSERT_FALSE(Unmarshal(R"({"child":{"center":{"y":10}}})", &back));
  EXPECT_EQ(back.Child->Center->X, 4);
  EXPECT_EQ(back.Child->Center->Y, 10);
  // A number engages both levels, in contrast to null, which clears the outer one.
  ASSERT_FALSE(Unmarshal(R"({"layer":3})", &back));
  ASSERT_TRUE(back.Layer.has_value() && back.Layer->has_value());
  EXPECT_EQ(**back.Layer, 3);
}

TEST(JsonEncode, IntegerKeyedMaps) {
  // Keys are ordered by their text, not their value. The map itself iterates as -5, 3, 20, 100,
  // but as strings "100" comes before "20" and "20" before "3", so the encoder cannot just follow
  // the map's order.
  std::map<int, int> m{{-5, 1}, {100, 2}, {20, 3}, {3, 4}};
  EXPECT_EQ(MustMarshal(m), R"({"-5":1,"100":2,"20":3,"3":4})");
  // A hashed map has no dependable iteration order, so the output must be sorted to be repeatable.
  // The order is by byte, which puts "B" (0x42) before "a" (0x61).
  std::unordered_map<std::string, int> hashed{{"b", 1}, {"a", 2}, {"c", 3}, {"B", 4}};
  EXPECT_EQ(MustMarshal(hashed), R"({"B":4,"a":2,"b":1,"c":3})");
  // 255 and 0 are the two ends of uint8_t, so both must be accepted; 256 in the loop below is the
  // first value past the range.
  std::map<uint8_t, bool> small;
  ASSERT_FALSE(Unmarshal(R"({"255":true,"0":false})", &small));
  EXPECT_EQ(small, (std::map<uint8_t, bool>{{0, false}, {255, true}}));

  // A key that is not an integer of the key type is a type error; the other keys still land.
  for (const char* bad : {"256", "x", "1.5", "+1", ""}) {
    SCOPED_TRACE(bad);
    std::map<uint8_t, bool> got;
    // Each object holds one bad key followed by a good one, which shows that the decoder carries
    // on past the failure. The message calls the key a number although it is a JSON string, and
    // for the empty key it has two spaces in a row where the text would stand.
    Error err = Unmarshal(Sprintf(R"({"%s":true,"7":true})", bad), &got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              Sprintf("json: cannot unmarshal number %s into Go value of type uint8", bad));
    // The bad key leaves no entry behind, not even one under a wrapped or zero key.
    EXPECT_EQ(got, (std::map<uint8_t, bool>{{7, true}}));
  }
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string html;       // Marshal
    std::string plain;      // escape_html off
    std::string canonical;  // Canonical
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"\b\f\n\r\t\x01\x1f", R"("\u0008\u000c\n\r\t\u0001\u001f")",
       R"("\u0008\u000c\n\r\t\u0001\u001f")", R"("\b\f\n\r\t\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"ok\xff\xc3", R"("ok\ufffd\ufffd")", R"("ok\ufffd\ufffd")", R"("ok\ufffd\ufffd")"},
      // Long runs take the eight-bytes-at-a-time path; the escape sits past it.
      {"abcdefghijklmnopq\"r", R"("abcdefghijklmnopq\"r")", R"("abcdefghijklmnopq\"r")",
       R"("abcdefghijklmnopq\"r")"},
      {"\xef\xbf\xbd \xf0\x9f\x98\x80", "\"\xef\xbf\xbd \xf0\x9f\x98\x80\"",
       "\"\xef\xbf\xbd \xf0\x9f\x98\x80\"", "\"\xef\xbf\xbd \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MustMarshal(c.in), c.html);
    EXPECT_EQ(*Marshal(c.in, EncodeOptions{.escape_html = false}), c.plain);
    EXPECT_EQ(*Canonical(c.in), c.canonical);
  }
  // Keys are escaped like any string, in maps and in Values.
  std::map<std::string, int> m{{"<k>", 1}};
  EXPECT_EQ(MustMarshal(m), R"({"\u003ck\u003e":1})");
  // 0x7f is not below 0x20, so it counts as an ordinary character and is copied without an escape.
  EXPECT_EQ(MustMarshal(Value{{"\x7f", 1}}), "{\"\x7f\":1}");
}

// The escaping rules one character at a time, as the reference states them.
std::string ReferenceQuote(std::string_view s, bool escape_html) {
  std::string out = "\"";
  // The step is one decoded character, not one byte; i moves on by d.size at the bottom, so i is
  // at the start of a character or of an invalid byte on each pass.
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    char32_t r = d.rune;
    // Both conditions are needed. A correctly encoded U+FFFD decodes to the same rune but has size
    // 3, and must fall through to be copied as it is; only size 1 marks a byte that is not valid
    // UTF-8.
    if (r == utf8::kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x2028 || r == 0x2029 ||
               (escape_html && (r == '<' || r == '>' || r == '&'))) {
      out += Sprintf("\\u%04x", static_cast<uint32_t>(r));
    } else {
      // Copies the original bytes of the character and does not encode the rune again, so valid
      // multi-byte text passes through unchanged.
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out + "\"";
}

TEST(JsonEncode, StringsOfEveryShapeMatchTheReference) {
  // Long strings go through the sixteen-bytes-at-a-time paths; pieces land on every offset.
  const std::string pieces[] = {"a",
                                "bcdefgh",
                                "<",
                                ">",
                                "&",
                                "\"",
                                "\\",
                                "\x01",
                                "\x1f",
                                "\n",
                                "\x7f",
                                "\xc3\xa9",
                                "\xe4\xb8\xad",
                                "\xf0\x9f\x98\x80",
                                "\xe2\x80\xa8",
                                "\xff",
                                "\xc3",
                                "\xed\xa0\x80",
                                "\xf4\x90\x80\x80",
                                "\xe0\x80"};
  // A fixed seed makes a failing round come back on the next run. The C++ standard fixes the
  // output of mt19937, and taking remainders directly avoids the library distributions, whose
  // results may differ between implementations.
  std::mt19937 rng(20260101);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    size_t count = rng() % 40;
    // The count runs from 0 to 39, so the empty string is covered, and the longest piece has seven
    // bytes, which allows up to 273 bytes. The pieces differ in length, and that is what shifts
    // the special bytes across the block boundaries of the fast paths.
    for (size_t k = 0; k < count; ++k) s += pieces[rng() % std::size(pieces)];
    // The trace shows the quoted form because the raw string may hold control characters and
    // invalid bytes that would garble the test log.
    SCOPED_TRACE(Quote(s));
    for (bool html : {true, false}) {
      std::string got = *Marshal(s, EncodeOptions{.escape_html = html});
      // ASSERT ends the test at the first difference; with EXPECT one fault could be reported
      // thousands of times.
      ASSERT_EQ(got, ReferenceQuote(s, html));
      std::string back;
      ASSERT_FALSE(Unmarshal(got, &back));
      ASSERT_EQ(back, utf8::ToValid(s));
    }
    // Read straight from raw bytes: invalid UTF-8 becomes U+FFFD, escapes resolve.
    if (s.find('"') == std::string::npos && s.find('\\') == std::string::npos &&
        s.find_first_of(std::string("\x01\x1f\n", 3)) == std::string::npos) {
      std::string back;
      // Strings with a quote, a backslash or one of the control characters are filtered out first:
      // placed raw between quotes they would close the string, start an escape or be refused by
      // the decoder. 0x7f and the line separators stay in, since JSON allows them unescaped.
      ASSERT_FALSE(Unmarshal("\"" + s + "\"", &back));
      ASSERT_EQ(back, utf8::ToValid(s));
    }
  }
}

TEST(JsonEncode, FloatsAndNumbers) {
  EXPECT_EQ(MustMarshal(-0.0f), "-0");
  // Large values switch to exponent form at 1e21, and small ones stay in plain decimals down to
  // 1e-6, as the lines below show. The exponent has no padding zero: 1.23e-7, not 1.23e-07.
  EXPECT_EQ(MustMarshal(1e21f), "1e+21");
  EXPECT_EQ(MustMarshal(16777216.0f), "16777216");
  EXPECT_EQ(MustMarshal(1e-6f), "0.000001");
  EXPECT_EQ(MustMarshal(123e-9), "1.23e-7");
  // JSON has no spelling for infinity, so the encode fails instead of writing a word that no
  // reader would accept.
  EXPECT_EQ(Marshal(-std::numeric_limits<float>::infinity()).err().Message(),
            "json: unsupported value: -Inf");

  // A Number is written with the spelling it was given, not normalised to 10. The text must still
  // be a valid JSON number, which is why "01" with its leading zero is refused below.
  EXPECT_EQ(MustMarshal(Number("1e1")), "1e1");
  EXPECT_EQ(MustMarshal(Number()), "0");
  EXPECT_EQ(Marshal(Number("01")).err().Message(), R"(json: invalid number literal "01")");

  Number n;
  // White space around the number is not part of the stored text, but the trailing zero and the
  // exponent are.
  ASSERT_FALSE(Unmarshal("  2.50e0 ", &n));
  EXPECT_EQ(n.text, "2.50e0");
  ASSERT_FALSE(Unmarshal(R"("-7")", &n));  // a number written as a JSON string
  EXPECT_EQ(*n.Int64(), -7);
  // The text inside a JSON string has to be a valid number as well. The message quotes the raw
  // JSON, including its own quotes, hence the doubled escaping.
  Error err = Unmarshal(R"("x7")", &n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            R"(json: invalid number literal, trying to unmarshal "\"x7\"" into Number)");
  EXPECT_FALSE(Number("1.5").Int64().ok());
  EXPECT_EQ(*Number("1.5").Float64(), 1.5);

  // Floats read like the reference: tiny values become zero, huge ones are type errors.
  double d = 1;
  // 1e-400 is far below the smallest positive double, about 4.9e-324, so it is read as zero
  // without an error. The -4e-320 that follows is still representable as a subnormal and must keep
  // its value and sign.
  ASSERT_FALSE(Unmarshal("1e-400", &d));
  EXPECT_EQ(d, 0.0);
  ASSERT_FALSE(Unmarshal("-4e-320", &d));
  EXPECT_LT(d, 0);
  // Set back to 1 so that the check after the failed decode can tell an untouched variable from
  // one that was zeroed.
  d = 1;
  err = Unmarshal("1e400", &d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(d, 1);
  // Exponents at the ends of int64 decide by their sign alone, the digits before them aside.
  for (const char* tiny :
       {"0.01e-9223372036854775808", "-12.5e-9223372036854775807", "1e-99999999999999999999"}) {
    d = 1;
    EXPECT_FALSE(Unmarshal(tiny, &d)) << tiny;
    // The comparison treats -0.0 and 0.0 as equal, so the sign of the zero read from the negative
    // text is not checked here.
    EXPECT_EQ(d, 0.0) << tiny;
  }
  for (const char* huge :
       {"11e9223372036854775807", "0.5e9223372036854775807", "-1e99999999999999999999"}) {
    // These exponents sit at or past the largest int64. Writing 11e9223372036854775807 with a
    // single leading digit would add one to the exponent and overflow, so a careless adjustment
    // could turn a huge number into a tiny one.
    d = 1;
    EXPECT_TRUE(Unmarshal(huge, &d)) << huge;
    EXPECT_EQ(d, 1) << huge;
  }
  float f = 0;
  // 3.5e38 fits easily in a double but lies above the largest float, about 3.4e38. The range check
  // therefore has to use the type of the target.
  EXPECT_TRUE(Unmarshal("3.5e38", &f));
  ASSERT_FALSE(Unmarshal("0.1", &f));
  EXPECT_EQ(f, 0.1f);
}

// Data and Sig hold the same kind of bytes, but only Sig can tell "no value" from "empty": an
// empty Data is written as null, while an engaged empty Sig is written as "". N comes last to show
// whether decoding went on after an error in Data.
struct Blob {
  std::vector<uint8_t> Data;
  std::optional<std::vector<uint8_t>> Sig;
  int N = 0;
};
QUELT_JSON_RECORD(Blob, (Data, "data"), (Sig, "sig"), (N, "n"));

TEST(JsonEncode, ByteListsAreBase64) {
  Blob b;
  EXPECT_EQ(MustMarshal(b), R"({"data":null,"sig":null,"n":0})");
  // The first three bytes 01 02 03 fill one Base64 group, AQID. The single byte ff left over gives
  // /w and two padding characters.
  b.Data = {1, 2, 3, 255};
  b.Sig.emplace();
  EXPECT_EQ(MustMarshal(b), R"({"data":"AQID/w==","sig":"","n":0})");
  Blob back;
  ASSERT_FALSE(Unmarshal(R"({"data":"AQID/w==","sig":"","n":1})", &back));
  EXPECT_EQ(back.Data, b.Data);
  ASSERT_TRUE(back.Sig.has_value());
  EXPECT_TRUE(back.Sig->empty());
  // Bad Base64 is kept as the error while the rest is applied; other kinds are mismatches.
  Error err = Unmarshal(R"({"data":"AQ*D","n":2})", &back);
  ASSERT_TRUE(err);
  // The position counts from zero within the Base64 text, not within the document: in "AQ*D" the
  // star has index 2.
  EXPECT_EQ(err.Message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(back.N, 2);
  // Data still holds the bytes from the earlier successful decode, so a failed Base64 text leaves
  // the member as it was.
  EXPECT_EQ(back.Data, b.Data);
  err = Unmarshal(R"({"data":[1,2]})", &back);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal array into Go struct field Blob.data of type []uint8");
  // For bytes, null is a real value: it empties the list and disengages the optional.
  ASSERT_FALSE(Unmarshal(R"({"data":null,"sig":null})", &back));
  EXPECT_TRUE(back.Data.empty());
  EXPECT_FALSE(back.Sig.has_value());
}

// Optional lists and maps under kOmitEmpty, as the reference leaves out the Go types they stand
// for: a slice or map ([]string, []byte, map) when empty, nil or not; a pointer (*[]string,
// *map, *string) only when nil.
struct Lists {
  // The first three members and the next two have matching C++ types, so the type alone cannot say
  // whether an engaged empty value should be written. The kPointer flag in the field table makes
  // that choice.
  std::optional<std::vector<std::string>> Slice;
  std::optional<std::vector<uint8_t>> Bytes;
  std::optional<std::map<std::string, int>> Map;
  std::optional<std::vector<std::string>> PSlice;
  std::optional<std::map<std::string, int>> PMap;
  std::optional<std::string> PStr;
};
// PStr has no kPointer, yet an engaged empty string is still written; the flag is only needed for
// the lists and maps here.
QUELT_JSON_RECORD(Lists, (Slice, "slice", kOmitEmpty), (Bytes, "bytes", kOmitEmpty),
                  (Map, "map", kOmitEmpty), (PSlice, "pslice", kOmitEmpty, kPointer),
                  (PMap, "pmap", kOmitEmpty, kPointer), (PStr, "pstr", kOmitEmpty));

TEST(JsonEncode, OmitEmptyLeavesOutEmptySlicesButNotPointersToThem) {
  struct Case {
    const char* name;
    Lists value;
    const char* want;
  };
  // The middle case carries the point: all six members are engaged and empty, yet only the two
  // marked kPointer and the string are written.
  const Case cases[] = {
      {"unset", {}, "{}"},
      {"engaged and empty",
       {.Slice = std::vector<std::string>{},
        .Bytes = std::vector<uint8_t>{},
        .Map = std::map<std::string, int>{},
        .PSlice = std::vector<std::string>{},
        .PMap = std::map<std::string, int>{},
        .PStr = ""},
       R"({"pslice":[],"pmap":{},"pstr":""})"},
      {"filled",
       {.Slice = std::vector<std::string>{"a"},
        .Bytes = std::vector<uint8_t>{1},
        .Map = std::map<std::string, int>{{"k", 1}},
        .PSlice = std::vector<std::string>{"b"},
        .PMap = std::map<std::string, int>{{"j", 2}},
        .PStr = "s"},
       R"({"slice":["a"],"bytes":"AQ==","map":{"k":1},"pslice":["b"],"pmap":{"j":2},"pstr":"s"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustMarshal(c.value), c.want);
    // Writers with their own member order leave out the same members.
    std::string kept;
    // The visitor receives a field descriptor whose useful parts are static, so they are reached
    // through decltype(field). Omitted must give the same answer as the encoder, or code that
    // writes members in its own order would drift from Marshal.
    VisitFields<Lists>([&](auto field) {
      if (!decltype(field)::Omitted(c.value)) kept += std::string(decltype(field)::kName) + ";";
    });
    std::string written;
    for (std::string_view name : FieldNames<Lists>()) {
      // The name is searched for with its quotes, since a bare search for "slice" would also hit
      // "pslice", and "map" would hit "pmap".
      if (std::string(c.want).find("\"" + std::string(name) + "\"") != std::string::npos) {
        written += std::string(name) + ";";
      }
    }
    // Both strings are built in declaration order, so the comparison covers the order of the
    // fields as well as the selection.
    EXPECT_EQ(kept, written);
  }
}

TEST(JsonEncode, InProcessOnlyFieldsAreNeverWrittenNorRead) {
  Shape s;
  s.cache = "secret";
  EXPECT_EQ(MustMarshal(s).find("secret"), std::string::npos);
  Shape back;
  back.cache = "kept";
  // The keys match the C++ name of the member, exactly and in another case, and are still treated
  // as unknown. Unknown keys are not an error without the strict option, so the decode succeeds.
  ASSERT_FALSE(Unmarshal(R"({"cache":"x","Cache":"y"})", &back));
  EXPECT_EQ(back.cache, "kept");
}

TEST(JsonEncode, IndentAndLines) {
  // Empty containers are included because they stay on one line as {} and [], and the string holds
  // a colon and a comma because punctuation inside strings must not gain spaces or line breaks.
  Value doc = {{"a", Value::array({1, Value::object(), Value::array()})}, {"b", "x:y,z"}};
  // The prefix goes at the start of each line but the first, so the caller can place the text
  // after something already on the line.
  EXPECT_EQ(*MarshalIndent(doc, ">", "\t"),
            "{\n>\t\"a\": [\n>\t\t1,\n>\t\t{},\n>\t\t[]\n>\t],\n>\t\"b\": \"x:y,z\"\n>}");
  // MarshalLine gives the same layout with a newline at the end.
  EXPECT_EQ(*MarshalLine(doc, EncodeOptions{.indent = " "}),
            "{\n \"a\": [\n  1,\n  {},\n  []\n ],\n \"b\": \"x:y,z\"\n}\n");
  // White space before the value is dropped and white space after it kept, as the reference does.
  EXPECT_EQ(*Indent(" [ 1 , { \"k\" : \"v w\" } ] ", "", "  "),
            "[\n  1,\n  {\n    \"k\": \"v w\"\n  }\n] ");
  // The newlines in the trailing white space are copied as they are, with no prefix after them.
  EXPECT_EQ(*Indent("\t{\"a\":1}\n\r\t \n", "> ", "-"), "{\n> -\"a\": 1\n> }\n\r\t \n");
  EXPECT_EQ(*Indent("\"s\" ", "", "  "), "\"s\" ");
  EXPECT_EQ(*Indent("7", "", "  "), "7");
  // White space is removed only outside strings; the space before '>' stays. With the flag set,
  // '<', '>' and the raw U+2028 inside the string are escaped, and with it unset the text is kept
  // as it is.
  EXPECT_EQ(*Compact(" { \"a\" : \"<\xe2\x80\xa8 >\" } ", true), R"({"a":"\u003c\u2028 \u003e"})");
  EXPECT_EQ(*Compact(" { \"a\" : \"<\" } ", false), R"({"a":"<"})");
  EXPECT_FALSE(Compact("{", true).ok());
  EXPECT_TRUE(Valid(" 1 "));
  EXPECT_FALSE(Valid("1 2"));
}

TEST(JsonEncode, FailureLeavesTheBufferAsItWas) {
  // The bad number comes second, so the failure arises after an opening bracket and a valid
  // element have been handled. Whatever was appended by then has to be taken back.
  std::vector<double> v{1, std::nan("")};
  std::string buf = "prefix";
  EXPECT_TRUE(AppendJSON(&buf, v));
  EXPECT_EQ(buf, "prefix");
  ASSERT_FALSE(AppendJSON(&buf, std::vector<int>{1, 2}));
  EXPECT_EQ(buf, "prefix[1,2]");
  // Raw text is checked when it is encoded, so a broken RawMessage fails the encode and cannot
  // corrupt the document around it.
  RawMessage bad("{x}");
  EXPECT_EQ(Marshal(bad).err().Message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' "
            "looking for beginning of object key string");
}

// ---- Decoding ----

struct Header {
  std::string ID;
  int64_t Seq = 0;
};
QUELT_JSON_RECORD(Header, (ID, "id"), (Seq, "seq", kOmitEmpty));

// Head carries kEmbed and no name, so its fields appear directly between "type" and "body" and not
// as an object of their own. Keys for them are likewise looked up at the top level when decoding.
struct Event {
  std::string Type;
  Header Head;
  std::string Body;
};
QUELT_JSON_RECORD(Event, (Type, "type"), (Head, kEmbed), (Body, "body"));

struct Derived : Header {
  bool Flag = false;
};
// The second argument names the base whose fields are written first; the list after it holds only
// the members Derived adds.
QUELT_JSON_RECORD_EXTENDS(Derived, Header, (Flag, "flag"));

template <class T>
struct Page {
  std::vector<T> Items;
  std::string Next;
  // The field table sits inside the class, so a single declaration serves each instantiation of
  // the template.
  QUELT_JSON_FIELDS(Page, (Items, "items"), (Next, "next", kOmitEmpty));
};

struct Stamped {
  quelt::Time At;
  std::vector<quelt::Time> History;
};
QUELT_JSON_RECORD(Stamped, (At, "at", kOmitEmpty), (History, "history", kOmitEmpty));

TEST(JsonRecords, Times) {
  // The zero time is written even under kOmitEmpty, whereas the empty history is left out.
  Stamped s;
  EXPECT_EQ(MustMarshal(s), R"({"at":"0001-01-01T00:00:00Z"})");  // never left out
  ASSERT_FALSE(Unmarshal(
      R"({"at":"2026-12-17T19:17:55.5+08:00","history":[null,"2026-01-02T03:04:05Z"]})", &s));
  // 19:17:55.5 at +08:00 is 11:17:55.5 in UTC. Equality compares the instant, not the zone; the
  // offset is kept all the same, since the encode below writes +08:00 again.
  EXPECT_EQ(s.At, Date(2026, Month::kDecember, 17, 11, 17, 55, 500000000, Location::UTC()));
  ASSERT_EQ(s.History.size(), 2u);
  // A null inside the list still takes up an element, which holds the zero time, so the positions
  // of the other elements do not shift.
  EXPECT_EQ(s.History[0], quelt::Time());
  EXPECT_EQ(MustMarshal(s),
            R"({"at":"2026-12-17T19:17:55.5+08:00","history":["0001-01-01T00:00:00Z",)"
            R"("2026-01-02T03:04:05Z"]})");
  // A time that has no text fails the encode; one that does not parse fails the decode.
  s.At = Date(10000, Month::kJanuary, 1, 0, 0, 0, 0, Location::UTC());
  Result<std::string> out = Marshal(s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err().Message(),
            "json: error calling MarshalText for type time.Time: Time.MarshalText: year outside of "
            "range [0,9999]");
  Error err = Unmarshal(R"({"at":"yesterday"})", &s);
  ASSERT_TRUE(err);
  // The parser's own error type stays reachable through As, so callers need not compare message
  // texts.
  EXPECT_NE(As<ParseError>(err), nullptr);
}

struct Empty {};
QUELT_JSON_RECORD(Empty);

// Covers a record that adds no fields, where the macro receives just the type and its base.
struct OnlyBase : Header {};
QUELT_JSON_RECORD_EXTENDS(OnlyBase, Header);

TEST(JsonRecords, EmbeddedBaseAndTemplateRecords) {
  EXPECT_EQ(MustMarshal(Empty{}), "{}");
  Empty empty;
  EXPECT_FALSE(Unmarshal(R"({"a":1})", &empty));
  OnlyBase only;
  only.ID = "o";
  EXPECT_EQ(MustMarshal(only), R"({"id":"o"})");

  Event e{"msg", {"e1", 3}, "hi"};
  EXPECT_EQ(MustMarshal(e), R"({"type":"msg","id":"e1","seq":3,"body":"hi"})");
  Event back;
  // "SEQ" reaches a field of the embedded record, which shows that matching without regard to case
  // also applies to flattened fields, and that the keys may come in any order.
  ASSERT_FALSE(Unmarshal(R"({"SEQ":4,"id":"e2","body":"b"})", &back));
  EXPECT_EQ(back.Head.ID, "e2");
  EXPECT_EQ(back.Head.Seq, 4);
  EXPECT_EQ(back.Body, "b");

  Derived d;
  d.ID = "d";
  d.Flag = true;
  EXPECT_EQ(MustMarshal(d), R"({"id":"d","flag":true})");
  Derived dback;
  ASSERT_FALSE(Unmarshal(R"({"flag":true,"seq":9})", &dback));
  EXPECT_TRUE(dback.Flag);
  EXPECT_EQ(dback.Seq, 9);

  Page<Point> page{{{1, 2}}, ""};
  EXPECT_EQ(MustMarshal(page), R"({"items":[{"x":1,"y":2}]})");
  Page<Point> pback;
  // The message names the innermost record, Point, but gives the whole path of keys, items.x. The
  // index within the list is not part of the path.
  Error err = Unmarshal(R"({"items":[{"x":"1"}]})", &pback);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal string into Go struct field Point.items.x of type int32");
}

// What code that walks records generically sees: names in writing order with embedded and base
// records flattened, the decoder's key matching, and members reached through embeddings.
TEST(JsonRecords, FieldTableForGenericCode) {
  // Record holds for types with a field table. A Time has its own text form, and a list is not a
  // record even when its elements are.
  static_assert(Record<Event> && Record<Derived> && Record<Page<Point>>);
  static_assert(!Record<int> && !Record<quelt::Time> && !Record<std::vector<Event>>);
  auto list = [](std::span<const std::string_view> names) {
    return std::vector<std::string>(names.begin(), names.end());
  };
  EXPECT_EQ(list(FieldNames<Event>()), (std::vector<std::string>{"type", "id", "seq", "body"}));
  EXPECT_EQ(list(FieldNames<Derived>()), (std::vector<std::string>{"id", "seq", "flag"}));
  EXPECT_TRUE(FieldNames<Empty>().empty());

  // The exact name first, else the first name that matches without regard to case.
  const std::string_view names[] = {"Kind", "kind", "seq"};
  // An exact match wins even when a looser one stands earlier: "kind" gives index 1 although
  // "Kind" at index 0 also matches without regard to case. Only when no exact name exists, as for
  // "KIND", does the first loose match count.
  EXPECT_EQ(MatchKey(names, "kind"), 1u);
  EXPECT_EQ(MatchKey(names, "KIND"), 0u);
  EXPECT_EQ(MatchKey(names, "\xe2\x84\xaaIND"), 0u);  // the Kelvin sign
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "e"
  // of "eq" would be read as part of \xbf.
  EXPECT_EQ(MatchKey(names,
                     "\xc5\xbf"
                     "eq"),
            2u);  // the long s
  EXPECT_EQ(MatchKey(names, "kinds"), std::nullopt);

  Event e{"msg", {"e1", 0}, "hi"};
  std::string out;
  Writer w(&out, {});
  VisitFields<Event>([&](auto field) {
    using F = decltype(field);
    // Get returns a reference to the member, reached through the embedding, so the addition
    // changes e itself. It has to come before the Omitted check: Seq starts at 0 and would be left
    // out under kOmitEmpty, but at 5 it is written.
    if constexpr (std::is_same_v<typename F::Member, int64_t>) F::Get(e) += 5;
    if (F::Omitted(e)) return;
    // The comma depends on whether something has been written, not on the field's position, so
    // omitted members leave no stray commas. Write adds the name and the value but no braces.
    if (!out.empty()) out.push_back(',');
    F::Write(w, e);
  });
  EXPECT_EQ(e.Head.Seq, 5);
  EXPECT_EQ(out, R"("type":"msg","id":"e1","seq":5,"body":"hi")");
}

enum class Color { kRed, kBlue };
void EncodeJSON(Writer& w, Color c) { w.String(c == Color::kRed ? "red" : "blue"); }
// Handles two kinds of bad input differently. A value that is not a string is reported with
// Mismatch, after which the decode goes on with the next member; an unknown name is reported with
// Fail, which ends the decode. In both cases c keeps its old value.
void DecodeJSON(Reader& r, Color& c) {
  if (r.Peek() != Kind::kString) {
    r.Mismatch([] { return std::string("Color"); });
    return;
  }
  std::string s;
  r.StringValue(&s);
  if (s == "red" || s == "blue") {
    c = s == "red" ? Color::kRed : Color::kBlue;
  } else {
    r.Fail(Errorf("unknown color %q", s));
  }
}
// Makes kRed count as empty, so a member under kOmitEmpty is left out when red. List elements are
// not subject to this: the test below still writes "red" inside a list.
bool IsEmptyJSON(Color c) { return c == Color::kRed; }

// A decoder that breaks the contract by leaving its value unread.
struct Lazy {};
void DecodeJSON(Reader&, Lazy&) {}

// The pair MarshalText and UnmarshalText is enough for a type to be written as a JSON string and
// to serve as a map key. Its text is the letter t followed by the seconds, so 5 is "t5".
struct Stamp {
  int64_t seconds = 0;
  std::string MarshalText() const { return "t" + std::to_string(seconds); }
  Error UnmarshalText(std::string_view s) {
    // The empty check must come first, since s[0] may not be read from an empty view. The member
    // is assigned only after the number has parsed, so a failure leaves seconds as it was.
    if (s.empty() || s[0] != 't') return NewError("bad stamp");
    Result<int64_t> n = ParseInt(s.substr(1));
    if (!n.ok()) return n.err();
    seconds = *n;
    return {};
  }
};

// Needed by std::map to hold Stamp keys. It orders by number, so 9 comes before 10 in the map,
// while the output is ordered by text and puts "t10" before "t9".
bool operator<(const Stamp& a, const Stamp& b) { return a.seconds < b.seconds; }

// Count is declared last and comes last in the failing inputs below; whether it was set shows if
// the decode stopped or went on.
struct Palette {
  Color Main = Color::kRed;
  std::vector<Color> Others;
  Stamp At;
  std::map<Stamp, int> ByStamp;
  int Count = 0;
};
QUELT_JSON_RECORD(Palette, (Main, "main", kOmitEmpty), (Others, "others"), (At, "at"),
                  (ByStamp, "by_stamp", kOmitEmpty), (Count, "count"));

TEST(JsonRecords, CustomCodecsAndTextValues) {
  Palette p;
  p.Others = {Color::kBlue, Color::kRed};
  p.At.seconds = 5;
  p.ByStamp = {{Stamp{10}, 1}, {Stamp{9}, 2}};
  EXPECT_EQ(MustMarshal(p),
            R"({"others":["blue","red"],"at":"t5","by_stamp":{"t10":1,"t9":2},"count":0})");
  Palette back;
  ASSERT_FALSE(Unmarshal(R"({"main":"blue","at":"t7","by_stamp":{"t1":3}})", &back));
  EXPECT_EQ(back.Main, Color::kBlue);
  EXPECT_EQ(back.At.seconds, 7);
  EXPECT_EQ(back.ByStamp.at(Stamp{1}), 3);

  // A failing codec ends the decode: members after it are not applied.
  Palette failed;
  Error err = Unmarshal(R"({"main":"green","count":4})", &failed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(unknown color "green")");
  EXPECT_EQ(failed.Count, 0);
  err = Unmarshal(R"({"at":"x","count":4})", &failed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bad stamp");
  EXPECT_EQ(failed.Count, 0);
  std::vector<Lazy> lazy;
  // The elements are a list and a number, neither of which the decoder for Lazy consumes. The
  // reader has to notice this, or it would go on parsing from the middle of a value.
  err = Unmarshal("[[1,2],3]", &lazy);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: a custom decoder did not read its whole value");
  // A mismatch goes on.
  err = Unmarshal(R"({"main":1,"at":2,"count":4})", &failed);
  ASSERT_TRUE(err);
  // Both "main" and "at" have the wrong kind, but only the first mismatch is reported. The type
  // name comes from the callable that DecodeJSON passed to Mismatch.
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal number into Go struct field Palette.main of type Color");
  EXPECT_EQ(failed.Count, 4);
}

struct Loose {
  std::string Name;
  std::string Kind;
  std::vector<Point> Points;
  std::map<std::string, Point> ByName;
  Value Any;
  RawMessage Raw;
  Point At;
};
QUELT_JSON_RECORD(Loose, (Name, "name"), (Kind, "kind"), (Points, "points"), (ByName, "by_name"),
                  (Any, "any"), (Raw, "raw"), (At, "at"));

TEST(JsonDecode, LenientRules) {
  Loose l;
  // The target is filled in advance so the checks can tell merging from replacing: three points
  // against two in the input, one key the input leaves alone and one it overwrites, and an old
  // member in the Value.
  l.Points = {{1, 1}, {2, 2}, {3, 3}};
  l.ByName = {{"keep", {1, 1}}, {"over", {5, 5}}};
  l.Any = {{"old", 1}};
  Error err = Unmarshal(R"({
      "NAME": "n", "kind": "k", "KIND": "K2", "\u212aind": "kelvin",
      "points": [{"y": 9}, {"x": 8}],
      "by_name": {"over": {"y": 6}, "new": {"x": 7}},
      "any": {"b": [1, 2.5, 18446744073709551615, 1e400000000000000000000]},
      "raw": [ 1, {"a" : 2} ],
      "unknown": {"deep": [1, 2, {"x": "}"}]}
    })",
                        &l);
  // The number too large for a double is the only error in this input. The unknown key is skipped
  // whole, even with a brace inside one of its strings.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "json: cannot unmarshal number 1e400000000000000000000 into Go struct field Loose.any "
            "of type float64");
  EXPECT_EQ(l.Name, "n");
  EXPECT_EQ(l.Kind, "kelvin");  // case-insensitive matches, the last one wins
  // Lists decode into the elements already there and shrink to the input's length.
  ASSERT_EQ(l.Points.size(), 2u);
  // Only "y" was given for the first element, so its X of 1 is left from before the decode. Map
  // values behave the other way: "over" had X 5 and now has 0.
  EXPECT_EQ(l.Points[0].X, 1);
  EXPECT_EQ(l.Points[0].Y, 9);
  EXPECT_EQ(l.Points[1].X, 8);
  // Map values are fresh; other keys stay.
  EXPECT_EQ(l.ByName.at("over").X, 0);
  EXPECT_EQ(l.ByName.at("over").Y, 6);
  EXPECT_EQ(l.ByName.at("keep").X, 1);
  EXPECT_EQ(l.ByName.at("new").X, 7);
  // A Value is replaced; the huge number is a mismatch, left as null.
  EXPECT_EQ(MustMarshal(l.Any), R"({"b":[1,2.5,18446744073709551615,null]})");
  // The inner spacing is kept byte for byte, while the white space around the value is not
  // included.
  EXPECT_EQ(l.Raw.bytes, R"([ 1, {"a" : 2} ])");

  // null resets lists, maps, Values and raw members, and leaves the rest.
  ASSERT_FALSE(Unmarshal(
      R"({"name":null,"points":null,"by_name":null,"any":null,"raw":null,"at":null})", &l));
  // For a string, null changes nothing. A raw member instead stores the four characters null,
  // since it records the text of the value.
  EXPECT_EQ(l.Name, "n");
  EXPECT_TRUE(l.Points.empty());
  EXPECT_TRUE(l.ByName.empty());
  EXPECT_TRUE(l.Any.is_null());
  EXPECT_EQ(l.Raw.bytes, "null");
}

TEST(JsonDecode, StringsFromInput) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83dx\ude00")", "\xef\xbf\xbdx\xef\xbf\xbd"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\u0000\/\b\f")", std::string("\0/\b\f", 4)},
      {"\"a\xffz\xe2\x82\"", "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"caf\xc3\xa9 \\\\\"", "caf\xc3\xa9 \\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got;
    ASSERT_FALSE(Unmarshal(c.in, &got));
    EXPECT_EQ(got, c.want);
  }
  // Keys too: an invalid byte in a key reads as U+FFFD and then matches nothing.
  std::map<std::string, int> m;
  ASSERT_FALSE(Unmarshal("{\"k\xff\":1,\"\\u006b\":2}", &m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"k\xef\xbf\xbd", 1}, {"k", 2}}));
}

TEST(JsonDecode, ErrorsCarryOffsetsAndLeaveTheTargetAlone) {
  struct Case {
    std::string in;
    std::string message;
    int64_t offset;
  };
  const Case syntax[] = {
      {R"({"name":"x",})", "invalid character '}' looking for beginning of object key string", 13},
      {R"({"name":"x"} {})", "invalid character '{' after top-level value", 14},
      {R"({"name" "x"})", "invalid character '\"' after object key", 9},
      {R"({"name":"x" "kind":1})", "invalid character '\"' after object key:value pair", 13},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"[-]", "invalid character ']' in numeric literal", 3},
      {"[1.]", "invalid character ']' after decimal point in numeric literal", 4},
      {"[1e+]", "invalid character ']' in exponent of numeric literal", 5},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')", 5},
      {"nul", "unexpected end of JSON input", 3},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 3},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value", 1},
      {"'", "invalid character '\\'' looking for beginning of value", 1},
      {"", "unexpected end of JSON input", 0},
      {" \n", "unexpected end of JSON input", 2},
      {"01", "invalid character '1' after top-level value", 2},
  };
  for (const Case& c : syntax) {
    SCOPED_TRACE(c.in);
    // Several inputs set "name" before the syntax goes wrong. Name keeping its old value shows
    // that nothing is applied until the whole text has proved well formed.
    Loose l;
    l.Name = "before";
    Error err = Unmarshal(c.in, &l);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    const auto* se = As<SyntaxError>(err);
    ASSERT_NE(se, nullptr);
    // The offset counts the bytes read up to and including the offending one, so in "[1,]" the
    // closing bracket gives 4. When the input ends too early, it is the length of the input, which
    // is 0 for an empty text.
    EXPECT_EQ(se->offset(), c.offset);
    EXPECT_EQ(l.Name, "before");
  }

  const Case types[] = {
      {R"({"at":{"x":"1"}})",
       "json: cannot unmarshal string into Go struct field Point.at.x of type int32", 14},
      {R"({"at":{"x":[1]}})",
       "json: cannot unmarshal array into Go struct field Point.at.x of type int32", 12},
      {R"({"name":{}})",
       "json: cannot unmarshal object into Go struct field Loose.name of type string", 9},
      {R"({"points":true})",
       "json: cannot unmarshal bool into Go struct field Loose.points of type []Point", 14},
      {R"({"at":{"y":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field Point.at.y of type int32", 14},
      {R"({"by_name":{"a":3}})",
       "json: cannot unmarshal number into Go struct field Loose.by_name of type Point", 17},
      {R"([1])", "json: cannot unmarshal array into Go value of type Loose", 1},
  };
  for (const Case& c : types) {
    SCOPED_TRACE(c.in);
    Loose l;
    Error err = Unmarshal(c.in, &l);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    const auto* te = As<UnmarshalTypeError>(err);
    ASSERT_NE(te, nullptr);
    // For a string, number or literal the offset lies just past the value; for an array or object
    // it lies just past the opening bracket. In {"at":{"x":"1"}} the string ends at byte 14, while
    // with [1] in its place the bracket is byte 12.
    EXPECT_EQ(te->offset(), c.offset);
  }
}

TEST(JsonDecode, StrictRecordsRefuseUnknownKeysAtAnyDepth) {
  Loose l;
  // Two keys are unknown, "z" inside the nested record and "other" at the top. The first one met
  // is reported.
  Error err = Unmarshal(R"({"at":{"x":1,"z":2},"name":"n","other":1})", &l,
                        DecodeOptions{.disallow_unknown_fields = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: unknown field "z")");
  ASSERT_NE(As<UnknownFieldError>(err), nullptr);
  EXPECT_EQ(As<UnknownFieldError>(err)->field(), "z");
  EXPECT_EQ(l.Name, "n");  // the rest is still applied
  // Maps and Values take any key.
  EXPECT_FALSE(Unmarshal(R"({"by_name":{"q":{}},"any":{"z":1}})", &l,
                         DecodeOptions{.disallow_unknown_fields = true}));
}

// Wraps inner in the given number of arrays, so Nested(2, "1") is [[1]]. The count must not be
// negative, because it is converted to an unsigned length.
std::string Nested(int arrays, const std::string& inner) {
  return std::string(arrays, '[') + inner + std::string(arrays, ']');
}

TEST(JsonDocument, DepthLimit) {
  // The limit applies to the number of containers around a value. With 128 arrays the 1 has depth
  // 128 and passes; with 129 it has depth 129 and fails. An empty container holds nothing deeper,
  // so it may itself sit at the limit.
  EXPECT_TRUE(DecodeDocument(Nested(128, "1"), 128).ok());
  EXPECT_TRUE(DecodeDocument(Nested(129, ""), 128).ok());  // the innermost empty array is at 128
  for (const std::string& doc :
       {Nested(129, "1"), Nested(130, ""), Nested(128, "{\"a\":1}"), Nested(129, "\"s\"")}) {
    Result<Value> r = DecodeDocument(doc, 128);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "JSON nesting limit");
    EXPECT_TRUE(Is(r.err(), ErrNestingLimit));
  }
  EXPECT_TRUE(DecodeDocument(Nested(129, "1"), 129).ok());
  // With a limit of 0 only the top-level value is allowed: a scalar or an empty container passes,
  // an array with one element does not.
  EXPECT_TRUE(DecodeDocument("7", 0).ok());
  EXPECT_TRUE(DecodeDocument("[]", 0).ok());
  EXPECT_FALSE(DecodeDocument("[1]", 0).ok());

  // Without the document rules, nesting stops at 1000 containers.
  EXPECT_TRUE(Valid(Nested(1000, "")));
  Value v;
  ASSERT_FALSE(Unmarshal(Nested(1000, "1"), &v));
  // 1000 opening brackets, one digit and 1000 closing brackets make 2001 bytes.
  EXPECT_EQ(MustMarshal(v).size(), 2001u);
  // This limit counts the containers themselves, so here even an empty array at level 1001 is
  // refused.
  Error err = Unmarshal(Nested(1001, ""), &v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid character '[' exceeded max depth");
}

TEST(JsonDocument, DuplicateKeysAndTrailingData) {
  const std::string dups[] = {
      R"({"a":1,"a":2})",
      R"({"a":1,"\u0061":2})",
      R"({"request_schema":{"properties":{"x":{"type":"string","type":"number"}}}})",
      R"([1,{"b":[{"c":1,"d":{},"c":2}]}])",
  };
  for (const std::string& doc : dups) {
    SCOPED_TRACE(doc);
    Result<Value> r = DecodeDocument(doc, 128);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "duplicate object key");
    EXPECT_TRUE(Is(r.err(), ErrDuplicateKey));
    // The lenient reader takes the last one.
    Value lenient;
    EXPECT_FALSE(Unmarshal(doc, &lenient));
  }
  // The same key may appear in different objects, including one nested in another; only a repeat
  // within a single object counts.
  EXPECT_TRUE(DecodeDocument(R"({"a":{"x":1},"b":{"x":1,"y":{"x":2}}})", 128).ok());

  // White space after the value is allowed, while anything else there, even a second complete
  // value, is trailing data.
  Result<Value> r = DecodeDocument("{\"a\":1} \n\t\r ", 128);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["a"], 1);
  for (const char* doc : {"{} {}", "1 2", "{}x", "[] ,"}) {
    SCOPED_TRACE(doc);
    Result<Value> t = DecodeDocument(doc, 128);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.err().Message(), "trailing JSON data");
  }
  Result<Value> syntax = DecodeDocument("[1,", 128);
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.err().Message(), "unexpected end of JSON input");
}

struct CatalogModel {
  std::string ID;
  Number SortOrder;
  RawMessage Rule;
};
QUELT_JSON_RECORD(CatalogModel, (ID, "id"), (SortOrder, "sort_order"), (Rule, "rule"));

TEST(JsonDocument, NumbersKeepTheirText) {
  // Records read under the document rules keep a number's spelling in Number and raw members.
  CatalogModel m;
  // Passing document_depth_limit is what puts a record decode under the document rules.
  ASSERT_FALSE(Unmarshal(R"({"id":"m","sort_order":1e1,"rule":{"v":1.50,"w":[1E2]}})", &m,
                         DecodeOptions{.document_depth_limit = 128}));
  EXPECT_EQ(m.SortOrder.text, "1e1");
  EXPECT_EQ(MustMarshal(m), R"({"id":"m","sort_order":1e1,"rule":{"v":1.50,"w":[1E2]}})");
  // The Value tree holds integers exactly and other numbers as doubles.
  Result<Value> v = DecodeDocument(R"([9223372036854775807,-9223372036854775808,)"
                                   R"(18446744073709551615,18446744073709551616,1e1,-0])",
                                   128);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)[0].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_unsigned());
  EXPECT_TRUE((*v)[3].is_number_float());
  // 2^64 is one too large for uint64_t, so it becomes a double and is written with the shortest
  // digits that identify it, padded with zeros. 1e1 loses its exponent for the same reason: a
  // Value keeps the number, not the spelling.
  EXPECT_EQ(MustMarshal(*v), R"([9223372036854775807,-9223372036854775808,18446744073709551615,)"
                             R"(18446744073709552000,10,-0])");
}

TEST(JsonDecode, GenericValuesKeepTheSignOfZero) {
  for (const char* text : {"-0", "-0.0", "-0e5", "[0,-0]", R"({"z":-0})"}) {
    SCOPED_TRACE(text);
    Value v;
    ASSERT_FALSE(Unmarshal(text, &v));
    Value again;
    ASSERT_FALSE(Unmarshal(MustMarshal(v), &again));
    // Compares the texts and not the Values, because -0.0 and 0.0 are equal as numbers and a lost
    // sign would go unnoticed.
    EXPECT_EQ(MustMarshal(again), MustMarshal(v));
  }
  Value v;
  ASSERT_FALSE(Unmarshal("[0,-0,-0.0,0.0,-1]", &v));
  EXPECT_EQ(MustMarshal(v), "[0,-0,-0,0,-1]");
  // Plain 0 stays an integer. Integers have no negative zero, so -0 has to be held as a double,
  // which is why the next line can read its sign bit.
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(std::signbit(v[1].get<double>()));
}

TEST(JsonCanonical, RecordsAndValuesGiveOneEncoding) {
  // The same content as a record and as a Value: declaration order versus key order.
  Point p{3, -4};
  EXPECT_EQ(*Canonical(p), R"({"x":3,"y":-4})");
  // The members are given as y, x, s and come out as s, x, y, so the order of insertion has no
  // influence on the encoding.
  Value v = {{"y", -4}, {"x", 3}, {"s", "<\b\xff\xc3\xa9>"}};
  EXPECT_EQ(*Canonical(v), "{\"s\":\"\\u003c\\b\\ufffd\xc3\xa9\\u003e\",\"x\":3,\"y\":-4}");
  // Read back and written again, the text is stable (the invalid byte now is a real U+FFFD).
  Value back;
  ASSERT_FALSE(Unmarshal(*Canonical(v), &back));
  EXPECT_EQ(back["s"], "<\b\xef\xbf\xbd\xc3\xa9>");
  Value again;
  ASSERT_FALSE(Unmarshal(*Canonical(back), &again));
  // The comparison starts from back and not from v, since the first pass has already turned the
  // invalid byte into U+FFFD; from there on the encoding no longer changes.
  EXPECT_EQ(*Canonical(again), *Canonical(back));
  // The digest is taken over exactly those bytes.
  EXPECT_EQ(*CanonicalDigest(p), Sha256Hex(R"({"x":3,"y":-4})"));
  // The fixed digest ties the canonical form to exact bytes. The comparison above computes both
  // sides with the same code, so it would not notice a change in the hash itself.
  EXPECT_EQ(*CanonicalDigest(p),
            "8fbba7d0802b8cda07ee80fa1e32dc46db196577437752265d955ad6d8b25e39");
}

TEST(JSONValueEndTest, FindsTheEndOfTheFirstValueWithoutJudgingIt) {
  constexpr size_t npos = std::string_view::npos;
  struct Case {
    std::string_view data;
    size_t pos;
    // An index into data, one past the last byte of the value, and not a length counted from pos.
    // In the case that starts at 2 the value covers bytes 2 to 13, so the result is 14.
    size_t want;
  };
  const Case cases[] = {
      {R"({"a":"}"} {"b":1})", 0, 9},  // a brace inside a string does not close the object
      {R"(["x\"]", 2] tail)", 0, 11},  // an escaped quote stays inside its string
      {R"("a\\" rest)", 0, 5},         // an escaped backslash ends before the closing quote
      {R"(x {"a":[1,{}]})", 2, 14},    // nested containers from an offset
      {"123 456", 0, 3},               // a scalar ends at white space
      {"true,false", 0, 4},            // or at a structural character
      {"nul", 0, 3},                   // a malformed scalar runs as far as it looks like one
      {"}", 0, 0},                     // a stray close is an empty value for the decoder to refuse
      {R"({"a":[1,2)", 0, npos},       // an open container
      {R"("open)", 0, npos},           // an open string
      {"", 0, npos},
      {"1", 5, npos},
  };
  for (const Case& c : cases) {
    // A scalar that runs to the end of the data ends there, as "nul" does at 3. Open strings and
    // containers, empty data and a start past the end give npos, meaning that no end was found.
    EXPECT_EQ(ValueEnd(c.data, c.pos), c.want) << c.data << " @" << c.pos;
  }
}

}  // namespace
}  // namespace quelt::json
