// The cloud sandbox section of the process configuration: which remote sandbox provider runs the
// tools of web-mode conversations, with which credentials, templates, workspace names and time
// limits; the Alibaba Cloud OSS settings used with VuruzedIZ workspace storage; and the sandbox
// size policy of a tenant.
//
// The section is read from the environment (LoadSandboxEnv), filled with its defaults
// (FinalizeSandbox) and checked before a sandbox client is built (ValidateAliyunSandboxConfig).
// Reading never fails: a malformed number is ignored and the default stays. Key values are never
// part of an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/env_reading.h"

namespace quelt::config {

// Deployment settings whose values are ours to choose; tests and callers compare against these
// rather than repeating the texts.
// Domain suffix of the US3 region used for uploads and public reads.
inline constexpr std::string_view kUS3RegionDomainSuffix = ".cn-bj.ufileos.com";
// Bucket that receives browser screenshots.
inline constexpr std::string_view kScreenshotUS3Bucket = "halvikclaw-screenshots";
// Service domain of the Tencent agent sandbox in the Beijing region.
inline constexpr std::string_view kTencentAGSBeijingDomain = "ap-beijing.tencentags.com";
// Service domain of OSS; both derives and checks the regional endpoints.
inline constexpr std::string_view kOSSServiceDomain = "aliyuncs.com";

// The workspace storage word that selects VuruzedIZ storage.
inline constexpr std::string_view kVuruzedizStorage = "vuruzediz";

class CloudSandboxPolicy;

// Alibaba Cloud sandbox settings; every member is optional text.
struct AliyunSandboxConfig {
  std::string SandboxURL;
  std::string CredentialProvider;
  std::string AgentName;
  std::string K8sAPIURL;
  std::string K8sTokenFile;
  std::string K8sCAFile;
  std::string Template8x16;
  std::string Template16x32;
  std::string ResizeNamespace;

  // The template of the larger size a policy names; "" for any other policy.
  std::string HighTemplate(const CloudSandboxPolicy& policy) const;

  friend bool operator==(const AliyunSandboxConfig&, const AliyunSandboxConfig&) = default;
};
QUELT_JSON_RECORD(AliyunSandboxConfig, (SandboxURL, "sandbox_url", kOmitEmpty),
                  (CredentialProvider, "credential_provider", kOmitEmpty),
                  (AgentName, "agent_name", kOmitEmpty), (K8sAPIURL, "k8s_api_url", kOmitEmpty),
                  (K8sTokenFile, "k8s_token_file", kOmitEmpty),
                  (K8sCAFile, "k8s_ca_file", kOmitEmpty),
                  (Template8x16, "template_8x16", kOmitEmpty),
                  (Template16x32, "template_16x32", kOmitEmpty),
                  (ResizeNamespace, "resize_namespace", kOmitEmpty));
QUELT_JSON_EXTERN(AliyunSandboxConfig);
// A record whose members are all empty is left out of the section's JSON.
bool IsEmptyJSON(const AliyunSandboxConfig& v);

// The OSS bucket of VuruzedIZ workspace storage.
struct AliyunOSSConfig {
  std::string Bucket;
  std::string Region;
  std::string InternalEndpoint;
  std::string PublicEndpoint;
  std::string RAMRole;
  // Object key of the runtime bundle archive in the bucket, and its SHA-256 in hexadecimal.
  std::string RuntimeArchiveObject;
  std::string RuntimeArchiveSHA256;

  // The first setting that is malformed; the message names the variable, never its value.
  Error Validate() const;

  friend bool operator==(const AliyunOSSConfig&, const AliyunOSSConfig&) = default;
};
QUELT_JSON_RECORD(AliyunOSSConfig, (Bucket, "bucket", kOmitEmpty), (Region, "region", kOmitEmpty),
                  (InternalEndpoint, "internal_endpoint", kOmitEmpty),
                  (PublicEndpoint, "public_endpoint", kOmitEmpty),
                  (RAMRole, "ram_role", kOmitEmpty),
                  (RuntimeArchiveObject, "runtime_archive_object", kOmitEmpty),
                  (RuntimeArchiveSHA256, "runtime_archive_sha256", kOmitEmpty));
QUELT_JSON_EXTERN(AliyunOSSConfig);
bool IsEmptyJSON(const AliyunOSSConfig& v);

// "oss-<region>-internal.<OSS domain>" and "oss-<region>.<OSS domain>".
std::string OSSInternalEndpoint(std::string_view region);
std::string OSSPublicEndpoint(std::string_view region);

// The OSS settings from the ALIYUN_* variables, every value trimmed; the region defaults to
// "cn-beijing" and the endpoints to the region's names.
AliyunOSSConfig AliyunOSSConfigFromEnv(const EnvLookup& env = ProcessEnv());

// The sandbox section. The member initialisers are the defaults.
struct SandboxConfig {
  AliyunSandboxConfig Aliyun;
  AliyunOSSConfig AliyunOSS;
  std::string CFSRoot;
  std::string LiteratureTemplateID;
  // "none", "ucloud", "agentbox", "tencent" or "aliyun" once finalised; other words are passed on
  // for the drivers to refuse.
  std::string Provider = "none";
  std::string APIKey;
  std::string APIBase;
  std::string Domain;
  std::string Region;
  std::string TemplateID = "halvikclaw-browser-v1";
  std::string BaseTemplateID = "halvikclaw-base-v1";
  std::string BrowserTemplateID = "halvikclaw-browser-v1";
  std::string WorkspaceDir = "/workspace";
  std::string WorkspaceBucket = "halvikai-workspace";
  // Object key prefixes, without leading or trailing "/".
  std::string WorkspaceObjectPrefix = "workspaces";
  std::string SkillObjectPrefix = "halvikclaw/skill-packages";
  std::string US3PublicKey;
  std::string US3PrivateKey;
  std::string US3UploadSuffix = std::string(kUS3RegionDomainSuffix);
  std::string US3PublicSuffix = std::string(kUS3RegionDomainSuffix);
  std::string ScreenshotUS3Bucket = std::string(kScreenshotUS3Bucket);
  std::string ScreenshotUS3Prefix = "halvikclaw/browser-screenshots";
  int64_t IdleTTLSeconds = 1200;
  int64_t MaxTTLSeconds = 1800;
  int64_t CreateTimeoutSeconds = 120;
  int64_t CommandTimeoutSeconds = 60;
  // 0 means not configured.
  int64_t MaxBackgroundTasks = 0;
  std::string PythonBin = "python3";

  friend bool operator==(const SandboxConfig&, const SandboxConfig&) = default;
};
// The US3 credentials and suffixes stay in the process: they are never written out.
QUELT_JSON_RECORD(SandboxConfig, (Aliyun, "aliyun", kOmitEmpty),
                  (AliyunOSS, "aliyun_oss", kOmitEmpty), (CFSRoot, "cfs_root", kOmitEmpty),
                  (LiteratureTemplateID, "literature_template_id", kOmitEmpty),
                  (Provider, "provider", kOmitEmpty), (APIKey, "api_key", kOmitEmpty),
                  (APIBase, "api_base", kOmitEmpty), (Domain, "domain", kOmitEmpty),
                  (Region, "region", kOmitEmpty), (TemplateID, "template_id", kOmitEmpty),
                  (BaseTemplateID, "base_template_id", kOmitEmpty),
                  (BrowserTemplateID, "browser_template_id", kOmitEmpty),
                  (WorkspaceDir, "workspace_dir", kOmitEmpty),
                  (WorkspaceBucket, "workspace_bucket", kOmitEmpty),
                  (WorkspaceObjectPrefix, "workspace_object_prefix", kOmitEmpty),
                  (SkillObjectPrefix, "skill_object_prefix", kOmitEmpty),
                  (US3PublicKey, kInProcessOnly), (US3PrivateKey, kInProcessOnly),
                  (US3UploadSuffix, kInProcessOnly), (US3PublicSuffix, kInProcessOnly),
                  (ScreenshotUS3Bucket, "screenshot_us3_bucket", kOmitEmpty),
                  (ScreenshotUS3Prefix, "screenshot_us3_prefix", kOmitEmpty),
                  (IdleTTLSeconds, "idle_ttl_seconds", kOmitEmpty),
                  (MaxTTLSeconds, "max_ttl_seconds", kOmitEmpty),
                  (CreateTimeoutSeconds, "create_timeout_seconds", kOmitEmpty),
                  (CommandTimeoutSeconds, "command_timeout_seconds", kOmitEmpty),
                  (MaxBackgroundTasks, "max_background_tasks", kOmitEmpty),
                  (PythonBin, "python_bin", kOmitEmpty));
QUELT_JSON_EXTERN(SandboxConfig);

// The sandbox step of reading the configuration from the environment: the generic SANDBOX_*,
// US3_* and AGENTBOX_* variables, provider detection, the Tencent or Aliyun overlay, and the OSS
// settings when QUELT_WORKSPACE_STORAGE selects VuruzedIZ storage. An unset generic variable
// leaves its field as it is; the overlays replace their fields whatever is set.
void LoadSandboxEnv(SandboxConfig& s, const EnvLookup& env = ProcessEnv());
// The Tencent agent sandbox overlay: replaces the provider, credentials, templates, workspace
// names and time limits whatever the generic variables set.
void loadTencentSandboxEnv(SandboxConfig& s, const EnvLookup& env = ProcessEnv());
// The Alibaba Cloud overlay, the whole Aliyun record included.
void loadAliyunSandboxEnv(SandboxConfig& s, const EnvLookup& env = ProcessEnv());

// Fills the defaults of blank settings and normalises the provider word and the object key
// prefixes. Running it twice gives the same section.
void FinalizeSandbox(SandboxConfig& s);

// Checks the OSS settings of VuruzedIZ storage and an Alibaba Cloud sandbox configuration; the
// first failure wins and the section is not changed. Messages name the variable that supplies
// the value, never the value.
Error ValidateAliyunSandboxConfig(const SandboxConfig& s, const EnvLookup& env = ProcessEnv());

// The sandbox size policy of a tenant: "ask", "auto", "large", "8x16" or "16x32". Comparisons
// are exact: "Auto" and " ask" are not valid.
class CloudSandboxPolicy {
 public:
  CloudSandboxPolicy() = default;
  explicit CloudSandboxPolicy(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }

  bool Valid() const;
  // The policy itself when valid, otherwise "ask".
  CloudSandboxPolicy Effective() const;
  // Processors of the larger size the policy names (8 or 16); 0 for any other policy.
  int64_t HighCPU() const;

  // Written and read as a JSON string.
  std::string MarshalText() const { return value_; }
  Error UnmarshalText(std::string_view text) {
    value_ = std::string(text);
    return {};
  }

  friend bool operator==(const CloudSandboxPolicy&, const CloudSandboxPolicy&) = default;

 private:
  std::string value_;
};

}  // namespace quelt::config
