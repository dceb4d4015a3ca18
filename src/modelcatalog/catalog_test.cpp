/*
 * Tests the strict JSON reader, the exact integer parser and the catalogue record built on them.
 * The reader is checked for its limits on depth, repeated keys and trailing data, and then for
 * plain grammar against the project's own decoder. The record test follows one model from source
 * text through Validate, MarshalModel and cloneModel, to show which details of the text survive
 * each step.
 */
#include "modelcatalog/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/json.h"
#include "modelcatalog/json_tree.h"
#include "modelcatalog/validate.h"
#include "testutil/fake_model_gateway.h"

namespace quelt::modelcatalog {
namespace {

std::string Nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The limit counts containers, not the scalar inside them: 128 arrays around a number pass and 129
// fail.
TEST(StrictReaderTest, DepthDuplicatesAndTrailingData) {
  EXPECT_TRUE(decodeJSONDepth(Nested(128, "1"), 128).ok());
  Result<Node> deep = decodeJSONDepth(Nested(129, "1"), 128);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.err().Message(), "JSON nesting limit");
  EXPECT_EQ(decodeJSONDepth(R"({"a":1,"a":2})", 128).err().Message(), "duplicate object key");
  EXPECT_EQ(decodeJSONDepth(R"({"x":{"properties":{"a":{},"a":{}}}})", 128).err().Message(),
            "duplicate object key");
  EXPECT_EQ(decodeJSONDepth("{} {}", 128).err().Message(), "trailing JSON data");
  // Repeated keys in small and large objects, first or last, written plainly or escaped.
  std::string large = "{";
  for (int i = 0; i < 40; ++i) {
    large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  const std::pair<std::string, bool> keys[] = {
      {R"({"a":1,"\u0061":2})", false},
      {R"({"\u0061":1,"b":{"a":1},"a":2})", false},
      {R"({"a":{"a":{"a":1}},"b":{"a":1,"b":2}})", true},
      {large + R"("k0":0})", false},
      {large + R"("k39":0})", false},
      {large + R"("k\u0033\u0039":0})", false},
      {large + R"("k40":0})", true},
  };
  for (const auto& [in, ok] : keys) {
    Result<Node> n = decodeJSONDepth(in, 128);
    EXPECT_EQ(n.ok(), ok) << in;
    if (!n.ok()) {
      EXPECT_EQ(n.err().Message(), "duplicate object key") << in;
    }
  }
  // Whitespace after the value does not count as trailing data.
  Result<Node> spaced = decodeJSONDepth("{\"a\": [1.50, \"\\u00e9\"]} \n\t", 128);
  ASSERT_TRUE(spaced.ok());
  // Numbers keep their text; strings are decoded.
  EXPECT_EQ(spaced->Find("a")->items[0].text, "1.50");
  EXPECT_EQ(spaced->Find("a")->items[1].text, "\xC3\xA9");
}

TEST(StrictReaderTest, GrammarAgreesWithTheProjectDecoder) {
  // No outcome is written beside these inputs: json::Valid decides it, so both parsers must agree
  // on each row. Keep repeated keys and deep nesting out of this list, because the strict reader
  // has its own rules for them.
  const char* inputs[] = {
      "",
      " ",
      "{",
      "{}",
      "[]",
      "[1,]",
      "[,1]",
      R"({"a":})",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({,"a":1})",
      "01",
      "-0",
      "-",
      "1.",
      "1.5e",
      "1e+5",
      "-1.25E-3",
      ".5",
      "tru",
      "true",
      "nul",
      "null",
      R"("\q")",
      R"("\u12g4")",
      R"("\u00e9\n")",
      "\"ab",
      "\"a\x01b\"",
      "\"\xff\"",
      R"([1 2])",
      R"({"a":[{"b":null}]})",
      "[1]]",
      "1 2",
  };
  for (const char* in : inputs) {
    EXPECT_EQ(decodeJSONDepth(in, 128).ok(), json::Valid(in)) << in;
  }
}

TEST(IntegerTest, ExactWholeNumbersInRange) {
  struct Row {
    const char* text;
    bool ok;
    int64_t want;
  };
  // Whole numbers count however they are written: 200e-2 is 2. Both ends of the range must be
  // exact, which rules out going through a double, since 9223372036854775807 would round up to
  // 9223372036854775808 and no longer fit.
  const Row rows[] = {
      {"2", true, 2},
      {"2.0", true, 2},
      {"2e0", true, 2},
      {"200e-2", true, 2},
      {"1e3", true, 1000},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"2.5", false, 0},
      {"1e19", false, 0},
      {"0.0e5", true, 0},
  };
  for (const Row& row : rows) {
    Result<int64_t> got = ParseInteger(row.text);
    ASSERT_EQ(got.ok(), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(*got, row.want) << row.text;
    } else {
      EXPECT_EQ(got.err().Message(), "integer outside int64") << row.text;
    }
  }
  Integer v;
  // Null is refused like an out-of-range number, so it cannot pass for zero.
  EXPECT_EQ(json::Unmarshal("null", &v).Message(), "integer outside int64");
}

TEST(CatalogRecordTest, NumbersKeepTheirTextAndRawBytesStayOut) {
  std::string entry = testutil::CatalogModelJSON("m");
  size_t at = entry.find(R"("sort_order":1)");
  // The lengths 14 and 23 are those of the searched texts and must change with them. If the
  // fixture no longer contains a text, find returns npos and replace throws.
  entry.replace(at, 14, R"("sort_order":1e1)");
  at = entry.find(R"("context_window":128000)");
  entry.replace(at, 23, R"("context_window":1e3)");
  const std::string doc = testutil::CatalogDocumentJSON({entry});
  Result<Catalog> c = Validate(doc);
  ASSERT_TRUE(c.ok()) << c.err().Message();
  const Model& m = c->Data[0];
  // The parsed value and the source text are kept side by side: 1e3 reads as 1000, while 1e1 stays
  // as written.
  EXPECT_EQ(m.ContextWindow.value, 1000);
  EXPECT_EQ(m.SortOrder.text, "1e1");
  EXPECT_EQ(m.Raw, entry);
  EXPECT_EQ(c->Raw, doc);

  // The copy still holds the old Raw, yet the added rule appears in the output, so MarshalModel
  // writes from the fields. A rule with an empty value is written without a "value" member.
  Model edited = m;
  edited.Defaults.push_back(DefaultRule{"/stream", "omit", {}});
  Result<std::string> out = MarshalModel(edited);
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find(R"("sort_order":1e1)"), std::string::npos);
  EXPECT_NE(out->find(R"({"path":"/stream","mode":"omit"})"), std::string::npos);
  EXPECT_EQ(out->find("Raw"), std::string::npos);

  Result<Model> copy = cloneModel(m);
  ASSERT_TRUE(copy.ok());
  // The marshalled form leaves Raw out, so a clone made by a marshal round trip alone would lose
  // it.
  EXPECT_EQ(copy->Raw, m.Raw);
  EXPECT_EQ(copy->Reasoning.Levels.size(), 2u);
  // Level values stay as raw JSON, so the quotes belong to the expected bytes.
  EXPECT_EQ(copy->Reasoning.Levels[1].Set.at("/reasoning_effort").bytes, R"("high")");
}

}  // namespace
}  // namespace quelt::modelcatalog
