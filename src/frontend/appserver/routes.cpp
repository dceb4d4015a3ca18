// Registration of the route table. Every route's handler is a method of the server; routes
// whose handlers come with later parts of the program answer 501 "not_available" naming their
// pattern, so the table already has its final shape (patterns, modes, 405 Allow lists).
#include <string>

#include "frontend/appserver/reply.h"
#include "frontend/appserver/route_table.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {

// Keeps the order of the table. "web" gets kEveryMode, kMemoryEntries and kWebOnly; "desktop" gets
// kEveryMode, kMemoryEntries and kClient; another string, even an empty one, gets kEveryMode and
// kClient.
std::vector<RouteSpec> RoutesForMode(std::string_view mode) {
  const bool web = mode == "web";
  const bool desktop = mode == "desktop";
  std::vector<RouteSpec> out;
  for (const RouteSpec& r : AllRoutes()) {
    // Stays false for a set without a case below, so a new RouteSet value leaves its routes
    // unregistered until it is handled here.
    bool on = false;
    switch (r.set) {
      case RouteSet::kEveryMode:
        on = true;
        break;
      case RouteSet::kMemoryEntries:
        on = web || desktop;
        break;
      case RouteSet::kWebOnly:
        on = web;
        break;
      case RouteSet::kClient:
        on = !web;
        break;
    }
    if (on) out.push_back(r);
  }
  return out;
}

// Asks one lookup after another for the route's handler name and takes the first that returns a
// non-empty handler. The order matters only if two lookups know the same name; then the earlier
// one serves the route. A new lookup has to stand before the final else.
Error Server::RegisterRoutes(net::ServeMux& mux) {
  // The desktop literature callbacks have nobody signed in to serve in this build.
  for (const RouteSpec& r : RoutesForMode(mode_)) {
    // An owned copy, which the fallback handler captures by value because it runs long after this
    // loop has ended.
    std::string pattern(r.pattern);
    net::Handler handler;
    // Answered here, ahead of the lookups, as the reply needs no server state. The CORS lists must
    // be set before the 204 is written, or they would miss the response.
    if (r.handler == "handleCORS") {
      handler = [](net::ResponseWriter& w, net::Request&) {
        setCORSHeaders(w);
        w.WriteHeader(204);
      };
    } else if (net::Handler served = chatRunHandler(r.handler)) {
      handler = std::move(served);
    } else if (net::Handler conv = conversationHandler(r.handler)) {
      handler = std::move(conv);
    } else if (net::Handler answers = approvalHandler(r.handler)) {
      handler = std::move(answers);
    } else if (net::Handler schedules = scheduleHandler(r.handler)) {
      handler = std::move(schedules);
    } else if (net::Handler terminal = terminalHandler(r.handler)) {
      handler = std::move(terminal);
    } else if (net::Handler background = backgroundHandler(r.handler)) {
      handler = std::move(background);
    } else if (net::Handler console = consoleHandler(r.handler)) {
      handler = std::move(console);
    } else if (net::Handler mcp = mcpHandler(r.handler)) {
      handler = std::move(mcp);
    } else if (net::Handler events = eventHandler(r.handler)) {
      handler = std::move(events);
    } else if (net::Handler project = projectHandler(r.handler)) {
      handler = std::move(project);
    } else if (net::Handler runtime = runtimeHandler(r.handler)) {
      handler = std::move(runtime);
    } else if (net::Handler projects = projectRouteHandler(r.handler)) {
      handler = std::move(projects);
    } else if (net::Handler agents = agentsFileHandler(r.handler)) {
      handler = std::move(agents);
    } else if (net::Handler settings = settingsHandler(r.handler)) {
      handler = std::move(settings);
    } else if (net::Handler profile = profileHandler(r.handler)) {
      handler = std::move(profile);
    } else if (net::Handler search = searchHandler(r.handler)) {
      handler = std::move(search);
    } else if (net::Handler cloud = cloudProxyHandler(r.handler)) {
      handler = std::move(cloud);
    } else if (net::Handler workspace = workspaceHandler(r.handler)) {
      handler = std::move(workspace);
    } else {
      // Reached when no lookup knows the name: the route is still registered, so a client sees 501
      // with the pattern, not a 404.
      handler = [pattern](net::ResponseWriter& w, net::Request&) { writeNotAvailable(w, pattern); };
    }
    // Stops at the first pattern the mux refuses. Routes added before it stay in the mux, so the
    // caller should not serve from it after an error.
    if (Error err = mux.Handle(pattern, std::move(handler))) return err;
  }
  return Error();
}

}  // namespace quelt::appserver
