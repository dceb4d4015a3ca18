// `quelt desktop`: the local desktop daemon (the gateway runner in desktop mode, under the
// single-instance lock) and the commands that change the desktop's conversation folder while no
// daemon runs.
#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "cmd/quelt/command_env.h"

namespace quelt::cmdquelt {

// The status that tells the desktop application that another daemon holds the instance lock.
inline constexpr int kDesktopInstanceHeldStatus = 75;

// "desktop [flags]": 0 after a clean stop or a finished folder change, 75 when another daemon
// holds the instance lock, 1 for other failures, 2 for bad flags.
int runDesktop(const std::vector<std::string>& args, const CommandEnv& env);

// Holds the desktop instance lock while change runs on home ("" for the default home) and
// prints its result as one JSON line on out. Nothing is printed on a failure.
Error changeDesktopConversations(
    std::string home, const std::function<Result<json::Value>(const std::string&)>& change,
    std::FILE* out);

}  // namespace quelt::cmdquelt
