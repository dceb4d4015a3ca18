/*
 * Exercises the life of a frozen run configuration: a provider snapshot becomes a
 * runConfiguration, is encoded to fixed bytes, is stored in the session folder under the SHA-256
 * of those bytes, and is later loaded, checked and turned back into a provider. Catalogue runs
 * carry the whole execution contract, while custom services carry just a fingerprint of the
 * service. The first fixture works on the free functions with a temporary session folder and a
 * validated catalogue model. RestoreTest builds on it and goes through RunConfigurations, with
 * recording callbacks in place of real provider construction. Refusals surface as a few sentinel
 * errors, so the log is read where a test must know which check refused.
 */
#include "agent/run/run_config_freeze.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/model/model_catalog_runtime.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "modelcatalog/service.h"
#include "modelcatalog/validate.h"
#include "provider/construct.h"
#include "testutil/fake_model_gateway.h"

namespace quelt::agent {
namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative char values
// other than EOF.
std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at each position and the loop
// would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The credential test below spells both values out again inside its schema descriptions, so a
// change here has to be made there too.
constexpr std::string_view kAccountToken = "acct-token-123";
constexpr std::string_view kAPIKey = "sk-custom-key-456";

// Wraps one entry in a catalogue document and runs it through the real validation, so the tests
// start from a model the catalogue itself accepts. EXPECT is used because ASSERT needs a function
// that returns void.
modelcatalog::Model CatalogModel(std::string entry) {
  Result<modelcatalog::Catalog> catalog =
      modelcatalog::Validate(testutil::CatalogDocumentJSON({std::move(entry)}));
  EXPECT_TRUE(catalog.ok()) << catalog.err().Message();
  return catalog->Data.front();
}

// Signed-in state with a catalogue model. The token sits both in the settings and in halvikAIAuth,
// and config.APIKey stays empty, which the credential test relies on. ConfigVersion is what later
// appears as CatalogVersion in the frozen configuration.
providerRuntimeSnapshot AccountSnapshot(const modelcatalog::Model& model) {
  providerRuntimeSnapshot s;
  s.authType = "halvikai";
  s.config.AuthType = "halvikai";
  s.config.HalvikAI = config::HalvikAIAuthConfig{std::string(kAccountToken), "user", 1};
  s.halvikAIAuth.Token = std::string(kAccountToken);
  s.catalogModel = std::make_shared<const modelcatalog::Model>(model);
  auto catalog = std::make_shared<modelcatalog::Snapshot>();
  catalog->Catalog.ConfigVersion = "catalog-7";
  s.catalogSnapshot = catalog;
  s.model = model.ID;
  return s;
}

// Settings for a service with its own key. No catalogue model or catalogue snapshot is set, and
// the model name stands both in the settings and in the snapshot.
providerRuntimeSnapshot CustomSnapshot() {
  providerRuntimeSnapshot s;
  s.authType = "api_key";
  s.config.AuthType = "api_key";
  s.config.APIKey = std::string(kAPIKey);
  s.config.APIBase = "https://llm.example.test/v1";
  s.config.APIType = "openai";
  s.config.Model = "my-model";
  s.model = "my-model";
  return s;
}

// Gives each test its own session folder and a fresh model, so files stored by one test cannot
// satisfy a load in another.
class RunConfigFreezeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "run-config-*");
    ASSERT_TRUE(dir.ok());
    sessionDir = *dir;
    model = CatalogModel(testutil::CatalogModelJSON("m1"));
  }
  void TearDown() override { RemoveAll(sessionDir).IgnoreError(); }

  // Reads the model member at the time of the call, so a test can assign another model first and
  // then freeze that one.
  runConfiguration CatalogConfig(const std::string& effort = "high") {
    Result<runConfiguration> c = newRunConfiguration(effort, AccountSnapshot(model));
    EXPECT_TRUE(c.ok()) << c.err().Message();
    return c.value_or(runConfiguration{});
  }
  // Returns the reference, the hex digest that is also the file name without its extension. On
  // failure it records the error and returns an empty string, which loading refuses as malformed.
  std::string Save(const runConfiguration& c, int64_t limit = kDefaultRunConfigurationLimit) {
    Result<std::string> ref = saveRunConfiguration(sessionDir, limit, nullptr, c);
    EXPECT_TRUE(ref.ok()) << ref.err().Message();
    return ref.value_or("");
  }
  // Writes bytes under their own digest, as a tampered or foreign file would be.
  std::string Plant(const std::string& bytes) {
    const std::string dir = filepath::Join(sessionDir, "run-configs");
    // File helpers return an error value that is true on failure, so EXPECT_FALSE means the call
    // succeeded.
    EXPECT_FALSE(MkdirAll(dir, 0700));
    // Naming the file by the digest of the given bytes lets it pass the digest check, so that a
    // refusal must come from decoding or from a later check.
    const std::string ref = Sha256Hex(bytes);
    EXPECT_FALSE(WriteFile(filepath::Join(dir, ref + ".json"), bytes));
    return ref;
  }

  std::string sessionDir;
  modelcatalog::Model model;
};

// Freezing strips the display labels from the reasoning levels but keeps the levels themselves,
// and the encoded form has to be the same on each call because its digest becomes the file name.
TEST_F(RunConfigFreezeTest, CatalogConfigurationHoldsTheWholeContractWithoutLabels) {
  runConfiguration c = CatalogConfig();
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.Mode, "halvikai");
  EXPECT_EQ(c.Origin, "https://api.halvikai.com");
  EXPECT_EQ(c.Model, "m1");
  EXPECT_EQ(c.Effort, "high");
  EXPECT_EQ(c.CatalogVersion, "catalog-7");
  EXPECT_TRUE(c.CustomFingerprint.empty());
  EXPECT_EQ(c.Execution.Version, "c1");
  EXPECT_EQ(c.Execution.Window, 128000);
  EXPECT_EQ(c.Execution.Protocol.Type, "openai_chat_completions");
  ASSERT_EQ(c.Execution.Reasoning.Levels.size(), 2u);
  for (const auto& level : c.Execution.Reasoning.Levels) {
    EXPECT_TRUE(level.Label.ZH.empty() && level.Label.EN.empty());
  }

  Result<std::string> bytes = encodeRunConfiguration(c);
  ASSERT_TRUE(bytes.ok());
  // Pins the key order and the compact spacing. Moving one field would change the digest, and so
  // the reference, of an otherwise equal configuration.
  EXPECT_TRUE(bytes->starts_with(R"({"version":1,"origin":"https://api.halvikai.com",)"
                                 R"("mode":"halvikai","model":"m1","effort":"high",)"
                                 R"("catalog_version":"catalog-7","execution":{"version":"c1",)"))
      << *bytes;
  // The encoder adds no line end, so the digest covers the JSON object alone.
  EXPECT_EQ(bytes->find('\n'), std::string::npos);
  // The search is case-sensitive: it looks for the label text, while the level value "low" may
  // stay in the bytes.
  EXPECT_EQ(bytes->find("Low"), std::string::npos);
  // The same run configuration always has the same bytes.
  EXPECT_EQ(*encodeRunConfiguration(CatalogConfig()), *bytes);
  // No credential of the account anywhere.
  EXPECT_EQ(bytes->find(kAccountToken), std::string::npos);
}

// The escaping is part of the hashed bytes. An encoder that wrote these characters plainly would
// produce equivalent JSON under a different reference.
TEST_F(RunConfigFreezeTest, HTMLCharactersAreEscapedInTheFile) {
  runConfiguration c = CatalogConfig();
  c.CatalogVersion = "a<b>&c";
  Result<std::string> bytes = encodeRunConfiguration(c);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find(R"("catalog_version":"a\u003cb\u003e\u0026c")"), std::string::npos);
}

TEST_F(RunConfigFreezeTest, SavedConfigurationLoadsBackThroughBothOpenPaths) {
  runConfiguration c = CatalogConfig();
  const std::string ref = Save(c);
  const std::string path = filepath::Join(sessionDir, "run-configs", ref + ".json");
  Result<std::string> stored = ReadFile(path);
  ASSERT_TRUE(stored.ok());
  // The reference can be recomputed from the file alone, which is what lets a load notice changed
  // content.
  EXPECT_EQ(Sha256Hex(*stored), ref);
  Result<FileInfo> dir = Stat(filepath::Join(sessionDir, "run-configs"));
  ASSERT_TRUE(dir.ok());
  // The folder is created for its owner only, with no access for group or others.
  EXPECT_EQ(dir->Perm(), 0700u);

  // The switch chooses between openat2 and the openat fallback, so both ways of opening are
  // covered on a kernel that has openat2.
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "openat fallback");
    const bool previous = setRunConfigurationOpenat2ForTesting(openat2);
    Result<runConfiguration> loaded =
        loadRunConfiguration(sessionDir, ref, kDefaultRunConfigurationLimit);
    // Restored before the assertion, because a failing ASSERT leaves the test at once and would
    // keep the changed switch for the tests that follow.
    setRunConfigurationOpenat2ForTesting(previous);
    ASSERT_TRUE(loaded.ok()) << loaded.err().Message();
    // Comparing encoded bytes covers each field that is written, without needing an equality
    // operator on the structure.
    EXPECT_EQ(*encodeRunConfiguration(*loaded), *stored);
  }
  // Saving again writes the same file.
  EXPECT_EQ(Save(c), ref);
}

// A reference must be exactly 64 lower-case hex digits, and this is checked before it becomes part
// of a path. Both configurationPath and loadRunConfiguration have to refuse the bad forms with the
// same error.
TEST_F(RunConfigFreezeTest, MalformedReferencesAreRefused) {
  const std::string good = Sha256Hex("x");
  // The cases are upper case, 63 digits, 65 digits, 64 characters ending in a non-hex letter, and
  // empty. The last is "../" plus 61 digits, again 64 characters, so its length is right and the
  // characters must give it away.
  for (const std::string& ref : {ToUpper(good), good.substr(1), good + "0", good.substr(1) + "g",
                                 std::string(""), std::string("../") + good.substr(3)}) {
    SCOPED_TRACE(ref);
    EXPECT_TRUE(Is(configurationPath(sessionDir, ref).err(), errRecoveryConfiguration));
    EXPECT_TRUE(Is(loadRunConfiguration(sessionDir, ref, kDefaultRunConfigurationLimit).err(),
                   errRecoveryConfiguration));
  }
  Result<std::string> path = configurationPath(sessionDir, good);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, filepath::Join(sessionDir, "run-configs", good + ".json"));
}

// Both saving and loading refuse when the folder's name belongs to something else, even a link
// that leads to an ordinary directory with the expected permissions.
TEST_F(RunConfigFreezeTest, RunConfigsMustBeARealFolder) {
  const std::string dir = filepath::Join(sessionDir, "run-configs");
  const std::string elsewhere = filepath::Join(sessionDir, "elsewhere");
  ASSERT_FALSE(MkdirAll(elsewhere, 0700));
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  // An ASSERT inside these lambdas returns from the lambda and not from the test, so the loop body
  // still runs after a failed setup.
  for (const Case& tc : std::vector<Case>{
           {"symbolic link", [&] { ASSERT_FALSE(Symlink(elsewhere, dir)); }},
           {"regular file", [&] { ASSERT_FALSE(WriteFile(dir, "x")); }},
       }) {
    SCOPED_TRACE(tc.name);
    // Clears what an earlier case may have left, since the Save that follows must be able to
    // create a genuine folder.
    RemoveAll(dir).IgnoreError();
    // A configuration stored while the folder was real...
    const std::string ref = Save(CatalogConfig());
    // Takes the stored file away with the folder and frees the name for the link or the regular
    // file. The reference stays well formed, so the load below is not refused for its spelling.
    RemoveAll(dir).IgnoreError();
    tc.make();
    EXPECT_TRUE(
        Is(saveRunConfiguration(sessionDir, kDefaultRunConfigurationLimit, nullptr, CatalogConfig())
               .err(),
           errRecoveryConfiguration));
    EXPECT_TRUE(Is(loadRunConfiguration(sessionDir, ref, kDefaultRunConfigurationLimit).err(),
                   errRecoveryConfiguration));
    RemoveAll(dir).IgnoreError();
  }
}

TEST_F(RunConfigFreezeTest, AFileThatIsNotARegularFileIsRefused) {
  runConfiguration c = CatalogConfig();
  const std::string ref = Save(c);
  const std::string path = filepath::Join(sessionDir, "run-configs", ref + ".json");
  const std::string real = filepath::Join(sessionDir, "real.json");
  // Moving the file aside and linking to it keeps content and digest correct behind the old name,
  // which leaves the link itself as the reason for the refusal.
  ASSERT_FALSE(Rename(path, real));
  ASSERT_FALSE(Symlink(real, path));
  // Each way of opening has to refuse the link by its own means.
  for (bool openat2 : {true, false}) {
    const bool previous = setRunConfigurationOpenat2ForTesting(openat2);
    EXPECT_TRUE(Is(loadRunConfiguration(sessionDir, ref, kDefaultRunConfigurationLimit).err(),
                   errRecoveryConfiguration));
    setRunConfigurationOpenat2ForTesting(previous);
  }
  // Saving over a symbolic link is refused too.
  EXPECT_TRUE(Is(saveRunConfiguration(sessionDir, kDefaultRunConfigurationLimit, nullptr, c).err(),
                 errRecoveryConfiguration));
  // A missing file is a configuration that cannot be read.
  ASSERT_FALSE(Remove(path));
  EXPECT_TRUE(Is(loadRunConfiguration(sessionDir, ref, kDefaultRunConfigurationLimit).err(),
                 errRecoveryConfiguration));
}

// The limit is inclusive and applies in both directions: a configuration of exactly size bytes can
// be saved and loaded, and with size - 1 both calls refuse it.
TEST_F(RunConfigFreezeTest, SizeLimitAndDigestAreEnforced) {
  runConfiguration c = CatalogConfig();
  const std::string bytes = *encodeRunConfiguration(c);
  const int64_t size = static_cast<int64_t>(bytes.size());
  EXPECT_TRUE(
      Is(saveRunConfiguration(sessionDir, size - 1, nullptr, c).err(), errRecoveryConfiguration));
  const std::string ref = Save(c, size);
  EXPECT_TRUE(loadRunConfiguration(sessionDir, ref, size).ok());
  EXPECT_TRUE(Is(loadRunConfiguration(sessionDir, ref, size - 1).err(), errRecoveryConfiguration));

  // Bytes changed after the file was named: the digest no longer matches.
  std::string altered = bytes;
  // The replacement is also six characters long, since a space follows the shorter word. The JSON
  // stays valid and the size stays the same, so neither decoding nor the limit explains the
  // refusal. The first match is the effort field, which comes before the execution part.
  altered.replace(altered.find("\"high\""), 6, "\"low\" ");
  ASSERT_FALSE(WriteFile(filepath::Join(sessionDir, "run-configs", ref + ".json"), altered));
  EXPECT_TRUE(Is(loadRunConfiguration(sessionDir, ref, kDefaultRunConfigurationLimit).err(),
                 errRecoveryConfiguration));
}

// Each variant is stored under its own digest through Plant, so the results show the decoder's
// rules: one object, known keys, and nothing but white space after it.
TEST_F(RunConfigFreezeTest, DecodingIsStrictButAcceptsTrailingWhiteSpace) {
  const std::string bytes = *encodeRunConfiguration(CatalogConfig());
  // Cuts off the closing brace and appends one more member, which gives a well-formed object whose
  // single difference is a key the structure does not have.
  const std::string with_key = bytes.substr(0, bytes.size() - 1) + R"(,"extra":1})";
  struct Case {
    std::string name, bytes;
    bool ok;
  };
  for (const Case& tc : std::vector<Case>{
           {"as written", bytes, true},
           {"trailing white space", bytes + " \n\t", true},
           {"unknown key", with_key, false},
           {"second value", bytes + "{}", false},
           {"not an object", "[1]", false},
       }) {
    SCOPED_TRACE(tc.name);
    const std::string ref = Plant(tc.bytes);
    Result<runConfiguration> loaded =
        loadRunConfiguration(sessionDir, ref, kDefaultRunConfigurationLimit);
    EXPECT_EQ(loaded.ok(), tc.ok);
    if (!tc.ok) {
      EXPECT_TRUE(Is(loaded.err(), errRecoveryConfiguration));
    }
  }
}

// Values are searched at any depth shown here, in objects and arrays, for key names that suggest a
// credential and for strings that hold an address or a bearer value.
TEST(SafeExecutionValuesTest, CredentialsAndAddressesAreUnsafe) {
  struct Case {
    std::string json;
    bool safe;
  };
  // A credential-like key is refused whatever its value is, even a number, true or null, and
  // letter case does not matter. The word "token" counts alone or at the end, as in access_token,
  // but not at the start, as in token_count. One exact meta-schema address is accepted under
  // $schema, and another draft's address is not. "bearer" alone passes, while "Bearer abc" does
  // not.
  for (const Case& tc : std::vector<Case>{
           {R"({"$schema":"https://json-schema.org/draft/2020-12/schema"})", true},
           {R"({"$schema":"https://json-schema.org/draft/2019-09/schema"})", false},
           {R"({"a":["x","ftp://host"]})", false},
           {R"({"headers":{"Authorization":"x"}})", false},
           {R"({"headers":{"X-API-KEY":"x"}})", false},
           {R"({"api_key":"x"})", false},
           {R"({"access_token":"x"})", false},
           {R"({"Token":1})", false},
           {R"({"token_count":1})", true},
           {R"({"user-password":null})", false},
           {R"({"client_secret":true})", false},
           {R"({"set-cookie":"a"})", false},
           {R"({"v":"Bearer abc"})", false},
           {R"({"v":"bearer"})", true},
           {R"({"v":[1,2.5,true,null,"plain"]})", true},
       }) {
    SCOPED_TRACE(tc.json);
    json::Value v;
    ASSERT_FALSE(json::Unmarshal(tc.json, &v));
    EXPECT_EQ(safeExecutionValues(v), tc.safe);
  }
}

// The reasons the checks log (the caller sees only errRecoveryConfiguration).
class LoggedReasons {
 public:
  // The callback holds this, so the object must stay where it is for as long as it receives the
  // log.
  LoggedReasons() {
    log::Default().SetOutput([this](std::string_view line) {
      // Log lines may arrive on another thread than the one that calls Take.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Detaches the callback before the members it writes to are destroyed.
  ~LoggedReasons() { log::Default().SetOutput(2); }
  // Hands over the lines gathered so far and empties the store, so a call made just before an
  // operation discards older lines and the next call returns that operation's lines.
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& line : lines_) all += line;
    lines_.clear();
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The same path is tried as a default rule, as an omitted parameter and as a set parameter,
// because each place has its own check and its own logged reason.
TEST_F(RunConfigFreezeTest, ParameterPathsAreLimitedToRequestParameters) {
  struct Case {
    std::string path;
    bool allowed;
  };
  LoggedReasons logged;
  // The leading slash is optional and a deeper path is allowed when its first part is. Empty
  // paths, a lone slash and a doubled slash name no parameter and are refused.
  for (const Case& tc : std::vector<Case>{
           {"/max_tokens", true},
           {"max_tokens", true},
           {"/max_tokens/budget", true},
           {"max_tokens/budget", true},
           {"/extra_body", false},
           {"/system", false},
           {"", false},
           {"/", false},
           {"//max_tokens", false},
       }) {
    SCOPED_TRACE(tc.path);
    runConfiguration rule = CatalogConfig();
    rule.Execution.Defaults = {
        modelcatalog::DefaultRule{tc.path, "default", json::RawMessage("1")}};
    runConfiguration omit = CatalogConfig();
    // Needs at least one reasoning level in the test model; the catalogue test above pins two.
    omit.Execution.Reasoning.Levels[0].Omit = {tc.path};
    runConfiguration set = CatalogConfig();
    set.Execution.Reasoning.Levels[0].Set = {{tc.path, json::RawMessage("1")}};
    struct Check {
      const runConfiguration* config;
      std::string reason;
    };
    for (const Check& check : {Check{&rule, "unsupported default parameter path"},
                               Check{&omit, "unsupported reasoning omit parameter path"},
                               Check{&set, "unsupported reasoning set parameter path"}}) {
      // Drops the lines of the previous check, whose reason could otherwise be mistaken for this
      // one.
      logged.Take();
      // An allowed path may still fail a later check, for instance when the request schema does
      // not know it, so either result is accepted for it. A refused path must give the error.
      EXPECT_TRUE(Is(check.config->validatedModel().err(), errRecoveryConfiguration) || tc.allowed);
      const std::string reasons = logged.Take();
      // This is the deciding test: the reason must be absent for an allowed path and present for a
      // refused one. For "/system" as a default rule, the log has to contain the default parameter
      // reason.
      EXPECT_EQ(reasons.find(check.reason) == std::string::npos, tc.allowed) << reasons;
    }
  }
  // A rule on an allowed path that the request schema knows passes every check.
  model = CatalogModel(testutil::CatalogModelJSON("m1", "anthropic_messages"));
  // Picks up the model assigned just above, which speaks another protocol than the fixture's usual
  // one.
  runConfiguration c = CatalogConfig();
  c.Execution.Defaults = {
      modelcatalog::DefaultRule{"/max_tokens", "default", json::RawMessage("1024")}};
  EXPECT_TRUE(c.validatedModel().ok());
}

// Each case spoils one aspect of a configuration that is otherwise valid, and validatedModel must
// notice it without help from the digest, because the change is made in memory.
TEST_F(RunConfigFreezeTest, CatalogChecksRefuseWhatCannotBeTrusted) {
  struct Case {
    std::string name;
    std::function<void(runConfiguration&)> change;
    bool ok;
  };
  // An empty effort is refused and not filled in with a level, and a fingerprint is refused
  // because it belongs to custom configurations. The origin has to be bare: adding a path makes it
  // fail.
  for (const Case& tc : std::vector<Case>{
           {"unchanged", [](runConfiguration&) {}, true},
           {"effort is a level", [](runConfiguration& c) { c.Effort = "low"; }, true},
           {"effort names no level", [](runConfiguration& c) { c.Effort = "max"; }, false},
           {"empty effort, default low", [](runConfiguration& c) { c.Effort = ""; }, false},
           {"custom fingerprint", [](runConfiguration& c) { c.CustomFingerprint = "ab"; }, false},
           {"origin with path", [](runConfiguration& c) { c.Origin += "/v1"; }, false},
           {"wrong version", [](runConfiguration& c) { c.Version = 3; }, false},
           {"responses protocol",
            [](runConfiguration& c) {
              // Type, path and end-of-stream marker change together, so that a mismatch among them
              // is not what causes the refusal.
              c.Execution.Protocol.Type = "openai_responses";
              c.Execution.Protocol.Path = "/v1/responses";
              c.Execution.Capabilities.StreamDone = "response.completed";
            },
            false},
           {"no function tools",
            [](runConfiguration& c) { c.Execution.Capabilities.FunctionTools = false; }, false},
           {"authorization header",
            [](runConfiguration& c) { c.Execution.Protocol.Headers["authorization"] = "x"; },
            false},
           {"address in schema",
            [](runConfiguration& c) {
              // The address check reaches into free text such as a description, not just into
              // fields meant for addresses.
              c.Execution.Schema =
                  json::RawMessage(R"({"type":"object","description":"see https://example.test"})");
            },
            false},
           {"2020-12 meta-schema",
            [](runConfiguration& c) {
              // The counterpart of the case above: the one accepted $schema address does not spoil
              // an otherwise usable schema.
              c.Execution.Schema = json::RawMessage(
                  R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
                  R"("properties":{"temperature":{"type":"number"},)"
                  R"("reasoning_effort":{"type":"string"}}})");
            },
            true},
           {"no request schema", [](runConfiguration& c) { c.Execution.Schema = {}; }, false},
       }) {
    SCOPED_TRACE(tc.name);
    runConfiguration c = CatalogConfig();
    tc.change(c);
    Result<modelcatalog::Model> m = c.validatedModel();
    EXPECT_EQ(m.ok(), tc.ok) << (m.ok() ? "" : m.err().Message());
    if (m.ok()) {
      EXPECT_EQ(m->ID, "m1");
      // The window stored in the execution part comes back as the context window of the rebuilt
      // model.
      EXPECT_EQ(m->ContextWindow.value, 128000);
    } else {
      EXPECT_TRUE(Is(m.err(), errRecoveryConfiguration));
    }
  }
}

// The descriptor is compared with the credentials held in the snapshot. A description containing
// such a value passes catalogue validation, so freezing is the step that has to refuse it.
TEST_F(RunConfigFreezeTest, ACredentialInsideTheDescriptorMakesTheRunUnfreezable) {
  std::string entry = testutil::CatalogModelJSON("m1");
  // Depends on the exact spelling in CatalogModelJSON. If that text changed, nothing would be
  // replaced and the refusal expected below would not come.
  entry = ReplaceAll(entry, R"("model":{"type":"string"})",
                     R"("model":{"type":"string","description":"acct-token-123"})");
  const modelcatalog::Model leaky = CatalogModel(entry);
  EXPECT_TRUE(
      Is(newRunConfiguration("high", AccountSnapshot(leaky)).err(), errRecoveryConfiguration));
  // The stored API key of other settings counts as well.
  providerRuntimeSnapshot s = AccountSnapshot(
      CatalogModel(ReplaceAll(testutil::CatalogModelJSON("m1"), R"("model":{"type":"string"})",
                              R"("model":{"type":"string","description":"sk-custom-key-456"})")));
  // The same descriptor can be frozen while the snapshot holds no matching key and is refused once
  // it does. The key counts although the snapshot is signed in by account and does not use it.
  EXPECT_TRUE(newRunConfiguration("high", s).ok());
  s.config.APIKey = std::string(kAPIKey);
  EXPECT_TRUE(Is(newRunConfiguration("high", s).err(), errRecoveryConfiguration));
}

// A custom configuration uses version 2 and stores a fingerprint in place of origin, catalogue
// version and execution contract. The fingerprint covers what identifies the service, so a run
// survives a new key but not a new address.
TEST_F(RunConfigFreezeTest, CustomConfigurationFingerprintsTheServiceOnly) {
  providerRuntimeSnapshot s = CustomSnapshot();
  Result<runConfiguration> c = newRunConfiguration("medium", s);
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_EQ(c->Version, 2);
  EXPECT_EQ(c->Mode, "api_key");
  EXPECT_EQ(c->Model, "my-model");
  EXPECT_EQ(c->Effort, "medium");
  EXPECT_EQ(c->CustomFingerprint.size(), 64u);
  EXPECT_TRUE(c->Origin.empty());
  const std::string bytes = *encodeRunConfiguration(*c);
  // Here the fingerprint key comes first, unlike the catalogue form, which begins with the
  // version.
  EXPECT_TRUE(bytes.starts_with(R"({"custom_fingerprint":")")) << bytes;
  EXPECT_EQ(bytes.find(kAPIKey), std::string::npos);

  struct Case {
    std::string name;
    std::function<void(config::ProviderConfig&)> change;
    bool same;
  };
  // Key and model leave the fingerprint unchanged; the model is stored in a field of its own. Base
  // address, type and extra body each change it.
  for (const Case& tc : std::vector<Case>{
           {"new key", [](config::ProviderConfig& cfg) { cfg.APIKey = "other"; }, true},
           {"new model", [](config::ProviderConfig& cfg) { cfg.Model = "other"; }, true},
           {"new base",
            [](config::ProviderConfig& cfg) { cfg.APIBase = "https://other.example.test/v1"; },
            false},
           {"new type", [](config::ProviderConfig& cfg) { cfg.APIType = "anthropic"; }, false},
           {"extra body",
            [](config::ProviderConfig& cfg) {
              cfg.ExtraBody =
                  std::map<std::string, json::RawMessage>{{"top_k", json::RawMessage("3")}};
            },
            false},
       }) {
    SCOPED_TRACE(tc.name);
    config::ProviderConfig cfg = s.config;
    tc.change(cfg);
    Result<std::string> fp = customConfigurationFingerprint(cfg);
    ASSERT_TRUE(fp.ok());
    EXPECT_EQ(*fp == c->CustomFingerprint, tc.same);
  }
  // Fingerprints exist for custom services only: switching the sign-in type alone makes the same
  // settings an error.
  config::ProviderConfig account = s.config;
  account.AuthType = "halvikai";
  EXPECT_TRUE(Is(customConfigurationFingerprint(account).err(), errRecoveryConfiguration));

  struct Bad {
    std::string name;
    std::function<void(runConfiguration&)> change;
  };
  // A fingerprint must be lower case, a model name of spaces counts as blank, and the fields of
  // the catalogue form must be unset. The lengths 513 and 129 are each one above the limit.
  for (const Bad& tc : std::vector<Bad>{
           {"upper-case fingerprint",
            [](runConfiguration& r) { r.CustomFingerprint = ToUpper(r.CustomFingerprint); }},
           {"blank model", [](runConfiguration& r) { r.Model = "  "; }},
           {"long model", [](runConfiguration& r) { r.Model = std::string(513, 'm'); }},
           {"long effort", [](runConfiguration& r) { r.Effort = std::string(129, 'e'); }},
           {"origin", [](runConfiguration& r) { r.Origin = "https://x.test"; }},
           {"catalog version", [](runConfiguration& r) { r.CatalogVersion = "v"; }},
           {"execution", [](runConfiguration& r) { r.Execution.Window = 1; }},
       }) {
    SCOPED_TRACE(tc.name);
    runConfiguration r = *c;
    tc.change(r);
    EXPECT_TRUE(Is(r.validateCustom(), errRecoveryConfiguration));
  }
  // The other side of those limits: 512 characters for the model and 128 for the effort are still
  // accepted.
  runConfiguration r = *c;
  r.Model = std::string(512, 'm');
  r.Effort = std::string(128, 'e');
  EXPECT_FALSE(r.validateCustom());

  // Neither an account snapshot without a catalogue model nor a custom one without a model can
  // be frozen.
  providerRuntimeSnapshot no_model = s;
  // config.Model still holds a name here, so the test also shows that it is not used as a
  // substitute for the snapshot's model.
  no_model.model.clear();
  EXPECT_TRUE(Is(newRunConfiguration("", no_model).err(), errRecoveryConfiguration));
  providerRuntimeSnapshot bare = AccountSnapshot(model);
  // The model's ID and the catalogue snapshot remain, but they do not replace the descriptor,
  // without which there is no contract to store.
  bare.catalogModel.reset();
  EXPECT_TRUE(Is(newRunConfiguration("", bare).err(), errRecoveryConfiguration));
}

// ---- restoring through the agent's freezer ----

class RestoreTest : public RunConfigFreezeTest {
 protected:
  // The callbacks capture the fixture and read its members when called. A test can therefore
  // change customProvider after creating the freezer, and the freezer must not outlive the test.
  RunConfigurations Freezer() {
    RunConfigurationServices services;
    services.newCatalogProvider =
        [this](const std::string& origin, const std::string& key, const std::string& effort,
               const modelcatalog::Model& m) -> Result<std::shared_ptr<provider::Provider>> {
      // Joins the arguments into one string, so a single comparison checks origin, key, effort,
      // model and the number of calls.
      built.push_back(origin + "|" + key + "|" + effort + "|" + m.ID);
      return std::shared_ptr<provider::Provider>(stubProvider);
    };
    services.newProviderFromConfig = [this](const config::ProviderConfig& cfg) {
      built.push_back("custom|" + cfg.APIKey);
      return customProvider;
    };
    return RunConfigurations(std::move(services));
  }
  // None of these tests creates this file. Restoring gets along with its path, whose folder is the
  // one that holds run-configs.
  std::string JournalPath() { return filepath::Join(sessionDir, "run_control.json"); }
  // Takes the two steps a new run takes: encode the configuration, then store those same bytes.
  // The returned reference is what restoring needs later.
  std::string Freeze(RunConfigurations& f, const providerRuntimeSnapshot& s,
                     const std::string& effort) {
    Result<std::string> bytes = f.newRunConfiguration(s, effort);
    EXPECT_TRUE(bytes.ok()) << bytes.err().Message();
    Result<std::string> ref = f.saveRunConfiguration(sessionDir, s, bytes.value_or(""));
    EXPECT_TRUE(ref.ok()) << ref.err().Message();
    return ref.value_or("");
  }

  std::vector<std::string> built;
  // Built from custom settings even though it stands in for catalogue providers. The tests compare
  // the pointer and look in built for the arguments.
  std::shared_ptr<provider::Provider> stubProvider =
      provider::NewFromConfig(CustomSnapshot().config);
  std::shared_ptr<provider::Provider> customProvider =
      provider::NewFromConfig(CustomSnapshot().config);
};

// Model, effort and contract come from the file, while the credential comes from the current
// settings. This lets a run continue after the token was renewed or another model was selected.
TEST_F(RestoreTest, CatalogRunIsRebuiltFromItsFile) {
  RunConfigurations f = Freezer();
  const std::string ref = Freeze(f, AccountSnapshot(model), "high");
  protocol::RunState run;
  run.Model = "m1";
  run.ReasoningEffort = "high";
  // Recorded with the run and compared with the frozen contract on restore; the cases below alter
  // each value in turn.
  run.SSHExecutionCapabilities = protocol::RunModelCapabilities{true, 128000};

  // The current settings know nothing of the model any more.
  providerRuntimeSnapshot now;
  now.authType = "halvikai";
  now.config.AuthType = "halvikai";
  now.config.HalvikAI = config::HalvikAIAuthConfig{"fresh-token", "user", 2};
  now.model = "something-else";
  Result<providerRuntimeSnapshot> restored =
      f.restoreRunConfiguration(JournalPath(), ref, now, run);
  ASSERT_TRUE(restored.ok()) << restored.err().Message();
  EXPECT_EQ(restored->model, "m1");
  ASSERT_TRUE(restored->catalogModel);
  EXPECT_EQ(restored->catalogModel->ID, "m1");
  ASSERT_TRUE(restored->catalogSnapshot);
  EXPECT_EQ(restored->catalogSnapshot->Catalog.ConfigVersion, "catalog-7");
  // The rebuilt catalogue snapshot carries the version but no model list; the frozen model is
  // reached through catalogModel.
  EXPECT_TRUE(restored->catalogSnapshot->Catalog.Data.empty());
  EXPECT_EQ(restored->provider, stubProvider);
  // One entry with the fresh token shows that a provider was built once, and not with the token
  // used at freezing.
  EXPECT_EQ(built, std::vector<std::string>{"https://api.halvikai.com|fresh-token|high|m1"});

  struct Case {
    std::string name;
    std::function<void(std::string&, providerRuntimeSnapshot&, protocol::RunState&)> change;
    Error want;
  };
  // Two kinds of failure are kept apart. A missing reference or a run record that disagrees with
  // the file gives errRecoveryConfiguration, and current settings that cannot reach the catalogue
  // service give errRestoreCatalogService.
  for (const Case& tc : std::vector<Case>{
           {"no reference",
            [](std::string&r, providerRuntimeSnapshot&, protocol::RunState&) { r.clear(); },
            errRecoveryConfiguration},
           {"other model",
            [](std::string&, providerRuntimeSnapshot&, protocol::RunState&rs) { rs.Model = "x"; },
            errRecoveryConfiguration},
           {"other effort",
            [](std::string&, providerRuntimeSnapshot&, protocol::RunState&rs) {
              rs.ReasoningEffort = "low";
            },
            errRecoveryConfiguration},
           {"no capabilities",
            [](std::string&, providerRuntimeSnapshot&, protocol::RunState&rs) {
              rs.SSHExecutionCapabilities.reset();
            },
            errRecoveryConfiguration},
           {"other window",
            [](std::string&, providerRuntimeSnapshot&, protocol::RunState&rs) {
              rs.SSHExecutionCapabilities->ContextWindow = 64000;
            },
            errRecoveryConfiguration},
           {"other image support",
            [](std::string&, providerRuntimeSnapshot&, protocol::RunState&rs) {
              rs.SSHExecutionCapabilities->SupportsImageInput = false;
            },
            errRecoveryConfiguration},
           {"signed out",
            [](std::string&, providerRuntimeSnapshot&s, protocol::RunState&) {
              s.config.HalvikAI.reset();
            },
            errRestoreCatalogService},
           {"now a custom service",
            [](std::string&, providerRuntimeSnapshot&s, protocol::RunState&) {
              s = CustomSnapshot();
            },
            errRestoreCatalogService},
       }) {
    SCOPED_TRACE(tc.name);
    // Each case changes copies, so a change does not carry over into the next one.
    std::string r = ref;
    providerRuntimeSnapshot s = now;
    protocol::RunState rs = run;
    tc.change(r, s, rs);
    EXPECT_TRUE(Is(f.restoreRunConfiguration(JournalPath(), r, s, rs).err(), tc.want));
  }
}

// The run record has no capabilities here, and the restore still succeeds; for a catalogue run
// their absence is an error.
TEST_F(RestoreTest, CustomRunNeedsTheSameServiceWithACredential) {
  RunConfigurations f = Freezer();
  const std::string ref = Freeze(f, CustomSnapshot(), "medium");
  protocol::RunState run;
  run.Model = "my-model";
  run.ReasoningEffort = "medium";

  providerRuntimeSnapshot now = CustomSnapshot();
  now.config.APIKey = "rotated-key";
  now.model = "newer-model";
  Result<providerRuntimeSnapshot> restored =
      f.restoreRunConfiguration(JournalPath(), ref, now, run);
  ASSERT_TRUE(restored.ok()) << restored.err().Message();
  // The model comes from the frozen configuration, although the current settings have moved on to
  // a newer one.
  EXPECT_EQ(restored->model, "my-model");
  EXPECT_EQ(restored->provider, customProvider);
  EXPECT_EQ(built, std::vector<std::string>{"custom|rotated-key"});

  providerRuntimeSnapshot moved = now;
  // A new base address gives another fingerprint, so the run is not continued on a different
  // service.
  moved.config.APIBase = "https://moved.example.test/v1";
  EXPECT_TRUE(
      Is(f.restoreRunConfiguration(JournalPath(), ref, moved, run).err(), errRestoreCustomService));
  providerRuntimeSnapshot no_key = now;
  // The fingerprint ignores the key, so a missing key needs a check of its own.
  no_key.config.APIKey.clear();
  EXPECT_TRUE(Is(f.restoreRunConfiguration(JournalPath(), ref, no_key, run).err(),
                 errRestoreCustomService));
  providerRuntimeSnapshot account = now;
  // Changes the snapshot's sign-in type and leaves config.AuthType as it was, which is already
  // enough to refuse.
  account.authType = "halvikai";
  EXPECT_TRUE(Is(f.restoreRunConfiguration(JournalPath(), ref, account, run).err(),
                 errRestoreCustomService));

  // The freezer's callback now returns null. File, service and key all still match, so the failure
  // gets its own error and not the one for a changed service.
  customProvider.reset();
  EXPECT_TRUE(Is(f.restoreRunConfiguration(JournalPath(), ref, now, run).err(),
                 errCustomServiceUnavailable));
}

TEST_F(RestoreTest, TheLimitFollowsTheCatalogueOfTheOrigin) {
  RunConfigurationServices services;
  std::vector<std::string> asked;
  // Captures asked by reference. It is declared before the freezer and so outlives it.
  services.catalogMaxBytes = [&](const std::string& origin) -> std::optional<int64_t> {
    asked.push_back(origin);
    return origin == "https://api.halvikai.com" ? std::optional<int64_t>(1000) : std::nullopt;
  };
  RunConfigurations f(std::move(services));
  // The limit is the catalogue's own maximum plus 65536 bytes, here 1000 + 65536 = 66536, which
  // leaves room for the fields around the descriptor.
  EXPECT_EQ(f.runConfigurationLimit(AccountSnapshot(model)), 1000 + 65536);
  EXPECT_EQ(f.runConfigurationLimit(CustomSnapshot()), kDefaultRunConfigurationLimit);
  // The custom snapshot is looked up by scheme and host, with the path of its base address
  // removed. No value comes back for it, so the default limit applies.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"https://api.halvikai.com", "https://llm.example.test"}));
  // With no callbacks set a limit is still returned, 4194304 + 65536 = 4259840, so an empty
  // catalogMaxBytes must not be called.
  EXPECT_EQ(RunConfigurations({}).runConfigurationLimit(AccountSnapshot(model)), 4259840);
}

}  // namespace
}  // namespace quelt::agent
