// Python package indexes: the fallbacks tried when the configured index refuses or fails a
// download, their order of use, and the rerun of an installation on each fallback in turn.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quelt::runtime {

// The setting that replaces the built-in fallback indexes: addresses separated by commas.
inline constexpr std::string_view kPipFallbackIndexURLsEnv =
    "QUELT_RUNTIME_PIP_FALLBACK_INDEX_URLS";

// The fallback indexes in force: those of QUELT_RUNTIME_PIP_FALLBACK_INDEX_URLS (trimmed, blanks
// dropped) when it names any, else the Aliyun mirror of the Python Package Index, then the
// official index.
std::vector<std::string> FallbackPipIndexURLs();

// The primary index, then the fallbacks: trimmed, blanks dropped, and an index dropped when an
// earlier one names the same address (compared in lower case without trailing slashes).
std::vector<std::string> PipIndexURLs(std::string_view primary);

// The indexes to retry with after the primary: PipIndexURLs without the primary; all of them
// when the primary is blank.
std::vector<std::string> fallbackPipIndexURLs(std::string_view primary);

// True when pip's output shows that the index refused or failed a download.
bool PipIndexRefused(std::string_view output);

// One pip run with extra arguments: its combined output and its error.
using PipInstallRun =
    std::function<std::pair<std::string, Error>(const std::vector<std::string>& extra_args)>;

// Runs install once, then again with "--index-url" and each fallback index while the last run
// failed and its output or error shows an index failure. The last run's output and error.
std::pair<std::string, Error> InstallWithPipFallback(std::string_view primary,
                                                     const PipInstallRun& install);

// The trimmed value of the last "PIP_INDEX_URL=" entry; empty when there is none.
std::string PipIndexFromEnv(const std::vector<std::string>& env);

}  // namespace quelt::runtime
