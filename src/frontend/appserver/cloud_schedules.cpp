/*
 * Reads the stored provider configuration into a CloudAccount and derives the user id from its
 * user name. Names that differ in case or outer blanks give the same id, because trimming and
 * lower-casing come before hashing. The connector defined here fails for every account.
 */
#include "frontend/appserver/cloud_schedules.h"

#include "base/strings.h"
#include "base/uuid.h"
#include "config/provider_store.h"

namespace quelt::appserver {

std::string halvikAIUserID(std::string_view username) {
  std::string name = ToLower(TrimSpace(username));
  if (name.empty()) return "";
  static const UUID kNamespace = *ParseUUID("5e7a9c31-6f20-4d7e-9b53-1c6e0a8d2f47");
  return NewUUIDv5(kNamespace, name).String();
}

Result<CloudAccount> localCloudAccount(std::string_view home) {
  const Error required = NewError("HalvikAI login required");
  Result<config::ProviderConfig> cfg = config::LoadDesktopProviderConfig(home);
  if (!cfg.ok()) return required;
  std::optional<config::ProviderConfig> profile = cfg->HalvikAIProfile();
  std::optional<config::HalvikAIAuthConfig> auth = profile ? profile->HalvikAI : std::nullopt;
  // The profile's login comes first. The top-level one counts only if the profile has none and the
  // configuration itself uses this sign-in type.
  if (!auth && cfg->AuthType == config::kAuthTypeHalvikAI) auth = cfg->HalvikAI;
  if (!auth) return required;
  CloudAccount account{.Token = std::string(TrimSpace(auth->Token)),
                       .Username = std::string(TrimSpace(auth->Username)),
                       .LoginAt = auth->LoginAt};
  if (account.Token.empty() || account.Username.empty()) return required;
  account.UserID = halvikAIUserID(account.Username);
  return account;
}

CloudComputerConnector unavailableCloudComputer() {
  return [](const Context&, std::string_view) -> Result<std::shared_ptr<CloudComputerClient>> {
    return NewError("cloud computer is not available in this build");
  };
}

}  // namespace quelt::appserver
