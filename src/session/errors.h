// The errors of the session store that callers test for through any wrapping.
#pragma once

#include <cerrno>

#include "base/error.h"
#include "base/format.h"

namespace quelt::session {

// The session's row is gone: another task or process deleted the conversation.
inline const Error ErrSessionDeleted = NewError("session was deleted");
// sessions.db vanished while the data folder shows that conversations were kept in it.
inline const Error ErrSessionDatabaseMissing = NewError("session database is missing");
// The data folder or a session folder cannot be used (replaced, detached, gone).
inline const Error errSessionFolderUnavailable = NewError("session folder is unavailable");
// The folder's history waits for an in-place restore by the store recovery.
inline const Error errRestorePending = NewError("conversation history is still being restored");
// A write failed because the disk is full.
inline const Error ErrDiskFull = NewError("the disk is full");
// Another process put a session folder back while it was being deleted.
inline const Error errDeleteUndone =
    NewError("another Quelt process put the session's folder back during the delete; try again");
// A new session's ID is longer than the file system allows a folder name to be.
inline const Error ErrSessionIDTooLong = NewError("session_id is too long to name a folder");
// A session that was deleted and whose folder is gone.
inline const Error errSessionGone = Errorf("%w: %w", ErrSessionDeleted, ErrnoErr(ENOENT));

}  // namespace quelt::session
