/*
 * Lets error-chain searches reach the dial's cause, if there is one.
 */
#include "provider/gateway_dial_error.h"

namespace quelt::provider {

std::vector<Error> cloudGatewayDialError::Unwrap() const {
  if (!cause) return {};
  return {cause};
}

}  // namespace quelt::provider
