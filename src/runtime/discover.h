// Finding the workspace runtime bundle: a configured root, or the first usable folder among fixed
// candidate places beside the program, in the working folder and in the user's cache folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "runtime/bundle.h"

namespace quelt::runtime {

// The fixed name of the bundle folder.
inline constexpr std::string_view kRuntimeDirName = "quelt-primary-runtime";

// The bundle of the settings: none when they turn the bundle off or nothing usable is found; a
// configured root gives a bundle (source "config") even when that folder does not exist.
std::shared_ptr<Bundle> Discover(const config::RuntimeConfig& config);

// Where an installation puts the bundle by default: the user cache folder (XDG_CACHE_HOME, else
// ~/.cache), else the temporary folder, joined with "quelt-runtimes/quelt-primary-runtime".
std::string DefaultCacheRoot();

// The user cache folder by this platform's rule: XDG_CACHE_HOME when it is an absolute path,
// else $HOME/.cache; empty when neither is known.
std::string userCacheDir();

// The bundle's description file at root/runtime.json; empty when missing or malformed.
Metadata readMetadata(const std::string& root);

// Trimmed, "~/" expanded against the home folder when known, cleaned lexically; "" stays "".
std::string cleanPath(std::string_view path);
// cleanPath of each, empty results dropped.
std::vector<std::string> cleanPaths(const std::vector<std::string>& paths);

// The places looked at, in order, cleaned and without repeats.
std::vector<std::string> candidateRoots();

// A non-empty folder holding runtime.json or one of the executables or folders of the layout
// under "dependencies".
bool runtimeRootLooksUsable(const std::string& root);

// The bundle rooted at root, its parts resolved from the settings and the root's layouts.
std::shared_ptr<Bundle> newBundle(const std::string& root, std::string source,
                                  const config::RuntimeConfig& config);

}  // namespace quelt::runtime
