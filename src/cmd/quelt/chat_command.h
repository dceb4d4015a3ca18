// `quelt chat` (and the program started with no subcommand): the interactive chat in the
// terminal with an agent in the same process.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "cmd/quelt/command_env.h"

namespace quelt::cmdquelt {

// Runs the chat with the arguments after the subcommand word; the exit status.
int runChat(const std::vector<std::string>& args, const CommandEnv& env);

// The absolute working folder of the -C flag: the current directory for an empty text.
Result<std::string> chatWorkdir(const std::string& dir);

}  // namespace quelt::cmdquelt
