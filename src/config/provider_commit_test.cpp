/*
 * Checks when a local provider commit or a model change saves, publishes or leaves everything
 * alone, using real files in the fixture's home directory. Each test writes config.json or the
 * legacy file, calls CommitLocalProvider or NormalizeProviderModel, then reads back the files and
 * the counters of a LocalPublisher. Preparing and publishing are counted apart, because a failed
 * save can leave a change prepared but not published. Config directory syncs are made to fail
 * through a process-wide hook, which stands for a save whose outcome is uncertain.
 */
#include "config/provider_commit.h"

#include <gtest/gtest.h>

#include <string>

#include "config/provider_test_home.h"
#include "fileops/fileops.h"

namespace quelt::config {
namespace {

using testing::ErrText;

// No auth_type is given, so normalizedProfile derives "api_key" from the key that is present. The
// base already has a path and is kept as it stands.
constexpr char kLegacyKey[] =
    R"({"api_key":"file-key","api_type":"openai","api_base":"https://file.example/v1",)"
    R"("model":"m2"})";
// The provider_state section makes this document canonical. Its revision 4 is what a model change
// must name to be accepted, and the next one is 5.
constexpr char kCanonical[] = R"({"version":1,"provider":{"api_key":"k1","api_type":"openai",)"
                              R"("api_base":"https://c.example/v1","model":"old"},)"
                              R"("provider_state":{"schema":1,"revision":4}})";

// The callbacks it hands out capture this, so a publisher must outlive the call it is passed to
// and must not be moved in between.
struct LocalPublisher {
  int prepared = 0;
  int published = 0;
  ProviderConfig seen;

  LocalProviderPrepare Prepare() {
    return [this](ProviderConfig cfg) -> Result<ProviderPublish> {
      ++prepared;
      seen = std::move(cfg);
      return ProviderPublish([this] { ++published; });
    };
  }
  // The two pointers are copied into the callback and written only when it runs. A test that
  // expects no call can leave them out, since null is skipped.
  ModelChangePrepare ModelPrepare(uint64_t* revision = nullptr, bool* canonical = nullptr) {
    return [=, this](ProviderConfig cfg, uint64_t rev, bool canon) -> Result<ProviderPublish> {
      ++prepared;
      seen = std::move(cfg);
      if (revision) *revision = rev;
      if (canonical) *canonical = canon;
      return ProviderPublish([this] { ++published; });
    };
  }
};

// A parse failure is reported with EXPECT rather than ASSERT, because ASSERT needs a function that
// returns void. The caller then goes on with whatever was decoded.
ProviderConfig Settings(std::string_view data) {
  ProviderConfig cfg;
  EXPECT_FALSE(json::Unmarshal(data, &cfg)) << data;
  return cfg;
}

class ProviderCommitTest : public testing::ProviderHomeTest {};

TEST_F(ProviderCommitTest, NothingConfiguredFailsAndWritesNothing) {
  LocalPublisher pub;
  Result<ProviderConfig> got = CommitLocalProvider(home_, std::nullopt, nullptr, pub.Prepare());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(fileops::FileMissing(got.err())) << got.err().Message();
  EXPECT_FALSE(Config());
  EXPECT_EQ(pub.prepared, 0);
}

TEST_F(ProviderCommitTest, CommitsTheSettingsInForceAndRemovesTheLegacyFile) {
  WriteConfig(R"({"version":1,"future":{"x":1}})");
  WriteLegacy(kLegacyKey);
  LocalPublisher pub;
  Result<ProviderConfig> got = CommitLocalProvider(home_, std::nullopt, nullptr, pub.Prepare());
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->EffectiveAPIKey(), "file-key");
  EXPECT_EQ(pub.published, 1);
  EXPECT_FALSE(Legacy());
  ASSERT_TRUE(Load().Provider);
  EXPECT_EQ(Load().Provider->EffectiveAPIKey(), "file-key");
  // A top-level key that the config types do not know must survive the rewrite of the document.
  EXPECT_NE(Config()->find(R"("future")"), std::string::npos);
}

// In the normal form this default comes from the third-party list: the key yields a "legacy"
// entry, an Anthropic entry without a base gets the default one, and TakeConnection copies it back
// to the top level.
TEST_F(ProviderCommitTest, AnthropicKeyWithoutBaseGetsTheDefaultBase) {
  LocalPublisher pub;
  Result<ProviderConfig> got = CommitLocalProvider(
      home_, Settings(R"({"auth_type":"api_key","api_key":"k","api_type":"anthropic"})"), nullptr,
      pub.Prepare());
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->APIBase, kAnthropicDefaultAPIBase);
  EXPECT_EQ(pub.seen.APIBase, kAnthropicDefaultAPIBase);
}

TEST_F(ProviderCommitTest, FailingNormalizeTouchesNothing) {
  WriteLegacy(kLegacyKey);
  LocalPublisher pub;
  Result<ProviderConfig> got = CommitLocalProvider(
      home_, std::nullopt, [](ProviderConfig&) { return NewError("no model"); }, pub.Prepare());
  EXPECT_EQ(ErrText(got.ok() ? Error() : got.err()), "no model");
  EXPECT_EQ(pub.prepared, 0);
  EXPECT_FALSE(Config());
  // The legacy file is compared byte for byte, so even a harmless rewrite would fail here.
  EXPECT_EQ(Legacy(), kLegacyKey);
}

// The callback sets only the top-level model. The profile table and the normal form must follow,
// because Normalized() takes the model from the selected third-party entry and would otherwise
// bring "gone" back.
TEST_F(ProviderCommitTest, NormalizeChangesWhatIsCommittedAndTheActiveProfile) {
  LocalPublisher pub;
  Result<ProviderConfig> got = CommitLocalProvider(
      home_,
      Settings(R"({"api_key":"k","api_type":"openai","api_base":"https://a.example/v1",)"
               R"("model":"gone"})"),
      [](ProviderConfig& cfg) {
        cfg.Model = "picked";
        return Error();
      },
      pub.Prepare());
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->Model, "picked");
  EXPECT_EQ(got->ProviderProfiles.at("api_key").Model, "picked");
  EXPECT_EQ(got->Normalized().Model, "picked");
  EXPECT_EQ(LoadDesktopProviderConfig(home_)->Model, "picked");
}

// With the outcome unknown, the legacy file must stay, as it may still be the only durable copy of
// the settings.
TEST_F(ProviderCommitTest, UncertainLocalSaveIsReturnedWithoutPublishing) {
  internal::SetUserConfigDirSyncForTest([](std::string_view) { return NewError("flush"); });
  WriteLegacy(kLegacyKey);
  LocalPublisher pub;
  Result<ProviderConfig> got = CommitLocalProvider(home_, std::nullopt, nullptr, pub.Prepare());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsCommitUncertain(got.err()));
  EXPECT_EQ(pub.published, 0);
  EXPECT_TRUE(Legacy());
}

TEST_F(ProviderCommitTest, CanonicalRuntimeRefusesLocalCommitButTakesAModelChange) {
  WriteConfig(kCanonical);
  LocalPublisher pub;
  Result<ProviderConfig> got = CommitLocalProvider(home_, std::nullopt, nullptr, pub.Prepare());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().Message(), "canonical remote provider requires its transaction owner");

  const ProviderConfig expected = Load().Provider.value();
  uint64_t revision = 0;
  bool canonical = false;
  NormalizeModelResult res =
      NormalizeProviderModel(home_, expected, 4, "new", pub.ModelPrepare(&revision, &canonical));
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_TRUE(res.Changed);
  EXPECT_EQ(revision, 5u);
  EXPECT_TRUE(canonical);
  EXPECT_EQ(pub.published, 1);
  UserConfig doc = Load();
  EXPECT_EQ(doc.Provider->Model, "new");
  ASSERT_TRUE(doc.ProviderState.has_value());
  EXPECT_EQ(doc.ProviderState->Revision, 5u);
  // A model change raises the revision but leaves no receipt, unlike a provider mutation.
  EXPECT_TRUE(doc.ProviderState->Receipts.empty());
}

// On a canonical runtime an uncertain save still counts as changed and is published, the opposite
// of the local commit above and of the legacy runtime below.
TEST_F(ProviderCommitTest, UncertainModelChangeOnCanonicalRuntimeIsPublished) {
  WriteConfig(kCanonical);
  const ProviderConfig expected = Load().Provider.value();
  int syncs = 0;
  internal::SetUserConfigDirSyncForTest([&syncs](std::string_view) {
    ++syncs;
    return NewError("flush");
  });
  LocalPublisher pub;
  NormalizeModelResult res = NormalizeProviderModel(home_, expected, 4, "new", pub.ModelPrepare());
  // The hook refers to the local syncs counter, so it is taken out before that goes out of scope.
  internal::SetUserConfigDirSyncForTest(nullptr);
  EXPECT_TRUE(IsCommitUncertain(res.Err)) << ErrText(res.Err);
  EXPECT_TRUE(res.Changed);
  EXPECT_EQ(pub.published, 1);
  EXPECT_EQ(syncs, 1);  // reported, not retried
  EXPECT_EQ(Load().Provider->Model, "new");
}

// The stored revision is 2^64 - 1. Adding one would wrap to 0, so the change is refused before
// anything is prepared.
TEST_F(ProviderCommitTest, ModelChangeAtTheLargestRevisionWritesNothing) {
  WriteConfig(R"({"version":1,"provider":{"api_key":"k1","api_type":"openai",)"
              R"("api_base":"https://c.example/v1","model":"old"},)"
              R"("provider_state":{"schema":1,"revision":18446744073709551615}})");
  const std::optional<std::string> before = Config();
  LocalPublisher pub;
  NormalizeModelResult res = NormalizeProviderModel(
      home_, Load().Provider.value(), 18446744073709551615u, "new", pub.ModelPrepare());
  EXPECT_EQ(ErrText(res.Err), "provider_revision_exhausted");
  EXPECT_FALSE(res.Changed);
  EXPECT_EQ(pub.prepared, 0);
  EXPECT_EQ(Config(), before);
}

// A stale expectation is not an error: the result has neither Err nor Changed. Each case differs
// from a valid change in one point: revision 3 instead of 4, key "k2" instead of "k1", or the
// model already stored.
TEST_F(ProviderCommitTest, StaleExpectationsChangeNothing) {
  WriteConfig(kCanonical);
  const std::optional<std::string> before = Config();
  const ProviderConfig expected = Load().Provider.value();
  ProviderConfig other_key = expected;
  other_key.APIKey = "k2";
  struct Case {
    const char* name;
    ProviderConfig expected;
    uint64_t revision;
    const char* model;
  };
  for (const Case& c :
       {Case{"stale revision", expected, 3, "new"}, Case{"other key", other_key, 4, "new"},
        Case{"same model", expected, 4, "old"}}) {
    LocalPublisher pub;
    NormalizeModelResult res =
        NormalizeProviderModel(home_, c.expected, c.revision, c.model, pub.ModelPrepare());
    EXPECT_FALSE(res.Err) << c.name;
    EXPECT_FALSE(res.Changed) << c.name;
    EXPECT_EQ(pub.prepared, 0) << c.name;
    EXPECT_EQ(Config(), before) << c.name;
  }
}

TEST_F(ProviderCommitTest, ModelChangeOnLegacyRuntime) {
  WriteLegacy(kLegacyKey);
  Result<ProviderConfig> expected = loadDesktopProviderFile(home_);
  ASSERT_TRUE(expected.ok());
  LocalPublisher pub;
  // Starts as true so that the check below proves the callback was given false. The revision 99
  // matches nothing stored and must not stop the change, as a legacy runtime has no revision to
  // compare.
  bool canonical = true;
  NormalizeModelResult res =
      NormalizeProviderModel(home_, *expected, 99, "m3", pub.ModelPrepare(nullptr, &canonical));
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_TRUE(res.Changed);
  EXPECT_FALSE(canonical);
  EXPECT_FALSE(Legacy());
  // The model in force is read through the normal form, where the selected third-party entry
  // gives an API key its connection: the change must be there too, or it is undone.
  Result<ProviderConfig> in_force = LoadDesktopProviderConfig(home_);
  ASSERT_TRUE(in_force.ok());
  EXPECT_EQ(in_force->Model, "m3");

  // An uncertain save on a legacy runtime is reported unchanged and unpublished.
  internal::SetUserConfigDirSyncForTest([](std::string_view) { return NewError("flush"); });
  Result<ProviderConfig> now = LoadDesktopProviderConfig(home_);
  ASSERT_TRUE(now.ok());
  res = NormalizeProviderModel(home_, *now, 0, "m4", pub.ModelPrepare());
  EXPECT_TRUE(IsCommitUncertain(res.Err));
  EXPECT_FALSE(res.Changed);
  // The publisher is shared with the first change, so the one publication counted here is that of
  // "m3".
  EXPECT_EQ(pub.published, 1);
}

}  // namespace
}  // namespace quelt::config
