// Replacing the stored default model and reasoning effort, of the desktop settings or of one
// project, by what a caller's resolver answers.
//
// The resolver runs under the store's write lock (the home's mutex and the lock file), so while it
// waits, for example for the agent, every other process waits on the desktop documents. A resolver
// must not call a desktop store of the same home: the shared mutex is not re-entrant, and such a
// call would deadlock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "desktop/projects.h"
#include "desktop/settings.h"
#include "desktop/store.h"

namespace quelt::desktop {

struct ModelChoice {
  std::string Model;
  std::string ReasoningEffort;
};
// Given the stored model and effort, the ones to keep. Must not reach a store of the same home.
using ModelResolver =
    std::function<Result<ModelChoice>(std::string_view model, std::string_view effort)>;

Result<Settings> NormalizeSettingsModel(const Store& s, const ModelResolver& resolve);
Result<Project> NormalizeProjectModel(const Store& s, std::string_view id,
                                      const ModelResolver& resolve);

}  // namespace quelt::desktop
