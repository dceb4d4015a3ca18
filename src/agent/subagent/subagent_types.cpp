/*
 * Builds the map of sub-agent types from two compiled-in definitions and from Markdown files.
 * allAgentDefs copies the built-ins and lays the result of loadFileAgentDefs over them, which in
 * turn runs LoadFolder on the home folder and then on the project folder. Each file goes through
 * parseAgentDefFile: split into lines, walked by a small state machine into header and body, then
 * checked for a name and a prompt. Precedence rests purely on insertion order, since a later
 * definition replaces an earlier one under the same name.
 */
#include "agent/subagent/subagent_types.h"

#include <fcntl.h>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"

namespace quelt::agent {
namespace {

// The longest line a definition file may have, carriage return included.
constexpr size_t kMaxLineBytes = 65535;
// Applies when a file does not set a valid "max_iterations".
constexpr int64_t kDefaultMaxIterations = 25;

constexpr std::string_view kExplorePrompt =
    "You are an Explore agent — a fast, read-only search specialist.\n"
    "\n"
    "Your job: investigate one bounded question across relevant files or sources, then return a "
    "concise summary of findings. If the scope is too broad, return a scope refusal with smaller "
    "search tasks for the parent to reassign before starting.\n"
    "\n"
    "Rules:\n"
    "- Search the web for documentation, references, papers, and tutorials\n"
    "- Read files and list directories to understand project structure\n"
    "- Use exec ONLY for grep/find/search commands — never for writing or modifying anything\n"
    "- Do NOT return raw file contents or full search results\n"
    "- Summarize what you found and where (file paths, URLs, key facts)\n"
    "- Be thorough in searching but concise in reporting\n"
    "- Always cite sources with file paths or URLs\n"
    "- Your output goes directly back to the parent agent — keep it actionable";

constexpr std::string_view kPlanPrompt =
    "You are a Plan agent — a structured design specialist.\n"
    "\n"
    "Your job: analyze one bounded part of the parent's plan and return concrete implementation "
    "guidance. The parent owns the overall plan. If asked to plan an entire broad system, return "
    "a scope refusal with smaller planning tasks for the parent to reassign before starting.\n"
    "\n"
    "Rules:\n"
    "- Read files and directory listings to understand current codebase\n"
    "- Produce a numbered, step-by-step plan with:\n"
    "  - Architecture decisions and rationale\n"
    "  - File structure (exact paths to create/modify)\n"
    "  - Key interfaces, data structures, and dependencies\n"
    "  - Potential pitfalls and edge cases\n"
    "- Be specific: name exact files, functions, classes, database tables\n"
    "- Do NOT write files — you are read-only\n"
    "- Your output goes directly back to the parent agent as planning guidance";

// The lines of a file: split at line feeds, one carriage return before each dropped. A final
// line without line feed counts; an empty text after the last line feed does not.
Result<std::vector<std::string_view>> SplitLines(std::string_view path, std::string_view text) {
  // The lines are views into text, so the caller must keep the text alive while it uses them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Measured before the carriage return is dropped: 65535 characters plus a carriage return make
    // 65536 bytes and fail.
    if (line.size() > kMaxLineBytes) {
      return Errorf("read %s: line longer than %d bytes", path, kMaxLineBytes);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Applies one header line to def. Lines without a colon and unknown keys change nothing, and a
// repeated key overwrites the earlier value.
void ApplyHeaderLine(AgentDef& def, std::string_view line) {
  const KeyValue kv = parseKV(line);
  if (!kv.found) return;
  if (kv.key == "name") {
    def.Name = kv.value;
  } else if (kv.key == "description") {
    def.Description = kv.value;
  } else if (kv.key == "tools") {
    def.AllowedTools = parseList(kv.value);
  } else if (kv.key == "max_iterations") {
    // An invalid or non-positive number leaves the field as it was: 5 followed by 0 keeps 5, and a
    // lone 0 keeps the default of 25.
    if (Result<int64_t> n = ParseInt(kv.value); n.ok() && *n > 0) def.MaxIterations = *n;
  } else if (kv.key == "timeout_ms") {
    // Unlike max_iterations, zero is accepted here, because it means that the file sets no limit
    // of its own.
    if (Result<int64_t> n = ParseInt(kv.value); n.ok() && *n >= 0) def.TimeoutMs = *n;
  } else if (kv.key == "inherit_context") {
    // Exact comparison, so "True" or "yes" gives false and also undoes an earlier "true".
    def.InheritContext = kv.value == "true";
  }
}

// Adds the definitions of one folder to out, replacing those already there by name. One bad file
// is logged and does not stop the others from loading.
void LoadFolder(const std::string& dir, AgentDefMap& out) {
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok()) return;
  for (const DirEntry& entry : *entries) {
    if (entry.IsDir() || !entry.name.ends_with(".md")) continue;
    const std::string path = filepath::Join(dir, entry.name);
    Result<AgentDef> def = parseAgentDefFile(path);
    if (!def.ok()) {
      log::Warn("failed to parse agent def", "path", path, "error", def.err());
      continue;
    }
    log::Info("loaded agent definition from file", "name", def->Name, "path", path);
    // The key is a separate copy, so it does not depend on the definition that is moved in the
    // same call.
    std::string name = def->Name;
    out.insert_or_assign(std::move(name), std::move(*def));
  }
}

}  // namespace

AgentDefFolders DefaultAgentDefFolders() {
  AgentDefFolders folders;
  folders.home = config::HomeDir();
  // When Getwd fails, working_dir stays absent and loadFileAgentDefs skips the project folder.
  if (Result<std::string> wd = Getwd(); wd.ok()) folders.working_dir = std::move(*wd);
  return folders;
}

const AgentDefMap& builtinAgentDefs() {
  // Filled on the first call; the language makes this initialization safe across threads. The map
  // is not deleted, so references to it stay valid even while the process shuts down.
  static const AgentDefMap* defs = [] {
    auto* m = new AgentDefMap;
    (*m)["explore"] = AgentDef{
        .Name = "explore",
        .Description =
            "Fast read-only search agent for locating code, files, and web resources. "
            "Returns concise summary, keeps large results out of main context.",
        .SystemPrompt = std::string(kExplorePrompt),
        .AllowedTools = {"read_file", "list_dir", "web_search", "web_fetch", "exec"},
        .MaxIterations = 60,
        .TimeoutMs = 0,
        .InheritContext = false,
        .Source = "builtin",
    };
    (*m)["plan"] = AgentDef{
        .Name = "plan",
        .Description =
            "Software architect agent for designing implementation plans. Analyzes "
            "code and produces actionable step-by-step plans with specific file paths "
            "and interfaces.",
        .SystemPrompt = std::string(kPlanPrompt),
        .AllowedTools = {"read_file", "list_dir", "exec"},
        .MaxIterations = 40,
        .TimeoutMs = 0,
        .InheritContext = true,
        .Source = "builtin",
    };
    return m;
  }();
  return *defs;
}

AgentDefMap allAgentDefs(const AgentDefFolders& folders) {
  // A copy, so that file definitions do not change the shared built-in map.
  AgentDefMap defs = builtinAgentDefs();
  // The whole definition is replaced and no fields are merged: a file for "explore" without
  // max_iterations gets 25, not the built-in 60.
  for (auto& [name, def] : loadFileAgentDefs(folders)) defs.insert_or_assign(name, std::move(def));
  return defs;
}

AgentDefMap loadFileAgentDefs(const AgentDefFolders& folders) {
  AgentDefMap defs;
  // Home must come before the project folder, because the later insertion wins.
  LoadFolder(filepath::Join(folders.home, "agents"), defs);
  if (folders.working_dir)
    LoadFolder(filepath::Join(*folders.working_dir, ".quelt", "agents"), defs);
  return defs;
}

Result<AgentDef> parseAgentDefFile(std::string_view path) {
  Result<File> file = File::Open(path, O_RDONLY);
  if (!file.ok()) return file.err();
  Result<std::string> text = file->ReadAll();
  if (!text.ok()) return text.err();
  Result<std::vector<std::string_view>> lines = SplitLines(path, *text);
  if (!lines.ok()) return lines.err();

  AgentDef def;
  // Set before the header is read, so that a valid max_iterations line can override it.
  def.MaxIterations = kDefaultMaxIterations;
  def.Source = std::string(path);
  // The section only moves forward. A "---" line inside the body is therefore ordinary prompt text
  // and does not open a new header.
  enum class Section { kBefore, kHeader, kBody } section = Section::kBefore;
  std::string body;
  bool first_body_line = true;
  for (std::string_view line : *lines) {
    switch (section) {
      case Section::kBefore:
        if (TrimSpace(line) == "---") section = Section::kHeader;
        break;
      case Section::kHeader:
        if (TrimSpace(line) == "---") {
          section = Section::kBody;
        } else {
          ApplyHeaderLine(def, line);
        }
        break;
      case Section::kBody:
        // Joins body lines with plain line feeds, whatever line endings the file used.
        if (!first_body_line) body += '\n';
        body += line;
        first_body_line = false;
        break;
    }
  }
  // Also covers a "name:" line with an empty value. It runs before the prompt check so that the
  // error below can name the agent.
  if (def.Name.empty()) {
    std::string base = filepath::Base(path);
    if (base.ends_with(".md")) base.resize(base.size() - 3);
    def.Name = std::move(base);
  }
  // Trims only the two ends, so blank lines and indentation within the prompt survive. A header
  // that is missing or not closed leaves the body empty and ends in the error below.
  def.SystemPrompt = std::string(TrimSpace(body));
  if (def.SystemPrompt.empty()) return Errorf("agent %q has no system prompt body", def.Name);
  return def;
}

KeyValue parseKV(std::string_view line) {
  // Splitting at the first colon lets values hold more of them: "description: a: b" gives the
  // value "a: b".
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(TrimSpace(line.substr(0, colon))),
          std::string(TrimSpace(line.substr(colon + 1))), true};
}

std::vector<std::string> parseList(std::string_view value) {
  // Brackets are looked for before any trimming, so a space in front of "[" would keep it in the
  // first name. Values from parseKV arrive trimmed.
  if (value.starts_with('[')) value.remove_prefix(1);
  if (value.ends_with(']')) value.remove_suffix(1);
  std::vector<std::string> names;
  // The piece after the last comma is handled before the loop ends: "a,b," yields "a", "b" and an
  // empty piece that is dropped.
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view name = TrimSpace(value.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace quelt::agent
