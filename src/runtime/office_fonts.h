// The fontconfig file that lets a headless office suite started by a tool find the system's
// fonts, its own fonts and its own rules on macOS, where it reads its font setup through
// fontconfig. The file is content-addressed, so equal setups share one file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quelt::runtime {

// The office installation's resources folder (it holds "fontconfig/fonts.conf" and "fonts"),
// found from the first absolute PATH element with an executable "soffice"; "" when none.
std::string officeFontResources(std::string_view path);

// The configuration's text: the font folders, the rule folder and cache_dir/cache.
std::string officeFontConfigText(const std::string& cache_dir,
                                 const std::vector<std::string>& fonts, const std::string& rules);

// Writes the configuration as cache_dir/fonts-<digest>.conf (cache_dir made absolute), unless a
// file of that name already holds it; its absolute path.
Result<std::string> writeOfficeFontConfig(const std::string& cache_dir,
                                          const std::vector<std::string>& fonts,
                                          const std::string& rules);

}  // namespace quelt::runtime
