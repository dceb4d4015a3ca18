// The loopback rule for plain HTTP: addresses whose traffic never leaves the machine, the only
// ones that outside-service settings may name over http rather than https.
#pragma once

#include <string_view>

namespace quelt::net {

// "localhost" or a loopback IP address (127.0.0.0/8, ::1), as a URL's host name gives it
// (without brackets).
bool isLoopbackHost(std::string_view host);

}  // namespace quelt::net
