// PATH-style lists (PATH, NODE_PATH, PYTHONPATH): folders separated by colons.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt::runtime {

// Every part between colons, empty ones included ("" gives one empty part).
std::vector<std::string_view> SplitPathList(std::string_view list);

// dir first, then every non-empty part of list that is not exactly dir, in order, joined by
// colons.
std::string prependPath(std::string_view list, std::string_view dir);

}  // namespace quelt::runtime
