/*
 * Checks the validator against an independent one: a table of schema and instance pairs goes
 * through this code and through Python's jsonschema package, and the verdicts must agree pair by
 * pair. The table holds no expected results, so a new pair needs only its two texts. That
 * comparison is skipped where the package is not installed. The other tests need no Python; they
 * cover schemas that must not compile and the locations that failures report.
 */
#include "modelcatalog/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"

namespace quelt::modelcatalog {
namespace {

// Both fields are JSON text that goes unchanged into a line of the cases file. They must therefore
// be valid JSON without a line break, and a string instance needs its own quotes: R"("3")" is the
// string, "3" the number.
struct Case {
  const char* schema;
  const char* instance;
};

// Patterns keep to syntax that RE2 and Python's re read alike.
const Case kCases[] = {
    {R"({"type":"integer"})", "3"},
    {R"({"type":"integer"})", "3.0"},
    {R"({"type":"integer"})", "3.5"},
    {R"({"type":"integer"})", R"("3")"},
    {R"({"type":["string","null"]})", "null"},
    {R"({"type":["string","null"]})", "true"},
    {R"({"type":"number"})", "1e400"},
    {R"({"enum":[1,"a",null]})", "1.0"},
    {R"({"enum":[1,"a",null]})", "true"},
    {R"({"const":{"a":[1,2]}})", R"({"a":[1,2.0]})"},
    {R"({"const":{"a":[1,2]}})", R"({"a":[2,1]})"},
    {R"({"const":false})", "0"},
    {R"({"minimum":2,"maximum":5})", "5"},
    {R"({"exclusiveMinimum":0})", "0"},
    {R"({"exclusiveMaximum":1e2})", "99.999"},
    {R"({"multipleOf":0.5})", "2.5"},
    {R"({"multipleOf":3})", "10"},
    {R"({"minLength":2,"maxLength":3})", R"("日本語")"},
    {R"({"maxLength":2})", R"("日本語")"},
    {R"({"pattern":"^[a-z][a-z0-9_]*$"})", R"("low_2")"},
    {R"({"pattern":"^[a-z][a-z0-9_]*$"})", R"("2low")"},
    {R"({"pattern":"b+"})", R"("abbc")"},
    {R"({"pattern":"x"})", "12"},
    {R"({"minItems":1,"maxItems":2})", "[]"},
    {R"({"uniqueItems":true})", R"([1,{"a":1},1.0])"},
    {R"({"uniqueItems":true})", R"([1,{"a":1},{"a":2}])"},
    {R"({"items":{"type":"string"}})", R"(["a",1])"},
    {R"({"items":false})", "[]"},
    {R"({"required":["a","b"]})", R"({"a":1})"},
    {R"({"required":["a"]})", "[]"},
    {R"({"minProperties":1,"maxProperties":1})", R"({"a":1,"b":2})"},
    {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":"x"})"},
    {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})",
     R"({"a":"x","b":1})"},
    {R"({"additionalProperties":{"type":"integer"}})", R"({"a":1,"b":"c"})"},
    {R"({"propertyNames":{"pattern":"^[a-z]+$"}})", R"({"ab":1,"Cd":2})"},
    {R"({"propertyNames":{"maxLength":2}})", R"({"ab":1})"},
    {R"({"allOf":[{"type":"integer"},{"minimum":3}]})", "2"},
    {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "4"},
    {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "2"},
    {R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "4"},
    {R"({"oneOf":[{"type":"integer"},{"minimum":3}]})", "2"},
    {R"({"not":{"type":"null"}})", "null"},
    {R"({"if":{"properties":{"k":{"const":"a"}}},"then":{"required":["x"]},"else":{"required":["y"]}})",
     R"({"k":"a","x":1})"},
    {R"({"if":{"properties":{"k":{"const":"a"}}},"then":{"required":["x"]},"else":{"required":["y"]}})",
     R"({"k":"b","x":1})"},
    {R"({"if":{"type":"string"},"then":{"minLength":2}})", R"("a")"},
    {R"({"if":{"type":"string"},"then":{"minLength":2}})", "5"},
    {R"({"then":{"type":"string"}})", "5"},
    {R"({"properties":{"a":true},"unevaluatedProperties":false})", R"({"a":1,"b":2})"},
    {R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1})"},
    {R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1,"b":1})"},
    {R"({"anyOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"b":true}}],"unevaluatedProperties":false})",
     R"({"a":1,"b":1})"},
    {R"({"anyOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"b":true}}],"unevaluatedProperties":false})",
     R"({"a":"s","b":1})"},
    {R"({"if":{"properties":{"k":{"const":1}}},"then":{"properties":{"x":true}},"unevaluatedProperties":false})",
     R"({"k":1,"x":2})"},
    {R"({"if":{"properties":{"k":{"const":1}}},"then":{"properties":{"x":true}},"unevaluatedProperties":false})",
     R"({"k":2,"x":2})"},
    {R"({"unevaluatedProperties":{"type":"integer"}})", R"({"a":1,"b":"x"})"},
    {R"({"$ref":"#/$defs/p","$defs":{"p":{"properties":{"a":true}}},"unevaluatedProperties":false})",
     R"({"a":1})"},
    {R"({"$defs":{"pos":{"type":"integer","minimum":1}},"items":{"$ref":"#/$defs/pos"}})", "[1,0]"},
    {R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}},"additionalProperties":false}},"$ref":"#/$defs/node"})",
     R"({"next":{"next":{}}})"},
    {R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}},"additionalProperties":false}},"$ref":"#/$defs/node"})",
     R"({"next":{"next":{"x":1}}})"},
    {R"({"type":"array","items":{"$ref":"#"}})", "[[[]],[1]]"},
    {R"({"type":"array","items":{"$ref":"#"}})", "[[[]],[]]"},
    {R"({"properties":{"a/b":{"type":"string"}},"$ref":"#/properties/a~1b"})", R"("s")"},
    {"true", "{}"},
    {"false", "{}"},
};

// The Python interpreter that has jsonschema: Debian's first (where python3-jsonschema puts
// it), then whatever python3 the search path gives.
std::string PythonWithJSONSchema() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    Command probe({python, "-c", "import jsonschema"});
    // Run gives an error when the command fails, so a false result means that the import worked.
    // An interpreter without the package is passed over like one that is absent.
    if (!probe.Run(Background())) return python;
  }
  return "";
}

TEST(SchemaTest, VerdictsMatchPythonJSONSchema) {
  std::string python = PythonWithJSONSchema();
  // GTEST_SKIP returns from the test, so the empty name is never run as a command.
  if (python.empty()) GTEST_SKIP() << "python3-jsonschema is not installed (scripts/setup.sh)";

  Result<std::string> dir = MkdirTemp("", "schema-oracle-*");
  ASSERT_TRUE(dir.ok()) << dir.err().Message();
  std::string lines;
  // One verdict per case in table order; the script prints in the same order, which is what lets
  // the two be matched by index.
  std::vector<bool> ours;
  for (const Case& c : kCases) {
    // Builds one object per line, such as {"schema":{"minimum":2},"instance":5}. The two texts are
    // spliced in as they are, because quoting them would turn them into strings.
    lines += std::string("{\"schema\":") + c.schema + ",\"instance\":" + c.instance + "}\n";
    Result<Node> schema = decodeJSONDepth(c.schema, 128);
    Result<Node> instance = decodeJSONDepth(c.instance, 128);
    ASSERT_TRUE(schema.ok() && instance.ok()) << c.schema << " " << c.instance;
    Result<std::shared_ptr<const Schema>> compiled = compileSchema(*schema);
    // Every schema in the table must compile; one that is meant to be refused belongs in the next
    // test.
    ASSERT_TRUE(compiled.ok()) << c.schema << ": " << compiled.err().Message();
    bool valid = (*compiled)->IsValid(*instance);
    // The reporting path must reach the same verdict as the quick one.
    EXPECT_EQ(valid, !(*compiled)->Validate(*instance)) << c.schema << " " << c.instance;
    ours.push_back(valid);
  }
  std::string cases_path = *dir + "/cases.jsonl";
  // Errors are true when something went wrong, so EXPECT_FALSE and ASSERT_FALSE on one mean
  // success.
  ASSERT_FALSE(WriteFile(cases_path, lines));

  // Python's json module reads the file line by line and the script prints 1 or 0 for each. It
  // names the 2020-12 validator outright, so a schema without "$schema" is judged by the same
  // dialect as here.
  const char* script = R"py(
import json, sys
from jsonschema import Draft202012Validator
for line in open(sys.argv[1], encoding="utf-8"):
    case = json.loads(line)
    print(1 if Draft202012Validator(case["schema"]).is_valid(case["instance"]) else 0)
)py";
  // With -c, the arguments after the script start at sys.argv[1], which is where it looks for the
  // path.
  Command cmd({python, "-c", script, cases_path});
  Result<std::string> out = cmd.Output(Background());
  ASSERT_TRUE(out.ok()) << out.err().Message();
  // Trimming removes the newline that print leaves after the last verdict, so it cannot count as
  // an extra line.
  std::vector<std::string_view> verdicts = SplitLines(TrimSpace(*out));
  // Must stop the test when it fails, since the loop indexes both lists with the same i.
  ASSERT_EQ(verdicts.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], verdicts[i] == "1")
        << "schema " << kCases[i].schema << " instance " << kCases[i].instance;
  }
  EXPECT_FALSE(RemoveAll(*dir));
}

// Covers schemas that must fail to compile, so that the problem shows up before any instance is
// checked.
TEST(SchemaTest, ReferencesThatNeedLoadingAreRefused) {
  for (const char* schema :
       {R"({"$ref":"https://example.com/s.json"})", R"({"$ref":"other.json#/a"})"}) {
    Result<std::shared_ptr<const Schema>> compiled = compileSchema(*decodeJSONDepth(schema, 128));
    ASSERT_FALSE(compiled.ok()) << schema;
    // The text is compared whole: the compiler adds neither the reference nor any other detail to
    // it.
    EXPECT_EQ(compiled.err().Message(), kSchemaLoadingDisabled);
  }
  // This pointer stays inside the document but leads nowhere, which is an error of its own and not
  // a refused load.
  EXPECT_FALSE(compileSchema(*decodeJSONDepth(R"({"$ref":"#/$defs/missing"})", 128)).ok());
  // The group is never closed, so the pattern fails while the schema is compiled rather than at
  // the first match.
  EXPECT_FALSE(compileSchema(*decodeJSONDepth(R"({"pattern":"(a"})", 128)).ok());
  // Only the 2020-12 dialect is accepted, with or without the empty fragment.
  EXPECT_FALSE(compileSchema(*decodeJSONDepth(
                                 R"({"$schema":"http://json-schema.org/draft-07/schema#"})", 128))
                   .ok());
}

// Follows one failure through a property, an array and a reference, the three ways a location
// grows in this schema.
TEST(SchemaTest, FailuresNameInstanceAndSchemaLocations) {
  auto compiled = compileSchema(*decodeJSONDepth(
      R"({"properties":{"a":{"items":{"$ref":"#/$defs/s"}}},"$defs":{"s":{"type":"string"}}})",
      128));
  ASSERT_TRUE(compiled.ok());
  Error err = (*compiled)->Validate(*decodeJSONDepth(R"({"a":["x",2]})", 128));
  const auto* failure = As<SchemaValidationError>(err);
  ASSERT_NE(failure, nullptr);
  // The item "x" is a string and passes; only 2 fails. The enclosing "properties", "items" and
  // "$ref" fail with it but add no entries of their own.
  ASSERT_EQ(failure->failures().size(), 1u);
  // The pointer names member "a" and then index 1, counted from zero.
  EXPECT_EQ(failure->failures()[0].instance_location, "/a/1");
  // The location follows the path that was taken, through "$ref", and not the place where the
  // target stands, which would be "/$defs/s/type".
  EXPECT_EQ(failure->failures()[0].keyword_location, "/properties/a/items/$ref/type");
  EXPECT_EQ(failure->failures()[0].keyword, "type");
}

}  // namespace
}  // namespace quelt::modelcatalog
