// The static web console: the single-page application's folder served on the API's port, with
// a mode tag in its index page so the page knows how the server runs.
#pragma once

#include <string>
#include <string_view>

#include "net/router.h"

namespace quelt::appserver {

// The index page with the mode tag for mode: existing tags replaced, else the tag after the
// first "<head>", else the tag and a line feed in front of the page.
std::string prepareConsoleIndex(std::string_view page, std::string_view mode);
// Registers "GET /" for the console in folder (trimmed) when it holds a readable index.html;
// otherwise registers nothing.
void RegisterConsoleRoutes(net::ServeMux& mux, std::string_view folder, std::string_view mode);

}  // namespace quelt::appserver
