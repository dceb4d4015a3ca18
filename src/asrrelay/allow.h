// Who may open a voice session: the allow list of QUELT_ASR_ALLOWED_USERS.
#pragma once

#include <string_view>

namespace quelt::asrrelay {

// Whether account (trimmed, not empty) is on the comma-separated list: an entry that, trimmed, is
// "*" or the account under simple Unicode case folding. Empty entries never match.
bool AccountAllowed(std::string_view allowed, std::string_view account);

}  // namespace quelt::asrrelay
