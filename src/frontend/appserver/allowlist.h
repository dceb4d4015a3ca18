// The route allow-lists of web mode: the hosted service serves an API route only when one of
// these lists accepts its method and (decoded) path, and three feature switches open the paper
// library, schedules and the plugin lifecycle. Pure functions of the request and the settings.
#pragma once

#include <string_view>

#include "frontend/appserver/server.h"

namespace quelt::appserver {

struct AllowListSettings {
  WebFeatures features;
  bool writeOrders = false;
};

bool cloudRouteAllowed(const AllowListSettings& s, std::string_view method, std::string_view path);
bool cloudBusinessRouteAllowed(const AllowListSettings& s, std::string_view method,
                               std::string_view path);
bool cloudRouteRequiresWebSession(std::string_view method, std::string_view path);

bool cloudLiteratureRouteAllowed(std::string_view method, std::string_view path);
bool cloudSchedulesRouteAllowed(std::string_view method, std::string_view path);
bool cloudPluginLifecycleRouteAllowed(std::string_view method, std::string_view path);
bool cloudSessionsRouteAllowed(std::string_view method, std::string_view path);
bool cloudProjectsRouteAllowed(std::string_view method, std::string_view path);
bool cloudBackgroundRouteAllowed(std::string_view method, std::string_view path);
bool cloudSkillsRouteAllowed(const AllowListSettings& s, std::string_view method,
                             std::string_view path);
bool cloudSkillMarketV4CatalogRouteAllowed(std::string_view method, std::string_view path);

// The predicates of the neighbouring families that the main list consults.
bool cloudWorkflowRoute(std::string_view method, std::string_view path);
bool writeOrderRoute(std::string_view method, std::string_view path);
bool accountMemoryRoute(std::string_view method, std::string_view path);
bool accountCapabilitiesRoute(std::string_view method, std::string_view path);
bool cloudRemoteSettingsRoute(std::string_view method, std::string_view path);
bool cloudRemoteP2PRoute(std::string_view method, std::string_view path);
bool cloudRemoteRelayRoute(std::string_view method, std::string_view path);
bool sandboxSSHRouteAllowed(std::string_view method, std::string_view path);
bool cloudFeedbackRoute(std::string_view method, std::string_view path);
bool cloudTerminalRouteAllowed(std::string_view method, std::string_view path);

// The id patterns those families check.
bool validWorkflowID(std::string_view id);
bool validFeedbackID(std::string_view id);
bool validTerminalID(std::string_view id);
bool validCloudRelayDeviceID(std::string_view id);

}  // namespace quelt::appserver
