// What a signed-in web user may see of the chat runs: runs of the user's own tenant-scoped
// sessions, with the public session ids the user knows them by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/appserver/active_run.h"
#include "protocol/run_records.h"

namespace quelt::appserver {

// "u_", the first 16 hex digits of the SHA-256 of the trimmed user id, "__".
std::string cloudAgentSessionPrefix(std::string_view user_id);
// The public session id of a tenant-scoped agent session id: the rest after the user's prefix,
// when that rest is a valid session id; none otherwise.
std::optional<std::string> cloudPublicSessionIDForAgent(std::string_view user_id,
                                                        std::string_view agent_session_id);
// The run as the user sees it; none when it belongs to another user or another user's session.
std::optional<activeChatRun> cloudVisibleActiveChatRun(std::string_view user_id,
                                                       const activeChatRun& run);
// Every run and run state mapped to the user's public ids; none unless all of them are visible.
std::optional<std::pair<std::vector<activeChatRun>, std::vector<protocol::RunState>>>
cloudVisibleScopedChatRuns(std::string_view user_id, const std::vector<activeChatRun>& runs,
                           const std::vector<protocol::RunState>& states);

}  // namespace quelt::appserver
