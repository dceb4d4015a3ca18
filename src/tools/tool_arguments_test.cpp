/*
 * Checks how argument text is folded, kept and refused, mostly by comparing lookups with a decoded
 * record. The record taskArgs covers a string, a flag and a list, so that a wrong winner among
 * repeated keys shows up in the decoded fields as well as in Find.
 */
#include "tools/tool_arguments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelt::tools {
namespace {

struct taskArgs {
  std::string Action;
  bool Background = false;
  std::vector<std::string> Paths;
};
QUELT_JSON_RECORD(taskArgs, (Action, "action"), (Background, "background"), (Paths, "paths"));

TEST(ToolArgumentsTest, LastOfKeysEqualWithoutCaseWins) {
  ToolArguments a(R"({"action":"a","Action":"b","BACKGROUND":true,"bac\u212Aground":false,)"
                  R"("nested":{"k":1,"K":2},"paths":["x"]})");
  ASSERT_TRUE(a.IsObject());
  EXPECT_EQ(a.String("action"), "b");
  EXPECT_EQ(a.String("ACTION"), "b");
  ASSERT_NE(a.Find("background"), nullptr);
  EXPECT_EQ(*a.Find("background"), json::Value(false));  // the Kelvin sign folds to k
  EXPECT_EQ(*a.Find("nested"), json::Value::parse(R"({"K":2})"));
  EXPECT_EQ(a.Find("missing"), nullptr);

  taskArgs decoded;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the decoding succeeded.
  ASSERT_FALSE(a.Decode(&decoded));
  EXPECT_EQ(decoded.Action, "b");
  EXPECT_FALSE(decoded.Background);
  EXPECT_EQ(decoded.Paths, (std::vector<std::string>{"x"}));
}

TEST(ToolArgumentsTest, RawTextIsKept) {
  const std::string raw = " {\"a\" : 1, \"a\": 2} ";
  ToolArguments a(raw);
  EXPECT_EQ(a.Raw(), raw);
  EXPECT_EQ(*a.Find("a"), json::Value(2));
}

TEST(ToolArgumentsTest, NotAnObject) {
  // The last inputs matter most: "{" and "{} x" begin like an object and fail only in the parser.
  for (const char* raw : {"", "[1]", "\"s\"", "{", "null", "{} x"}) {
    ToolArguments a(raw);
    EXPECT_FALSE(a.IsObject()) << raw;
    EXPECT_EQ(a.Find("a"), nullptr);
    taskArgs decoded;
    EXPECT_TRUE(Is(a.Decode(&decoded), ToolArguments::ErrNotObject)) << raw;
  }
  taskArgs decoded;
  EXPECT_TRUE(ToolArguments(R"({"action":5})").Decode(&decoded));  // a type error
}

TEST(ToolArgumentsTest, CopiesShareTheDecodedObject) {
  ToolArguments a(R"({"x":"y"})");
  ToolArguments b = a;
  // Equal pointers show that the copy did not parse the text again.
  EXPECT_EQ(a.Object(), b.Object());
  EXPECT_EQ(b.String("x"), "y");
}

}  // namespace
}  // namespace quelt::tools
