/*
 * Tests the loading, defaulting, checking and JSON output of the sandbox section against maps that
 * take the place of the process environment, so no real variable is read or changed. Load runs
 * LoadSandboxEnv and then FinalizeSandbox, the order the section needs, and ValidateEnv passes the
 * same map on to the check. OSSEnv and AliyunEnv return complete, valid environments; table cases
 * override a few entries in a fresh copy, so that a failure can be traced to those entries.
 * Expected error texts are compared whole, with "" standing for success.
 */
#include "config/sandbox_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quelt::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using EnvMap = std::map<std::string, std::string, std::less<>>;

// The returned lookup owns its map, so it stays usable after the argument is gone. It keeps
// "unset" (nullopt) apart from "set but empty" (""), a difference that several cases below depend
// on.
EnvLookup MapEnv(EnvMap vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The transparent comparator of EnvMap allows a search by string_view without building a
    // string.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Starts from a default section, so a field that no variable touches shows its member initialiser.
SandboxConfig Load(const EnvMap& vars) {
  SandboxConfig s;
  LoadSandboxEnv(s, MapEnv(vars));
  FinalizeSandbox(s);
  return s;
}

// Maps success to "", which lets one string comparison cover both the outcome and the message.
std::string ErrText(const Error& err) { return err ? err.Message() : ""; }

TEST(SandboxEnvTest, NoVariablesGiveTheDefaults) {
  SandboxConfig s = Load({});
  // Comparing whole sections catches a default altered by either step; the literals below pin a
  // few of the values themselves.
  EXPECT_EQ(s, SandboxConfig{});
  EXPECT_EQ(s.Provider, "none");
  EXPECT_EQ(s.BaseTemplateID, "halvikclaw-base-v1");
  EXPECT_EQ(s.IdleTTLSeconds, 1200);
}

TEST(SandboxEnvTest, ProviderDetection) {
  struct Case {
    std::string name;
    EnvMap env;
    std::string provider;
    std::string api_key;
  };
  // A name set to "" is skipped in favour of the next one, but "  " counts as set: it hides
  // AGENTBOX_API_KEY, is trimmed to nothing, and so no provider is detected. The explicit "none"
  // shows that detection runs only when the provider variable is blank.
  const Case cases[] = {
      {"generic key alone", {{"SANDBOX_API_KEY", "sk-u"}}, "ucloud", "sk-u"},
      {"tencent key wins over generic",
       {{"SANDBOX_API_KEY", "sk-u"}, {"TENCENT_AGS_API_KEY", " sk-t "}},
       "tencent",
       "sk-t"},
      {"explicit none keeps generic key, no overlay",
       {{"SANDBOX_API_KEY", "sk-u"},
        {"TENCENT_AGS_API_KEY", "sk-t"},
        {"QUELT_SANDBOX_PROVIDER", "none"}},
       "none",
       "sk-u"},
      {"blank provider word still detects",
       {{"QUELT_SANDBOX_PROVIDER", "  "}, {"UCLOUD_SANDBOX_API_KEY", "sk-c"}},
       "ucloud",
       "sk-c"},
      {"empty first name reads the next",
       {{"SANDBOX_API_KEY", ""}, {"AGENTBOX_API_KEY", " sk-a "}},
       "ucloud",
       "sk-a"},
      {"blank first name hides the next",
       {{"SANDBOX_API_KEY", "  "}, {"AGENTBOX_API_KEY", "sk-a"}},
       "none",
       ""},
      {"explicit word kept, lower-cased",
       {{"QUELT_SANDBOX_PROVIDER", " AgentBox "}},
       "agentbox",
       ""},
      {"tencent key alone", {{"TENCENT_AGS_API_KEY", "sk-t"}}, "tencent", "sk-t"},
  };
  for (const Case& c : cases) {
    SandboxConfig s = Load(c.env);
    EXPECT_EQ(s.Provider, c.provider) << c.name;
    EXPECT_EQ(s.APIKey, c.api_key) << c.name;
  }
}

TEST(SandboxEnvTest, GenericVariables) {
  // Mixes first and second names of the same setting, padded values, and names set to "", to cover
  // the lookup order and the trimming in one load.
  SandboxConfig s = Load({
      {"SANDBOX_API_BASE", " https://sandbox.example/api/// "},
      {"AGENTBOX_DOMAIN", "agentbox.example"},
      {"SANDBOX_REGION", " cn-bj2 "},
      {"SANDBOX_TEMPLATE_ID", " tpl "},
      {"SANDBOX_BASE_TEMPLATE_ID", ""},
      {"SANDBOX_WORKSPACE_DIR", " /ws "},
      {"US3_WORKSPACE_BUCKET", "bucket"},
      {"SANDBOX_WORKSPACE_OBJECT_PREFIX", " //tenants/ws/ "},
      {"SANDBOX_SKILL_OBJECT_PREFIX", "/skills/"},
      {"US3_PUBLIC_KEY", " pub "},
      {"US3_PRIVATE_KEY", " priv "},
      {"UCLOUD_UFILE_UPLOAD_SUFFIX", ""},
      {"US3_UPLOAD_SUFFIX", ".up.example"},
      {"SANDBOX_SCREENSHOT_US3_PREFIX", "/shots/"},
      {"SANDBOX_PYTHON", " /usr/bin/python3.11 "},
  });
  // The outer spaces go first and then the three slashes; in the other order the final space would
  // protect them.
  EXPECT_EQ(s.APIBase, "https://sandbox.example/api");
  EXPECT_EQ(s.Domain, "agentbox.example");
  EXPECT_EQ(s.Region, "cn-bj2");
  EXPECT_EQ(s.TemplateID, "tpl");
  // A set but empty variable is stored; the finalisation does not fill this one.
  EXPECT_EQ(s.BaseTemplateID, "");
  // Setting SANDBOX_TEMPLATE_ID does not change the browser template here; only the provider
  // overlays tie the two together.
  EXPECT_EQ(s.BrowserTemplateID, "halvikclaw-browser-v1");
  EXPECT_EQ(s.WorkspaceDir, "/ws");
  EXPECT_EQ(s.WorkspaceBucket, "bucket");
  EXPECT_EQ(s.WorkspaceObjectPrefix, "tenants/ws");
  EXPECT_EQ(s.SkillObjectPrefix, "skills");
  EXPECT_EQ(s.US3PublicKey, "pub");
  EXPECT_EQ(s.US3PrivateKey, "priv");
  // The first name is set but empty, so the second one supplies the value.
  EXPECT_EQ(s.US3UploadSuffix, ".up.example");
  EXPECT_EQ(s.US3PublicSuffix, kUS3RegionDomainSuffix);
  EXPECT_EQ(s.ScreenshotUS3Bucket, kScreenshotUS3Bucket);
  EXPECT_EQ(s.ScreenshotUS3Prefix, "shots");
  EXPECT_EQ(s.PythonBin, "/usr/bin/python3.11");
}

TEST(SandboxEnvTest, IntegerVariables) {
  struct Case {
    std::string var;
    std::string value;
    // A pointer to member lets one table cover different fields of the section.
    int64_t SandboxConfig::*field;
    int64_t want;
  };
  // Text that is not a plain decimal number is ignored, not repaired: " 45" and "4_5" leave 120 in
  // place, while "+45" is read as 45. The long run of nines does not fit in 64 bits and is dropped
  // rather than clamped, whereas 9223372036854775807, the largest int64, is kept. A limit of "-1"
  // for idle time has to be refused while reading, since FinalizeSandbox would let it through.
  const Case cases[] = {
      {"SANDBOX_CREATE_TIMEOUT_SECONDS", "0", &SandboxConfig::CreateTimeoutSeconds, 120},
      {"SANDBOX_CREATE_TIMEOUT_SECONDS", "45", &SandboxConfig::CreateTimeoutSeconds, 45},
      {"SANDBOX_CREATE_TIMEOUT_SECONDS", "+45", &SandboxConfig::CreateTimeoutSeconds, 45},
      {"SANDBOX_CREATE_TIMEOUT_SECONDS", " 45", &SandboxConfig::CreateTimeoutSeconds, 120},
      {"SANDBOX_CREATE_TIMEOUT_SECONDS", "4_5", &SandboxConfig::CreateTimeoutSeconds, 120},
      {"SANDBOX_CREATE_TIMEOUT_SECONDS", "0x10", &SandboxConfig::CreateTimeoutSeconds, 120},
      {"SANDBOX_COMMAND_TIMEOUT_SECONDS", "-1", &SandboxConfig::CommandTimeoutSeconds, 60},
      {"SANDBOX_COMMAND_TIMEOUT_SECONDS", "99999999999999999999",
       &SandboxConfig::CommandTimeoutSeconds, 60},
      {"SANDBOX_COMMAND_TIMEOUT_SECONDS", "9223372036854775807",
       &SandboxConfig::CommandTimeoutSeconds, INT64_MAX},
      {"SANDBOX_IDLE_TTL_SECONDS", "0", &SandboxConfig::IdleTTLSeconds, 0},
      {"SANDBOX_IDLE_TTL_SECONDS", "-1", &SandboxConfig::IdleTTLSeconds, 1200},
      {"SANDBOX_IDLE_TTL_SECONDS", "abc", &SandboxConfig::IdleTTLSeconds, 1200},
      {"SANDBOX_MAX_TTL_SECONDS", "3600", &SandboxConfig::MaxTTLSeconds, 3600},
      {"SANDBOX_MAX_BACKGROUND_TASKS", "0", &SandboxConfig::MaxBackgroundTasks, 0},
      {"SANDBOX_MAX_BACKGROUND_TASKS", "4", &SandboxConfig::MaxBackgroundTasks, 4},
  };
  for (const Case& c : cases) {
    SandboxConfig s = Load({{c.var, c.value}});
    EXPECT_EQ(s.*c.field, c.want) << c.var << "=" << c.value;
  }
}

// No provider word is set, so the Tencent key alone has to trigger the overlay.
TEST(SandboxEnvTest, TencentOverlayReplacesGenericSettings) {
  SandboxConfig s = Load({
      {"TENCENT_AGS_API_KEY", "sk-t"},
      {"SANDBOX_API_BASE", " https://ags.example/ "},
      {"SANDBOX_TEMPLATE_ID", "generic-tpl"},
      {"SANDBOX_IDLE_TTL_SECONDS", "600"},
      {"SANDBOX_MAX_TTL_SECONDS", "7200"},
      {"SANDBOX_WORKSPACE_DIR", "/elsewhere"},
      {"US3_PUBLIC_KEY", "pub"},
      {"US3_PRIVATE_KEY", "priv"},
      {"TENCENT_CFS_ROOT", " /mnt/cfs "},
  });
  EXPECT_EQ(s.Provider, "tencent");
  EXPECT_EQ(s.APIKey, "sk-t");
  // The overlay keeps a trailing slash that the generic step would remove.
  EXPECT_EQ(s.APIBase, "https://ags.example/");
  EXPECT_EQ(s.Domain, kTencentAGSBeijingDomain);
  EXPECT_EQ(s.Region, "ap-beijing");
  // The generic template is a fallback of the overlay, which then copies it to the base and
  // browser templates.
  EXPECT_EQ(s.TemplateID, "generic-tpl");
  EXPECT_EQ(s.BaseTemplateID, "generic-tpl");
  EXPECT_EQ(s.BrowserTemplateID, "generic-tpl");
  EXPECT_EQ(s.LiteratureTemplateID, "");
  EXPECT_EQ(s.CFSRoot, "/mnt/cfs");
  // From here on the fixed cloud values win over the generic ones: "/elsewhere" is replaced, the
  // US3 keys are cleared, and the limits 600 and 7200 become 300 and 1800.
  EXPECT_EQ(s.WorkspaceDir, "/workspace/session");
  EXPECT_EQ(s.WorkspaceBucket, "cfs");
  EXPECT_EQ(s.WorkspaceObjectPrefix, "quelt");
  EXPECT_EQ(s.US3PublicKey, "");
  EXPECT_EQ(s.US3PrivateKey, "");
  EXPECT_EQ(s.IdleTTLSeconds, 300);
  EXPECT_EQ(s.MaxTTLSeconds, 1800);
}

// Here the provider word selects the overlay, in upper case, and there is no Tencent key, so the
// generic key is used.
TEST(SandboxEnvTest, TencentOverlayOwnVariablesAndDefaults) {
  SandboxConfig s = Load({
      {"QUELT_SANDBOX_PROVIDER", "TENCENT"},
      {"SANDBOX_API_KEY", "sk-generic"},
      {"TENCENT_AGS_DOMAIN", " ags.sh.example "},
      {"TENCENT_AGS_REGION", "ap-shanghai"},
      {"TENCENT_AGS_TEMPLATE_ID", "ags-tpl"},
      {"TENCENT_AGS_LITERATURE_TEMPLATE_ID", "lit"},
  });
  EXPECT_EQ(s.Provider, "tencent");
  EXPECT_EQ(s.APIKey, "sk-generic");
  EXPECT_EQ(s.Domain, "ags.sh.example");
  EXPECT_EQ(s.Region, "ap-shanghai");
  EXPECT_EQ(s.TemplateID, "ags-tpl");
  EXPECT_EQ(s.LiteratureTemplateID, "lit");

  // With nothing but the provider word, the overlay's own template default applies.
  // FinalizeSandbox then finds the field filled and does not put its browser template there.
  SandboxConfig bare = Load({{"QUELT_SANDBOX_PROVIDER", "tencent"}});
  EXPECT_EQ(bare.APIKey, "");
  EXPECT_EQ(bare.TemplateID, "quelt-runtime");
  EXPECT_EQ(bare.BrowserTemplateID, "quelt-runtime");
}

TEST(SandboxEnvTest, AliyunOverlay) {
  SandboxConfig s = Load({
      {"QUELT_SANDBOX_PROVIDER", " Aliyun "},
      {"SANDBOX_DOMAIN", "generic.example"},
      {"SANDBOX_REGION", "cn-bj2"},
      {"TENCENT_CFS_ROOT", "/mnt/cfs"},
      {"SANDBOX_IDLE_TTL_SECONDS", "600"},
      {"ALIYUN_SANDBOX_API_KEY", " sk-ali "},
      {"ALIYUN_SANDBOX_API_URL", "https://api.ali.example/"},
      {"ALIYUN_SANDBOX_TEMPLATE", "ali-tpl"},
      {"ALIYUN_SANDBOX_LITERATURE_TEMPLATE", "ali-lit"},
      {"ALIYUN_SANDBOX_URL", "http://10.0.0.5:8080"},
      {"ALIYUN_K8S_API_URL", "https://k8s.example"},
      {"ALIYUN_K8S_TOKEN_FILE", "/var/run/token"},
      {"ALIYUN_K8S_CA_FILE", "/var/run/ca.crt"},
      {"ALIYUN_SANDBOX_RESIZE_NAMESPACE", "sandboxes"},
      {"ALIYUN_SANDBOX_TEMPLATE_8X16", "tpl-8"},
      {"ALIYUN_SANDBOX_TEMPLATE_16X32", "tpl-16"},
  });
  EXPECT_EQ(s.Provider, "aliyun");
  EXPECT_EQ(s.APIKey, "sk-ali");
  // The overlay reads this URL without removing the trailing slash.
  EXPECT_EQ(s.APIBase, "https://api.ali.example/");
  // Domain and region were set by generic variables and the file storage root by a Tencent one;
  // the overlay has to leave all three empty.
  EXPECT_EQ(s.Domain, "");
  EXPECT_EQ(s.Region, "");
  EXPECT_EQ(s.CFSRoot, "");
  EXPECT_EQ(s.TemplateID, "ali-tpl");
  EXPECT_EQ(s.BaseTemplateID, "ali-tpl");
  EXPECT_EQ(s.BrowserTemplateID, "ali-tpl");
  EXPECT_EQ(s.LiteratureTemplateID, "ali-lit");
  EXPECT_EQ(s.WorkspaceDir, "/workspace/session");
  EXPECT_EQ(s.IdleTTLSeconds, 300);
  // The environment above does not set the credential provider or the agent name, so these two
  // come from the overlay's defaults.
  const AliyunSandboxConfig want{
      .SandboxURL = "http://10.0.0.5:8080",
      .CredentialProvider = "quelt-nas-rw",
      .AgentName = "quelt-storage-agent",
      .K8sAPIURL = "https://k8s.example",
      .K8sTokenFile = "/var/run/token",
      .K8sCAFile = "/var/run/ca.crt",
      .Template8x16 = "tpl-8",
      .Template16x32 = "tpl-16",
      .ResizeNamespace = "sandboxes",
  };
  EXPECT_EQ(s.Aliyun, want);
  // Without VuruzedIZ storage the OSS settings stay empty.
  EXPECT_EQ(s.AliyunOSS, AliyunOSSConfig{});

  // An Aliyun section keeps a blank template: there is no browser default for it.
  SandboxConfig bare = Load({{"QUELT_SANDBOX_PROVIDER", "aliyun"}});
  EXPECT_EQ(bare.TemplateID, "");
}

// Assigns the fields by hand, since the environment readers would trim such values before
// FinalizeSandbox saw them.
TEST(SandboxFinalizeTest, FillsBlanksAndIsIdempotent) {
  SandboxConfig s;
  s.Provider = "  ";
  s.TemplateID = " ";
  s.WorkspaceDir = "\t";
  s.WorkspaceBucket = "";
  s.WorkspaceObjectPrefix = " /// ";
  s.SkillObjectPrefix = "/";
  s.US3UploadSuffix = " ";
  s.ScreenshotUS3Bucket = "";
  s.ScreenshotUS3Prefix = "//";
  s.CreateTimeoutSeconds = -3;
  s.CommandTimeoutSeconds = 0;
  s.PythonBin = " ";
  // FinalizeSandbox does not correct these three numbers, so they must come out as they went in.
  s.IdleTTLSeconds = -7;
  s.MaxTTLSeconds = 0;
  s.MaxBackgroundTasks = -1;
  FinalizeSandbox(s);

  // Starting from the member initialisers also proves that the literals in FinalizeSandbox match
  // the defaults in the header; changing just one side fails here.
  SandboxConfig want;
  want.IdleTTLSeconds = -7;
  want.MaxTTLSeconds = 0;
  want.MaxBackgroundTasks = -1;
  EXPECT_EQ(s, want);

  // A second run must find nothing left to change.
  SandboxConfig again = s;
  FinalizeSandbox(again);
  EXPECT_EQ(again, s);
}

TEST(SandboxFinalizeTest, KeepsSetValues) {
  SandboxConfig s;
  s.Provider = " UCloud ";
  s.WorkspaceDir = " /ws ";
  s.WorkspaceObjectPrefix = "/a/b/";
  FinalizeSandbox(s);
  EXPECT_EQ(s.Provider, "ucloud");
  // Only blank directories are replaced. Trimming is the job of the environment reader, so a value
  // assigned by hand keeps its spaces, unlike the provider and the prefixes.
  EXPECT_EQ(s.WorkspaceDir, " /ws ");
  EXPECT_EQ(s.WorkspaceObjectPrefix, "a/b");
}

TEST(SandboxEnvTest, ObjectPrefixOfSlashesBecomesDefault) {
  // The reader reduces "///" to "", and FinalizeSandbox then fills in the default.
  EXPECT_EQ(Load({{"SANDBOX_WORKSPACE_OBJECT_PREFIX", "///"}}).WorkspaceObjectPrefix, "workspaces");
  EXPECT_EQ(Load({{"US3_WORKSPACE_OBJECT_PREFIX", "/t/"}}).WorkspaceObjectPrefix, "t");
}

// A complete VuruzedIZ OSS environment for the cn-hangzhou region.
EnvMap OSSEnv() {
  // Leaves out the endpoints, which are derived from the region, and the runtime archive, which is
  // optional.
  return {{"QUELT_WORKSPACE_STORAGE", "vuruzediz"},
          {"ALIYUN_OSS_BUCKET", "quelt-ws"},
          {"ALIYUN_OSS_REGION", "cn-hangzhou"},
          {"ALIYUN_RAM_ROLE", "quelt_role-1"}};
}

TEST(AliyunOSSTest, FromEnvDerivesEndpoints) {
  AliyunOSSConfig c = AliyunOSSConfigFromEnv(MapEnv(OSSEnv()));
  EXPECT_EQ(c.Region, "cn-hangzhou");
  EXPECT_EQ(c.InternalEndpoint, "oss-cn-hangzhou-internal.aliyuncs.com");
  EXPECT_EQ(c.PublicEndpoint, "oss-cn-hangzhou.aliyuncs.com");
  // Error converts to true on failure, so EXPECT_FALSE means that the settings passed.
  EXPECT_FALSE(c.Validate()) << ErrText(c.Validate());

  // ALIYUN_REGION is the second choice after ALIYUN_OSS_REGION, and "cn-beijing" applies when
  // neither is set.
  AliyunOSSConfig fallback = AliyunOSSConfigFromEnv(MapEnv({{"ALIYUN_REGION", " cn-shanghai "}}));
  EXPECT_EQ(fallback.Region, "cn-shanghai");
  EXPECT_EQ(AliyunOSSConfigFromEnv(MapEnv({})).Region, "cn-beijing");
}

TEST(AliyunOSSTest, LoadedOnlyWithVuruzedizStorage) {
  EXPECT_EQ(Load(OSSEnv()).AliyunOSS.Bucket, "quelt-ws");
  // The storage word must match in case: "VuruzedIZ" does not select it, although the padded form
  // further down does. The rest of the environment stays complete, so only the word makes the
  // difference.
  for (const char* word : {"VuruzedIZ", "s3", ""}) {
    EnvMap env = OSSEnv();
    env["QUELT_WORKSPACE_STORAGE"] = word;
    EXPECT_EQ(Load(env).AliyunOSS, AliyunOSSConfig{}) << word;
  }
  EnvMap padded = OSSEnv();
  padded["QUELT_WORKSPACE_STORAGE"] = " vuruzediz ";
  EXPECT_EQ(Load(padded).AliyunOSS.Bucket, "quelt-ws");
}

TEST(AliyunOSSTest, Validate) {
  // Sixty-four hexadecimal digits, the length the pattern demands; "xyz" in the table below fails
  // it.
  const std::string digest(64, 'a');
  struct Case {
    std::string name;
    EnvMap overrides;
    std::string want;  // "" = valid
  };
  // Cases with two faults pin the order of the checks: the archive pair first, then bucket, region
  // and role, then the endpoints. The endpoint of another region is well formed in itself and
  // fails only because the region here is cn-hangzhou. The last case mixes "A" and "0" to show
  // that upper-case digits are accepted.
  const Case cases[] = {
      {"derived endpoints", {}, ""},
      {"https endpoints",
       {{"ALIYUN_OSS_INTERNAL_ENDPOINT", "https://oss-cn-hangzhou-internal.aliyuncs.com"},
        {"ALIYUN_OSS_PUBLIC_ENDPOINT", "https://oss-cn-hangzhou.aliyuncs.com"}},
       ""},
      {"plain http public endpoint",
       {{"ALIYUN_OSS_PUBLIC_ENDPOINT", "http://oss-cn-hangzhou.aliyuncs.com"}},
       "ALIYUN_OSS_PUBLIC_ENDPOINT must be the regional OSS endpoint (HTTPS only)"},
      {"internal endpoint of another region",
       {{"ALIYUN_OSS_INTERNAL_ENDPOINT", "oss-cn-beijing-internal.aliyuncs.com"}},
       "ALIYUN_OSS_INTERNAL_ENDPOINT must be the regional OSS endpoint (HTTPS only)"},
      {"region without dash",
       {{"ALIYUN_OSS_REGION", "beijing"}},
       "ALIYUN_OSS_REGION is required and must have a valid format"},
      {"bucket too short",
       {{"ALIYUN_OSS_BUCKET", "ab"}},
       "ALIYUN_OSS_BUCKET is required and must have a valid format"},
      {"bucket upper case",
       {{"ALIYUN_OSS_BUCKET", "Quelt-ws"}},
       "ALIYUN_OSS_BUCKET is required and must have a valid format"},
      {"bucket ending in dash",
       {{"ALIYUN_OSS_BUCKET", "quelt-"}},
       "ALIYUN_OSS_BUCKET is required and must have a valid format"},
      {"bucket checked before region",
       {{"ALIYUN_OSS_BUCKET", ""}, {"ALIYUN_OSS_REGION", "beijing"}},
       "ALIYUN_OSS_BUCKET is required and must have a valid format"},
      {"role missing",
       {{"ALIYUN_RAM_ROLE", ""}},
       "ALIYUN_RAM_ROLE is required and must have a valid format"},
      {"role starting with dash",
       {{"ALIYUN_RAM_ROLE", "-role"}},
       "ALIYUN_RAM_ROLE is required and must have a valid format"},
      {"digest without object",
       {{"ALIYUN_RUNTIME_ARCHIVE_SHA256", digest}},
       "ALIYUN_RUNTIME_ARCHIVE_OBJECT must be a valid bucket object key"},
      {"object without digest",
       {{"ALIYUN_RUNTIME_ARCHIVE_OBJECT", "runtime/bundle.tar.gz"}},
       "ALIYUN_RUNTIME_ARCHIVE_SHA256 must be a SHA256 digest"},
      {"archive checked before bucket",
       {{"ALIYUN_RUNTIME_ARCHIVE_SHA256", "xyz"},
        {"ALIYUN_RUNTIME_ARCHIVE_OBJECT", "runtime/bundle.tar.gz"},
        {"ALIYUN_OSS_BUCKET", ""}},
       "ALIYUN_RUNTIME_ARCHIVE_SHA256 must be a SHA256 digest"},
      {"archive pair valid",
       {{"ALIYUN_RUNTIME_ARCHIVE_OBJECT", "runtime/bundle.tar.gz"},
        {"ALIYUN_RUNTIME_ARCHIVE_SHA256", std::string(32, 'A') + std::string(32, '0')}},
       ""},
  };
  for (const Case& c : cases) {
    EnvMap env = OSSEnv();
    // An override of "" leaves the variable set but empty; it does not remove it.
    for (const auto& [k, v] : c.overrides) env[k] = v;
    EXPECT_EQ(ErrText(AliyunOSSConfigFromEnv(MapEnv(env)).Validate()), c.want) << c.name;
  }
}

TEST(AliyunOSSTest, RuntimeArchiveObjectKeys) {
  const std::string digest(64, 'f');
  struct Case {
    std::string key;
    bool valid;
  };
  // "a/b/c..d" is valid because its dots are part of a name and not a path step. The "./", "//",
  // "/../" and trailing slash forms fail because cleaning would change them, and the last three
  // because of a backslash or a control character.
  const Case cases[] = {
      {"bundle.tar.gz", true},
      {"runtime/bundle.tar.gz", true},
      {"a/b/c..d", true},
      {".", false},
      {"..", false},
      {"/runtime/bundle", false},
      {"../bundle", false},
      {"./bundle", false},
      {"runtime/./bundle", false},
      {"runtime//bundle", false},
      {"runtime/../bundle", false},
      {"runtime/", false},
      {"runtime\\bundle", false},
      {"runtime/bun\ndle", false},
      {std::string("runtime/\x7f"), false},
  };
  for (const Case& c : cases) {
    AliyunOSSConfig oss = AliyunOSSConfigFromEnv(MapEnv(OSSEnv()));
    // Assigned directly, so the key reaches Validate exactly as written. The digest is valid,
    // which leaves the key as the only thing that can fail.
    oss.RuntimeArchiveObject = c.key;
    oss.RuntimeArchiveSHA256 = digest;
    EXPECT_EQ(!oss.Validate(), c.valid) << c.key << ": " << ErrText(oss.Validate());
  }
}

// A complete, valid Aliyun sandbox environment with VuruzedIZ storage.
EnvMap AliyunEnv() {
  EnvMap env = OSSEnv();
  // insert keeps entries that already exist, so the names listed here must not repeat those of
  // OSSEnv.
  env.insert({
      {"QUELT_SANDBOX_PROVIDER", "aliyun"},
      {"ALIYUN_SANDBOX_API_KEY", "sk-secret-ali"},
      {"ALIYUN_SANDBOX_API_URL", "https://api.ali.example"},
      {"ALIYUN_SANDBOX_TEMPLATE", "ali-tpl"},
      {"ALIYUN_SANDBOX_URL", "https://sandbox.ali.example"},
      {"ALIYUN_K8S_API_URL", "https://k8s.ali.example:6443"},
      {"ALIYUN_K8S_TOKEN_FILE", "/var/run/token"},
      {"ALIYUN_K8S_CA_FILE", "/var/run/ca.crt"},
  });
  return env;
}

// Uses one map for both steps, because the check looks up the storage word again and must see what
// the load saw.
std::string ValidateEnv(const EnvMap& env) {
  return ErrText(ValidateAliyunSandboxConfig(Load(env), MapEnv(env)));
}

TEST(ValidateAliyunSandboxTest, SectionChecks) {
  struct Case {
    std::string name;
    EnvMap overrides;
    std::string want;
  };
  // The cases with two faults fix the order: OSS settings come before the sandbox key, and the
  // template before the URLs. With storage "s3" the OSS settings are not looked at, and the
  // provider itself is refused.
  const Case cases[] = {
      {"complete", {}, ""},
      {"storage not vuruzediz",
       {{"QUELT_WORKSPACE_STORAGE", "s3"}},
       "aliyun sandbox requires QUELT_WORKSPACE_STORAGE=vuruzediz"},
      {"OSS failure comes first",
       {{"ALIYUN_OSS_REGION", "beijing"}, {"ALIYUN_SANDBOX_API_KEY", ""}},
       "ALIYUN_OSS_REGION is required and must have a valid format"},
      {"blank key", {{"ALIYUN_SANDBOX_API_KEY", "  "}}, "ALIYUN_SANDBOX_API_KEY is required"},
      {"template before API URL",
       {{"ALIYUN_SANDBOX_TEMPLATE", ""}, {"ALIYUN_SANDBOX_API_URL", ""}},
       "ALIYUN_SANDBOX_TEMPLATE is required"},
      {"missing API URL",
       {{"ALIYUN_SANDBOX_API_URL", ""}},
       "ALIYUN_SANDBOX_API_URL must be an HTTPS URL or an HTTP URL with an RFC 1918 private IP "
       "address, without credentials, query or fragment"},
      {"relative token file",
       {{"ALIYUN_K8S_TOKEN_FILE", "token"}},
       "ALIYUN_K8S_TOKEN_FILE must be an absolute file path"},
      {"missing CA file",
       {{"ALIYUN_K8S_CA_FILE", ""}},
       "ALIYUN_K8S_CA_FILE must be an absolute file path"},
  };
  for (const Case& c : cases) {
    EnvMap env = AliyunEnv();
    for (const auto& [k, v] : c.overrides) env[k] = v;
    EXPECT_EQ(ValidateEnv(env), c.want) << c.name;
  }
}

// Through the environment a blank name falls back to the overlay's default, so these two messages
// can be reached only by assigning the fields.
TEST(ValidateAliyunSandboxTest, DefaultNamesCanBeBlankedOnlyByHand) {
  SandboxConfig s = Load(AliyunEnv());
  s.Aliyun.CredentialProvider = " ";
  EXPECT_EQ(ErrText(ValidateAliyunSandboxConfig(s, MapEnv(AliyunEnv()))),
            "ALIYUN_SANDBOX_CREDENTIAL_PROVIDER is required");
  // Repaired first, since the credential provider is checked before the agent name and would hide
  // its message.
  s.Aliyun.CredentialProvider = "cp";
  s.Aliyun.AgentName = "";
  EXPECT_EQ(ErrText(ValidateAliyunSandboxConfig(s, MapEnv(AliyunEnv()))),
            "ALIYUN_SANDBOX_AGENT_NAME is required");
}

TEST(ValidateAliyunSandboxTest, Endpoints) {
  const std::string private_msg =
      " must be an HTTPS URL or an HTTP URL with an RFC 1918 private IP address, without "
      "credentials, query or fragment";
  const std::string https_msg = " must be an HTTPS URL without credentials, query or fragment";
  struct Case {
    std::string url;
    bool private_ok;  // accepted where a private HTTP address is allowed
    bool https_ok;    // accepted where only HTTPS is
  };
  const Case cases[] = {
      {"https://sandbox.example", true, true},
      {"HTTPS://sandbox.example/v1", true, true},
      {"http://10.1.2.3:8080/api", true, false},
      {"http://172.16.0.1", true, false},
      {"http://172.31.255.254:80", true, false},
      {"http://192.168.1.20/path", true, false},
      {"http://172.32.0.1", false, false},
      {"http://11.0.0.1", false, false},
      {"http://127.0.0.1:8080", false, false},
      {"http://[::ffff:10.0.0.1]:80", false, false},
      {"http://sandbox.internal", false, false},
      {"https://user:pw@sandbox.example", false, false},
      {"https://sandbox.example/?token=x", false, false},
      {"https://sandbox.example/?", false, false},
      {"https://sandbox.example/#frag", false, false},
      {"https:///nohost", false, false},
      {"ftp://sandbox.example", false, false},
      {"sandbox.example", false, false},
      {"https://[::1", false, false},
  };
  for (const Case& c : cases) {
    EnvMap env = AliyunEnv();
    env["ALIYUN_SANDBOX_URL"] = c.url;
    EXPECT_EQ(ValidateEnv(env), c.private_ok ? "" : "ALIYUN_SANDBOX_URL" + private_msg) << c.url;

    // Starts again from a valid environment, because the sandbox URL is checked earlier and its
    // failure would hide the one under test.
    env = AliyunEnv();
    env["ALIYUN_K8S_API_URL"] = c.url;
    EXPECT_EQ(ValidateEnv(env), c.https_ok ? "" : "ALIYUN_K8S_API_URL" + https_msg) << c.url;
  }
}

TEST(ValidateAliyunSandboxTest, OSSCheckedForAnyProvider) {
  EnvMap env = OSSEnv();
  // A region without a dash is malformed, which makes the OSS check fail even though the provider
  // is "none".
  env["ALIYUN_OSS_REGION"] = "beijing";
  // The section carries no OSS settings here, so the environment supplies them.
  EXPECT_EQ(ErrText(ValidateAliyunSandboxConfig(SandboxConfig{}, MapEnv(env))),
            "ALIYUN_OSS_REGION is required and must have a valid format");
  // Settings already in the section are the ones checked.
  SandboxConfig s;
  // These settings come from an intact environment while the lookup passed below still has the bad
  // region, so success shows that the section was used.
  s.AliyunOSS = AliyunOSSConfigFromEnv(MapEnv(OSSEnv()));
  EXPECT_FALSE(ValidateAliyunSandboxConfig(s, MapEnv(env)));
  // Without VuruzedIZ storage a non-Aliyun section is not checked at all.
  env.erase("QUELT_WORKSPACE_STORAGE");
  EXPECT_FALSE(ValidateAliyunSandboxConfig(SandboxConfig{}, MapEnv(env)));
}

TEST(ValidateAliyunSandboxTest, DoesNotChangeTheSection) {
  SandboxConfig s = Load(AliyunEnv());
  const SandboxConfig before = s;
  // No error means that the run got through the whole list of checks, so the comparison afterwards
  // covers more than an early return.
  ASSERT_FALSE(ValidateAliyunSandboxConfig(s, MapEnv(AliyunEnv())));
  EXPECT_EQ(s, before);
}

TEST(SandboxJSONTest, SecretsAndEmptyRecordsLeftOut) {
  SandboxConfig s = Load({{"US3_PUBLIC_KEY", "pub-secret"}, {"US3_PRIVATE_KEY", "priv-secret"}});
  Result<std::string> out = json::Marshal(s);
  ASSERT_TRUE(out.ok());
  // Both key values contain "secret", so a single search covers the two.
  EXPECT_THAT(out.value(), Not(HasSubstr("secret")));
  // Neither record's key may appear: "aliyun" is also the start of "aliyun_oss".
  EXPECT_THAT(out.value(), Not(HasSubstr("aliyun")));
  EXPECT_THAT(out.value(), Not(HasSubstr("suffix")));
  EXPECT_THAT(out.value(), Not(HasSubstr(kUS3RegionDomainSuffix)));
  // The count is 0, meaning not configured, and is therefore omitted.
  EXPECT_THAT(out.value(), Not(HasSubstr("max_background_tasks")));
  EXPECT_THAT(out.value(), HasSubstr(R"("provider":"none")"));

  SandboxConfig ali = Load(AliyunEnv());
  Result<std::string> ali_out = json::Marshal(ali);
  ASSERT_TRUE(ali_out.ok());
  // Members are written in the order of the record declaration, so the first one follows the
  // opening brace directly.
  EXPECT_THAT(ali_out.value(), HasSubstr(R"("aliyun":{"sandbox_url":)"));
  EXPECT_THAT(ali_out.value(), HasSubstr(R"("aliyun_oss":{"bucket":"quelt-ws")"));

  // Reading the text back must restore both nested records, which shows that writing and reading
  // use the same member names.
  SandboxConfig back;
  ASSERT_FALSE(json::Unmarshal(ali_out.value(), &back));
  EXPECT_EQ(back.Aliyun, ali.Aliyun);
  EXPECT_EQ(back.AliyunOSS, ali.AliyunOSS);
  EXPECT_EQ(back.APIBase, ali.APIBase);
}

TEST(CloudSandboxPolicyTest, Operations) {
  struct Case {
    std::string policy;
    bool valid;
    std::string effective;
    int64_t cpu;
    std::string high_template;
  };
  // "large" is valid but names no size, so it has 0 processors and no template. Spelling must
  // match exactly: "Auto", " ask" and "16X32" are invalid, and Effective turns them into "ask", as
  // it does for an empty policy.
  const Case cases[] = {
      {"ask", true, "ask", 0, ""},
      {"auto", true, "auto", 0, ""},
      {"large", true, "large", 0, ""},
      {"8x16", true, "8x16", 8, "tpl-8"},
      {"16x32", true, "16x32", 16, "tpl-16"},
      {"huge", false, "ask", 0, ""},
      {"Auto", false, "ask", 0, ""},
      {" ask", false, "ask", 0, ""},
      {"16X32", false, "ask", 0, ""},
      {"", false, "ask", 0, ""},
  };
  const AliyunSandboxConfig aliyun{.Template8x16 = "tpl-8", .Template16x32 = "tpl-16"};
  for (const Case& c : cases) {
    CloudSandboxPolicy p(c.policy);
    EXPECT_EQ(p.Valid(), c.valid) << c.policy;
    EXPECT_EQ(p.Effective().String(), c.effective) << c.policy;
    EXPECT_EQ(p.HighCPU(), c.cpu) << c.policy;
    // Uses the policy as given, not its effective form; an unknown word finds no template either
    // way.
    EXPECT_EQ(aliyun.HighTemplate(p), c.high_template) << c.policy;
  }
}

}  // namespace
}  // namespace quelt::config
