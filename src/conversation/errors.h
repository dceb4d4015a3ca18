// The failures of conversation replication, compared by identity through wrapping with `Is`.
#pragma once

#include "base/error.h"

namespace quelt::conversation {

// `inline` gives the whole program one object per error, which comparison by identity depends on.
inline const Error ErrAccount = NewError("conversation sync belongs to another account");
// `Delta::Apply` reports this when the delta's `Base` does not match the snapshot it is given.
inline const Error ErrConflict = NewError("conversation replica diverged");
inline const Error ErrLocalOnly = NewError("conversation is local only");
inline const Error ErrLocation = NewError("conversation execution location is fixed");
inline const Error ErrProtocol = NewError("unsupported conversation sync protocol");
inline const Error ErrRestrictedContent =
    NewError("context contains content not authorized for sync");
// Raised by `Diff` as well as `Delta::Apply`.
inline const Error ErrTooLarge = NewError("conversation checkpoint exceeds transfer limit");

}  // namespace quelt::conversation
