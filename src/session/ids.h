// Session IDs: the one check of an ID that arrives from outside, the session folder it names,
// and the form of new IDs.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::session {

// The trimmed ID, or "session_id is required" / "invalid session_id". An accepted ID is a single
// path element that names only its own folder in the data folder: besides ".", "..", "/" and "\",
// it may hold no NUL or other control character, may not begin with "." (the data folder's own
// marker, notice and ".deleted" folder all do), and may not be "sessions.db" or one of its side
// files.
Result<std::string> ValidateSessionID(std::string_view raw);

// The absolute session folder of raw inside data_dir.
Result<std::string> SessionDir(std::string_view data_dir, std::string_view raw);

// "session_<unix ms>_<8 hex digits>"; "session_<unix ns>" when the random source fails.
std::string NewSessionID(const Clock& clock = RealClock());

// The longest file name, in bytes, that the file system holding dir accepts (255 when it cannot
// be asked, as on Linux's own file systems).
size_t FileNameLimit(std::string_view dir);

// The check of an ID that is about to get a new folder in data_dir, beyond ValidateSessionID:
// ErrSessionIDTooLong when the ID is too long to name a folder there.
Error checkNewSessionID(std::string_view data_dir, std::string_view id);

// True when id is accepted by ValidateSessionID unchanged (a folder name that is a session).
bool IsCanonicalSessionID(std::string_view id);

}  // namespace quelt::session
