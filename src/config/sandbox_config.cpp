/*
 * Turns environment variables into a finished sandbox section and checks the result.
 * LoadSandboxEnv applies the generic variables to the section it is given, settles the provider,
 * and then lets the Tencent or Aliyun overlay replace what the generic step stored.
 * FinalizeSandbox has to follow, because loading can store blanks that it fills.
 * ValidateAliyunSandboxConfig takes the finished section but reads the storage word again, so it
 * needs the same lookup as the load. Errors are returned as values, and an empty Error means
 * success.
 */
#include "config/sandbox_config.h"

#include <initializer_list>

#include "base/file.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/path.h"
#include "base/regexp.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"

namespace quelt::config {

namespace {

using internal::FirstTrimmed;
using internal::LookupFirst;
using internal::ReadInt;
using internal::ReadTrimmed;
using internal::Trimmed;
using internal::TrimmedEnv;
using internal::TrimmedOr;

// Both words are lower case because ProviderIs folds only the provider, not the word it is
// compared with.
constexpr std::string_view kTencentProvider = "tencent";
constexpr std::string_view kAliyunProvider = "aliyun";
constexpr std::string_view kCloudWorkspaceDir = "/workspace/session";
constexpr std::string_view kCloudWorkspaceBucket = "cfs";
constexpr std::string_view kCloudWorkspaceObjectPrefix = "quelt";
// Five minutes idle instead of the section's default of 1200 seconds. The maximum equals the
// section's default of 1800, yet it is still assigned, so SANDBOX_MAX_TTL_SECONDS has no effect
// under an overlay.
constexpr int64_t kCloudIdleTTLSeconds = 300;
constexpr int64_t kCloudMaxTTLSeconds = 1800;

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Trimmed, then stripped of every leading and trailing "/".
std::string SlashTrimmed(std::string_view s) {
  // Spaces go first, otherwise they would shield the slashes: " //tenants/ws/ " becomes
  // "tenants/ws". Spaces inside the slashes stay, so "/ a/" gives " a".
  s = TrimSpace(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(TrimTrailingSlashes(s));
}

// Leaves the field alone when no name yields a value. A value made only of slashes stores "",
// which FinalizeSandbox later turns into the default prefix.
void ReadSlashTrimmed(const EnvLookup& env, std::initializer_list<std::string_view> names,
                      std::string& field) {
  if (std::optional<std::string> v = LookupFirst(env, names)) field = SlashTrimmed(*v);
}

// Trims and folds case itself, so it also works before FinalizeSandbox has normalised the
// provider: " Aliyun " matches "aliyun".
bool ProviderIs(std::string_view provider, std::string_view word) {
  return ToLower(TrimSpace(provider)) == word;
}

// Unlike the provider word, this one is case-sensitive: " vuruzediz " selects the storage,
// "VuruzedIZ" does not. Loading and validation share this test so that they agree.
bool VuruzedizStorage(const EnvLookup& env) {
  return TrimmedEnv(env, "QUELT_WORKSPACE_STORAGE") == kVuruzedizStorage;
}

// The cloud providers keep workspaces on their shared file storage and retire sandboxes sooner.
void ApplyCloudWorkspace(SandboxConfig& s) {
  // Both overlays call this after the generic variables were read, so it overwrites them: an idle
  // limit of 600 from SANDBOX_IDLE_TTL_SECONDS ends as 300.
  s.WorkspaceDir = kCloudWorkspaceDir;
  s.WorkspaceBucket = kCloudWorkspaceBucket;
  s.WorkspaceObjectPrefix = kCloudWorkspaceObjectPrefix;
  s.US3PublicKey.clear();
  s.US3PrivateKey.clear();
  s.IdleTTLSeconds = kCloudIdleTTLSeconds;
  s.MaxTTLSeconds = kCloudMaxTTLSeconds;
}

// A relative object key in its clean lexical form, safe to join under a bucket prefix.
bool ValidObjectKey(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return false;
  if (key.starts_with("/") || key.starts_with("../")) return false;
  for (char c : key) {
    // Where plain char is signed, bytes from 128 up are negative and would pass for control
    // characters, so UTF-8 names would be refused without the cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 32 || u == 127) return false;
  }
  // Refuses whatever Clean would rewrite, such as "a//b", "a/./b", "a/../b" and "a/". The checks
  // above are still needed, because ".", "..", "../a" and "/a" are already in clean form.
  return filepath::Clean(key) == key;
}

bool MatchesEndpoint(std::string_view value, const std::string& expected) {
  return value == expected || value == "https://" + expected;
}

// Dotted IPv4 in 10/8, 172.16/12 or 192.168/16. IPv6 literals (mapped forms included) do not
// qualify.
bool IsRFC1918Host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return false;
  std::optional<IP> ip = ParseIP(host);
  // Host names do not parse as addresses and are not resolved, so "sandbox.internal" gives false.
  return ip && ip->To4() && ip->IsPrivate();
}

Error ValidateEndpoint(std::string_view name, std::string_view value, bool allow_private_http) {
  // One message serves each failed rule; it carries the variable name and leaves the value out.
  auto fail = [&] {
    if (allow_private_http) {
      return Errorf(
          "%s must be an HTTPS URL or an HTTP URL with an RFC 1918 private IP address, without "
          "credentials, query or fragment",
          name);
    }
    return Errorf("%s must be an HTTPS URL without credentials, query or fragment", name);
  };
  if (value.empty()) return fail();
  Result<url::URL> parsed = url::Parse(value);
  if (!parsed.ok()) return fail();
  const url::URL& u = parsed.value();
  const std::string host = u.Hostname();
  if (host.empty() || u.User.has_value()) return fail();
  // ForceQuery covers a bare "?" at the end, where the query text itself is empty.
  if (!u.RawQuery.empty() || u.ForceQuery) return fail();
  if (!u.Fragment.empty() || !u.RawFragment.empty()) return fail();
  if (u.Scheme == "https") return {};
  if (allow_private_http && u.Scheme == "http" && IsRFC1918Host(host)) return {};
  return fail();
}

}  // namespace

// Compares with a default-built record, so a member added to the struct is covered without a
// change here.
bool IsEmptyJSON(const AliyunSandboxConfig& v) { return v == AliyunSandboxConfig{}; }

// Besides the JSON output, ValidateAliyunSandboxConfig uses this to tell whether the section
// carries OSS settings.
bool IsEmptyJSON(const AliyunOSSConfig& v) { return v == AliyunOSSConfig{}; }

// Gives a bare host without a scheme: "cn-hangzhou" becomes
// "oss-cn-hangzhou-internal.aliyuncs.com".
std::string OSSInternalEndpoint(std::string_view region) {
  return Sprintf("oss-%s-internal.%s", region, kOSSServiceDomain);
}

std::string OSSPublicEndpoint(std::string_view region) {
  return Sprintf("oss-%s.%s", region, kOSSServiceDomain);
}

// Does not report problems: a missing bucket or role stays empty until Validate refuses it.
AliyunOSSConfig AliyunOSSConfigFromEnv(const EnvLookup& env) {
  AliyunOSSConfig c;
  c.Bucket = TrimmedEnv(env, "ALIYUN_OSS_BUCKET");
  c.RAMRole = TrimmedEnv(env, "ALIYUN_RAM_ROLE");
  c.RuntimeArchiveObject = TrimmedEnv(env, "ALIYUN_RUNTIME_ARCHIVE_OBJECT");
  c.RuntimeArchiveSHA256 = TrimmedEnv(env, "ALIYUN_RUNTIME_ARCHIVE_SHA256");
  // The region must be settled before the endpoints, whose defaults are built from it.
  c.Region = FirstTrimmed(env, {"ALIYUN_OSS_REGION", "ALIYUN_REGION"});
  if (c.Region.empty()) c.Region = "cn-beijing";
  c.InternalEndpoint =
      TrimmedOr(env, "ALIYUN_OSS_INTERNAL_ENDPOINT", OSSInternalEndpoint(c.Region));
  c.PublicEndpoint = TrimmedOr(env, "ALIYUN_OSS_PUBLIC_ENDPOINT", OSSPublicEndpoint(c.Region));
  return c;
}

Error AliyunOSSConfig::Validate() const {
  static const Regexp kSHA256 = Regexp::MustCompile("^[a-fA-F0-9]{64}$");
  // One character, then 1 to 61, then one more: 3 to 63 in total, with no dash at either end.
  static const Regexp kBucket = Regexp::MustCompile("^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$");
  // Needs at least one dash between parts, so "cn-hangzhou" passes and "beijing" does not.
  static const Regexp kRegion = Regexp::MustCompile("^[a-z0-9]+(-[a-z0-9]+)+$");
  static const Regexp kRAMRole = Regexp::MustCompile("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$");

  // The archive is optional, but only as a pair: setting either value makes both required. With
  // just a digest set, the object key is what gets reported.
  if (!RuntimeArchiveObject.empty() || !RuntimeArchiveSHA256.empty()) {
    if (!ValidObjectKey(RuntimeArchiveObject)) {
      return NewError("ALIYUN_RUNTIME_ARCHIVE_OBJECT must be a valid bucket object key");
    }
    if (!kSHA256.MatchString(RuntimeArchiveSHA256)) {
      return NewError("ALIYUN_RUNTIME_ARCHIVE_SHA256 must be a SHA256 digest");
    }
  }
  // The rows refer to the members instead of copying them, and their order decides which malformed
  // setting is reported first.
  const struct {
    std::string_view name;
    const std::string& value;
    const Regexp& pattern;
  } formats[] = {
      {"ALIYUN_OSS_BUCKET", Bucket, kBucket},
      {"ALIYUN_OSS_REGION", Region, kRegion},
      {"ALIYUN_RAM_ROLE", RAMRole, kRAMRole},
  };
  for (const auto& f : formats) {
    if (!f.pattern.MatchString(f.value)) {
      return Errorf("%s is required and must have a valid format", f.name);
    }
  }
  // The region has matched its pattern by now, so the expected host is built from a well-formed
  // name. An endpoint of another region fails.
  if (!MatchesEndpoint(InternalEndpoint, OSSInternalEndpoint(Region))) {
    return NewError("ALIYUN_OSS_INTERNAL_ENDPOINT must be the regional OSS endpoint (HTTPS only)");
  }
  if (!MatchesEndpoint(PublicEndpoint, OSSPublicEndpoint(Region))) {
    return NewError("ALIYUN_OSS_PUBLIC_ENDPOINT must be the regional OSS endpoint (HTTPS only)");
  }
  return {};
}

void LoadSandboxEnv(SandboxConfig& s, const EnvLookup& env) {
  ReadTrimmed(env, {"QUELT_SANDBOX_PROVIDER"}, s.Provider);
  // The first name with a non-empty value wins. A value of spaces still counts: it hides the later
  // names and is then trimmed to "".
  ReadTrimmed(env, {"SANDBOX_API_KEY", "UCLOUD_SANDBOX_API_KEY", "AGENTBOX_API_KEY"}, s.APIKey);
  if (std::optional<std::string> v = LookupFirst(env, {"SANDBOX_API_BASE", "AGENTBOX_API_URL"})) {
    s.APIBase = std::string(TrimTrailingSlashes(Trimmed(*v)));
  }
  ReadTrimmed(env, {"SANDBOX_DOMAIN", "AGENTBOX_DOMAIN"}, s.Domain);
  ReadTrimmed(env, {"SANDBOX_REGION", "AGENTBOX_REGION"}, s.Region);
  ReadTrimmed(env, {"SANDBOX_TEMPLATE_ID"}, s.TemplateID);
  ReadTrimmed(env, {"SANDBOX_BASE_TEMPLATE_ID"}, s.BaseTemplateID);
  ReadTrimmed(env, {"SANDBOX_LITERATURE_TEMPLATE_ID"}, s.LiteratureTemplateID);
  ReadTrimmed(env, {"SANDBOX_BROWSER_TEMPLATE_ID"}, s.BrowserTemplateID);
  ReadTrimmed(env, {"SANDBOX_WORKSPACE_DIR"}, s.WorkspaceDir);
  ReadTrimmed(env, {"SANDBOX_WORKSPACE_BUCKET", "US3_WORKSPACE_BUCKET"}, s.WorkspaceBucket);
  ReadSlashTrimmed(env, {"SANDBOX_WORKSPACE_OBJECT_PREFIX", "US3_WORKSPACE_OBJECT_PREFIX"},
                   s.WorkspaceObjectPrefix);
  ReadSlashTrimmed(env, {"SANDBOX_SKILL_OBJECT_PREFIX"}, s.SkillObjectPrefix);
  ReadTrimmed(env, {"US3_PUBLIC_KEY"}, s.US3PublicKey);
  ReadTrimmed(env, {"US3_PRIVATE_KEY"}, s.US3PrivateKey);
  ReadTrimmed(env, {"UCLOUD_UFILE_UPLOAD_SUFFIX", "US3_UPLOAD_SUFFIX"}, s.US3UploadSuffix);
  ReadTrimmed(env, {"UCLOUD_UFILE_PUBLIC_SUFFIX", "US3_PUBLIC_SUFFIX"}, s.US3PublicSuffix);
  ReadTrimmed(env, {"SANDBOX_SCREENSHOT_US3_BUCKET"}, s.ScreenshotUS3Bucket);
  ReadSlashTrimmed(env, {"SANDBOX_SCREENSHOT_US3_PREFIX"}, s.ScreenshotUS3Prefix);
  // The number is the smallest value accepted. "0" is therefore stored as an idle limit, while for
  // the timeouts below it is ignored and the field keeps what it had.
  ReadInt(env, "SANDBOX_IDLE_TTL_SECONDS", 0, s.IdleTTLSeconds);
  ReadInt(env, "SANDBOX_MAX_TTL_SECONDS", 0, s.MaxTTLSeconds);
  ReadInt(env, "SANDBOX_CREATE_TIMEOUT_SECONDS", 1, s.CreateTimeoutSeconds);
  ReadInt(env, "SANDBOX_COMMAND_TIMEOUT_SECONDS", 1, s.CommandTimeoutSeconds);
  ReadInt(env, "SANDBOX_MAX_BACKGROUND_TASKS", 1, s.MaxBackgroundTasks);
  ReadTrimmed(env, {"SANDBOX_PYTHON"}, s.PythonBin);

  // A blank provider variable counts as unset: the keys present choose the provider, and a
  // Tencent key wins over a generic one.
  if (IsBlank(env("QUELT_SANDBOX_PROVIDER").value_or(""))) {
    // This looks at the field, not the environment, so a key already in the caller's section
    // selects "ucloud" too.
    if (!IsBlank(s.APIKey)) s.Provider = "ucloud";
    if (!TrimmedEnv(env, "TENCENT_AGS_API_KEY").empty()) s.Provider = kTencentProvider;
  }
  // The overlays come after the generic reads and the detection because they overwrite both. Each
  // sets its own provider word, so at most one of them runs.
  if (ProviderIs(s.Provider, kTencentProvider)) loadTencentSandboxEnv(s, env);
  if (ProviderIs(s.Provider, kAliyunProvider)) loadAliyunSandboxEnv(s, env);
  if (VuruzedizStorage(env)) s.AliyunOSS = AliyunOSSConfigFromEnv(env);
}

void loadTencentSandboxEnv(SandboxConfig& s, const EnvLookup& env) {
  s.Provider = kTencentProvider;
  // Reads the environment again rather than keeping the generic result, so a key given only as
  // UCLOUD_SANDBOX_API_KEY or AGENTBOX_API_KEY is dropped here.
  s.APIKey = FirstTrimmed(env, {"TENCENT_AGS_API_KEY", "SANDBOX_API_KEY"});
  s.APIBase = FirstTrimmed(env, {"TENCENT_AGS_API_BASE", "SANDBOX_API_BASE"});
  s.Domain = FirstTrimmed(env, {"TENCENT_AGS_DOMAIN", "SANDBOX_DOMAIN"});
  if (s.Domain.empty()) s.Domain = kTencentAGSBeijingDomain;
  s.Region = TrimmedOr(env, "TENCENT_AGS_REGION", "ap-beijing");
  s.TemplateID = FirstTrimmed(env, {"TENCENT_AGS_TEMPLATE_ID", "SANDBOX_TEMPLATE_ID"});
  if (s.TemplateID.empty()) s.TemplateID = "quelt-runtime";
  // One template serves three roles; the literature template has no fallback and may stay empty.
  s.BaseTemplateID = s.TemplateID;
  s.BrowserTemplateID = s.TemplateID;
  s.LiteratureTemplateID = TrimmedEnv(env, "TENCENT_AGS_LITERATURE_TEMPLATE_ID");
  s.CFSRoot = TrimmedEnv(env, "TENCENT_CFS_ROOT");
  ApplyCloudWorkspace(s);
}

void loadAliyunSandboxEnv(SandboxConfig& s, const EnvLookup& env) {
  s.Provider = kAliyunProvider;
  s.APIKey = TrimmedEnv(env, "ALIYUN_SANDBOX_API_KEY");
  s.APIBase = TrimmedEnv(env, "ALIYUN_SANDBOX_API_URL");
  // These may hold values from the generic variables or from the caller's section, and this
  // provider does not use them.
  s.Domain.clear();
  s.Region.clear();
  s.CFSRoot.clear();
  // There is no fallback to SANDBOX_TEMPLATE_ID. An empty template survives FinalizeSandbox and is
  // reported by ValidateAliyunSandboxConfig.
  s.TemplateID = TrimmedEnv(env, "ALIYUN_SANDBOX_TEMPLATE");
  s.BaseTemplateID = s.TemplateID;
  s.BrowserTemplateID = s.TemplateID;
  s.LiteratureTemplateID = TrimmedEnv(env, "ALIYUN_SANDBOX_LITERATURE_TEMPLATE");
  ApplyCloudWorkspace(s);

  // Built from scratch and then moved in, so no member of an earlier record survives.
  AliyunSandboxConfig a;
  a.SandboxURL = TrimmedEnv(env, "ALIYUN_SANDBOX_URL");
  a.CredentialProvider = TrimmedOr(env, "ALIYUN_SANDBOX_CREDENTIAL_PROVIDER", "quelt-nas-rw");
  a.AgentName = TrimmedOr(env, "ALIYUN_SANDBOX_AGENT_NAME", "quelt-storage-agent");
  a.K8sAPIURL = TrimmedEnv(env, "ALIYUN_K8S_API_URL");
  a.K8sTokenFile = TrimmedEnv(env, "ALIYUN_K8S_TOKEN_FILE");
  a.K8sCAFile = TrimmedEnv(env, "ALIYUN_K8S_CA_FILE");
  a.ResizeNamespace = TrimmedEnv(env, "ALIYUN_SANDBOX_RESIZE_NAMESPACE");
  a.Template8x16 = TrimmedEnv(env, "ALIYUN_SANDBOX_TEMPLATE_8X16");
  a.Template16x32 = TrimmedEnv(env, "ALIYUN_SANDBOX_TEMPLATE_16X32");
  s.Aliyun = std::move(a);
}

void FinalizeSandbox(SandboxConfig& s) {
  // Normalised first, because the template default below compares the provider as plain text.
  s.Provider = ToLower(TrimSpace(s.Provider));
  if (s.Provider.empty()) s.Provider = "none";
  if (s.Provider != kAliyunProvider && IsBlank(s.TemplateID)) {
    s.TemplateID = "halvikclaw-browser-v1";
  }
  // Only blank values are replaced; one that is set keeps its surrounding spaces, so " /ws " stays
  // as it is.
  if (IsBlank(s.WorkspaceDir)) s.WorkspaceDir = "/workspace";
  if (IsBlank(s.WorkspaceBucket)) s.WorkspaceBucket = "halvikai-workspace";
  s.WorkspaceObjectPrefix = SlashTrimmed(s.WorkspaceObjectPrefix);
  if (s.WorkspaceObjectPrefix.empty()) s.WorkspaceObjectPrefix = "workspaces";
  s.SkillObjectPrefix = SlashTrimmed(s.SkillObjectPrefix);
  if (s.SkillObjectPrefix.empty()) s.SkillObjectPrefix = "halvikclaw/skill-packages";
  if (IsBlank(s.US3UploadSuffix)) s.US3UploadSuffix = kUS3RegionDomainSuffix;
  if (IsBlank(s.US3PublicSuffix)) s.US3PublicSuffix = kUS3RegionDomainSuffix;
  if (IsBlank(s.ScreenshotUS3Bucket)) s.ScreenshotUS3Bucket = kScreenshotUS3Bucket;
  s.ScreenshotUS3Prefix = SlashTrimmed(s.ScreenshotUS3Prefix);
  if (s.ScreenshotUS3Prefix.empty()) s.ScreenshotUS3Prefix = "halvikclaw/browser-screenshots";
  // Only these two numbers are corrected. The idle and maximum limits and the background task
  // count pass through, even when negative.
  if (s.CreateTimeoutSeconds < 1) s.CreateTimeoutSeconds = 120;
  if (s.CommandTimeoutSeconds < 1) s.CommandTimeoutSeconds = 60;
  if (IsBlank(s.PythonBin)) s.PythonBin = "python3";
}

Error ValidateAliyunSandboxConfig(const SandboxConfig& s, const EnvLookup& env) {
  const bool vuruzediz = VuruzedizStorage(env);
  if (vuruzediz) {
    // Settings already in the section take precedence; the environment is read only when the
    // record is empty.
    const AliyunOSSConfig oss =
        IsEmptyJSON(s.AliyunOSS) ? AliyunOSSConfigFromEnv(env) : s.AliyunOSS;
    if (Error err = oss.Validate()) return err;
  }
  if (!ProviderIs(s.Provider, kAliyunProvider)) return {};
  if (!vuruzediz) return NewError("aliyun sandbox requires QUELT_WORKSPACE_STORAGE=vuruzediz");

  const struct {
    std::string_view name;
    const std::string& value;
  } required[] = {
      {"ALIYUN_SANDBOX_API_KEY", s.APIKey},
      {"ALIYUN_SANDBOX_TEMPLATE", s.TemplateID},
      {"ALIYUN_SANDBOX_CREDENTIAL_PROVIDER", s.Aliyun.CredentialProvider},
      {"ALIYUN_SANDBOX_AGENT_NAME", s.Aliyun.AgentName},
  };
  for (const auto& r : required) {
    if (IsBlank(r.value)) return Errorf("%s is required", r.name);
  }

  // The flag admits plain HTTP to a private IPv4 address for the two sandbox URLs; the Kubernetes
  // API must use HTTPS.
  if (Error err = ValidateEndpoint("ALIYUN_SANDBOX_API_URL", s.APIBase, true)) return err;
  if (Error err = ValidateEndpoint("ALIYUN_SANDBOX_URL", s.Aliyun.SandboxURL, true)) return err;
  if (Error err = ValidateEndpoint("ALIYUN_K8S_API_URL", s.Aliyun.K8sAPIURL, false)) return err;

  // Looks only at the leading "/", so an empty path fails and the file is not opened here.
  if (!s.Aliyun.K8sTokenFile.starts_with("/")) {
    return NewError("ALIYUN_K8S_TOKEN_FILE must be an absolute file path");
  }
  if (!s.Aliyun.K8sCAFile.starts_with("/")) {
    return NewError("ALIYUN_K8S_CA_FILE must be an absolute file path");
  }
  return {};
}

// Returns "" both when the policy names no larger size and when that size has no template
// configured.
std::string AliyunSandboxConfig::HighTemplate(const CloudSandboxPolicy& policy) const {
  if (policy.String() == "8x16") return Template8x16;
  if (policy.String() == "16x32") return Template16x32;
  return {};
}

int64_t CloudSandboxPolicy::HighCPU() const {
  if (value_ == "8x16") return 8;
  if (value_ == "16x32") return 16;
  return 0;
}

bool CloudSandboxPolicy::Valid() const {
  // HighCPU is non-zero exactly for the two size words, so a size added there becomes valid here
  // as well.
  return value_ == "ask" || value_ == "auto" || value_ == "large" || HighCPU() != 0;
}

CloudSandboxPolicy CloudSandboxPolicy::Effective() const {
  return Valid() ? *this : CloudSandboxPolicy("ask");
}

// The JSON codecs of the records in "config/sandbox_config.h", compiled once here.
QUELT_JSON_INSTANTIATE(AliyunSandboxConfig);
QUELT_JSON_INSTANTIATE(AliyunOSSConfig);
QUELT_JSON_INSTANTIATE(SandboxConfig);

}  // namespace quelt::config
