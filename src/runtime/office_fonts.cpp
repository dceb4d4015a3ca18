/*
 * Gives the bundled headless LibreOffice a fontconfig file on macOS that adds the system's and the
 * user's font folders to its own. The soffice on the child's PATH leads to the LibreOffice
 * resources; the font folders that exist are then written into a generated file, and
 * FONTCONFIG_FILE in the child's environment is pointed at it. Files are named by their content,
 * so equal settings share one file and a changed font list gets a new one. No failure here stops
 * the caller: the environment is simply left as it was.
 */
#include "runtime/office_fonts.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "runtime/bundle.h"
#include "runtime/discover.h"
#include "runtime/path_list.h"
#include "textutil/xml.h"

namespace quelt::runtime {
namespace {

bool isDir(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  return info.ok() && info->IsDir();
}

bool isFile(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  return info.ok() && !info->IsDir();
}

// Accepts an execute bit for owner, group or others (mask 0111); it doesn't ask whether the
// current user may run the file.
bool isExecutableFile(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  return info.ok() && info->IsRegular() && (info->Perm() & 0111) != 0;
}

std::string digest24(std::string_view data) { return Sha256Hex(data).substr(0, 24); }

std::string envValue(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

// The first executable soffice decides, as in a command lookup: if no resources lie near it, later
// PATH elements are not tried. Empty and relative elements are skipped because their meaning
// depends on the working directory.
std::string officeFontResources(std::string_view path) {
  std::string soffice;
  for (std::string_view element : SplitPathList(path)) {
    if (element.empty() || !filepath::IsAbs(element)) continue;
    const std::string candidate = filepath::Join(element, "soffice");
    if (isExecutableFile(candidate)) {
      soffice = candidate;
      break;
    }
  }
  if (soffice.empty()) return "";
  char resolved[PATH_MAX];
  // Resources are looked up from the real file, as the PATH entry may be a link from another
  // folder.
  if (::realpath(soffice.c_str(), resolved) == nullptr) return "";
  // For /x/LibreOffice.app/Contents/MacOS/soffice, d1 is /x/LibreOffice.app/Contents and its
  // Resources folder fits. For /r/bin/soffice, d1 is /r, and for /r/bin/sub/soffice, d2 is /r;
  // there the native/ paths are tried.
  const std::string d1 = filepath::Dir(filepath::Dir(resolved));
  const std::string d2 = filepath::Dir(d1);
  static constexpr std::string_view kDev =
      "native/libreoffice-headless/libreoffice/LibreOfficeDev.app/Contents/Resources";
  static constexpr std::string_view kApp =
      "native/libreoffice-headless/libreoffice/LibreOffice.app/Contents/Resources";
  for (const std::string& candidate :
       {filepath::Join(d1, "Resources"), filepath::Join(d1, kDev), filepath::Join(d1, kApp),
        filepath::Join(d2, kDev), filepath::Join(d2, kApp)}) {
    if (isFile(filepath::Join(candidate, "fontconfig/fonts.conf")) &&
        isDir(filepath::Join(candidate, "fonts"))) {
      return candidate;
    }
  }
  return "";
}

// Paths are escaped because a folder name may hold "&" or "<", which would make the XML invalid. A
// missing rules folder is tolerated through ignore_missing.
std::string officeFontConfigText(const std::string& cache_dir,
                                 const std::vector<std::string>& fonts, const std::string& rules) {
  std::string out = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
  for (const std::string& dir : fonts) {
    out += "  <dir>" + textutil::EscapeXMLText(dir) + "</dir>\n";
  }
  out += "  <include ignore_missing=\"yes\">" + textutil::EscapeXMLText(rules) + "</include>\n";
  out += "  <cachedir>" + textutil::EscapeXMLText(filepath::Join(cache_dir, "cache")) +
         "</cachedir>\n";
  out += "</fontconfig>\n";
  return out;
}

Result<std::string> writeOfficeFontConfig(const std::string& cache_dir,
                                          const std::vector<std::string>& fonts,
                                          const std::string& rules) {
  // Made absolute first, since the path goes into the file's text and into the environment of a
  // child that may run in another folder.
  QUELT_ASSIGN_OR_RETURN(std::string dir, filepath::Abs(cache_dir));
  const std::string content = officeFontConfigText(dir, fonts, rules);
  const std::string final_path = filepath::Join(dir, "fonts-" + digest24(content) + ".conf");
  // Compares the content instead of trusting the name, so a damaged file is written again.
  auto holdsContent = [&] {
    Result<std::string> existing = ReadFile(final_path);
    return existing.ok() && *existing == content;
  };
  if (holdsContent()) return final_path;
  if (Error err = MkdirAll(filepath::Join(dir, "cache"), 0700)) return err;
  // Created in the target folder so that the rename stays on one file system and readers see
  // either no file or a whole one.
  QUELT_ASSIGN_OR_RETURN(File temp, CreateTemp(dir, ".fonts-*.conf"));
  const std::string temp_path = temp.Name();
  // Cleans up on every return. After a successful rename the temporary name is gone, so the
  // failing Remove is ignored.
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { Remove(path).IgnoreError(); }
  } remove_temp{temp_path};
  if (Error err = temp.Write(content)) {
    temp.Close().IgnoreError();
    return err;
  }
  if (Error err = temp.Close()) return err;
  if (Error err = Rename(temp_path, final_path)) {
    // Another process may have put the same file there meanwhile, which is just as good.
    if (holdsContent()) return final_path;
    return err;
  }
  return final_path;
}

void Bundle::applyOfficeFontEnvForPlatform(std::map<std::string, std::string>& env,
                                           std::string_view platform) const {
  if (platform != "darwin") return;
  // A fontconfig setting already in the environment wins; one of blanks alone counts as unset.
  if (!TrimSpace(envValue(env, "FONTCONFIG_FILE")).empty() ||
      !TrimSpace(envValue(env, "FONTCONFIG_PATH")).empty()) {
    return;
  }
  const std::string resources = officeFontResources(envValue(env, "PATH"));
  if (resources.empty()) return;
  std::string home = envValue(env, "HOME");
  if (home.empty()) {
    if (Result<std::string> user_home = UserHomeDir(); user_home.ok()) home = *user_home;
  }
  std::vector<std::string> candidates = {"/System/Library/Fonts", "/Library/Fonts",
                                         "/System/Library/Assets/com_apple_MobileAsset_Font3",
                                         "/System/Library/Assets/com_apple_MobileAsset_Font4",
                                         filepath::Join(resources, "fonts")};
  if (!home.empty()) {
    candidates.push_back(filepath::Join(home, "Library/Fonts"));
    candidates.push_back(filepath::Join(home, ".fonts"));
  }
  if (const std::string data_home = envValue(env, "XDG_DATA_HOME"); !data_home.empty()) {
    candidates.push_back(filepath::Join(data_home, "fonts"));
  }
  std::vector<std::string> fonts;
  for (const std::string& dir : candidates) {
    // Drops repeats but keeps the order: with HOME set to "/", the user's folder becomes
    // /Library/Fonts, which is already listed.
    if (dir.empty() || std::find(fonts.begin(), fonts.end(), dir) != fonts.end()) continue;
    if (isDir(dir)) fonts.push_back(dir);
  }
  const std::string rules = filepath::Join(resources, "fontconfig/conf.d");
  Result<std::string> written =
      writeOfficeFontConfig(filepath::Join(Root, "cache/office-fonts"), fonts, rules);
  // Falls back to the user's cache when the bundle's root can't be written, unless the cache must
  // stay isolated. The digest of Root keeps different bundles apart there.
  if (!written.ok() && !IsolatedCache) {
    if (const std::string cache = userCacheDir(); !cache.empty()) {
      written = writeOfficeFontConfig(filepath::Join(cache, "quelt-office-fonts", digest24(Root)),
                                      fonts, rules);
    }
  }
  if (!written.ok()) {
    log::Warn("could not prepare headless LibreOffice system fonts", "error", written.err());
    return;
  }
  env["FONTCONFIG_FILE"] = *written;
}

}  // namespace quelt::runtime
