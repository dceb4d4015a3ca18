/*
 * Splits colon-separated folder lists into views of the caller's text and rebuilds them behind a
 * chosen folder.
 */
#include "runtime/path_list.h"

namespace quelt::runtime {

// The parts point into list, so its characters must outlive them.
std::vector<std::string_view> SplitPathList(std::string_view list) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(list.substr(start));
      return parts;
    }
    parts.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
}

std::string prependPath(std::string_view list, std::string_view dir) {
  std::string out(dir);
  for (std::string_view part : SplitPathList(list)) {
    // Skipping dir avoids a second copy: "/a:/b" with "/b" gives "/b:/a".
    if (part.empty() || part == dir) continue;
    out += ':';
    out += part;
  }
  return out;
}

}  // namespace quelt::runtime
