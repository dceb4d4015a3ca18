// The failure of the provider HTTP client's gateway dial after its retry.
#pragma once

#include <vector>

#include "base/error.h"

namespace quelt::provider {

// The dial to the maker's gateway failed twice (timed out or refused). Its text is the text of
// the last failure, which it wraps; the provider core counts it as "unreachable".
class cloudGatewayDialError final : public ErrorBase {
 public:
  explicit cloudGatewayDialError(Error cause) : cause(std::move(cause)) {}

  std::string Message() const override { return cause.Message(); }
  std::vector<Error> Unwrap() const override;

 private:
  const Error cause;
};

}  // namespace quelt::provider
