// Records whose codec is compiled once (QUELT_JSON_EXTERN / QUELT_JSON_INSTANTIATE) read and write
// exactly what the same records do with the codec instantiated where they are used.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quelt::json {
namespace {

// Each shape twice: once compiled once, once instantiated at each use.
struct OnceInner {
  int32_t X = 0;
  std::string Note;
};
QUELT_JSON_RECORD(OnceInner, (X, "x"), (Note, "note", kOmitEmpty));
QUELT_JSON_EXTERN(OnceInner);

struct PlainInner {
  int32_t X = 0;
  std::string Note;
};
QUELT_JSON_RECORD(PlainInner, (X, "x"), (Note, "note", kOmitEmpty));

struct OnceHeader {
  std::string ID;
};
QUELT_JSON_RECORD(OnceHeader, (ID, "id"));
QUELT_JSON_EXTERN(OnceHeader);

struct PlainHeader {
  std::string ID;
};
QUELT_JSON_RECORD(PlainHeader, (ID, "id"));

struct OnceOuter {
  OnceHeader Header;
  OnceInner Inner;
  std::vector<OnceInner> List;
  std::optional<OnceInner> Maybe;
  std::map<std::string, OnceInner> ByName;
};
QUELT_JSON_RECORD(OnceOuter, (Header, kEmbed), (Inner, "inner"), (List, "list"),
                  (Maybe, "maybe", kOmitEmpty), (ByName, "by_name"));
QUELT_JSON_EXTERN(OnceOuter);

struct PlainOuter {
  PlainHeader Header;
  PlainInner Inner;
  std::vector<PlainInner> List;
  std::optional<PlainInner> Maybe;
  std::map<std::string, PlainInner> ByName;
};
QUELT_JSON_RECORD(PlainOuter, (Header, kEmbed), (Inner, "inner"), (List, "list"),
                  (Maybe, "maybe", kOmitEmpty), (ByName, "by_name"));

// Derived from a record compiled once: its own fields must not be lost to the base's codec.
struct OnceDerived : OnceInner {
  bool Flag = false;
};
QUELT_JSON_RECORD_EXTENDS(OnceDerived, OnceInner, (Flag, "flag"));

QUELT_JSON_INSTANTIATE(OnceInner);
QUELT_JSON_INSTANTIATE(OnceHeader);
QUELT_JSON_INSTANTIATE(OnceOuter);

template <class T>
std::string Encode(const T& v) {
  Result<std::string> out = Marshal(v);
  return out.ok() ? *out : "error: " + out.err().Message();
}

// Decodes data into a fresh record and writes it again; a decode failure's text otherwise.
template <class T>
std::string Reencode(std::string_view data) {
  T v;
  if (Error err = Unmarshal(data, &v)) return "error: " + err.Message();
  return Encode(v);
}

TEST(JSONExternTest, CompiledOnceReadsAndWritesAsInstantiated) {
  const std::string_view inputs[] = {
      R"({})",
      R"({"id":"a","inner":{"x":1,"note":"n"},"list":[{"x":2},{"x":3,"note":"<"}],)"
      R"("maybe":{"x":4},"by_name":{"b":{"x":5},"a":{"x":6}}})",
      R"({"ID":"case","INNER":{"X":7},"extra":true,"list":null,"maybe":null})",
      R"({"inner":5})",
      R"({"list":[{"x":"wrong"},{"x":8}]})",
      R"({"by_name":{"k":{"x":1.5}}})",
      R"({"inner":{"x":1})",
  };
  // Error texts name the records, whose names differ by their prefix only.
  auto as_plain = [](std::string text) {
    for (size_t at = text.find("Once"); at != std::string::npos; at = text.find("Once", at)) {
      text.replace(at, 4, "Plain");
    }
    return text;
  };
  for (std::string_view in : inputs) {
    EXPECT_EQ(as_plain(Reencode<OnceOuter>(in)), Reencode<PlainOuter>(in)) << in;
  }
  EXPECT_EQ(Reencode<OnceHeader>(R"({"ID":"h"})"), R"({"id":"h"})");
  EXPECT_EQ(Reencode<OnceOuter>(R"({"inner":5})"),
            "error: json: cannot unmarshal number into Go struct field OnceOuter.inner of type "
            "OnceInner");
}

TEST(JSONExternTest, DerivedRecordKeepsItsOwnFields) {
  OnceDerived d;
  d.X = 1;
  d.Flag = true;
  EXPECT_EQ(Encode(d), R"({"x":1,"flag":true})");
  OnceDerived back;
  ASSERT_FALSE(Unmarshal(R"({"x":2,"note":"n","flag":true})", &back));
  EXPECT_EQ(back.X, 2);
  EXPECT_EQ(back.Note, "n");
  EXPECT_TRUE(back.Flag);
}

}  // namespace
}  // namespace quelt::json
