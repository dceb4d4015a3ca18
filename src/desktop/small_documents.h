// Five small documents of the desktop folder: the onboarding state, the loadout a domain
// bootstrap installed, the applied skill defaults, the saved domains, and the links from session
// ids that remote devices use to the canonical local session (remote-session-links.json, written
// with WriteAtomicFile and checked on every read).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/store.h"

namespace quelt::desktop {

struct Onboarding {
  std::string Status;
  std::string Domain;
  int64_t AppliedAt = 0;
  friend bool operator==(const Onboarding&, const Onboarding&) = default;
};
QUELT_JSON_RECORD(Onboarding, (Status, "status"), (Domain, "domain", kOmitEmpty),
                  (AppliedAt, "applied_at", kOmitEmpty));

struct LoadoutItem {
  std::string Type;
  std::string ID;
  friend bool operator==(const LoadoutItem&, const LoadoutItem&) = default;
};
QUELT_JSON_RECORD(LoadoutItem, (Type, "type"), (ID, "id"));

struct Loadout {
  std::string ID;
  std::string BaseDomain;
  std::optional<std::vector<LoadoutItem>> Items;  // written as [] when empty
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(Loadout, (ID, "id"), (BaseDomain, "base_domain", kOmitEmpty), (Items, "items"),
                  (UpdatedAt, "updated_at", kOmitEmpty));

struct SkillDefaultsState {
  std::string BasicFingerprint;
  std::string BasicVersion;
  int64_t BasicAppliedAt = 0;
  std::string DefaultPluginsFingerprint;
  int64_t DefaultPluginsAppliedAt = 0;
  friend bool operator==(const SkillDefaultsState&, const SkillDefaultsState&) = default;
};
QUELT_JSON_RECORD(SkillDefaultsState, (BasicFingerprint, "basic_fingerprint", kOmitEmpty),
                  (BasicVersion, "basic_version", kOmitEmpty),
                  (BasicAppliedAt, "basic_applied_at", kOmitEmpty),
                  (DefaultPluginsFingerprint, "default_plugins_fingerprint", kOmitEmpty),
                  (DefaultPluginsAppliedAt, "default_plugins_applied_at", kOmitEmpty));

struct SavedDomain {
  std::string Name;
  std::optional<std::vector<LoadoutItem>> Items;  // written as [] when empty
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(SavedDomain, (Name, "name"), (Items, "items"),
                  (UpdatedAt, "updated_at", kOmitEmpty));

struct RemoteSessionLinks {
  int64_t Version = 0;
  std::optional<std::map<std::string, std::string>> Links;
  friend bool operator==(const RemoteSessionLinks&, const RemoteSessionLinks&) = default;
};
QUELT_JSON_RECORD(RemoteSessionLinks, (Version, "version"), (Links, "links"));

inline constexpr std::string_view kRemoteSessionLinksFile = "remote-session-links.json";

Result<Onboarding> GetOnboarding(const Store& s);
Result<Onboarding> SaveOnboarding(const Store& s, const Onboarding& v);
// An empty id reads and saves as "default"; saving stamps UpdatedAt now.
Result<Loadout> GetLoadout(const Store& s);
Result<Loadout> SaveLoadout(const Store& s, Loadout v);
Result<SkillDefaultsState> GetSkillDefaultsState(const Store& s);
Result<SkillDefaultsState> SaveSkillDefaultsState(const Store& s, const SkillDefaultsState& v);
Result<std::vector<SavedDomain>> ListSavedDomains(const Store& s);
// Replaces the entry of the trimmed name in place or appends it.
Result<SavedDomain> SaveSavedDomain(const Store& s, SavedDomain v);
Error DeleteSavedDomain(const Store& s, std::string_view name);

// 1 to 1024 bytes, no surrounding white space, no NUL, CR or LF.
bool validRemoteSessionLinkID(std::string_view id);
// Version 1 with no links when the file is missing; a damaged or inconsistent file fails.
struct LinksResult {
  RemoteSessionLinks Links;
  Error Err;
};
LinksResult ReadRemoteSessionLinks(const Store& s);
// Links source to destination keeping every destination canonical; replace lets an explicit
// choice move an existing link. On a failed save the links read back come with the error.
LinksResult LinkRemoteSession(const Store& s, std::string_view source, std::string_view destination,
                              bool replace);

}  // namespace quelt::desktop
