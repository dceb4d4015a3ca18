#include "config/provider_store.h"

#include <mutex>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "config/custom_models.h"
#include "fileops/fileops.h"

namespace quelt::config {
namespace {

constexpr std::string_view kDesktopProviderFile = "desktop-provider.json";

// Moves the legacy file's settings into a legacy document that has no provider section, then
// removes the file. Failures are not reported: the file stays and the next load tries again.
// The document and the file are read afresh under both locks: the caller read them before it
// took the lock file, and a save or delete since then (in this process or another) must neither
// be overwritten nor see a deleted file's settings come back.
void MigrateDesktopProviderFile(std::string_view home) {
  Error err = withUserConfigLocked(home, [&]() -> Error {
    QUELT_ASSIGN_OR_RETURN(UserConfig doc, loadUserConfigLocked(home));
    if (doc.Provider || doc.ProviderState) return {};
    QUELT_ASSIGN_OR_RETURN(ProviderConfig file_cfg, loadDesktopProviderFile(home));
    doc.Provider = std::move(file_cfg);
    QUELT_RETURN_IF_ERROR(saveUserConfigLocked(home, doc));
    return removeDesktopProviderFile(home);
  });
  err.IgnoreError();
}

// Gives normalised settings the baseline's extra body. With an API key the normal form takes
// its connection from the selected third-party entry, so the entry gets the body too; otherwise
// the next normalisation would drop it again.
void BorrowExtraBody(ProviderConfig& saved, const ProviderConfig& baseline) {
  saved.ExtraBody = baseline.ExtraBody;
  if (saved.AuthType != kAuthTypeAPIKey) return;
  for (ThirdPartyProvider& entry : saved.ThirdPartyProviders) {
    if (entry.ID == saved.ActiveProviderID) entry.ExtraBody = baseline.ExtraBody;
  }
}

}  // namespace

std::string DesktopProviderConfigPath(std::string_view home) {
  return filepath::Join(home, kDesktopProviderFile);
}

Result<ProviderConfig> loadDesktopProviderFile(std::string_view home) {
  QUELT_ASSIGN_OR_RETURN(std::string data, ReadFile(DesktopProviderConfigPath(home)));
  QUELT_ASSIGN_OR_RETURN(ProviderConfig cfg,
                         decodeStoredJSON<ProviderConfig>(data, kDesktopProviderFile));
  return cfg.Normalized();
}

Error removeDesktopProviderFile(std::string_view home) {
  Error err = Remove(DesktopProviderConfigPath(home));
  if (err && !fileops::FileMissing(err)) return err;
  return {};
}

bool desktopProviderFileFirst(const EnvLookup& env) {
  return env("QUELT_DESKTOP_PROVIDER_FILE_FIRST") == "1";
}

bool desktopProviderFileFirst() {
  static const bool file_first = desktopProviderFileFirst(ProcessEnv());
  return file_first;
}

Result<ProviderConfig> effectiveDesktopProviderLocked(std::string_view home, const UserConfig& doc,
                                                      const LegacyProviderOptions& options) {
  if (const std::optional<ProviderCommitState>& state = doc.ProviderState) {
    if (state->Schema != kProviderCommitSchema) {
      return NewProviderMutationError("unsupported_provider_schema");
    }
    if (!doc.Provider) return ProviderConfig{};
    return CloneProviderConfig(*doc.Provider);
  }
  if (options.FileFirst) {
    Result<ProviderConfig> file = loadDesktopProviderFile(home);
    if (file.ok() && file->HasCredential()) return file;
  }
  if (doc.Provider && doc.Provider->HasCredential()) return CloneProviderConfig(*doc.Provider);
  return loadDesktopProviderFile(home);
}

Result<ProviderConfig> LoadDesktopProviderConfig(std::string_view home,
                                                 const LegacyProviderOptions& options) {
  ProviderConfig file_cfg;
  bool migrate = false;
  {
    std::lock_guard<std::mutex> lock(userConfigMu());
    QUELT_ASSIGN_OR_RETURN(UserConfig doc, loadUserConfigLocked(home));
    if (doc.ProviderState) return effectiveDesktopProviderLocked(home, doc, options);
    std::optional<Result<ProviderConfig>> file;
    if (options.FileFirst) {
      file = loadDesktopProviderFile(home);
      if (file->ok() && (*file)->HasCredential()) return std::move(*file);
    }
    if (doc.Provider && doc.Provider->HasCredential()) return doc.Provider->Normalized();
    if (!file) file = loadDesktopProviderFile(home);
    if (!file->ok()) return file->err();
    file_cfg = std::move(**file);
    // A section without a credential stays as the user left it.
    migrate = !doc.Provider;
  }
  // The migration writes, so it takes the cross-process lock, which comes before userConfigMu.
  if (migrate) MigrateDesktopProviderFile(home);
  return file_cfg;
}

Error SaveDesktopProviderConfig(std::string_view home, const ProviderConfig& cfg) {
  const ProviderConfig normal = cfg.Normalized();
  UpdateResult res = UpdateUserConfig(home, [&](UserConfig& doc) -> Error {
    if (doc.ProviderState) return ErrProviderTransactionRequired;
    doc.Provider = normal;
    return {};
  });
  if (res.Err) return res.Err;
  return removeDesktopProviderFile(home);
}

Error DeleteDesktopProviderConfig(std::string_view home) {
  UpdateResult res = UpdateUserConfig(home, [&](UserConfig& doc) -> Error {
    if (doc.ProviderState) return ErrProviderTransactionRequired;
    doc.Provider.reset();
    return {};
  });
  if (res.Err) return res.Err;
  return removeDesktopProviderFile(home);
}

Result<ProviderConfig> ResolveLegacyProviderRuntime(const ProviderConfig& saved_in,
                                                    const ProviderConfig& baseline_in,
                                                    const LegacyProviderOptions& options) {
  QUELT_ASSIGN_OR_RETURN(ProviderConfig saved, CloneProviderConfig(saved_in));
  QUELT_ASSIGN_OR_RETURN(ProviderConfig baseline, CloneProviderConfig(baseline_in));
  if (!saved.HasCredential()) return baseline;
  if (!saved.ExtraBody.has_value() || saved.ExtraBody->empty()) BorrowExtraBody(saved, baseline);
  if (options.FileFirst || !baseline.HasCredential()) return CloneProviderConfig(saved);

  std::optional<HalvikAIAuthConfig> session = saved.HalvikAI;
  if (std::optional<ProviderConfig> profile = saved.HalvikAIProfile();
      profile && profile->HalvikAI) {
    session = profile->HalvikAI;
  }
  if (!baseline.HalvikAI && session && !session->Token.empty()) {
    baseline.HalvikAI = session;
    if (baseline.AuthType.empty()) baseline.AuthType = std::string(kAuthTypeAPIKey);
  }
  return CloneProviderConfig(baseline);
}

// The JSON codecs of the records in "config/provider_store.h", compiled once here.
QUELT_JSON_INSTANTIATE(ProviderReceipt);
QUELT_JSON_INSTANTIATE(ProviderCommitState);

}  // namespace quelt::config
