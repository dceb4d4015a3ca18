// Who may open a voice session: the allow list of QUELT_ASR_ALLOWED_USERS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt::asrrelay {

// Whether account (trimmed, not empty) is on the comma-separated list: an entry that, trimmed, is
// "*" or the account under simple Unicode case folding. Empty entries never match.
bool AccountAllowed(std::string_view allowed, std::string_view account);

}  // namespace quelt::asrrelay

namespace quelt::asrrelay {

// The broker's session URL for the account API base and the broker setting (both trimmed; an
// empty broker means the base): "<origin>/api/voice/asr/session" when the broker is the base's
// own HTTPS origin (host and port equal ignoring letter case; no user information, query,
// fragment or path other than slashes); none otherwise, which switches voice off. The account
// token is thereby only ever sent to the account API's host.
std::optional<std::string> BrokerSessionURL(std::string_view account_api_base,
                                            std::string_view broker);

}  // namespace quelt::asrrelay
