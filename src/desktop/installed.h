// The skills and MCP servers installed one package at a time, kept in
// installed-halvikskills.json and installed-halvikmcps.json (newest insert first; a replaced
// entry keeps its place).
//
// Unlike a plain last-writer-wins document, every change holds the store's write lock (the home's
// mutex and the lock file) from its read to the end of its write, so a skill recorded by one store
// object or process is never dropped by another's concurrent change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"
#include "desktop/store.h"

namespace quelt::desktop {

inline constexpr std::string_view kInstalledSkillsFile = "installed-halvikskills.json";
inline constexpr std::string_view kInstalledMCPsFile = "installed-halvikmcps.json";

struct InstalledSkill {
  std::string Slug;
  std::string Name;
  std::string NameCN;
  std::string Version;
  std::string Source;
  std::string SourceURL;
  int64_t InstalledAt = 0;  // Unix milliseconds
  int64_t UpdatedAt = 0;
  std::vector<std::string> PermissionsGranted;
  std::vector<std::string> Capabilities;
  std::string PackageChecksum;
  std::string SecurityStatus;
  std::string InstalledVia;
  bool Enabled = false;

  friend bool operator==(const InstalledSkill&, const InstalledSkill&) = default;
};
QUELT_JSON_RECORD(InstalledSkill, (Slug, "slug"), (Name, "name"), (NameCN, "name_cn", kOmitEmpty),
                  (Version, "version"), (Source, "source"), (SourceURL, "source_url", kOmitEmpty),
                  (InstalledAt, "installed_at"), (UpdatedAt, "updated_at"),
                  (PermissionsGranted, "permissions_granted"),
                  (Capabilities, "capabilities", kOmitEmpty), (PackageChecksum, "package_checksum"),
                  (SecurityStatus, "security_status", kOmitEmpty),
                  (InstalledVia, "installed_via", kOmitEmpty), (Enabled, "enabled"));

struct InstalledMCP {
  std::string Slug;
  std::string Name;
  bool Official = false;
  std::string Version;
  std::string Source;
  std::string SourceURL;
  int64_t InstalledAt = 0;
  int64_t UpdatedAt = 0;
  std::string CachePath;
  std::string ServerName;
  config::MCPServerConfig Server;
  std::vector<std::string> PermissionsGranted;
  std::vector<std::string> Capabilities;
  std::string PackageChecksum;
  std::string SecurityStatus;
  std::string RuntimeStatus;
  std::string LastError;
  std::string InstalledVia;
  bool Enabled = false;

  friend bool operator==(const InstalledMCP&, const InstalledMCP&) = default;
};
QUELT_JSON_RECORD(InstalledMCP, (Slug, "slug"), (Name, "name"), (Official, "official", kOmitEmpty),
                  (Version, "version"), (Source, "source"), (SourceURL, "source_url", kOmitEmpty),
                  (InstalledAt, "installed_at"), (UpdatedAt, "updated_at"),
                  (CachePath, "cache_path", kOmitEmpty), (ServerName, "server_name"),
                  (Server, "server"), (PermissionsGranted, "permissions_granted"),
                  (Capabilities, "capabilities", kOmitEmpty),
                  (PackageChecksum, "package_checksum", kOmitEmpty),
                  (SecurityStatus, "security_status", kOmitEmpty),
                  (RuntimeStatus, "runtime_status", kOmitEmpty),
                  (LastError, "last_error", kOmitEmpty),
                  (InstalledVia, "installed_via", kOmitEmpty), (Enabled, "enabled"));

Result<std::vector<InstalledSkill>> ListInstalledSkills(const Store& s);
// Inserts (at the front) or replaces by slug; the stored record is enabled, stamped and keeps the
// first installed_at when the caller passes 0.
Result<InstalledSkill> RecordInstalledSkill(const Store& s, InstalledSkill skill);
Result<InstalledSkill> UpdateInstalledSkillSecurityStatus(const Store& s, std::string_view slug,
                                                          std::string_view status);
Result<InstalledSkill> SetInstalledSkillEnabled(const Store& s, std::string_view slug,
                                                bool enabled);
Error RemoveInstalledSkill(const Store& s, std::string_view slug);

// The MCP operations find a server by slug or by server name (never by display name).
Result<std::vector<InstalledMCP>> ListInstalledMCPs(const Store& s);
Result<InstalledMCP> GetInstalledMCP(const Store& s, std::string_view key);
Result<InstalledMCP> RecordInstalledMCP(const Store& s, InstalledMCP mcp);
// Enabling also clears last_error; disabling keeps it.
Result<InstalledMCP> SetInstalledMCPEnabled(const Store& s, std::string_view key, bool enabled);
Error RemoveInstalledMCP(const Store& s, std::string_view key);

}  // namespace quelt::desktop
