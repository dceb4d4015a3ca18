// Sub-agent types: what spawn_agent may start.
//
// A type is an AgentDef: a name, a description for the model, a system prompt, the tools the
// sub-agent may use and its limits. Two types are built in ("explore" and "plan"); users add or
// replace types with Markdown files in "<home>/agents" and "<working directory>/.quelt/agents".
// Nothing is cached: every allAgentDefs call reads the folders again, so a new or changed file is
// seen by the next lookup. Everything here may run on several tasks at once.
//
// A definition file ("<name>.md", ending compared case-sensitively):
//
//   ---
//   name: reviewer
//   description: Reviews a change
//   tools: [read_file, list_dir]
//   max_iterations: 30
//   timeout_ms: 600000
//   inherit_context: true
//   ---
//   You are a reviewer ...
//
// Lines before the first "---" are ignored; the header ends at the next "---"; the rest is the
// system prompt. Header values are taken literally (quotes stay).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quelt::agent {

struct AgentDef {
  // The key under which the definition is found.
  std::string Name;
  // Shown to the model in the list of types.
  std::string Description;
  std::string SystemPrompt;
  // The tools the sub-agent may use; the runner gives it a registry subset with these names.
  std::vector<std::string> AllowedTools;
  // The sub-agent's limit of loop iterations.
  int64_t MaxIterations = 0;
  // Time limit in milliseconds; 0 leaves the limit to the runner.
  int64_t TimeoutMs = 0;
  // The sub-agent starts with the parent's conversation.
  bool InheritContext = false;
  // "builtin", or the path of the file that defined the type.
  std::string Source;

  friend bool operator==(const AgentDef&, const AgentDef&) = default;
};

// Definitions by type name.
using AgentDefMap = std::map<std::string, AgentDef>;

// The folders definition files are read from.
struct AgentDefFolders {
  // The program home; its folder "agents" is read first.
  std::string home;
  // The working directory; its folder ".quelt/agents" is read second and wins. Absent when the
  // working directory cannot be determined.
  std::optional<std::string> working_dir;
};

// The program home (QUELT_HOME or ~/.quelt) and the process's working directory, as they are now.
AgentDefFolders DefaultAgentDefFolders();

// The built-in types, filled once and never changed.
const AgentDefMap& builtinAgentDefs();

// Every type the sub-agent runner may use: the built-ins, with file definitions added or
// replacing them by name. A new map on every call.
AgentDefMap allAgentDefs(const AgentDefFolders& folders = DefaultAgentDefFolders());

// The file definitions of both folders, in folder order and then file-name order; a later file
// replaces an earlier one of the same name. Unreadable folders are skipped silently; a file that
// fails to parse is logged ("failed to parse agent def") and skipped.
AgentDefMap loadFileAgentDefs(const AgentDefFolders& folders);

// One definition file. Open and read errors (a line longer than 65,535 bytes included) are
// returned as they are; an empty body fails with "agent %q has no system prompt body".
Result<AgentDef> parseAgentDefFile(std::string_view path);

// A header line split at its first ":" into trimmed key and value; found is false without ":".
struct KeyValue {
  std::string key;
  std::string value;
  bool found = false;
};
KeyValue parseKV(std::string_view line);

// The names of a "tools" value: one leading "[" and one trailing "]" dropped, split at ",",
// each name trimmed, empty names dropped.
std::vector<std::string> parseList(std::string_view value);

}  // namespace quelt::agent
