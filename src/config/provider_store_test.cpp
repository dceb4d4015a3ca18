/*
 * Checks which source of provider settings takes effect, and what each operation leaves on disk.
 * The store tests write config.json and the legacy file as raw text under home_, call the load,
 * save or delete under test, then read both files back, because a load ignores migration errors
 * and its result alone would not show them. The ResolveLegacyProviderRuntime tests need no files:
 * they decode two settings objects from JSON and check which one wins and what it takes from the
 * other.
 */
#include "config/provider_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/task.h"
#include "config/provider_test_home.h"
#include "fileops/fileops.h"

namespace quelt::config {
namespace {

using testing::ErrText;

// This section and the legacy text below both carry a credential but differ in key, base and
// model, so the key a load returns tells which source it used.
constexpr char kSectionKey[] =
    R"({"version":1,"provider":{"api_key":"section-key","api_type":"openai",)"
    R"("api_base":"https://section.example/v1","model":"m1"}})";
constexpr char kLegacyKey[] =
    R"({"api_key":"file-key","api_type":"openai","api_base":"https://file.example/v1",)"
    R"("model":"m2"})";

class ProviderStoreTest : public testing::ProviderHomeTest {};

// The precedence variable as read from an environment.
LegacyProviderOptions FileFirstFrom(const char* value) {
  EnvLookup env = [value](std::string_view name) -> std::optional<std::string> {
    // A null value stands for an unset variable, which is kept distinct from one set to the empty
    // string.
    if (name != "QUELT_DESKTOP_PROVIDER_FILE_FIRST" || value == nullptr) return std::nullopt;
    return value;
  };
  // The overload taking a lookup is evaluated on each call. The one without arguments keeps its
  // first answer in a static for the whole process, so it could not vary between cases.
  return {.FileFirst = desktopProviderFileFirst(env)};
}

TEST_F(ProviderStoreTest, SectionOrLegacyFileByPrecedenceVariable) {
  struct Case {
    const char* file_first;
    const char* want_key;
  };
  // Only the exact text "1" puts the file first. "true", the empty string and an unset variable
  // all compare unequal and leave the section in front.
  for (const Case& c : {Case{nullptr, "section-key"}, Case{"1", "file-key"},
                        Case{"true", "section-key"}, Case{"", "section-key"}}) {
    WriteConfig(kSectionKey);
    WriteLegacy(kLegacyKey);
    const std::optional<std::string> before = Config();
    Result<ProviderConfig> cfg = LoadDesktopProviderConfig(home_, FileFirstFrom(c.file_first));
    ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
    EXPECT_EQ(cfg->EffectiveAPIKey(), c.want_key) << (c.file_first ? c.file_first : "unset");
    // Neither source is rewritten when both are configured.
    EXPECT_EQ(Config(), before);
    EXPECT_TRUE(Legacy());
  }
}

TEST_F(ProviderStoreTest, LegacyFileMigratesIntoAnEmptyDocument) {
  // There is neither a provider section nor provider_state here, which is the condition for
  // migrating. The "future" member is one the code does not know.
  WriteConfig(R"({"version":1,"future":{"kept":true}})");
  WriteLegacy(kLegacyKey);
  Result<ProviderConfig> cfg = LoadDesktopProviderConfig(home_);
  ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
  EXPECT_EQ(cfg->EffectiveAPIKey(), "file-key");
  EXPECT_FALSE(Legacy());
  UserConfig doc = Load();
  ASSERT_TRUE(doc.Provider);
  EXPECT_EQ(doc.Provider->EffectiveAPIKey(), "file-key");
  EXPECT_EQ(doc.Provider->Model, "m2");
  // The migration writes through the document's own save: unknown members stay.
  EXPECT_NE(Config()->find(R"("future")"), std::string::npos);
}

TEST_F(ProviderStoreTest, LegacyFileWithoutConfigDocumentMigratesToo) {
  // With no config.json at all, the load still has to see a legacy document without a section, and
  // the migration's save has to create the file.
  WriteLegacy(kLegacyKey);
  Result<ProviderConfig> cfg = LoadDesktopProviderConfig(home_);
  ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
  EXPECT_EQ(cfg->EffectiveAPIKey(), "file-key");
  EXPECT_FALSE(Legacy());
  ASSERT_TRUE(Load().Provider);
}

// The load reads the legacy file before it takes the lock file for the migration; a delete that
// lands in between (here made while the test holds the lock, as another process would) must not
// see the deleted settings written back into config.json.
TEST_F(ProviderStoreTest, LegacyFileDeletedBeforeTheMigrationStaysDeleted) {
  WriteLegacy(kLegacyKey);
  // Holding the lock file stops the load at its migration step. Its first read takes only
  // userConfigMu, so it still gets as far as reading the legacy file.
  Result<std::function<void()>> release = lockUserConfig(home_);
  ASSERT_TRUE(release.ok()) << release.err().Message();
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch has to exist before the task starts, or the close event could be missed.
  // IN_CLOSE_NOWRITE reports the closing of a descriptor that was opened for reading only.
  ASSERT_GE(inotify_add_watch(watch, DesktopProviderConfigPath(home_).c_str(), IN_CLOSE_NOWRITE),
            0);
  Result<ProviderConfig> loaded = NewError("not run");
  {
    // The checks on loaded after this scope rely on the group having finished its task when the
    // scope ends.
    TaskGroup tasks;
    tasks.Go([&] { loaded = LoadDesktopProviderConfig(home_); });
    // The load has read the file once it closes it; the migration then waits for the lock.
    pollfd pfd{.fd = watch, .events = POLLIN, .revents = 0};
    // One ready descriptor gives 1; a timeout after 60000 ms gives 0, so a load that never reads
    // the file is reported as a failure.
    EXPECT_EQ(poll(&pfd, 1, 60000), 1);
    // The file is removed directly because DeleteDesktopProviderConfig would itself wait for the
    // lock held here. It must be gone before the release lets the migration read it again. An
    // Error is true on failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(Remove(DesktopProviderConfigPath(home_)));
    (*release)();
  }
  close(watch);
  ASSERT_TRUE(loaded.ok()) << loaded.err().Message();
  // The load returns the settings from its first read, even though the migration then found no
  // file and wrote nothing.
  EXPECT_EQ(loaded->EffectiveAPIKey(), "file-key");
  EXPECT_FALSE(Load().Provider);
  EXPECT_FALSE(Legacy());
}

TEST_F(ProviderStoreTest, SectionWithoutCredentialKeepsBothFiles) {
  // The section has no credential, so the load falls through to the file's key. The section
  // exists, however, so no migration follows and the model-only section is not overwritten.
  WriteConfig(R"({"version":1,"provider":{"api_type":"openai","model":"only-model"}})");
  WriteLegacy(kLegacyKey);
  const std::optional<std::string> before = Config();
  Result<ProviderConfig> cfg = LoadDesktopProviderConfig(home_);
  ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
  EXPECT_EQ(cfg->EffectiveAPIKey(), "file-key");
  EXPECT_EQ(Config(), before);
  EXPECT_EQ(Legacy(), kLegacyKey);
}

TEST_F(ProviderStoreTest, NothingConfiguredIsTheMissingFileError) {
  Result<ProviderConfig> cfg = LoadDesktopProviderConfig(home_);
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(fileops::FileMissing(cfg.err())) << cfg.err().Message();
  // The load returns the file's error before reaching the migration, so config.json is not
  // created.
  EXPECT_FALSE(Config());
}

TEST_F(ProviderStoreTest, MalformedLegacyFileFailsTheLoad) {
  WriteLegacy("{not json");
  Result<ProviderConfig> cfg = LoadDesktopProviderConfig(home_);
  ASSERT_FALSE(cfg.ok());
  // A missing file means "no provider configured", so a damaged one must give a different error.
  EXPECT_FALSE(fileops::FileMissing(cfg.err()));
  EXPECT_TRUE(Legacy());
}

TEST_F(ProviderStoreTest, LegacyFileWithOldModelListIsRepaired) {
  // Here custom_models is one comma-separated string instead of a list. "a, b" becomes two
  // entries, and the second ID is "b" without the leading space.
  WriteLegacy(R"({"api_key":"k","api_type":"openai","api_base":"https://x/v1",)"
              R"("model":"a","custom_models":"a, b"})");
  Result<ProviderConfig> cfg = loadDesktopProviderFile(home_);
  ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
  ASSERT_EQ(cfg->CustomModels.size(), 2u);
  EXPECT_EQ(cfg->CustomModels[1].ID, "b");
}

TEST_F(ProviderStoreTest, CanonicalDocumentIgnoresTheLegacyFile) {
  WriteLegacy(kLegacyKey);
  // Provider_state without a provider section is a valid canonical document: the load succeeds
  // with empty settings, even with FileFirst set and a usable legacy file present.
  WriteConfig(R"({"version":1,"provider_state":{"schema":1,"revision":3}})");
  Result<ProviderConfig> cfg = LoadDesktopProviderConfig(home_, {.FileFirst = true});
  ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
  EXPECT_FALSE(cfg->HasCredential());
  EXPECT_TRUE(Legacy());

  // Schema 2 differs from kProviderCommitSchema, which is 1, so the load fails instead of falling
  // back to the legacy file.
  WriteConfig(R"({"version":1,"provider_state":{"schema":2,"revision":3}})");
  cfg = LoadDesktopProviderConfig(home_, {.FileFirst = true});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.err().Message(), "unsupported_provider_schema");
}

TEST_F(ProviderStoreTest, SaveAndDeleteOnCanonicalDocumentAreRefused) {
  constexpr char kCanonical[] =
      R"({"version":1,"provider":{"api_key":"k"},"provider_state":{"schema":1,"revision":1}})";
  WriteConfig(kCanonical);
  WriteLegacy(kLegacyKey);
  ProviderConfig next;
  next.APIKey = "new";
  // The refusal comes from inside the update callback, and the error returns before the legacy
  // file would be removed, so both files must keep their exact text.
  EXPECT_EQ(ErrText(SaveDesktopProviderConfig(home_, next)),
            "canonical remote provider requires its transaction owner");
  EXPECT_TRUE(Is(DeleteDesktopProviderConfig(home_), ErrProviderTransactionRequired));
  EXPECT_EQ(Config(), kCanonical);
  EXPECT_EQ(Legacy(), kLegacyKey);
}

TEST_F(ProviderStoreTest, SaveAndDeleteRemoveTheLegacyFile) {
  WriteLegacy(kLegacyKey);
  ProviderConfig next;
  next.APIKey = "saved";
  next.APIType = "openai";
  next.APIBase = "https://saved.example/v1";
  ASSERT_FALSE(SaveDesktopProviderConfig(home_, next));
  EXPECT_FALSE(Legacy());
  ASSERT_TRUE(Load().Provider);
  EXPECT_EQ(Load().Provider->EffectiveAPIKey(), "saved");

  // The save removed the legacy file, so it is written again. If the delete left it behind, the
  // next load would migrate its settings back into config.json.
  WriteLegacy(kLegacyKey);
  ASSERT_FALSE(DeleteDesktopProviderConfig(home_));
  EXPECT_FALSE(Legacy());
  EXPECT_FALSE(Load().Provider);
  // A second delete finds no legacy file, which is no error.
  EXPECT_FALSE(DeleteDesktopProviderConfig(home_));
}

ProviderConfig Settings(std::string_view data) {
  ProviderConfig cfg;
  EXPECT_FALSE(json::Unmarshal(data, &cfg)) << data;
  return cfg;
}

TEST(ResolveLegacyProviderRuntimeTest, BaselineKeyWinsAndBorrowsTheSavedSession) {
  // The saved side's only credential is its session token. The baseline has its own key and no
  // session, so it keeps its key and model and gains the token "tok".
  ProviderConfig saved = Settings(
      R"({"auth_type":"halvikai","halvikai":{"token":"tok","username":"u"},"model":"gw"})");
  ProviderConfig baseline =
      Settings(R"({"api_key":"env-key","api_type":"openai","api_base":"https://env.example/v1",)"
               R"("model":"env-model"})");
  Result<ProviderConfig> got = ResolveLegacyProviderRuntime(saved, baseline, {.FileFirst = false});
  ASSERT_TRUE(got.ok()) << got.err().Message();
  // The baseline's JSON names no auth_type. The result must still select the API key, so that the
  // borrowed session does not replace it.
  EXPECT_EQ(got->AuthType, "api_key");
  EXPECT_EQ(got->EffectiveAPIKey(), "env-key");
  EXPECT_EQ(got->Model, "env-model");
  ASSERT_TRUE(got->HalvikAI);
  EXPECT_EQ(got->HalvikAI->Token, "tok");
}

TEST(ResolveLegacyProviderRuntimeTest, SavedCredentialWinsOverBaselineWithout) {
  ProviderConfig saved = Settings(
      R"({"api_key":"saved","api_type":"openai","api_base":"https://s.example/v1","model":"s"})");
  ProviderConfig baseline =
      Settings(R"({"api_type":"openai","model":"auto","extra_body":{"stream_options":1}})");
  const LegacyProviderOptions kSectionFirst{.FileFirst = false};
  Result<ProviderConfig> got = ResolveLegacyProviderRuntime(saved, baseline, kSectionFirst);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->EffectiveAPIKey(), "saved");
  EXPECT_EQ(got->Model, "s");
  // The saved settings have no extra body of their own, so they take the baseline's even though
  // they win on everything else.
  ASSERT_TRUE(got->ExtraBody.has_value());
  EXPECT_EQ(got->ExtraBody->count("stream_options"), 1u);

  // Without a saved credential the baseline is taken as it is.
  got = ResolveLegacyProviderRuntime(Settings(R"({"model":"x"})"), baseline, kSectionFirst);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Model, "auto");
}

TEST(ResolveLegacyProviderRuntimeTest, FileFirstLetsSavedSettingsWin) {
  ProviderConfig saved = Settings(
      R"({"api_key":"saved","api_type":"openai","api_base":"https://s.example/v1","model":"s"})");
  ProviderConfig baseline = Settings(
      R"({"api_key":"env","api_type":"openai","api_base":"https://e.example/v1","model":"e"})");
  // Both sides have a key, so FileFirst alone decides. When it is off the baseline is returned,
  // and the saved side has no session to lend.
  Result<ProviderConfig> got = ResolveLegacyProviderRuntime(saved, baseline, FileFirstFrom("1"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->EffectiveAPIKey(), "saved");
  got = ResolveLegacyProviderRuntime(saved, baseline, FileFirstFrom(nullptr));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->EffectiveAPIKey(), "env");
}

}  // namespace
}  // namespace quelt::config
