#include "session/metadata.h"

namespace quelt::session {

Result<std::string> encodeMetadataRecord(const metadataRecord& record) {
  return json::MarshalIndent(record, "", "  ");
}

// The JSON codecs of the records in "session/metadata.h", compiled once here.
QUELT_JSON_INSTANTIATE(GoalMetadata);
QUELT_JSON_INSTANTIATE(SessionMetadata);
QUELT_JSON_INSTANTIATE(GoalRunSettings);
QUELT_JSON_INSTANTIATE(metadataRecord);

}  // namespace quelt::session
