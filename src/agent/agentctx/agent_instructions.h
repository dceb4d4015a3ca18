// The AGENTS.md instruction blocks of an agent: the user's own file in the home directory, then
// the files of the project directories from the project root (the nearest folder holding ".git")
// down to the working directory, and the project file of a cloud workspace.
//
// Nothing is cached: every call lists and reads the files anew, so an edited AGENTS.md applies at
// the next request. Missing, unreadable or blank files are skipped without an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::agentctx {

// The bytes the project files of one working directory may contribute together.
inline constexpr int64_t kProjectInstructionBudget = 131072;
inline constexpr std::string_view kProjectInstructionTruncatedLine =
    "... [AGENTS.md truncated at project instruction budget]";

// One instruction block: "# AGENTS.md instructions for <dir>", an empty line, and the text
// between <INSTRUCTIONS> tag lines.
std::string FormatAgentInstruction(std::string_view dir, std::string_view text);

// The AGENTS.md files that apply to a working directory: the home directory's own (when home is
// given and it is a regular file), then the project files. Reads no file contents.
std::vector<std::string> AgentsMDPaths(std::string_view home, std::string_view working_dir);

// The AGENTS.md files (regular files, links followed) of every folder from the project root down
// to the working directory, root first. None for a blank, missing or non-folder working
// directory.
std::vector<std::string> projectAgentsMDPaths(std::string_view working_dir);
// The first folder upwards from dir (dir included) holding ".git", as a file or a folder; dir
// itself when there is none up to the file-system root.
std::string findProjectRoot(std::string_view dir);
// The folders from root down to dir, both included, root first; dir alone when dir does not lie
// under root.
std::vector<std::string> dirsBetween(std::string_view root, std::string_view dir);

// The home block, "" when home is empty or its AGENTS.md is unreadable or blank. No size limit.
std::string loadHomeAgentsMD(std::string_view home);
// The project blocks of a working directory, sharing kProjectInstructionBudget.
std::vector<std::string> loadProjectAgentInstructions(std::string_view working_dir);

// A cloud workspace's AGENTS.md as one block headed by the workspace root as the model sees it:
// decoded, cut to kProjectInstructionBudget on a character boundary (with the truncation line),
// trimmed; "" when nothing is left.
std::string cloudProjectAgentInstruction(std::string_view content, std::string_view root);

}  // namespace quelt::agentctx
