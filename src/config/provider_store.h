// The saved provider settings of a runtime: the "provider" section of config.json, its
// transaction bookkeeping ("provider_state") and the legacy desktop file "desktop-provider.json"
// that older installations kept the settings in.
//
// A document without "provider_state" is legacy: its effective settings come from the provider
// section or the legacy file, and the front ends save and delete them freely. Once a remote owner
// has committed the provider through a transaction the document is canonical: the provider
// section is the only source, the legacy file is ignored, and changes outside a transaction are
// refused with ErrProviderTransactionRequired.
//
// Every write of config.json made here takes the cross-process lock file and then userConfigMu
// (through UpdateUserConfig or withUserConfigLocked), so a concurrent write by another process is
// never overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/provider_config.h"
#include "config/user_config.h"

namespace quelt::config {

// The receipt of one applied provider mutation.
struct ProviderReceipt {
  std::string PayloadHash;  // lowercase hexadecimal SHA-256 of the mutation's JSON
  uint64_t Revision = 0;
  bool SeedSkipped = false;

  friend bool operator==(const ProviderReceipt&, const ProviderReceipt&) = default;
};
QUELT_JSON_RECORD(ProviderReceipt, (PayloadHash, "payload_hash"), (Revision, "revision"),
                  (SeedSkipped, "seed_skipped", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderReceipt);

// The "provider_state" section: the bookkeeping of provider transactions.
struct ProviderCommitState {
  int64_t Schema = 0;  // only 1 is understood
  uint64_t Revision = 0;
  std::map<std::string, ProviderReceipt> Receipts;  // by mutation id

  friend bool operator==(const ProviderCommitState&, const ProviderCommitState&) = default;
};
QUELT_JSON_RECORD(ProviderCommitState, (Schema, "schema"), (Revision, "revision"),
                  (Receipts, "receipts", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderCommitState);

inline constexpr int64_t kProviderCommitSchema = 1;

inline const Error ErrProviderTransactionRequired =
    NewError("canonical remote provider requires its transaction owner");

// The commit state of a document; nullopt for a legacy document. A section that cannot be read
// is an error.
Result<std::optional<ProviderCommitState>> providerCommitState(const UserConfig& doc);
// Stores the commit state into the document, which becomes canonical.
Error setProviderCommitState(UserConfig& doc, const ProviderCommitState& state);

// The legacy desktop file in the program home.
std::string DesktopProviderConfigPath(std::string_view home);
// Reads the legacy file in normal form. A missing file is the file-system error for it.
Result<ProviderConfig> loadDesktopProviderFile(std::string_view home);
// Removes the legacy file; a missing one is no error.
Error removeDesktopProviderFile(std::string_view home);

// Whether QUELT_DESKTOP_PROVIDER_FILE_FIRST is exactly "1".
bool desktopProviderFileFirst();

// The effective settings of a document already loaded, for callers holding userConfigMu. When
// nothing is configured in a legacy document, the missing legacy file's error.
Result<ProviderConfig> effectiveDesktopProviderLocked(std::string_view home, const UserConfig& doc);

// The effective saved settings in normal form. A legacy document without a provider section
// takes over the legacy file's settings (and the file is removed). When nothing is configured the
// error is the missing legacy file's (fileops::FileMissing), meaning "no provider configured".
Result<ProviderConfig> LoadDesktopProviderConfig(std::string_view home);
// Stores settings as the provider section outside a transaction, then removes the legacy file.
Error SaveDesktopProviderConfig(std::string_view home, const ProviderConfig& cfg);
// Removes the provider section outside a transaction, then removes the legacy file.
Error DeleteDesktopProviderConfig(std::string_view home);

// Reconciles saved settings with the baseline (the provider section the process configuration
// brought from its environment): saved settings with a credential win when the baseline has none
// or QUELT_DESKTOP_PROVIDER_FILE_FIRST is "1"; otherwise the baseline wins and borrows only the
// saved account session.
Result<ProviderConfig> ResolveLegacyProviderRuntime(const ProviderConfig& saved,
                                                    const ProviderConfig& baseline);

}  // namespace quelt::config
