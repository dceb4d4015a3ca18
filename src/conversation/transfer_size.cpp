#include "conversation/transfer_size.h"

namespace quelt::conversation {

Result<TransferSize> TransferSize::ForHeader(const Snapshot& s) {
  Snapshot header;
  header.SchemaVersion = s.SchemaVersion;
  header.OperationID = s.OperationID;
  header.ConversationID = s.ConversationID;
  header.SourceID = s.SourceID;
  header.Parent = s.Parent;
  header.Head = s.Head;
  QUELT_ASSIGN_OR_RETURN(std::string bytes, json::Canonical(header));
  // Take away the two nulls the absent lists were written as.
  return TransferSize(static_cast<int64_t>(bytes.size()) - 8);
}

Result<int64_t> MessageBytes(const Message& m) {
  QUELT_ASSIGN_OR_RETURN(std::string bytes, json::Canonical(m));
  return static_cast<int64_t>(bytes.size());
}

}  // namespace quelt::conversation
