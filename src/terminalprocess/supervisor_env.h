// The environment a terminal supervisor runs with.
#pragma once

#include <string>
#include <vector>

namespace quelt::terminalprocess {

// env without its TERM and QUELT_TERMINAL_SUPERVISOR_TERM_SNAPSHOT entries (every other entry
// kept in its place), then "TERM=dumb", then the snapshot entry: the last "TERM=" entry of env,
// whole, in standard base64 without padding (nothing after the "=" when env had none). The
// supervisor restores the shell's terminal type from it.
std::vector<std::string> PrepareSupervisorEnvironment(const std::vector<std::string>& env);

}  // namespace quelt::terminalprocess
