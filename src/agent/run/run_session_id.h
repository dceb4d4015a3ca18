// The canonical form of the session id a run or a turn names.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt::agent {

// The id trimmed, "web-ui" when that leaves nothing, then checked by the session store's rules;
// the id or the store's refusal.
Result<std::string> canonicalRunSessionID(std::string_view raw);

}  // namespace quelt::agent
