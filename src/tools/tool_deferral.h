// find_tools: how the model reaches the deferred tools.
//
// With tool deferral on, deferred tools stay out of the model's tool definitions until the run
// activates them. find_tools searches them by keywords or exact names and activates every match
// that is not yet visible through the run's deferred-tool activator; activated tools, with the
// other members of their deferral groups, appear in the next model call. The deferral flags, the
// active set, the catalog and the group expansion belong to the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/registry.h"

namespace quelt::tools {

// Registers find_tools in the core module as a read-only tool.
void RegisterFindTools(Registry& registry);

// The arguments of find_tools.
struct findToolsArgs {
  std::string Query;
  std::vector<std::string> Names;
  int64_t Limit = 0;
};
QUELT_JSON_RECORD(findToolsArgs, (Query, "query"), (Names, "names"), (Limit, "limit"));

// One row of find_tools' answer.
struct findToolsMatch {
  std::string Name;
  std::string Description;
  std::vector<std::string> Parameters;
  std::string Group;
  // The activator activated the tool in this call.
  bool Activated = false;
  // The tool can be called: it was visible or active already, or was activated now.
  bool Available = false;

  friend bool operator==(const findToolsMatch&, const findToolsMatch&) = default;
};
QUELT_JSON_RECORD(findToolsMatch, (Name, "name"), (Description, "description"),
                  (Parameters, "parameters", kOmitEmpty), (Group, "group", kOmitEmpty),
                  (Activated, "activated"), (Available, "available"));

// A catalog row with its search score.
struct scoredTool {
  DeferredToolInfo info;
  int64_t score = 0;
};

// The names trimmed, blanks and repeats dropped, in byte order.
std::vector<std::string> normalizeNameList(const std::vector<std::string>& names);
// The query trimmed and lower-cased, cut at every character that is neither a letter nor a
// decimal digit (of any script) nor "_" nor "-"; no tokens for an empty query.
std::vector<std::string> tokenizeToolSearch(std::string_view query);
// The catalog rows that score above 0 for the query and the exact names, highest score first
// (equal scores by name), at most `limit`.
std::vector<DeferredToolInfo> searchDeferredTools(const std::vector<DeferredToolInfo>& catalog,
                                                  std::string_view query,
                                                  const std::vector<std::string>& names,
                                                  int64_t limit);

}  // namespace quelt::tools
