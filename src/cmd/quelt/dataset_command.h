// `quelt dataset`: turns saved sessions into a supervised fine-tuning data set for LLaMA-Factory
// (a JSON Lines file) and registers it in a dataset_info.json. Both files are replaced
// atomically, so an interrupted export never leaves a half-written data set or registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/quelt/command_env.h"

namespace quelt::cmdquelt {

// Runs `dataset` with the arguments after the word and returns the exit status.
int runDatasetCommand(const std::vector<std::string>& args, const CommandEnv& env);

// Sets the member name of the dataset_info.json at info_path to the registration of output,
// keeping every other member exactly as written (numbers included).
Error updateLLaMAFactoryDatasetInfo(std::string_view info_path, std::string_view output,
                                    std::string_view name);

}  // namespace quelt::cmdquelt
