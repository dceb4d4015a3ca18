#include "protocol/provider_records.h"

namespace quelt::protocol {

// The JSON codecs of the records in "protocol/provider_records.h", compiled once here.
QUELT_JSON_INSTANTIATE(ProviderHalvikAIAuth);
QUELT_JSON_INSTANTIATE(ProviderCustomModel);
QUELT_JSON_INSTANTIATE(ProviderConfig);
QUELT_JSON_INSTANTIATE(ProviderSummary);
QUELT_JSON_INSTANTIATE(ProviderStateSummary);
QUELT_JSON_INSTANTIATE(HalvikAIProviderPatch);
QUELT_JSON_INSTANTIATE(CatalogLabel);
QUELT_JSON_INSTANTIATE(CatalogReasoningLevel);
QUELT_JSON_INSTANTIATE(CatalogModel);
QUELT_JSON_INSTANTIATE(CatalogExecution);
QUELT_JSON_INSTANTIATE(CatalogView);
QUELT_JSON_INSTANTIATE(ModelSelectionResolution);

}  // namespace quelt::protocol
