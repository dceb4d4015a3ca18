#include "session/metadata.h"

namespace quelt::session {

Result<std::string> encodeMetadataRecord(const metadataRecord& record) {
  return json::MarshalIndent(record, "", "  ");
}

}  // namespace quelt::session
