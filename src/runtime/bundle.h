// The workspace runtime bundle: one folder holding a private Python, a private Node.js and a
// folder of native programs, which the agent's tools put in front of the commands they run.
//
// A `Bundle` describes one such folder. It is built once (by discovery or from the settings) and
// never changed afterwards, so any number of tasks share one by reference and read it without
// locks; a holder that wants another bundle replaces its reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::runtime {

// What the bundle's description file "runtime.json" says about it; empty when the file is
// missing or malformed.
struct Metadata {
  int64_t bundleFormatVersion = 0;
  std::string bundleVersion;
  std::vector<std::string> nativeDependencies;
  std::string nodeVersion;
  std::string pythonVersion;
  std::string targetArch;
  std::string targetPlatform;
};

struct Bundle {
  // Package caches live under Root (cache/pip, cache/uv, cache/npm) whatever the user set.
  bool IsolatedCache = false;
  std::string Root;
  // "config" when Root came from the settings, "discovered" when it was found.
  std::string Source;
  // Whether tool commands get the bundle in their environment.
  bool UseInExec = false;
  // Executables and folders of the bundle; empty when the bundle lacks that part.
  std::string Python;
  std::string Node;
  std::string NodeModules;
  std::string NativeBin;
  // Package index and npm registry, trimmed; empty when not configured.
  std::string PipIndexURL;
  std::string NPMRegistry;
  runtime::Metadata Metadata;

  // True when the bundle has a Python, a Node.js or a native folder.
  bool Available() const;
  // The folders put in front of PATH, in order: Python's folder, the Python root's "Scripts"
  // folder when it exists, Node.js's folder, the native folder; no empty or repeated entry.
  std::vector<std::string> PathEntries() const;
  // The environment ("KEY=value" entries) of a child process with the bundle's tools first on
  // PATH and its variables set, sorted by name; env unchanged when the bundle is not enabled for
  // commands or not Available.
  std::vector<std::string> ApplyToEnv(const std::vector<std::string>& env) const;
  // The Markdown text that tells the model what the bundle offers.
  std::string ToolOutput() const;
  // The office font step of ApplyToEnv: on "darwin", points FONTCONFIG_FILE at a configuration
  // that lists the system's and the office suite's fonts, unless fontconfig is already set up
  // in env; elsewhere nothing. Failures are logged, never returned.
  void applyOfficeFontEnvForPlatform(std::map<std::string, std::string>& env,
                                     std::string_view platform) const;
};

// The Python root of an executable: its folder, or that folder's parent when the folder is
// named "bin" or "Scripts" (any letter case).
std::string pythonRootFromExecutable(const std::string& python);

// The bundle's text for the model; for no bundle, the sentence that none is configured.
std::string ToolOutput(const Bundle* bundle);

}  // namespace quelt::runtime
