/*
 * Exercises the literature settings through their public functions against a config document in
 * the fixture's home directory. Tests either write the document as raw JSON or build it through
 * the save functions, then compare what the loads return and sometimes the text left on disk. An
 * Error converts to true when it holds a failure, so EXPECT_FALSE around a call means that it
 * succeeded. Config() tests false while there is no document, which is how the tests show that a
 * refused save or a clear created nothing.
 */
#include "config/literature.h"

#include <gtest/gtest.h>

#include <string>

#include "config/provider_test_home.h"

namespace quelt::config {
namespace {

using testing::ErrText;

class LiteratureTest : public testing::ProviderHomeTest {
 protected:
  // A failed load is recorded as a test failure and then yields empty preferences, so the test
  // goes on without reading a value that is not there.
  LiteratureParsingPreferences Prefs() {
    Result<LiteratureParsingPreferences> p = LoadLiteratureParsingPreferences(home_);
    EXPECT_TRUE(p.ok()) << p.err().Message();
    return p.ok() ? *p : LiteratureParsingPreferences{};
  }
  // A failed load also returns false, but the expectation above has failed the test by then, so it
  // cannot pass for a disabled switch.
  bool Enabled() {
    Result<bool> on = LoadTextInEnabled(home_);
    EXPECT_TRUE(on.ok()) << on.err().Message();
    return on.ok() && *on;
  }
};

// Spelled out as literals, so a changed default in the implementation makes these tests fail.
const LiteratureParsingPreferences kDefaults{.DefaultParser = "docling",
                                             .ManualSelection = "ask",
                                             .TextInCLIMode = "free",
                                             .DoclingMode = "standard",
                                             .DoclingEnrichFormula = false};

// The clearing calls must come before EnableTextIn, which creates the document and would hide one
// wrongly created by them.
TEST_F(LiteratureTest, WithoutDocumentReadsDefaultsAndClearingCreatesNothing) {
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(Prefs(), kDefaults);
  EXPECT_FALSE(DisableTextIn(home_));
  EXPECT_FALSE(ClearTextInCredential(home_));
  EXPECT_FALSE(ClearZoteroCredential(home_));
  EXPECT_FALSE(Config());
  EXPECT_FALSE(EnableTextIn(home_));
  EXPECT_TRUE(Config());
  EXPECT_TRUE(Enabled());
}

TEST_F(LiteratureTest, StoredCredentialEnablesUntilDisabled) {
  // The document has no switch, so the credential alone enables TextIn. The parser and the paid
  // mode are set so that their fallbacks can be seen, and "extra" stands for an unknown member.
  WriteConfig(R"({"version":1,"literature":{"textin":{"app_id":"a","secret_code":"s"},)"
              R"("default_parser":"textin","textin_cli_mode":"paid","extra":[1]}})");
  EXPECT_TRUE(Enabled());
  ASSERT_FALSE(DisableTextIn(home_));
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(Prefs().DefaultParser, "docling");
  // Members this version does not know survive the rewrite.
  EXPECT_NE(Config()->find(R"("extra")"), std::string::npos);

  // Enabling stores an explicit true. Clearing the credential then moves the mode from "paid" to
  // "free" but leaves that switch alone.
  ASSERT_FALSE(EnableTextIn(home_));
  ASSERT_FALSE(ClearTextInCredential(home_));
  EXPECT_EQ(Prefs().TextInCLIMode, "free");
  EXPECT_TRUE(Enabled());  // the explicit switch stays on

  // Starts again from a document without a switch, where removing the credential is enough to
  // disable TextIn.
  WriteConfig(R"({"version":1,"literature":{"textin":{"app_id":"a","secret_code":"s"}}})");
  ASSERT_FALSE(ClearTextInCredential(home_));
  EXPECT_FALSE(Enabled());  // no switch, no credential
}

TEST_F(LiteratureTest, TextInCredentialIsTrimmedAndMustBeComplete) {
  EXPECT_EQ(ErrText(SaveTextInCredential(home_, {.AppID = "   ", .SecretCode = "s"})),
            "config: complete TextIn credential is required");
  EXPECT_FALSE(Config());
  // Only the ID and the secret are trimmed; the leading space in " t" has to come back unchanged.
  ASSERT_FALSE(
      SaveTextInCredential(home_, {.AppID = " abc ", .SecretCode = "sec\n", .VerifiedAt = " t"}));
  Result<LoadedCredential<TextInCredential>> got = LoadTextInCredential(home_);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Complete);
  EXPECT_EQ(got->Value,
            (TextInCredential{.AppID = "abc", .SecretCode = "sec", .VerifiedAt = " t"}));
  EXPECT_TRUE(Enabled());
}

TEST_F(LiteratureTest, VerificationIsRecordedOnlyForTheSameCredential) {
  ASSERT_FALSE(SaveTextInCredential(home_, {.AppID = "a", .SecretCode = "old"}));
  const TextInCredential verified{.AppID = "a", .SecretCode = "old"};
  // Replaces the secret while the copy above still holds "old", as happens when a user saves a new
  // credential during a running verification.
  ASSERT_FALSE(SaveTextInCredential(home_, {.AppID = "a", .SecretCode = "new"}));
  EXPECT_EQ(ErrText(MarkTextInCredentialVerified(home_, verified, "2026-01-01T00:00:00Z")),
            "config: TextIn credential changed during verification");
  // The refused call must not leave its timestamp on the new credential.
  EXPECT_EQ(LoadTextInCredential(home_)->Value.VerifiedAt, "");

  ASSERT_FALSE(MarkTextInCredentialVerified(home_, {.AppID = "a", .SecretCode = "new"}, "T1"));
  EXPECT_EQ(LoadTextInCredential(home_)->Value.VerifiedAt, "T1");
}

TEST_F(LiteratureTest, ZoteroCredentialRules) {
  EXPECT_EQ(ErrText(SaveZoteroCredential(home_, {.APIKey = "k", .UserID = "u"})),
            "config: complete Zotero credential is required");
  EXPECT_FALSE(Config());
  // ZoteroUsername is left out and the save still succeeds, which shows that it is optional.
  ASSERT_FALSE(
      SaveZoteroCredential(home_, {.APIKey = " k ", .UserID = "u", .HalvikAIUsername = "me "}));
  Result<LoadedCredential<ZoteroCredential>> got = LoadZoteroCredential(home_);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Complete);
  EXPECT_EQ(got->Value, (ZoteroCredential{.APIKey = "k", .UserID = "u", .HalvikAIUsername = "me"}));
  // Checks the member name in the written text itself; reading it back would not notice a rename
  // made in both directions.
  EXPECT_NE(Config()->find(R"("halvikai_username": "me")"), std::string::npos);

  ASSERT_FALSE(ClearZoteroCredential(home_));
  // Loading after a clear is a success with an empty value, not an error.
  got = LoadZoteroCredential(home_);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Complete);
  EXPECT_EQ(got->Value, ZoteroCredential{});
}

TEST_F(LiteratureTest, PreferenceValidationTexts) {
  struct Case {
    LiteratureParsingPreferences p;
    const char* want;
  };
  // Checks run in a fixed order and the first failure is reported, so each case is valid up to the
  // rule it breaks. Modes left empty pass, because they turn into defaults. The last two cases
  // hold only allowed values and fail on stored state: there is no switch and no credential.
  const Case cases[] = {
      {{.DefaultParser = "TEXTIN", .ManualSelection = "ask"}, "config: invalid literature parser"},
      {{.DefaultParser = "", .ManualSelection = "ask"}, "config: invalid literature parser"},
      {{.DefaultParser = "docling", .ManualSelection = "Ask"},
       "config: invalid manual parser selection"},
      {{.DefaultParser = "docling", .ManualSelection = "ask", .TextInCLIMode = "cheap"},
       "config: invalid TextIn CLI mode"},
      {{.DefaultParser = "docling", .ManualSelection = "ask", .DoclingMode = "VLM_QWEN"},
       "config: invalid Docling mode"},
      {{.DefaultParser = "textin", .ManualSelection = "ask"},
       "config: enable TextIn before making it the default parser"},
      {{.DefaultParser = "docling", .ManualSelection = "ask", .TextInCLIMode = "paid"},
       "config: connect a TextIn account before selecting paid CLI mode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(SaveLiteratureParsingPreferences(home_, c.p)), c.want);
    // Those last two fail inside the update, after a section was created in memory, and still must
    // leave no document behind.
    EXPECT_FALSE(Config()) << c.want;
  }
}

TEST_F(LiteratureTest, PreferencesRoundTripWithDefaultsForEmptyModes) {
  // Has to come first: it turns on the switch that "textin" needs and supplies the credential that
  // "paid" needs.
  ASSERT_FALSE(SaveTextInCredential(home_, {.AppID = "a", .SecretCode = "s"}));
  ASSERT_FALSE(SaveLiteratureParsingPreferences(home_, {.DefaultParser = "textin",
                                                        .ManualSelection = "default",
                                                        .TextInCLIMode = "paid",
                                                        .DoclingEnrichFormula = true}));
  EXPECT_EQ(Prefs(), (LiteratureParsingPreferences{.DefaultParser = "textin",
                                                   .ManualSelection = "default",
                                                   .TextInCLIMode = "paid",
                                                   .DoclingMode = "standard",
                                                   .DoclingEnrichFormula = true}));
  // TextInCLIMode is left out, so "free" is stored over the earlier "paid"; an empty mode does not
  // mean keep the old one.
  ASSERT_FALSE(SaveLiteratureParsingPreferences(
      home_, {.DefaultParser = "textin_cli", .ManualSelection = "ask", .DoclingMode = "vlm_qwen"}));
  EXPECT_EQ(Prefs().TextInCLIMode, "free");
  EXPECT_EQ(Prefs().DoclingMode, "vlm_qwen");
}

TEST_F(LiteratureTest, StoredValuesOutsideTheAllowedSetReadAsDefaults) {
  // The strings differ from allowed values only in case or by a trailing space, so this shows that
  // loading neither trims nor folds case. The boolean has no invalid form and is taken as stored.
  WriteConfig(R"({"version":1,"literature":{"default_parser":"Docling ",)"
              R"("manual_selection":"DEFAULT","textin_cli_mode":"Paid","docling_mode":"VLM_QWEN",)"
              R"("docling_enrich_formula":true}})");
  LiteratureParsingPreferences want = kDefaults;
  want.DoclingEnrichFormula = true;
  EXPECT_EQ(Prefs(), want);
}

}  // namespace
}  // namespace quelt::config
