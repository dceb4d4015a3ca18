#include "protocol/settings_events.h"

#include "protocol/catalog.h"

namespace quelt::protocol::internal {
namespace {

constexpr bool kReserved = true;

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

std::span<const EventKind> settingsEventKinds() { return kSettingsEvents; }

void registerSettingsEvents() {
  for (const EventKind& kind : kSettingsEvents) kind.add(kind.tag);
}

}  // namespace quelt::protocol::internal
