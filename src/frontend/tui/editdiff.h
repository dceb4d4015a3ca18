// Diffs of the file-changing tool calls: built from a call's arguments and drawn under its line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::tui {

struct diffLine {
  char op = ' ';  // ' ' context (and the "⋯" gap), '+', '-', 'F' file heading
  std::string text;
};

struct editDiff {
  std::vector<diffLine> lines;
  int added = 0;
  int removed = 0;
};

std::vector<std::string> splitLines(std::string_view text);
std::vector<diffLine> lineDiff(std::string_view a, std::string_view b);
std::shared_ptr<editDiff> patchDiff(std::string_view patch);
std::shared_ptr<editDiff> toolDiff(std::string_view name, std::string_view args);
std::shared_ptr<editDiff> approvalDiff(std::string_view name, std::string_view args);
// limit: the most lines drawn; gap lines do not count.
std::string renderEditDiff(const editDiff* d, int width, int limit);

}  // namespace quelt::tui
