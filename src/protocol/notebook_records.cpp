#include "protocol/notebook_records.h"

namespace quelt::protocol {

// The JSON codecs of the records in "protocol/notebook_records.h", compiled once here.
QUELT_JSON_INSTANTIATE(BioCell);
QUELT_JSON_INSTANTIATE(BioKernel);
QUELT_JSON_INSTANTIATE(BioVariable);
QUELT_JSON_INSTANTIATE(BioArtifactVersion);
QUELT_JSON_INSTANTIATE(BioArtifact);
QUELT_JSON_INSTANTIATE(BioProvenanceNode);
QUELT_JSON_INSTANTIATE(BioProvenanceEdge);
QUELT_JSON_INSTANTIATE(BioStoreStatus);
QUELT_JSON_INSTANTIATE(BioRuntimeStatus);
QUELT_JSON_INSTANTIATE(BioMCPStatus);

}  // namespace quelt::protocol
