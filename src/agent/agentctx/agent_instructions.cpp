/*
 * Finds AGENTS.md files and turns their text into instruction blocks for the model. For a working
 * directory, the project root is searched upwards, the folders from there down are listed, and
 * those with a regular AGENTS.md are kept in that order. Loading then decodes, trims and wraps
 * each file, with one byte budget running through the project files from the root down, so the
 * deepest files are the first to lose out. The home file and a cloud project's content take
 * separate paths and do not draw on that shared budget.
 */
#include "agent/agentctx/agent_instructions.h"

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "textutil/encoding.h"
#include "textutil/truncate.h"

namespace quelt::agentctx {
namespace {

constexpr std::string_view kAgentsFile = "AGENTS.md";

bool isRegularFile(const std::string& p) {
  Result<FileInfo> info = Stat(p);
  return info.ok() && info->IsRegular();
}

// Lstat does not follow links, so a .git that is a dangling link still marks a root.
bool exists(const std::string& p) { return Lstat(p).ok(); }

std::string decodeFile(const std::string& p, bool* ok) {
  Result<std::string> data = ReadFile(p);
  *ok = data.ok();
  if (!data.ok()) return "";
  return textutil::DecodeText(*data, false).text;
}

}  // namespace

std::string FormatAgentInstruction(std::string_view dir, std::string_view text) {
  return Sprintf("# AGENTS.md instructions for %s\n\n<INSTRUCTIONS>\n%s\n</INSTRUCTIONS>", dir,
                 text);
}

std::string findProjectRoot(std::string_view dir) {
  std::string start = filepath::Clean(dir);
  std::string cur = start;
  while (true) {
    if (exists(filepath::Join(cur, ".git"))) return cur;
    std::string parent = filepath::Dir(cur);
    // At the file-system root a folder is its own parent, which ends the climb.
    if (parent == cur) return start;
    cur = parent;
  }
}

std::vector<std::string> dirsBetween(std::string_view root, std::string_view dir) {
  std::string r = filepath::Clean(root);
  std::vector<std::string> up;
  std::string cur = filepath::Clean(dir);
  while (true) {
    up.push_back(cur);
    if (cur == r) break;
    std::string parent = filepath::Dir(cur);
    // Reaching the top without meeting root means dir lies outside it. Otherwise root "/p" and dir
    // "/p/a/b" collect "/p/a/b", "/p/a", "/p", which the return below reverses.
    if (parent == cur) return {filepath::Clean(dir)};
    cur = parent;
  }
  return {up.rbegin(), up.rend()};
}

std::vector<std::string> projectAgentsMDPaths(std::string_view working_dir) {
  std::string_view trimmed = TrimSpace(working_dir);
  if (trimmed.empty()) return {};
  // The climb through parents needs an absolute path; a relative one would run out before reaching
  // the folders above it.
  Result<std::string> abs = filepath::Abs(trimmed);
  if (!abs.ok()) return {};
  Result<FileInfo> info = Stat(*abs);
  if (!info.ok() || !info->IsDir()) return {};
  std::vector<std::string> out;
  for (const std::string& dir : dirsBetween(findProjectRoot(*abs), *abs)) {
    std::string file = filepath::Join(dir, kAgentsFile);
    if (isRegularFile(file)) out.push_back(std::move(file));
  }
  return out;
}

std::vector<std::string> AgentsMDPaths(std::string_view home, std::string_view working_dir) {
  std::vector<std::string> out;
  if (!home.empty()) {
    std::string file = filepath::Join(home, kAgentsFile);
    if (isRegularFile(file)) out.push_back(std::move(file));
  }
  for (std::string& p : projectAgentsMDPaths(working_dir)) out.push_back(std::move(p));
  return out;
}

std::string loadHomeAgentsMD(std::string_view home) {
  if (home.empty()) return "";
  bool ok = false;
  std::string text = decodeFile(filepath::Join(home, kAgentsFile), &ok);
  std::string_view trimmed = TrimSpace(text);
  if (!ok || trimmed.empty()) return "";
  return FormatAgentInstruction(home, trimmed);
}

std::vector<std::string> loadProjectAgentInstructions(std::string_view working_dir) {
  std::vector<std::string> out;
  int64_t budget = kProjectInstructionBudget;
  for (const std::string& file : projectAgentsMDPaths(working_dir)) {
    if (budget <= 0) break;
    bool ok = false;
    std::string text = decodeFile(file, &ok);
    if (!ok) continue;
    bool cut = static_cast<int64_t>(text.size()) > budget;
    // The cut may keep fewer bytes than the budget, as it does not split a character.
    if (cut) text = textutil::PrefixBytes(text, budget);
    std::string body(TrimSpace(text));
    // Leaving here, before the subtraction below, means a blank file costs nothing.
    if (body.empty()) continue;
    if (cut) {
      body += "\n";
      body += kProjectInstructionTruncatedLine;
    }
    out.push_back(FormatAgentInstruction(filepath::Dir(file), body));
    // The charge is the decoded text after the cut but before trimming; the heading, tags and
    // truncation line are free. A first file of 100000 bytes leaves 31072 for the rest.
    budget -= static_cast<int64_t>(text.size());
  }
  return out;
}

std::string cloudProjectAgentInstruction(std::string_view content, std::string_view root) {
  std::string text = textutil::DecodeText(content, false).text;
  // The full budget applies to this one text, independent of any project files.
  if (static_cast<int64_t>(text.size()) > kProjectInstructionBudget) {
    text = textutil::PrefixBytes(text, kProjectInstructionBudget);
    text += "\n";
    text += kProjectInstructionTruncatedLine;
  }
  std::string_view body = TrimSpace(text);
  if (body.empty()) return "";
  return FormatAgentInstruction(root, body);
}

}  // namespace quelt::agentctx
