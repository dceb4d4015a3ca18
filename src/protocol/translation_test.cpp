/*
 * Pins down the rules for a translation request at three levels: normalising a selection, reading
 * a request from JSON, and the exact bytes written for the records. The normalising tests call
 * NormalizeTranslationSelection directly and compare both the cut strings and the counts. The JSON
 * tests go through UnmarshalJSON or the generic json::Unmarshal and also look at the target
 * record, which must keep the selection as received or stay as it was after a failure. Expected
 * error texts are compared in full, so rewording a message breaks these tests.
 */
#include "protocol/translation.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::protocol {
namespace {

// Here n counts units, not bytes: 4000 copies of a three-byte character reserve and fill 12000
// bytes. Units are appended whole, so no character is split.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Characters, not bytes, are counted: every unit here is a three-byte character.
TEST(NormalizeTranslationSelectionTest, CutsTextAndWidensTheContextLimit) {
  const std::string text = Repeat("字", 5000);
  // The kept text has 4000 characters, which lifts the context limit from 600 to 4000. The context
  // has 4100, so its first 100 characters (300 bytes) are dropped, exactly the run of the other
  // character.
  const std::string context = Repeat("前", 100) + Repeat("后", 4000);
  Result<NormalizedTranslation> got =
      NormalizeTranslationSelection({.Text = " \n" + text + "\t ", .Context = context});
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->Selection.Text, Repeat("字", 4000));
  EXPECT_EQ(got->Selection.Context, Repeat("后", 4000));
  EXPECT_EQ(got->Selection.TargetLanguage, "zh-CN");
  // InputCharacters is 5000, not 5004: the white space around the text is trimmed before counting.
  EXPECT_EQ(got->Result, (TranslationResult{.Translation = "",
                                            .Truncated = true,
                                            .InputCharacters = 5000,
                                            .TranslatedCharacters = 4000}));
}

TEST(NormalizeTranslationSelectionTest, ContextKeepsItsEnd) {
  // 50 + 650 makes 700 characters against a limit of max(600, 10) = 600. The first 100 go: the 50
  // one-byte letters and 50 of the two-byte ones, 150 bytes in all. Cutting by bytes would give
  // another result.
  const std::string context = Repeat("a", 50) + Repeat("é", 650);
  Result<NormalizedTranslation> got = NormalizeTranslationSelection(
      {.Text = "0123456789", .Context = "  " + context + "\n", .TargetLanguage = "en-US"});
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->Selection.Text, "0123456789");
  EXPECT_EQ(got->Selection.Context, Repeat("é", 600));
  EXPECT_EQ(got->Selection.TargetLanguage, "en-US");
  EXPECT_EQ(
      got->Result,
      (TranslationResult{.Truncated = false, .InputCharacters = 10, .TranslatedCharacters = 10}));
}

TEST(NormalizeTranslationSelectionTest, BlankContextBecomesTheKeptText) {
  // The last value is the ideographic space U+3000, which must be trimmed like ASCII white space
  // for the context to count as empty.
  for (std::string context : {"", " \t\n", "\u3000"}) {
    Result<NormalizedTranslation> got =
        NormalizeTranslationSelection({.Text = "  hello\n", .Context = context});
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->Selection.Text, "hello");
    // The fallback is the trimmed text, not the raw "  hello\n".
    EXPECT_EQ(got->Selection.Context, "hello") << "context " << context;
  }
}

TEST(NormalizeTranslationSelectionTest, Refusals) {
  struct Case {
    TranslationSelection in;
    std::string want;  // "" when accepted
  };
  // A quarter is 65536 bytes. In the accepted case below, 131072 bytes of text, 131067 of context
  // and 5 of target make exactly 262144, the bound itself; the refused one has a single byte of
  // context more.
  const std::string quarter(MaxTranslationRequestBytes / 4, 'a');
  const Case cases[] = {
      {{.Text = "x", .TargetLanguage = "auto"}, "unsupported translation target"},
      {{.Text = "x", .TargetLanguage = "en"}, "unsupported translation target"},
      {{.Text = "x", .TargetLanguage = "EN-us"}, "unsupported translation target"},
      {{.Text = "x", .TargetLanguage = " en-US"}, "unsupported translation target"},
      {{.Text = "x", .TargetLanguage = "pt-BR"}, ""},
      {{.Text = "x", .TargetLanguage = ""}, ""},
      {{.Text = " \n\t\u3000", .TargetLanguage = "en-US"}, "selection text is required"},
      {{.Text = "", .TargetLanguage = "auto"}, "selection text is required"},
      // The size bound counts raw bytes of all three members and comes before any other check.
      {{.Text = quarter + quarter,
        .Context = quarter + quarter.substr(5),
        .TargetLanguage = "de-DE"},
       ""},
      {{.Text = quarter + quarter,
        .Context = quarter + quarter.substr(4),
        .TargetLanguage = "de-DE"},
       "translation input is too large"},
      {{.Text = "", .Context = std::string(MaxTranslationRequestBytes + 1, ' ')},
       "translation input is too large"},
  };
  // Some inputs break two rules at once and so fix the order of the checks: size first, then
  // missing text, then target.
  for (const Case& c : cases) {
    Result<NormalizedTranslation> got = NormalizeTranslationSelection(c.in);
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed operands only when the check fails, so err() is not
      // called on an accepted result.
      EXPECT_TRUE(got.ok()) << c.in.TargetLanguage << ": " << got.err().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.want;
      EXPECT_EQ(got.err().Message(), c.want);
    }
  }
}

TEST(TranslateSelectionJSONTest, KeepsTheSelectionAsReceived) {
  OpTranslateSelection op;
  // An Error converts to true on failure, so ASSERT_FALSE means success. The space before the
  // object and the newline after it are part of the test: both must be accepted.
  ASSERT_FALSE(UnmarshalJSON(
      R"( {"type":"translate_selection","id":"op-1","selection":{"text":"  hi  ","context":"",)"
      R"("target_language":""}} )"
      "\n",
      &op));
  EXPECT_EQ(op.ID, "op-1");
  // The spaces stay and the target is still empty, although normalising would give "hi" and
  // "zh-CN": the normalised copy serves only as a check.
  EXPECT_EQ(op.Selection, (TranslationSelection{.Text = "  hi  "}));
}

TEST(TranslateSelectionJSONTest, StrictFailuresLeaveTheRecordUnchanged) {
  // 262044 bytes of text and 101 of context make 262145, one over the selection's bound, while the
  // JSON around them adds only 47 bytes and stays below 263168.
  const std::string text(MaxTranslationRequestBytes - 100, 'a');
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"id":"x","extra":1,"selection":{"text":"a"}})", R"(json: unknown field "extra")"},
      {R"({"id":"x","selection":{"text":"a","lang":"en"}})", R"(json: unknown field "lang")"},
      {R"({"id":"x","selection":{"text":"a"}}{"id":"y"})", "invalid translation input"},
      {R"({"id":"x","selection":{"text":"a"}} x)", "invalid translation input"},
      {R"({"id":"x","selection":{"text":"a"})", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {R"({"id":"x","selection":{"text":"  "}})", "selection text is required"},
      {R"({"id":"x","selection":{"text":"a","target_language":"auto"}})",
       "unsupported translation target"},
      // Within the byte bound of the JSON text, yet over that of the selection.
      {R"({"id":"x","selection":{"text":")" + text + R"(","context":")" + std::string(101, 'c') +
           R"("}})",
       "translation input is too large"},
      // Over the byte bound: refused whatever it holds.
      {"{" + std::string(MaxTranslationRequestBytes + 1024, ' '), "translation input is too large"},
  };
  for (const Case& c : cases) {
    OpTranslateSelection op;
    // A marker value, so that a write to the record before the last check has passed would show.
    op.ID = "before";
    Error err = UnmarshalJSON(c.in, &op);
    ASSERT_TRUE(err) << c.want;
    // Some inputs are over 262144 bytes long, so only their start is printed.
    EXPECT_EQ(err.Message(), c.want) << c.in.substr(0, 80);
    EXPECT_EQ(op.ID, "before");
    EXPECT_EQ(op.Selection, TranslationSelection{});
  }
}

// The generic decoder reads the operation through the strict reader too.
TEST(TranslateSelectionJSONTest, GenericDecoderIsTheStrictOne) {
  OpTranslateSelection op;
  ASSERT_FALSE(json::Unmarshal(R"({"id":"op-2","selection":{"text":"Bonjour"}})", &op));
  EXPECT_EQ(op.ID, "op-2");
  EXPECT_EQ(op.Selection.Text, "Bonjour");

  // The same record is reused on purpose: it must still hold "op-2" after both failures below.
  Error err = json::Unmarshal(R"({"id":"op-3","selection":{"text":"x"},"more":true})", &op);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: unknown field "more")");
  err = json::Unmarshal(R"({"id":"op-3","selection":{"text":""}})", &op);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "selection text is required");
  EXPECT_EQ(op.ID, "op-2");
}

TEST(TranslationRecordsTest, GoldenBytes) {
  OpTranslateSelection op;
  op.ID = "op-1";
  op.Selection = {.Text = "a<b", .TargetLanguage = "en-US"};
  EXPECT_EQ(
      *json::Marshal(op),
      R"({"id":"op-1","selection":{"text":"a\u003cb","context":"","target_language":"en-US"}})");

  EventSelectionTranslated event;
  event.Result = {.Translation = "你好",
                  .Truncated = true,
                  .InputCharacters = 4001,
                  .TranslatedCharacters = 4000};
  // The id was never set, yet "id":"" is expected, as this record lists it without kOmitEmpty.
  // Non-ASCII text is written as it is, not escaped.
  EXPECT_EQ(*json::Marshal(event),
            R"({"id":"","result":{"translation":"你好","truncated":true,"input_characters":4001,)"
            R"("translated_characters":4000}})");
}

}  // namespace
}  // namespace quelt::protocol
