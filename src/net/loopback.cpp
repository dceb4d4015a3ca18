/*
 * Judges the host by its text: exact lower-case "localhost", or an address ParseIP reads as
 * loopback.
 */
#include "net/loopback.h"

#include <optional>

#include "base/ip.h"

namespace quelt::net {

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::optional<IP> ip = ParseIP(host);
  return ip.has_value() && ip->IsLoopback();
}

}  // namespace quelt::net
