/*
 * Finds the changed region by trimming the lines both texts share at the start and at the end,
 * then prints what is left as a single hunk. Unchanged lines between two distant edits therefore
 * appear as removed and added again.
 */
#include "tools/unified_diff.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "tools/patch_content.h"

namespace quelt::tools {
namespace {

constexpr size_t kContextLines = 3;

void AppendLines(std::string& out, char prefix, const std::vector<std::string>& lines, size_t from,
                 size_t to) {
  for (size_t i = from; i < to; ++i) {
    out.push_back(prefix);
    out.append(lines[i]);
    out.push_back('\n');
  }
}

}  // namespace

std::string generateUnifiedDiff(std::string_view path, std::string_view old_text,
                                std::string_view new_text) {
  const std::vector<std::string> old_lines = splitLines(old_text);
  const std::vector<std::string> new_lines = splitLines(new_text);
  const size_t n_old = old_lines.size();
  const size_t n_new = new_lines.size();
  size_t p = 0;
  while (p < n_old && p < n_new && old_lines[p] == new_lines[p]) ++p;
  size_t s = 0;
  // The suffix may use only lines the prefix left over. From "a\na\n" to "a\na\na\n", p is 2 and
  // max_s is 0, so one added line remains.
  const size_t max_s = std::min(n_old, n_new) - p;
  while (s < max_s && old_lines[n_old - 1 - s] == new_lines[n_new - 1 - s]) ++s;
  if (p == n_old - s && p == n_new - s) return "";

  const size_t b = std::min(p, kContextLines);
  const size_t a = std::min(s, kContextLines);
  const auto start = static_cast<int64_t>(p - b + 1);
  std::string out = Sprintf("--- a/%s\n+++ b/%s\n", path, path);
  out += Sprintf("@@ -%d,%d +%d,%d @@\n", start, static_cast<int64_t>(n_old - s - p + b + a), start,
                 static_cast<int64_t>(n_new - s - p + b + a));
  AppendLines(out, ' ', old_lines, p - b, p);
  AppendLines(out, '-', old_lines, p, n_old - s);
  AppendLines(out, '+', new_lines, p, n_new - s);
  AppendLines(out, ' ', old_lines, n_old - s, n_old - s + a);
  return out;
}

}  // namespace quelt::tools
