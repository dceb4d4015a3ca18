/*
 * Drives Validate with documents built from fixture models, most often by changing one model and
 * comparing the exact refusal text. Edited builds such a document and ReasonOf takes the reason
 * out of the resulting error. Because validation stops at the first fault, the expected texts also
 * pin the order of the checks. Other tests cover accepted shapes, the depth limit by a direct call
 * to checkSchema, failures of the JSON reader, and the agreement between Validate and
 * decodeCatalog on the bytes they keep.
 */
#include "modelcatalog/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "modelcatalog/errors.h"
#include "testutil/fake_model_gateway.h"

namespace quelt::modelcatalog {
namespace {

using J = nlohmann::json;

// A one-model document whose model has been changed by edit.
std::string Edited(const std::function<void(J&)>& edit,
                   std::string_view protocol = "openai_chat_completions") {
  // The model's ID is "m1", which rows with a fixed "/model" rule depend on: the value "m1"
  // matches it and "x" does not.
  J model = J::parse(testutil::CatalogModelJSON("m1", protocol));
  edit(model);
  return testutil::CatalogDocumentJSON({quelt::json::Marshal(model).value()});
}

// Gives the reason alone, without the stage prefix that Message() carries. An error of another
// type yields a marked text instead of a null dereference, so the failed comparison shows what
// came back.
std::string ReasonOf(const Error& err) {
  const auto* e = As<CatalogError>(err);
  return e == nullptr ? "<not a catalog error: " + err.Message() + ">" : e->reason();
}

// The second model covers the protocol that requires a version header. An empty model list is
// valid as well: the response schema admits it and the loop over models has nothing to do.
TEST(ValidateTest, AcceptsFixtureModelsAndEmptyData) {
  Result<Catalog> c = Validate(testutil::CatalogDocumentJSON(
      {testutil::CatalogModelJSON("a"), testutil::CatalogModelJSON("b", "anthropic_messages")}));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  ASSERT_EQ(c->Data.size(), 2u);
  EXPECT_EQ(c->Data[1].Protocol.Headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(c->Data[0].ContextWindow.value, 128000);
  EXPECT_TRUE(Validate(testutil::CatalogDocumentJSON({})).ok());
}

// Each row must break only the rule it names, or an earlier check would answer in its place.
// Reasons that begin with "model[0]:" come from the checks per model; a bare "response schema
// mismatch" means the document was stopped before the typed decode.
TEST(ValidateTest, RefusesWithTheDocumentedReason) {
  struct Row {
    const char* name;
    std::function<void(J&)> edit;
    const char* protocol;
    std::string reason;
  };
  // The pointer text and the value are captured by copy, so the edit can run after this call has
  // returned. Assigning through a JSON pointer also adds a member that is not there yet, as the
  // row for "/extra" needs.
  auto set = [](const char* ptr, J v) {
    return [p = std::string(ptr), v](J& m) { m[J::json_pointer(p)] = v; };
  };
  // An empty parent stands for the model itself, so erase("", "parameter_notes") removes a
  // top-level key.
  auto erase = [](const char* parent, const char* key) {
    return [p = std::string(parent), k = std::string(key)](J& m) {
      (p.empty() ? m : m[J::json_pointer(p)]).erase(k);
    };
  };
  const char* oa = "openai_chat_completions";
  const char* an = "anthropic_messages";
  const Row rows[] = {
      {"no parameter_notes", erase("", "parameter_notes"), oa, "model[0]: missing parameter_notes"},
      {"no default_policy", erase("", "default_policy"), oa, "model[0]: missing default_policy"},
      {"no stream_done", erase("/capabilities", "stream_done"), oa,
       "model[0]: missing capability stream_done"},
      {"no headers", erase("/protocol", "headers"), oa, "model[0]: missing protocol headers"},
      {"messages with bearer", set("/protocol/authentication", "bearer"), an,
       "model[0]: invalid Messages authentication/headers"},
      {"openai with version header",
       set("/protocol/headers", J{{"anthropic-version", "2023-06-01"}}), oa,
       "model[0]: invalid OpenAI authentication/headers"},
      {"marker mismatch", set("/capabilities/stream_done", "message_stop"), oa,
       "model[0]: protocol/stream marker mismatch"},
      {"$ref in request schema", set("/request_schema/properties/x", J{{"$ref", "#"}}), oa,
       "model[0]: unsupported schema keyword"},
      {"schema not an object", set("/request_schema/type", "array"), oa,
       "model[0]: request schema must describe an object"},
      {"bad dialect", set("/request_schema/$schema", "http://json-schema.org/draft-07/schema#"), oa,
       "model[0]: unsupported request schema dialect"},
      {"protected path", set("/defaults", J::parse(R"([{"path":"/messages","mode":"omit"}])")), oa,
       "model[0]: protected default path"},
      {"model default",
       set("/defaults", J::parse(R"([{"path":"/model","mode":"default","value":"m1"}])")), oa,
       "model[0]: protected default path"},
      {"model fixed other id",
       set("/defaults", J::parse(R"([{"path":"/model","mode":"fixed","value":"x"}])")), oa,
       "model[0]: fixed model must match ID"},
      {"fixed overlaps default",
       set("/defaults", J::parse(R"([{"path":"/stream_options","mode":"fixed","value":{}},
                                        {"path":"/stream_options/include_usage","mode":"default","value":true}])")),
       oa, "model[0]: assignment overlaps fixed default"},
      {"overlapping set",
       set("/reasoning/levels/0/set",
           J::parse(R"({"/stream_options":{},"/stream_options/include_usage":true})")),
       oa, "model[0]: overlapping reasoning assignments"},
      {"set over fixed",
       [](J& m) {
         // Both halves are needed: the fixed default claims "/temperature", and the first
         // reasoning level then tries to set the same path. Either one alone would not cause this
         // refusal.
         m["defaults"] = J::parse(R"([{"path":"/temperature","mode":"fixed","value":1}])");
         m["reasoning"]["levels"][0]["set"] = J::parse(R"({"/temperature":0.5})");
       },
       oa, "model[0]: reasoning overlaps fixed default"},
      {"tilde", set("/defaults", J::parse(R"([{"path":"/a~1","mode":"omit"}])")), oa,
       "model[0]: invalid object pointer"},
      {"double slash",
       set("/defaults", J::parse(R"([{"path":"/stream_options//x","mode":"omit"}])")), oa,
       "model[0]: empty pointer segment"},
      {"parent type list",
       [](J& m) {
         // A type list containing "object" is still refused, because schemaAt wants a single
         // string there. The omit rule is what makes the walk pass through this parent on its way
         // to include_usage.
         m["request_schema"]["properties"]["stream_options"]["type"] = J::array({"object", "null"});
         m["defaults"] = J::parse(R"([{"path":"/stream_options/include_usage","mode":"omit"}])");
       },
       oa, "model[0]: pointer parent is not an explicit object"},
      {"undeclared target", set("/defaults", J::parse(R"([{"path":"/nope","mode":"omit"}])")), oa,
       "model[0]: pointer target is not declared"},
      {"value violates", set("/defaults/0/value", 7), oa,
       "model[0]: rule value violates target schema"},
      {"duplicate path",
       set("/defaults",
           J::parse(
               R"([{"path":"/temperature","mode":"omit"},{"path":"/temperature","mode":"omit"}])")),
       oa, "model[0]: duplicate default path"},
      {"duplicate level", set("/reasoning/levels/1/id", "low"), oa,
       "model[0]: duplicate reasoning level"},
      {"default level missing", set("/reasoning/default", "max"), oa,
       "model[0]: default reasoning level not found"},
      {"response schema: level id", set("/reasoning/levels/0/id", "Low"), oa,
       "response schema mismatch"},
      {"response schema: window", set("/context_window", 0), oa, "response schema mismatch"},
      {"response schema: path", set("/protocol/path", "/v1/messages"), oa,
       "response schema mismatch"},
      {"response schema: extra key", set("/extra", 1), oa, "response schema mismatch"},
      {"response schema: rule without value",
       set("/defaults/0", J{{"path", "/temperature"}, {"mode", "fixed"}}), oa,
       "response schema mismatch"},
  };
  // ASSERT_FALSE ends the whole test at the first row that is wrongly accepted, since reading the
  // error of a good result would make no sense. A wrong reason only marks its row, and the
  // remaining rows still run.
  for (const Row& row : rows) {
    Result<Catalog> c = Validate(Edited(row.edit, row.protocol));
    ASSERT_FALSE(c.ok()) << row.name;
    EXPECT_EQ(ReasonOf(c.err()), row.reason) << row.name;
  }
}

// These are the near neighbours of refused rows: a fixed "/model" equal to the model's ID, and an
// omit rule inside a fixed path, which assigns nothing and so does not collide.
TEST(ValidateTest, AcceptedRuleShapes) {
  const std::function<void(J&)> edits[] = {
      [](J& m) { m["defaults"] = J::parse(R"([{"path":"/model","mode":"fixed","value":"m1"}])"); },
      [](J& m) {
        m["defaults"] = J::parse(R"([{"path":"/stream_options","mode":"fixed","value":{}},
                                        {"path":"/stream_options/include_usage","mode":"omit"}])");
      },
  };
  for (const auto& edit : edits) {
    Result<Catalog> c = Validate(Edited(edit));
    EXPECT_TRUE(c.ok()) << c.err().Message();
  }
}

// The second model has two faults, a repeated ID and a missing key, and the ID is tested first.
// The full message is compared here, so the stage prefix is checked too; this reason carries no
// model index.
TEST(ValidateTest, DuplicateIDWinsOverOtherFaults) {
  J second = J::parse(testutil::CatalogModelJSON("a"));
  second.erase("parameter_notes");
  Result<Catalog> c = Validate(testutil::CatalogDocumentJSON(
      {testutil::CatalogModelJSON("a"), quelt::json::Marshal(second).value()}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err().Message(), "modelcatalog contract: empty or duplicate model ID");
}

TEST(ValidateTest, RequestSchemaComplexityLimit) {
  std::string deep = R"({"type":"string"})";
  // After 65 wraps the inner string schema sits at depth 65, one past the limit of 64. Only 66
  // nodes are counted, far below 10000, so it is the depth that triggers the refusal.
  for (int i = 0; i < 65; ++i) deep = R"({"type":"object","properties":{"a":)" + deep + "}}";
  // Every wrap adds two nested JSON objects, the schema and its properties, which makes 65 * 2 + 1
  // = 131. The reader's limit is set to 200 so that it does not refuse the text before checkSchema
  // sees it.
  Result<Node> node = decodeJSONDepth(deep, 200);
  ASSERT_TRUE(node.ok());
  int count = 0;
  Error err = checkSchema(*node, 0, &count);
  EXPECT_EQ(err.Message(), "request schema complexity limit");
}

// The message is the same whatever the reader objected to, as its own error is passed along only
// as the cause. Text after the document is refused when it is a second value, but trailing white
// space is accepted.
TEST(ValidateTest, StrictReaderFailuresAreJSONStage) {
  std::string doc = testutil::CatalogDocumentJSON({testutil::CatalogModelJSON("a")});
  const std::string bad[] = {
      doc + " {}",
      R"({"object":"list","object":"list"})",
      // A duplicate key deep inside a request schema.
      testutil::CatalogDocumentJSON({[] {
        std::string m = testutil::CatalogModelJSON("a");
        size_t at = m.find(R"("model":{"type":"string"})");
        return m.insert(at + 8, R"("type":"string",)");
      }()}),
  };
  for (const std::string& d : bad) {
    Result<Catalog> c = Validate(d);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.err().Message(), "modelcatalog json: invalid JSON");
  }
  EXPECT_TRUE(Validate(doc + " \n\t ").ok());
}

TEST(ValidateTest, TypedModelsMatchTheWholeDocumentDecode) {
  // Request schemas with white space, escapes and nesting, whose bytes must come through as
  // they stand in the document, and models around them that must decode as they would alone.
  std::string spaced = testutil::CatalogModelJSON("a");
  const std::string from = R"("request_schema":{)";
  const size_t at = spaced.find(from);
  // Without this guard a changed fixture would make replace throw on npos instead of failing with
  // a clear assertion.
  ASSERT_NE(at, std::string::npos);
  spaced.replace(at, from.size(),
                 std::string(R"("request_schema" :  {"description": "x\u0041\n" ,)") + "\n ");
  const std::string doc = testutil::CatalogDocumentJSON(
      {spaced, testutil::CatalogModelJSON("b", "anthropic_messages"), testutil::CatalogModelJSON("c")});
  Result<Catalog> fast = Validate(doc);
  ASSERT_TRUE(fast.ok()) << fast.err().Message();
  Result<Catalog> whole = decodeCatalog(doc);
  ASSERT_TRUE(whole.ok()) << whole.err().Message();
  ASSERT_EQ(fast->Data.size(), 3u);
  ASSERT_EQ(whole->Data.size(), 3u);
  EXPECT_NE(fast->Data[0].RequestSchema.bytes.find(std::string(R"("x\u0041\n" ,)") + "\n "),
            std::string::npos)
      << fast->Data[0].RequestSchema.bytes;
  // The two decoders are compared model by model, so a slip in where one model's bytes end would
  // also show in the neighbours of the spaced one.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fast->Data[i].RequestSchema.bytes, whole->Data[i].RequestSchema.bytes) << i;
    EXPECT_EQ(fast->Data[i].Raw, whole->Data[i].Raw) << i;
    EXPECT_EQ(MarshalModel(fast->Data[i]).value(), MarshalModel(whole->Data[i]).value()) << i;
  }
  EXPECT_EQ(fast->Raw, doc);
}

TEST(ValidateTest, LimitDocumentIsValid) {
  Result<Catalog> c = Validate(testutil::LimitCatalogDocument(600 * 1024));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  // Validate accepts an empty list too, so this makes sure that the document really held a model.
  EXPECT_GE(c->Data.size(), 1u);
}

}  // namespace
}  // namespace quelt::modelcatalog
