/*
 * Pairs each QUELT_JSON_EXTERN line of the header with one QUELT_JSON_INSTANTIATE line for the
 * same record, in the same order as there, so a record added to the header needs its line here
 * too.
 */
#include "protocol/workspace_records.h"

namespace quelt::protocol {

// The JSON codecs of the records in "protocol/workspace_records.h", compiled once here.
QUELT_JSON_INSTANTIATE(Project);
QUELT_JSON_INSTANTIATE(ScheduleRun);
QUELT_JSON_INSTANTIATE(Schedule);
QUELT_JSON_INSTANTIATE(FileEntry);
QUELT_JSON_INSTANTIATE(SearchResult);
QUELT_JSON_INSTANTIATE(SkillInfo);
QUELT_JSON_INSTANTIATE(SkillMarketPayload);
QUELT_JSON_INSTANTIATE(InstalledSkillMarket);
QUELT_JSON_INSTANTIATE(MCPServer);
QUELT_JSON_INSTANTIATE(Connector);
QUELT_JSON_INSTANTIATE(DesktopSettings);
QUELT_JSON_INSTANTIATE(DesktopStatusInfo);
QUELT_JSON_INSTANTIATE(MaintenanceBlocker);
QUELT_JSON_INSTANTIATE(MaintenanceState);
QUELT_JSON_INSTANTIATE(MaintenancePermit);

}  // namespace quelt::protocol
