// The program as the password helper of the system ssh client.
//
// The desktop starts password-authenticated ssh processes with QUELT_SSH_ASKPASS_MODE=1 and the
// password in QUELT_SSH_PASSWORD; ssh then runs this executable to ask for the password. The
// program's start calls Handle before anything else, so such a process answers and exits without
// touching its command line, the logger or any configuration. The password goes to the given
// stream only: nothing is logged and nothing goes to standard error.
#pragma once

#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace quelt::sshaskpass {

struct Outcome {
  bool handled = false;  // askpass mode was on; the process ends now
  bool failed = false;   // the password was missing, unusable or not fully written
};

// Answers the password prompt when QUELT_SSH_ASKPASS_MODE is exactly "1": writes
// QUELT_SSH_PASSWORD and one line feed to out and flushes it. Any other value leaves the program
// in its normal mode (not handled).
Outcome Handle(std::FILE* out, const EnvLookup& lookup);

// Refuses a password that cannot be passed on one line (NUL, carriage return or line feed).
Error ValidatePassword(std::string_view password);

}  // namespace quelt::sshaskpass
