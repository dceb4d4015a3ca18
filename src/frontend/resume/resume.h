// Finding the one session a user means by the first characters of its id.
//
// The chat interface's resume by id and `exec --resume` hand over the list of sessions they
// fetched from the agent and what the user typed; Find picks exactly one session or says why it
// cannot, and CheckLocal tells whether that session can be continued on this computer. Nothing
// here holds state or does input or output.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "protocol/conversation_records.h"

namespace quelt::resume {

// Callers match the first two through the returned errors, which wrap them; the last two are
// shown to the user as they are.
inline const Error ErrNoMatch = NewError("no session matches");
inline const Error ErrAmbiguous = NewError("more than one session matches");
inline const Error ErrRemoteSession =
    NewError("this session runs on a remote computer; continue it in the Quelt desktop app");
inline const Error ErrCloudSession =
    NewError("this session runs on the cloud computer; continue it in the Quelt desktop app");

// The session of sessions (in the caller's order) whose id is want (trimmed) or, failing that,
// the one session whose id begins with it. Archived sessions and the one whose id is skip (when
// skip is not empty) are never found. An exact id wins over longer ids it is a prefix of.
Result<protocol::Session> Find(const std::vector<protocol::Session>& sessions,
                               std::string_view want, std::string_view skip);

// Refuses a session of another computer (ErrRemoteSession), else one that runs on the cloud
// computer (ErrCloudSession).
Error CheckLocal(const protocol::Session& session);

}  // namespace quelt::resume
