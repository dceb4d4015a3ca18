// The signed-in account of the maker's services, as the research tools and the agent's provider
// state hand it around: the session token, the account's user name and the gateway base the token
// is good for. The token is a secret: never log it or put it in a view.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quelt::tools {

struct HalvikAIAuth {
  std::string Token;  // a secret
  std::string Username;
  std::string APIBase;

  friend bool operator==(const HalvikAIAuth&, const HalvikAIAuth&) = default;
};

// The account a turn acts for (set by the hosted server per web user); the research tools and the
// agent's image uploads read it.
Context WithHalvikAIAuth(const Context& ctx, HalvikAIAuth auth);
std::optional<HalvikAIAuth> HalvikAIAuthFromContext(const Context& ctx);

}  // namespace quelt::tools

namespace quelt::tools {

// What the tools that need the signed-in account answer without one.
inline const Error errNotLoggedIn = NewError("halvikai not logged in");

}  // namespace quelt::tools
