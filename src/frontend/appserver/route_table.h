// The route table: every pattern of the app server with the handler that serves it and the set
// that decides in which modes it is registered.
#pragma once

#include <string_view>
#include <vector>

namespace quelt::appserver {

enum class RouteSet {
  kEveryMode,      // always
  kMemoryEntries,  // web and desktop modes
  kWebOnly,        // web mode
  kClient,         // every mode but web
};

struct RouteSpec {
  std::string_view pattern;
  std::string_view handler;
  RouteSet set;
};

// In the order of the table.
const std::vector<RouteSpec>& AllRoutes();
// The routes registered in mode ("server" for every mode other than "web" and "desktop").
std::vector<RouteSpec> RoutesForMode(std::string_view mode);

}  // namespace quelt::appserver
