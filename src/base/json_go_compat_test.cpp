// Every JSON entry of testdata/go_compat_vectors.json, checked byte for byte.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "testutil/gtest/source_paths.h"

namespace quelt::json {
namespace {

// Only a may be left out. The key b is written even for an empty string, so a default Inner still
// has a member.
struct Inner {
  int64_t A = 0;
  std::string B;
};
QUELT_JSON_RECORD(Inner, (A, "a", kOmitEmpty), (B, "b"));

// Every field is marked kOmitEmpty and the fields differ in kind, so one default value shows what
// counts as empty for each of them.
struct Omit {
  bool Bool = false;
  int64_t Int = 0;
  uint64_t Uint = 0;
  double Float = 0;
  std::string Str;
  std::vector<std::string> Slice;
  std::map<std::string, int> Map;
  std::optional<int> Ptr;
  Inner Nested;
  std::optional<Inner> PInner;
  RawMessage Raw;
  quelt::Time Time;
  Value Any;
};
QUELT_JSON_RECORD(Omit, (Bool, "bool", kOmitEmpty), (Int, "int", kOmitEmpty),
                  (Uint, "uint", kOmitEmpty), (Float, "float", kOmitEmpty),
                  (Str, "str", kOmitEmpty), (Slice, "slice", kOmitEmpty), (Map, "map", kOmitEmpty),
                  (Ptr, "ptr", kOmitEmpty), (Nested, "inner", kOmitEmpty),
                  (PInner, "pinner", kOmitEmpty), (Raw, "raw", kOmitEmpty),
                  (Time, "time", kOmitEmpty), (Any, "any", kOmitEmpty));

// The counterpart without kOmitEmpty. Slice and Map are optional so that an absent container and
// an empty one are separate states, which noomit_nil and noomit_empty compare.
struct NoOmit {
  std::optional<std::vector<std::string>> Slice;
  std::optional<std::map<std::string, int>> Map;
  std::optional<int> Ptr;
  std::optional<Inner> PInner;
  RawMessage Raw;
  Value Any;
  Inner Nested;
  std::string Skip;
  std::string Dash;
  quelt::Time Time;
};
// Skip has no key at all, while the key of Dash is a literal hyphen.
QUELT_JSON_RECORD(NoOmit, (Slice, "slice"), (Map, "map"), (Ptr, "ptr"), (PInner, "pinner"),
                  (Raw, "raw"), (Any, "any"), (Nested, "inner"), (Skip, kInProcessOnly),
                  (Dash, "-"), (Time, "time"));

struct Decode {
  std::string ID;
  std::string UserName;
  int64_t Count = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
};
QUELT_JSON_RECORD(Decode, (ID, "id"), (UserName, "user_name"), (Count, "count"), (Tags, "tags"),
                  (Meta, "meta"));

// An empty error means the call must succeed. input_base64 can carry bytes that a JSON string
// could not hold unchanged, such as invalid UTF-8.
struct Vector {
  std::string name;
  std::string kind;
  RawMessage input;
  std::string input_base64;
  std::string output;
  std::string error;
};
QUELT_JSON_RECORD(Vector, (name, "name"), (kind, "kind"), (input, "input"),
                  (input_base64, "input_base64"), (output, "output"), (error, "error"));

// Each character adds six bits, and a byte is taken off the top once eight are there. For TWE= two
// characters give 12 bits, so M comes out and 4 bits stay; the third makes 10, so a comes out, and
// the padding ends the loop.
std::string Base64Decode(std::string_view in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    // The character must be in the alphabet, as a failed find is not checked. Old bits shifted out
    // of acc have already been written.
    acc = acc << 6 | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Reads the number straight from the raw bytes, so the input does not depend on the decoder's own
// float handling. Text that is no number leaves 0.
double InputDouble(const Vector& v) {
  double d = 0;
  std::from_chars(v.input.bytes.data(), v.input.bytes.data() + v.input.bytes.size(), d);
  return d;
}

// The result of the call a vector describes: output bytes, or the call's error.
struct Outcome {
  std::string output;
  Error err;
};

template <class T>
Outcome FromResult(Result<T> r) {
  if (!r.ok()) return {"", r.err()};
  return {std::move(r).value(), {}};
}

// start is a copy the caller may fill in beforehand, so the output also shows which fields the
// input left alone.
Outcome DecodeThenMarshal(const Vector& v, Decode start, const DecodeOptions& options) {
  std::string input = Base64Decode(v.input_base64);
  Error err = Unmarshal(input, &start, options);
  Outcome out = FromResult(Marshal(start));
  // A decode error does not end the call: the record is written in whatever state decoding left
  // it, and the vector checks that output together with the decode error.
  out.err = err;
  return out;
}

// Kinds that carry their input in the vector are handled first; the rest are chosen by name, and
// their values are built here.
Outcome RunVector(const Vector& v) {
  if (v.kind == "marshal_string") return FromResult(Marshal(Base64Decode(v.input_base64)));
  if (v.kind == "unmarshal_then_marshal") {
    Decode start;
    // Values the input does not mention must survive decoding, and these make that visible in the
    // output.
    start.ID = "keep";
    start.Count = 7;
    start.Tags = {"keep"};
    return DecodeThenMarshal(v, start, {});
  }
  if (v.kind == "decode_disallow_unknown") {
    return DecodeThenMarshal(v, {}, DecodeOptions{.disallow_unknown_fields = true});
  }
  if (v.name == "indent_empty_containers") {
    Value doc = {{"e", Value::array()}, {"m", Value::object()}, {"n", nullptr}};
    return FromResult(MarshalIndent(doc, "", "  "));
  }
  if (v.name == "indent_record") {
    NoOmit r;
    r.Slice = std::vector<std::string>{"a", "b"};
    // Map is present but empty, while Ptr and PInner stay absent, so the indented output contains
    // both states.
    r.Map.emplace();
    r.Nested.A = 1;
    return FromResult(MarshalIndent(r, "", "  "));
  }
  if (v.name == "no_html_escape") {
    std::map<std::string, std::string> doc{{"s", "<a>&\u2028"}};
    return FromResult(MarshalLine(doc, EncodeOptions{.escape_html = false}));
  }
  if (v.name == "time_zero") return FromResult(Marshal(quelt::Time()));
  if (v.name == "time_micro_utc") {
    // 123456000 nanoseconds are 123456 microseconds, so the last three digits of the fraction are
    // zeros; time_nanos below uses a fraction of only 100 nanoseconds.
    return FromResult(
        Marshal(Date(2026, Month::kDecember, 17, 19, 17, 55, 123456000, Location::UTC())));
  }
  if (v.name == "time_nanos") {
    return FromResult(Marshal(Date(2026, Month::kDecember, 17, 19, 17, 55, 100, Location::UTC())));
  }
  if (v.name == "time_whole_offset") {
    return FromResult(
        Marshal(Date(2026, Month::kDecember, 17, 19, 17, 55, 0, FixedZone("", 8 * 60 * 60))));
  }
  if (v.name == "float32_pt1") return FromResult(Marshal(0.1f));
  if (v.name == "float32_third") return FromResult(Marshal(1.0f / 3.0f));
  // The two unsupported names must be tested before the float_ prefix below, which they also
  // match.
  if (v.name == "float_unsupported_+Inf") {
    return FromResult(Marshal(std::numeric_limits<double>::infinity()));
  }
  if (v.name == "float_unsupported_NaN") {
    return FromResult(Marshal(std::numeric_limits<double>::quiet_NaN()));
  }
  if (v.name.rfind("float_", 0) == 0) return FromResult(Marshal(InputDouble(v)));
  if (v.name == "int64_max") return FromResult(Marshal(std::numeric_limits<int64_t>::max()));
  if (v.name == "int64_min") return FromResult(Marshal(std::numeric_limits<int64_t>::min()));
  if (v.name == "uint64_max") return FromResult(Marshal(std::numeric_limits<uint64_t>::max()));
  if (v.name == "map_int_keys") {
    // The map iterates as -1, 9, 10, but as text the keys sort as -1, 10, 9, so the vector tells
    // the two orders apart.
    return FromResult(Marshal(std::map<int, std::string>{{-1, "c"}, {10, "a"}, {9, "b"}}));
  }
  if (v.name == "map_sorted") {
    // By bytes the keys sort as 10, 9, B, _, a, aa, b, é: digits, then capitals, then the
    // underscore, then small letters, then non-ASCII.
    std::map<std::string, int> m{{"b", 1},  {"a", 2}, {"B", 3},  {"_", 4},
                                 {"aa", 5}, {"é", 6}, {"10", 7}, {"9", 8}};
    return FromResult(Marshal(m));
  }
  if (v.name == "nested_any") {
    Value obj = {{"y", Value::array()}, {"z", 1}};
    Value doc = {{"list", Value::array({1, "two", nullptr, true, 2.5, obj})}};
    return FromResult(Marshal(doc));
  }
  if (v.name == "noomit_nil") return FromResult(Marshal(NoOmit{}));
  if (v.name == "noomit_empty") {
    NoOmit r;
    r.Slice.emplace();
    r.Map.emplace();
    r.Raw = RawMessage("[1,2]");
    // Set so that the output would differ if this field were ever written.
    r.Skip = "never written";
    r.Dash = "d";
    return FromResult(Marshal(r));
  }
  if (v.name == "omit_all_empty") return FromResult(Marshal(Omit{}));
  if (v.name == "omit_present_zero_values") {
    Omit r;
    // Ptr holds a zero, PInner a default record and Any the number 0: present values, as opposed
    // to the absent ones of omit_all_empty.
    r.Ptr = 0;
    r.PInner.emplace();
    r.Raw = RawMessage(R"({"x":"<y>"})");
    r.Any = 0;
    return FromResult(Marshal(r));
  }
  if (v.name == "raw_message_html") {
    // The raw text has spaces, a line break and angle brackets, so it exercises both the
    // compacting and the HTML escaping in RawJSON.
    return FromResult(Marshal(RawMessage("{\"a\": \"<b>\",\n  \"c\": [1, 2]}")));
  }
  // A vector without a case fails the test instead of passing unnoticed.
  ADD_FAILURE() << "no case for vector " << v.name;
  return {};
}

std::vector<Vector> LoadVectors() {
  std::ifstream in(testutil::TestdataDir() + "/go_compat_vectors.json", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::vector<Vector> vectors;
  // The vectors are read with the decoder under test. Unknown fields are refused, so a misspelled
  // key in the file is an error and not a silently empty field.
  Error err = Unmarshal(buf.str(), &vectors, DecodeOptions{.disallow_unknown_fields = true});
  EXPECT_FALSE(err) << err.Message();
  return vectors;
}

TEST(JsonGoCompat, EveryVector) {
  std::vector<Vector> vectors = LoadVectors();
  // Stops here if loading failed, since an empty list would skip the loop entirely.
  ASSERT_GT(vectors.size(), 50u);
  int checked = 0;
  for (const Vector& v : vectors) {
    if (v.kind.rfind("sprintf", 0) == 0) continue;  // Sprintf's own entries
    SCOPED_TRACE(v.name);
    Outcome got = RunVector(v);
    // The output is compared even when an error is expected, because a failed decode still yields
    // a written record.
    EXPECT_EQ(got.output, v.output);
    if (v.error.empty()) {
      EXPECT_FALSE(got.err) << got.err.Message();
    } else {
      // Ends the test when the expected error is absent, so that the message is read only from a
      // real one.
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.Message(), v.error);
    }
    ++checked;
  }
  // An exact count, to be changed whenever a JSON vector is added or removed; it notices entries
  // that were dropped or skipped by mistake.
  EXPECT_EQ(checked, 60);
}

}  // namespace
}  // namespace quelt::json
