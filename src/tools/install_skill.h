// install_skill: the model installs skills from a link the user gives, a repository address on
// the code host or a direct address of a ZIP archive. The archive is downloaded, unpacked into a
// private staging folder with bounded sizes and no path outside it, and every folder holding a
// SKILL.md is handed to the registry's installer, which imports it before the folder goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "tools/tool_types.h"

namespace quelt::net {
class HTTPClient;
}

namespace quelt::tools {

class Registry;

// The unpacking bounds of a skill package: an archive past one of them is refused whole. The
// sizes count the bytes actually written, whatever the archive declares.
struct SkillZipLimits {
  size_t MaxEntries = 10000;
  int64_t MaxFileBytes = 104857600;
  int64_t MaxTotalBytes = 536870912;
};
// Only this much of a download is read.
inline constexpr int64_t kSkillZipMaxDownloadBytes = 52428800;

struct InstallSkillOptions {
  // The web host of the code host whose repository addresses are recognised and whose archive
  // addresses are fetched ("host" or "host:port").
  std::string GitHubHost = "github.com";
  // Downloads go through this client; none: one made for the tool.
  std::shared_ptr<net::HTTPClient> Client;
};

// The settings QUELT_GITHUB_WEB_HOST (the code host, default github.com) and
// QUELT_SKILL_DOWNLOAD_CA_FILE (a PEM bundle trusted instead of the system's store).
InstallSkillOptions InstallSkillOptionsFromEnv(const EnvLookup& env = LookupEnv);

// Registers install_skill (host-only, needs approval) whether or not an installer is set.
void RegisterInstallSkill(Registry& registry, InstallSkillOptions options = {});

ToolFunc installSkillHandler(std::weak_ptr<const Registry> registry, InstallSkillOptions options);

struct skillSource {
  std::string ArchiveURL;
  std::string Slug;
  Error Err;
};
skillSource resolveSkillSource(std::string_view link, std::string_view github_host);
std::string normaliseSlug(std::string_view text);
quelt::Result<std::string> downloadZip(const Context& ctx, net::HTTPClient& client,
                                       const std::string& archive_url);
quelt::Result<std::string> makeInstallTempDir(std::string_view slug);
Error unzipInto(std::string_view data, const std::string& target,
                const SkillZipLimits& limits = {});
quelt::Result<std::vector<std::string>> locateSkillRoots(const std::string& dir);

}  // namespace quelt::tools
