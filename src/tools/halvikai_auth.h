// The signed-in account of the maker's services, as the research tools and the agent's provider
// state hand it around: the session token, the account's user name and the gateway base the token
// is good for. The token is a secret: never log it or put it in a view.
#pragma once

#include <string>

namespace quelt::tools {

struct HalvikAIAuth {
  std::string Token;  // a secret
  std::string Username;
  std::string APIBase;

  friend bool operator==(const HalvikAIAuth&, const HalvikAIAuth&) = default;
};

}  // namespace quelt::tools
