/*
 * Pins down how custom models are read, validated and repaired, mostly through tables whose rows
 * pair a JSON text with the exact error or output expected. Model texts pass the strict reader
 * first and the parsed value then goes to the validator, so a row must be readable before its rule
 * is tested. The stored-document cases use small lenient records and follow one path: a failed
 * decode, the in-memory repair, a second decode and a warning. That warning is given once per
 * source and content, so the two decoding tests use different file names.
 */
#include "config/custom_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"

namespace quelt::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A stored document shaped like the user configuration: lenient records around strict models.
struct Profile {
  std::vector<CustomModel> CustomModels;
};
QUELT_JSON_RECORD(Profile, (CustomModels, "custom_models", kOmitEmpty));

// The expected decode errors contain this type's name followed by the key path from the document
// root, as in "ProviderDoc.provider.custom_models". Renaming the struct or its JSON keys therefore
// changes the texts the tests compare.
struct ProviderDoc {
  std::string Model;
  std::vector<CustomModel> CustomModels;
  std::map<std::string, Profile> ProviderProfiles;
};
QUELT_JSON_RECORD(ProviderDoc, (Model, "model", kOmitEmpty),
                  (CustomModels, "custom_models", kOmitEmpty),
                  (ProviderProfiles, "provider_profiles", kOmitEmpty));

struct StoredDoc {
  ProviderDoc Provider;
};
QUELT_JSON_RECORD(StoredDoc, (Provider, "provider"));

// A failed read is recorded without stopping the test, and the model is returned as far as it was
// filled. A bad table row can thus report twice: here, and again when its validation result
// differs.
CustomModel ParseModel(std::string_view data) {
  CustomModel m;
  Error err = strictModelJSON(data, &m);
  EXPECT_FALSE(err) << data << ": " << err.Message();
  return m;
}

// Success becomes the empty text, which lets a table row state "no error" as an empty `want`.
std::string ErrText(const Error& err) { return err ? err.Message() : ""; }

// A model "m" with one level "high" (the default) given as JSON.
std::string WithLevel(std::string_view level) {
  // The level text is pasted in unescaped, so it must be a complete JSON value such as `{}`.
  return Sprintf(R"({"id":"m","reasoning":{"default":"high","levels":{"high":%s}}})", level);
}

// Taken while this file is initialised, before the package's own files are: the tables must not
// wait for a dynamic initialiser.
const std::vector<std::string_view> kStartupEfforts(allowedEfforts.begin(), allowedEfforts.end());
const std::vector<std::string_view> kStartupRoots(allowedReasoningRoots.begin(),
                                                  allowedReasoningRoots.end());

// Also fixes the order of both tables, since ElementsAre compares position by position; the
// efforts must run from weakest to strongest.
TEST(CustomModelTables, ReadyDuringStaticInitialisation) {
  EXPECT_THAT(kStartupEfforts,
              ElementsAre("off", "minimal", "low", "medium", "high", "xhigh", "max"));
  EXPECT_THAT(kStartupRoots,
              ElementsAre("reasoning_effort", "reasoning", "thinking", "enable_thinking",
                          "output_config", "chat_template_kwargs"));
}

// The input lists its keys in reverse, so the expected text shows that members are written in the
// order of the record declaration. Map keys come out sorted ("high" before "off"), and 1.50 keeps
// its trailing zero because set values are held as raw JSON text.
TEST(CustomModelJSON, WritesMembersInOrderAndOmitsEmptyOnes) {
  CustomModel full = ParseModel(
      R"({"reasoning":{"levels":{"off":{"omit":["/reasoning"]},)"
      R"("high":{"set":{"/reasoning/effort":"high","/enable_thinking":true,"/thinking/budget":1.50}}},)"
      R"("default":"high"},"context_window":128000,"output":"text","input":"text,image","id":"m"})");
  EXPECT_EQ(
      *json::Marshal(full),
      R"({"id":"m","input":"text,image","output":"text","context_window":128000,)"
      R"("reasoning":{"default":"high","levels":{"high":{"set":{"/enable_thinking":true,)"
      R"("/reasoning/effort":"high","/thinking/budget":1.50}},"off":{"omit":["/reasoning"]}}}})");

  // The id has no omit-empty flag, so it is written even when blank.
  EXPECT_EQ(*json::Marshal(CustomModel{}), R"({"id":""})");
  // An optional that holds a record counts as present even if the record itself is empty. Its two
  // members carry no omit-empty flag either, so they appear as an empty text and, for the empty
  // map, null.
  EXPECT_EQ(*json::Marshal(CustomModel{.ID = "m", .Reasoning = CustomModelReasoning{}}),
            R"({"id":"m","reasoning":{"default":"","levels":null}})");
  EXPECT_EQ(*json::Marshal(CustomReasoningLevel{}), "{}");
}

TEST(CustomModelJSON, UnknownKeysFailAtEveryLevelInsideLenientDocuments) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The first row has an unknown key beside the list and passes; the next three put one inside the
  // model, its reasoning and a level, and fail. The last row is the older list form, whose type
  // error is what sends a stored document to the repair.
  const Case cases[] = {
      {R"({"extra":1,"custom_models":[{"id":"a"}]})", ""},
      {R"({"custom_models":[{"id":"a","bogus":1}]})", R"(json: unknown field "bogus")"},
      {R"({"custom_models":[{"id":"a","reasoning":{"default":"high","levels":{},"x":1}}]})",
       R"(json: unknown field "x")"},
      {R"({"custom_models":[{"id":"a","reasoning":{"default":"high","levels":{"high":{"set":{},"y":[]}}}}]})",
       R"(json: unknown field "y")"},
      {R"({"custom_models":["a"]})",
       "json: cannot unmarshal string into Go struct field ProviderDoc.custom_models of type "
       "CustomModel"},
  };
  for (const Case& c : cases) {
    ProviderDoc doc;
    EXPECT_EQ(ErrText(json::Unmarshal(c.doc, &doc)), c.want) << c.doc;
  }

  // The two inner records must be strict when read on their own too, not just when reached through
  // a model.
  CustomReasoningLevel level;
  EXPECT_EQ(ErrText(strictModelJSON(R"({"omit":[],"other":1})", &level)),
            R"(json: unknown field "other")");
  CustomModelReasoning reasoning;
  EXPECT_EQ(ErrText(strictModelJSON(R"({"default":"low","z":1})", &reasoning)),
            R"(json: unknown field "z")");
  // A null model leaves the value as it was.
  CustomModel kept{.ID = "k"};
  ASSERT_FALSE(strictModelJSON("null", &kept));
  EXPECT_EQ(kept.ID, "k");
}

TEST(ValidateCustomModel, Rules) {
  // Builds two levels on either side of the limit of 16 paths, which counts set and omit together:
  // 10 + 6 = 16 passes and 10 + 7 = 17 is refused. The omit list is left open here so that both
  // variants can be finished from the same text.
  std::string set10_omit7 = R"({"set":{)";
  for (int i = 0; i < 10; ++i) set10_omit7 += Sprintf(R"(%s"/reasoning/k%d":1)", i ? "," : "", i);
  set10_omit7 +=
      R"(},"omit":["/thinking/a","/thinking/b","/thinking/c","/thinking/d","/thinking/e","/thinking/f")";
  // Must be taken before the seventh path is appended below, since it closes the list after
  // "/thinking/f".
  const std::string set10_omit6 = set10_omit7 + "]}";
  set10_omit7 += R"(,"/thinking/g"]})";

  struct Case {
    std::string model;
    std::string want;
  };
  // Several rows also fix which rule is reported first. Eight levels exceed the maximum of 7 and
  // give the general levels error, although those levels are also empty and "x" is no known name.
  // An unknown default such as "ultra" gives that same error, while an unknown level beside a
  // valid default is named in its own message.
  const Case cases[] = {
      {R"({"id":" gpt"})", "模型 ID 无效"},
      {R"({"id":""})", "模型 ID 无效"},
      {R"({"id":"a\nb"})", "模型 ID 无效"},
      {Sprintf(R"({"id":"%s"})", std::string(256, 'x')), ""},
      {Sprintf(R"({"id":"%s"})", std::string(257, 'x')), "模型 ID 无效"},
      {R"({"id":"m","input":"text,image","output":"image","context_window":1})", ""},
      {R"({"id":"m","input":"image,text"})", "模型 m 的 input 必须是 text、image 或 text,image"},
      {R"({"id":"m","output":"text,image"})", "模型 m 的 output 必须是 text 或 image"},
      {R"({"id":"m","context_window":-1})", "模型 m 的 context_window 不能为负数"},
      {R"({"id":"m","reasoning":{"default":"high","levels":{}}})",
       "模型 m 的 reasoning.default 或 levels 无效"},
      {R"({"id":"m","reasoning":{"default":"ultra","levels":{"ultra":{"omit":["/reasoning"]}}}})",
       "模型 m 的 reasoning.default 或 levels 无效"},
      {R"({"id":"m","reasoning":{"default":"off","levels":{"off":{},"minimal":{},"low":{},"medium":{},"high":{},"xhigh":{},"max":{},"x":{}}}})",
       "模型 m 的 reasoning.default 或 levels 无效"},
      {R"({"id":"m","reasoning":{"default":"low","levels":{"high":{"omit":["/reasoning"]}}}})",
       "模型 m 的默认思考强度不在 levels 中"},
      {R"({"id":"m","reasoning":{"default":"high","levels":{"high":{"omit":["/reasoning"]},"ultra":{"omit":["/reasoning"]}}}})",
       R"(模型 m 不支持思考强度 "ultra")"},
      {WithLevel("{}"), "模型 m 的 high 档位没有请求参数"},
      {WithLevel(R"({"set":{},"omit":[]})"), "模型 m 的 high 档位没有请求参数"},
      {WithLevel(set10_omit7), "模型 m 的 high 档位参数过多"},
      {WithLevel(set10_omit6), ""},
      {WithLevel(R"({"set":{"/reasoning":"x"}})"),
       R"(模型 m 的 high 档位: 参数路径 "/reasoning" 的层级无效)"},
      {WithLevel(R"({"omit":["/reasoning"]})"), ""},
      {WithLevel(R"({"set":{"/reasoning_effort/x":"x"}})"),
       R"(模型 m 的 high 档位: 参数路径 "/reasoning_effort/x" 的层级无效)"},
      {WithLevel(R"({"omit":["/temperature"]})"),
       R"(模型 m 的 high 档位: 不允许修改参数路径 "/temperature")"},
      {WithLevel(
           R"({"set":{"/reasoning_effort":"high","/enable_thinking":true,"/thinking/budget":1.5}})"),
       ""},
      {WithLevel(R"({"set":{"/reasoning_effort":null}})"),
       "模型 m 的 high 档位参数 /reasoning_effort 必须是字符串、布尔值或数字"},
      {WithLevel(R"({"set":{"/reasoning_effort":{"a":1}}})"),
       "模型 m 的 high 档位参数 /reasoning_effort 必须是字符串、布尔值或数字"},
      {WithLevel(R"({"set":{"/reasoning_effort":[1]}})"),
       "模型 m 的 high 档位参数 /reasoning_effort 必须是字符串、布尔值或数字"},
      {WithLevel(R"({"set":{"/reasoning/effort":"x"},"omit":["/reasoning/effort"]})"),
       "模型 m 的 high 档位同时设置和删除 /reasoning/effort"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(ValidateCustomModel(ParseModel(c.model))), c.want) << c.model;
  }
}

// The validator puts the model and level in front of the path error but keeps that error as its
// single wrapped cause, so callers can still get at the bare text.
TEST(ValidateCustomModel, PathErrorStaysReachable) {
  Error err = ValidateCustomModel(ParseModel(WithLevel(R"({"omit":["/thinking/"]})")));
  ASSERT_TRUE(err);
  ASSERT_EQ(err.Unwrap().size(), 1u);
  EXPECT_EQ(err.Unwrap()[0].Message(), R"(参数路径 "/thinking/" 无效)");
}

TEST(ValidateReasoningPath, Table) {
  struct Case {
    std::string path;
    bool set;
    std::string want;
  };
  // The same path can be fine to remove and wrong to set: "/output_config" may be dropped whole,
  // but setting needs a key below it. "/reasoning_effort" is the reverse kind of root and takes no
  // key in either mode. A third segment is refused as a path that is not allowed, whereas an empty
  // key or one with ".", "~" or "[" is refused as invalid.
  const Case cases[] = {
      {"/reasoning_effort", true, ""},
      {"/enable_thinking", false, ""},
      {"/chat_template_kwargs/enable_thinking", true, ""},
      {"/output_config", false, ""},
      {"/output_config", true, R"(参数路径 "/output_config" 的层级无效)"},
      {"/reasoning_effort/x", false, R"(参数路径 "/reasoning_effort/x" 的层级无效)"},
      {"/temperature", true, R"(不允许修改参数路径 "/temperature")"},
      {"reasoning_effort", true, R"(不允许修改参数路径 "reasoning_effort")"},
      {"/", false, R"(不允许修改参数路径 "/")"},
      {"", false, R"(不允许修改参数路径 "")"},
      {"/reasoning/a/b", true, R"(不允许修改参数路径 "/reasoning/a/b")"},
      {"/reasoning/a.b", true, R"(参数路径 "/reasoning/a.b" 无效)"},
      {"/thinking/", true, R"(参数路径 "/thinking/" 无效)"},
      {"/thinking/a~1", true, R"(参数路径 "/thinking/a~1" 无效)"},
      {"/thinking/a[0]", false, R"(参数路径 "/thinking/a[0]" 无效)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(validateReasoningPath(c.path, c.set)), c.want) << c.path << " " << c.set;
  }
}

TEST(ValidateCustomModels, FirstFailureInOrder) {
  EXPECT_EQ(ErrText(validateCustomModels({{.ID = "a"}, {.ID = "b"}, {.ID = "a"}})), "模型 a 重复");
  // The bad id in second place is reported rather than the duplicate in third.
  EXPECT_EQ(ErrText(validateCustomModels({{.ID = "a"}, {.ID = " b"}, {.ID = "a"}})),
            "模型 ID 无效");
  EXPECT_EQ(ErrText(validateCustomModels({})), "");
}

TEST(SplitStoredModelIDs, SplitsTrimsAndDropsEmptyPieces) {
  // CR and LF each split, so the text falls into seven pieces, " a ", "b", "", "", " c", "" and
  // "", of which three survive.
  EXPECT_THAT(splitStoredModelIDs(" a ,b\r\n\n c,,"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(splitStoredModelIDs(""), ElementsAre());
  // Trimming covers Unicode spaces as well: the ideographic space before and the no-break space
  // after are both removed.
  EXPECT_THAT(splitStoredModelIDs("\u3000x\u00a0"), ElementsAre("x"));
}

TEST(RepairStoredCustomModels, Table) {
  struct Case {
    std::string doc;
    std::string bytes;  // empty: nothing repaired
    std::vector<std::string> notes;
  };
  // The counts differ by form. For text, the first number is the ids kept: "a, b\nb" gives 2 and 1
  // dropped. For a list, it is the id strings found, dropped ones included: "x", " y" and "" make
  // 3, with 2 dropped. There "x" loses to the object " x " although the object comes later, and
  // the object's own id stays untrimmed. Notes follow sorted keys, so "a" precedes "b".
  const Case cases[] = {
      {R"({"custom_models":"a, b\nb"})",
       R"({"custom_models":[{"id":"a"},{"id":"b"}]})",
       {"$.custom_models: string read as 2 model ID(s), 1 dropped"}},
      {R"({"custom_models":["x",{"id":" x ","input":"text"}," y",""]})",
       R"({"custom_models":[{"id":" x ","input":"text"},{"id":"y"}]})",
       {"$.custom_models: 3 model ID string(s) converted, 2 invalid or duplicate ID string(s) "
        "dropped"}},
      {R"({"custom_models":""})",
       R"({"custom_models":[]})",
       {"$.custom_models: string read as 0 model ID(s), 0 dropped"}},
      {R"({"b":{"custom_models":7},"a":[{"custom_models":true},{"custom_models":{"id":"x"}}]})",
       R"({"a":[{},{}],"b":{}})",
       {"$.a[0].custom_models: unsupported bool value removed",
        "$.a[1].custom_models: unsupported map[string]interface {} value removed",
        "$.b.custom_models: unsupported json.Number value removed"}},
      // Numbers keep their spelling; text comes back HTML-escaped.
      {R"({"n":12345678901234567890123,"f":1.50,"s":"<&>","custom_models":"a"})",
       R"({"custom_models":[{"id":"a"}],"f":1.50,"n":12345678901234567890123,"s":"\u003c\u0026\u003e"})",
       {"$.custom_models: string read as 1 model ID(s), 0 dropped"}},
      {R"({"custom_models":null})", "", {}},
      {R"({"custom_models":[{"id":"a"}]})", "", {}},
      {R"({"custom_models":[]})", "", {}},
      {R"({"custom_models":)", "", {}},
      {"[1,2]", "", {}},
  };
  for (const Case& c : cases) {
    StoredRepair r = repairStoredCustomModels(c.doc);
    // Empty expected bytes double as the sign that no repair took place, which works because a
    // repaired document is never empty text.
    EXPECT_EQ(r.repaired, !c.bytes.empty()) << c.doc;
    EXPECT_EQ(r.bytes, c.bytes) << c.doc;
    EXPECT_EQ(r.notes, c.notes) << c.doc;
  }
}

// Captures the default logger's output for one test.
class LogCapture {
 public:
  // The callback holds `this`, so the capture has to stay in place while it is installed. Each
  // line is copied, as the view is only a parameter of the call.
  LogCapture() {
    log::Default().SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Replaces the callback before `lines_` is destroyed. This also happens when a failed ASSERT
  // leaves the test early.
  ~LogCapture() { log::Default().SetOutput(2); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

TEST(DecodeStoredJSON, RepairsOlderListsAndWarnsOncePerContent) {
  LogCapture logs;
  const std::string doc = R"({"provider":{"model":"m","custom_models":["x",{"id":"x"}],)"
                          R"("provider_profiles":{"api_key":{"custom_models":"a,b\nb"}}}})";
  Result<StoredDoc> got = decodeStoredJSON<StoredDoc>(doc, "config.json");
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->Provider.Model, "m");
  // The string "x" is dropped as a duplicate of the object with the same id, leaving one model.
  EXPECT_EQ(got->Provider.CustomModels, (std::vector<CustomModel>{{.ID = "x"}}));
  EXPECT_EQ(got->Provider.ProviderProfiles["api_key"].CustomModels,
            (std::vector<CustomModel>{{.ID = "a"}, {.ID = "b"}}));

  // Two lists were repaired, yet there is one warning per document, with the notes joined by "; ".
  ASSERT_EQ(logs.lines().size(), 1u);
  const std::string& line = logs.lines()[0];
  EXPECT_THAT(line, HasSubstr(R"(level=WARN msg="config: repaired malformed custom_models")"));
  EXPECT_THAT(line, HasSubstr("file=config.json"));
  EXPECT_THAT(line,
              HasSubstr("repairs=\"$.provider.custom_models: 1 model ID string(s) converted, 1 "
                        "invalid or duplicate ID string(s) dropped; "
                        "$.provider.provider_profiles.api_key.custom_models: string read as 2 "
                        "model ID(s), 1 dropped\""));
  // The logged error is that of the first decode, before the repair.
  EXPECT_THAT(line, HasSubstr("decode_error=\"json: cannot unmarshal string into Go struct field "
                              "ProviderDoc.provider.custom_models of type CustomModel\""));

  // The same bytes again: no second warning. Changed bytes, or another file: warned again.
  ASSERT_TRUE(decodeStoredJSON<StoredDoc>(doc, "config.json").ok());
  EXPECT_EQ(logs.lines().size(), 1u);
  // A trailing space leaves the JSON value the same but changes the bytes, and the bytes decide
  // whether a warning is new.
  ASSERT_TRUE(decodeStoredJSON<StoredDoc>(doc + " ", "config.json").ok());
  EXPECT_EQ(logs.lines().size(), 2u);
  ASSERT_TRUE(decodeStoredJSON<StoredDoc>(doc, "desktop-provider.json").ok());
  EXPECT_EQ(logs.lines().size(), 3u);
}

TEST(DecodeStoredJSON, FailuresTheRepairCannotFix) {
  LogCapture logs;
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      // The list text is repaired, but the strict model still refuses its unknown key.
      {R"({"provider":{"custom_models":[{"id":"a","bogus":1},"b"]}})",
       R"(json: unknown field "bogus")"},
      {R"({"provider":{"model":5}})",
       "json: cannot unmarshal number into Go struct field ProviderDoc.provider.model of type "
       "string"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    Result<StoredDoc> got = decodeStoredJSON<StoredDoc>(c.doc, "fail.json");
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_EQ(got.err().Message(), c.want) << c.doc;
  }
  // Has to be checked before the decode below, which succeeds after a repair and so logs. A repair
  // whose second decode fails leaves no warning.
  EXPECT_TRUE(logs.lines().empty());

  // A removed number leaves the document without models there.
  Result<StoredDoc> got =
      decodeStoredJSON<StoredDoc>(R"({"provider":{"custom_models":3}})", "number.json");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Provider.CustomModels.empty());
}

}  // namespace
}  // namespace quelt::config
