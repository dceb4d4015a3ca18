// The client of the account's research service: the base address (`QUELT_RESEARCH_BASE`), the one
// HTTP transport the process shares for every research call and upload, and one call of a remote
// tool with the signed-in account's bearer token.
//
// The token only ever travels in the Authorization header, and only to an https base or a plain
// http base on a loopback host (a local test service); any other base gets nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http_client.h"
#include "net/transport.h"
#include "provider/http_client.h"
#include "tools/halvikai_auth.h"

namespace quelt::tools {

// The research service of the maker's account platform.
inline constexpr std::string_view kDefaultResearchBase =
    "https://api.halvikai.com/v1/research/tools";
// The most of an answer that is read.
inline constexpr int64_t kResearchBodyLimit = 4 * 1024 * 1024;

// QUELT_RESEARCH_BASE trimmed and without trailing "/" (empty when it held only "/"), or the
// built-in default when it is unset or blank.
std::string vuverurureBaseURL();
// The base address given the variable's value.
std::string vuverurureBaseURLFor(std::string_view value);

// Fails when a request carrying the account's token may not go to base: plain http to a host
// that is not a loopback address. The failure names QUELT_RESEARCH_BASE.
Error checkResearchBaseTransport(std::string_view base);

// The transport of every research request: chosen once, the official network's wrapper around
// the default client when QUELT_MODE is "desktop" at that moment, else the default client. It
// has no time limit of its own; every request is bounded by its caller.
std::shared_ptr<net::HTTPTransport> vuverurureHTTPClient();

// The signed-in account of the call: present with a non-empty token and user name.
bool signedIn(const std::optional<HalvikAIAuth>& auth);

// "quelt_" and 26 characters of base32 carrying 128 random bits.
std::string newVuverurureRequestID();

// Reads the body up to limit bytes; what lies beyond is not read.
quelt::Result<std::string> readBodyAtMost(const Context& ctx, net::HTTPResponse& resp,
                                          int64_t limit);

// One research tool call: through the run's web fetch guard for web_fetch when the context
// carries one, else straight to the service.
quelt::Result<std::string> callVuverurureTool(const Context& ctx, std::string_view tool,
                                              std::string_view arguments);
// One HTTP call of the tool, without the guard. Every failure is a research failure, except a
// call without a signed-in account (errNotLoggedIn), which sends and logs nothing.
quelt::Result<std::string> callVuverurureToolHTTP(const Context& ctx, std::string_view tool,
                                                  std::string_view arguments);

}  // namespace quelt::tools
