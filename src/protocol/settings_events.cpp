/*
 * Holds the table that ties each settings event record to its wire tag, and compiles the JSON
 * codecs of those records. Registration walks the table and lets each row add itself under its own
 * tag, while the same table is exposed read-only as a span, so both views always agree. A new
 * event needs its record in the header, a row in the table and a codec line at the end.
 */
#include "protocol/settings_events.h"

#include "protocol/catalog.h"

namespace quelt::protocol::internal {
namespace {

// Gives the optional second argument of EventKindOf a readable name in the rows below; a row
// without it takes that parameter's default.
constexpr bool kReserved = true;

// Each row binds a type to a tag at compile time, so the table is ready before any dynamic
// initialisation runs. The tag is the name front ends see, so changing one changes the protocol
// even if the record stays the same. Rows with kReserved come last.
constexpr EventKind kSettingsEvents[] = {
    EventKindOf<EventSkillsListUpdate>("skills_list_update"),
    EventKindOf<EventSkillMarketInstallProgress>("skill_market_install_progress"),
    EventKindOf<EventSkillMarketCatalogChanged>("skill_market_catalog_changed"),
    EventKindOf<EventSkillMarketReady>("skill_market_ready"),
    EventKindOf<EventMCPServersUpdate>("mcp_servers_update"),
    EventKindOf<EventProviderState>("provider_state"),
    EventKindOf<EventInAppBrowserCommand>("in_app_browser_command"),
    EventKindOf<EventInAppBrowserHostState>("in_app_browser_host_state"),
    EventKindOf<EventBioStatusSnapshot>("bio_status_snapshot"),
    EventKindOf<EventBioNotebookSnapshot>("bio_notebook_snapshot"),
    EventKindOf<EventBioCellUpdate>("bio_cell_update"),
    EventKindOf<EventBioKernelUpdate>("bio_kernel_update"),
    EventKindOf<EventBioVariablesSnapshot>("bio_variables_snapshot"),
    EventKindOf<EventBioArtifactSnapshot>("bio_artifact_snapshot"),
    EventKindOf<EventBioArtifactVersionCreated>("bio_artifact_version_created"),
    EventKindOf<EventBioProvenanceSnapshot>("bio_provenance_snapshot"),
    EventKindOf<EventBioArtifactRestored>("bio_artifact_restored"),
    EventKindOf<EventMaintenance>("maintenance"),
    EventKindOf<EventWorkLease>("work_lease"),
    EventKindOf<EventProjectListUpdate>("project_list_update", kReserved),
    EventKindOf<EventProjectFilesUpdate>("project_files_update", kReserved),
    EventKindOf<EventWorkspaceFilesUpdate>("workspace_files_update", kReserved),
    EventKindOf<EventScheduleListUpdate>("schedule_list_update", kReserved),
    EventKindOf<EventScheduleStatusUpdate>("schedule_status_update", kReserved),
    EventKindOf<EventSkillMarketStatusUpdate>("skill_market_status_update", kReserved),
    EventKindOf<EventSkillMarketSearchResults>("skill_market_search_results", kReserved),
    EventKindOf<EventSkillMarketDetailResult>("skill_market_detail_result", kReserved),
    EventKindOf<EventInstalledSkillMarketUpdate>("installed_skill_market_update", kReserved),
    EventKindOf<EventDesktopStatusUpdate>("desktop_status_update", kReserved),
    EventKindOf<EventDesktopSettingsUpdate>("desktop_settings_update", kReserved),
    EventKindOf<EventProviderConfigUpdate>("provider_config_update", kReserved),
    EventKindOf<EventSearchResults>("search_results", kReserved),
    EventKindOf<EventConnectorsUpdate>("connectors_update", kReserved),
};

}  // namespace

// The span points at the static table and stays valid for the whole run of the program; nothing is
// copied.
std::span<const EventKind> settingsEventKinds() { return kSettingsEvents; }

void registerSettingsEvents() {
  // The reserved flag is not tested, so reserved kinds are added like the others. For the last row
  // this amounts to add("connectors_update"). No record of earlier calls is kept, so calling again
  // runs every add again.
  for (const EventKind& kind : kSettingsEvents) kind.add(kind.tag);
}

}  // namespace quelt::protocol::internal

namespace quelt::protocol {

// The JSON codecs of the records in "protocol/settings_events.h", compiled once here.
QUELT_JSON_INSTANTIATE(EventSkillsListUpdate);
// The order of these lines differs from the table, where the MCP row follows the skill market
// rows; nothing here relies on the two matching. What matters is that every QUELT_JSON_EXTERN of
// the header has one line here.
QUELT_JSON_INSTANTIATE(EventMCPServersUpdate);
QUELT_JSON_INSTANTIATE(EventSkillMarketInstallProgress);
// This record and the next have no members of their own, yet still need a codec because the header
// declares one for each.
QUELT_JSON_INSTANTIATE(EventSkillMarketCatalogChanged);
QUELT_JSON_INSTANTIATE(EventSkillMarketReady);
QUELT_JSON_INSTANTIATE(EventProviderState);
QUELT_JSON_INSTANTIATE(EventInAppBrowserCommand);
QUELT_JSON_INSTANTIATE(EventInAppBrowserHostState);
QUELT_JSON_INSTANTIATE(EventBioStatusSnapshot);
QUELT_JSON_INSTANTIATE(EventBioNotebookSnapshot);
QUELT_JSON_INSTANTIATE(EventBioCellUpdate);
QUELT_JSON_INSTANTIATE(EventBioKernelUpdate);
QUELT_JSON_INSTANTIATE(EventBioVariablesSnapshot);
QUELT_JSON_INSTANTIATE(EventBioArtifactSnapshot);
QUELT_JSON_INSTANTIATE(EventBioArtifactVersionCreated);
QUELT_JSON_INSTANTIATE(EventBioProvenanceSnapshot);
QUELT_JSON_INSTANTIATE(EventBioArtifactRestored);
QUELT_JSON_INSTANTIATE(EventMaintenance);
QUELT_JSON_INSTANTIATE(EventWorkLease);
// From here to the end come the codecs of the reserved records, in the same order as their table
// rows.
QUELT_JSON_INSTANTIATE(EventProjectListUpdate);
QUELT_JSON_INSTANTIATE(EventProjectFilesUpdate);
QUELT_JSON_INSTANTIATE(EventWorkspaceFilesUpdate);
QUELT_JSON_INSTANTIATE(EventScheduleListUpdate);
QUELT_JSON_INSTANTIATE(EventScheduleStatusUpdate);
QUELT_JSON_INSTANTIATE(EventSkillMarketStatusUpdate);
QUELT_JSON_INSTANTIATE(EventSkillMarketSearchResults);
QUELT_JSON_INSTANTIATE(EventSkillMarketDetailResult);
QUELT_JSON_INSTANTIATE(EventInstalledSkillMarketUpdate);
QUELT_JSON_INSTANTIATE(EventDesktopStatusUpdate);
QUELT_JSON_INSTANTIATE(EventDesktopSettingsUpdate);
QUELT_JSON_INSTANTIATE(EventProviderConfigUpdate);
QUELT_JSON_INSTANTIATE(EventSearchResults);
QUELT_JSON_INSTANTIATE(EventConnectorsUpdate);

}  // namespace quelt::protocol
