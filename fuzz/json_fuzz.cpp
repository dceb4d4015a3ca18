// JSON decoding: the syntax checks agree with each other, compacting and indenting are stable,
// and whatever decodes (into a generic value or into a record of every member kind) encodes and
// decodes back to the same bytes.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"

namespace quelt::fuzz {
namespace {

struct Inner {
  std::string Name;
  int64_t N = 0;
  std::optional<double> F;
  std::vector<bool> Flags;
};
QUELT_JSON_RECORD(Inner, (Name, "name"), (N, "n", kOmitEmpty), (F, "f"), (Flags, "flags"));

enum class Color : int32_t { kRed, kBlue };

struct Doc {
  bool B = false;
  int8_t I8 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  Color C = Color::kRed;
  std::string S;
  std::vector<uint8_t> Bytes;
  std::vector<std::string> List;
  std::optional<std::vector<int64_t>> Ints;
  std::optional<std::string> Maybe;
  std::map<std::string, Inner> ByName;
  std::map<int64_t, std::string> ByNumber;
  Inner Nested;
  std::unique_ptr<Inner> Ptr;
  std::vector<Inner> Items;
  json::RawMessage Raw;
  json::Number Num;
  json::Value Any;
  std::chrono::nanoseconds Wait{0};
  std::string hidden;
};
QUELT_JSON_RECORD(Doc, (B, "b"), (I8, "i8"), (I32, "i32", kOmitEmpty), (I64, "i64"), (U8, "u8"),
                  (U64, "u64"), (F32, "f32"), (F64, "f64"), (C, "c"), (S, "s", kOmitEmpty),
                  (Bytes, "bytes"), (List, "list"), (Ints, "ints"), (Maybe, "maybe", kOmitEmpty),
                  (ByName, "by_name"), (ByNumber, "by_number"), (Nested, "nested"), (Ptr, "ptr"),
                  (Items, "items"), (Raw, "raw"), (Num, "num"), (Any, "any"), (Wait, "wait"),
                  (hidden, kInProcessOnly));

std::string Describe(std::string_view what, const Error& err) {
  return std::string(what) + ": " + (err ? err.Message() : "no error");
}

void CheckSyntax(std::string_view data) {
  const bool valid = json::Valid(data);
  Result<std::string> compact = json::Compact(data, false);
  QUELT_FUZZ_CHECK(valid == compact.ok(), Describe("Compact", compact.err()));
  if (!valid) return;
  QUELT_FUZZ_CHECK(json::Valid(*compact), *compact);
  Result<std::string> again = json::Compact(*compact, false);
  QUELT_FUZZ_CHECK(again.ok() && *again == *compact, *compact);
  Result<std::string> html = json::Compact(data, true);
  QUELT_FUZZ_CHECK(html.ok() && json::Valid(*html), Describe("Compact html", html.err()));
  Result<std::string> html_again = json::Compact(*html, true);
  QUELT_FUZZ_CHECK(html_again.ok() && *html_again == *html, *html);
  Result<std::string> indented = json::Indent(data, " ", "\t");
  QUELT_FUZZ_CHECK(indented.ok(), Describe("Indent", indented.err()));
  Result<std::string> back = json::Compact(*indented, false);
  QUELT_FUZZ_CHECK(back.ok() && *back == *compact, *indented);
}

// A generic value that decodes encodes, and its encoding decodes to a value with the same
// encoding.
void CheckValue(std::string_view data, int depth_limit) {
  json::Value v;
  Error err = json::Unmarshal(data, &v);
  if (err) return;
  QUELT_FUZZ_CHECK(json::Valid(data), std::string(data));
  Result<json::Value> doc = json::DecodeDocument(data, depth_limit);
  Result<std::string> encoded = json::Marshal(v);
  if (!encoded.ok()) return;
  json::Value v2;
  err = json::Unmarshal(*encoded, &v2);
  QUELT_FUZZ_CHECK(!err, Describe(*encoded, err));
  Result<std::string> encoded2 = json::Marshal(v2);
  QUELT_FUZZ_CHECK(encoded2.ok(), *encoded);
  QUELT_FUZZ_CHECK(*encoded2 == *encoded, *encoded);
  if (doc.ok()) {
    Result<std::string> doc_encoded = json::Marshal(*doc);
    QUELT_FUZZ_CHECK(doc_encoded.ok() && *doc_encoded == *encoded, *encoded);
  }
}

// Whatever a record keeps of the input (all of it, part of it after a type error, or nothing
// after a syntax error) encodes, and decodes back to the same encoding.
void CheckRecord(std::string_view data, const json::DecodeOptions& options) {
  Doc doc;
  Error err = json::Unmarshal(data, &doc, options);
  if (!err) QUELT_FUZZ_CHECK(json::Valid(data), std::string(data));
  Result<std::string> encoded = json::Marshal(doc);
  QUELT_FUZZ_CHECK(encoded.ok(),
                   Describe("Marshal after " + Describe("decode", err), encoded.err()));
  // Read back without the document depth limit: the record itself nests deeper than some.
  json::DecodeOptions reread = options;
  reread.document_depth_limit.reset();
  Doc doc2;
  err = json::Unmarshal(*encoded, &doc2, reread);
  QUELT_FUZZ_CHECK(!err, Describe(*encoded, err));
  Result<std::string> encoded2 = json::Marshal(doc2);
  QUELT_FUZZ_CHECK(encoded2.ok() && *encoded2 == *encoded, *encoded + "\n" + encoded2.value_or(""));
  Result<std::string> canonical = json::Canonical(doc);
  QUELT_FUZZ_CHECK(canonical.ok(), Describe("Canonical", canonical.err()));
}

}  // namespace
}  // namespace quelt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  if (size == 0) return 0;
  // The first byte picks the decoding options; the rest is the JSON text.
  const uint8_t mode = bytes[0];
  std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
  fuzz::CheckSyntax(data);
  fuzz::CheckValue(data, 1 + mode % 8);
  json::DecodeOptions options;
  options.disallow_unknown_fields = mode & 0x10;
  if (mode & 0x20) options.document_depth_limit = 1 + mode % 8;
  fuzz::CheckRecord(data, options);
  return 0;
}
