#include "conversation/transfer_size.h"

namespace quelt::conversation {

Result<TransferSize> TransferSize::ForHeader(const Snapshot& s) {
  QUELT_ASSIGN_OR_RETURN(std::string bytes, json::Canonical(HeaderOf(s)));
  // Take away the two nulls the absent lists were written as.
  return TransferSize(static_cast<int64_t>(bytes.size()) - 8);
}

Result<int64_t> MessageBytes(const Message& m) {
  QUELT_ASSIGN_OR_RETURN(std::string bytes, json::Canonical(m));
  return static_cast<int64_t>(bytes.size());
}

}  // namespace quelt::conversation
