/*
 * Lists the settings operations in one constant table that ties each tag to its record type, and
 * instantiates the JSON codecs of the same records. SettingsOpKinds hands the table out for
 * reading, while registerSettingsOps walks it and has each entry register itself. An operation
 * therefore appears twice here, once as a table row and once as an instantiation, and a new one
 * needs both.
 */
#include "protocol/settings_ops.h"

#include "protocol/catalog.h"

namespace quelt::protocol::internal {
namespace {

// Gives the bare true in the second argument of KindOf a readable name. Rows without it take that
// parameter's default.
constexpr bool kReserved = true;

// Holds 46 rows, 19 ordinary ones followed by 27 reserved ones, and is built at compile time, so
// it is ready before run-time initialisation starts. The tags maintenance and work_lease also
// belong to events, so a tag alone does not tell an operation from an event.
constexpr OpKind kSettingsOps[] = {
    KindOf<OpListSkills>("list_skills"),
    KindOf<OpReloadSkills>("reload_skills"),
    KindOf<OpListMCPServers>("list_mcp_servers"),
    KindOf<OpToggleMCPServer>("toggle_mcp_server"),
    KindOf<OpSaveProviderConfig>("save_provider_config"),
    KindOf<OpGetProviderState>("get_provider_state"),
    KindOf<OpMutateProviderState>("mutate_provider_state"),
    KindOf<OpInAppBrowserHostHeartbeat>("in_app_browser_host_heartbeat"),
    KindOf<OpInAppBrowserResult>("in_app_browser_result"),
    KindOf<OpGetBioStatus>("get_bio_status"),
    KindOf<OpGetBioNotebook>("get_bio_notebook"),
    KindOf<OpRestartBioKernel>("restart_bio_kernel"),
    KindOf<OpInspectBioVariables>("inspect_bio_variables"),
    KindOf<OpListBioArtifacts>("list_bio_artifacts"),
    KindOf<OpGetBioArtifact>("get_bio_artifact"),
    KindOf<OpRestoreBioArtifact>("restore_bio_artifact"),
    KindOf<OpGetBioProvenance>("get_bio_provenance"),
    KindOf<OpMaintenance>("maintenance"),
    KindOf<OpWorkLease>("work_lease"),
    KindOf<OpListWorkspaceFiles>("list_workspace_files", kReserved),
    KindOf<OpListProjects>("list_projects", kReserved),
    KindOf<OpCreateProject>("create_project", kReserved),
    KindOf<OpUpdateProject>("update_project", kReserved),
    KindOf<OpDeleteProject>("delete_project", kReserved),
    KindOf<OpAddProjectSession>("add_project_session", kReserved),
    KindOf<OpListProjectFiles>("list_project_files", kReserved),
    KindOf<OpListSchedules>("list_schedules", kReserved),
    KindOf<OpCreateSchedule>("create_schedule", kReserved),
    KindOf<OpUpdateSchedule>("update_schedule", kReserved),
    KindOf<OpDeleteSchedule>("delete_schedule", kReserved),
    KindOf<OpRunSchedule>("run_schedule", kReserved),
    KindOf<OpSkillMarketStatus>("skill_market_status", kReserved),
    KindOf<OpUpdateSkillMarketConfig>("update_skill_market_config", kReserved),
    KindOf<OpSkillMarketMeta>("skill_market_meta", kReserved),
    KindOf<OpSkillMarketCollections>("skill_market_collections", kReserved),
    KindOf<OpSkillMarketSearch>("skill_market_search", kReserved),
    KindOf<OpSkillMarketDetail>("skill_market_detail", kReserved),
    KindOf<OpSkillMarketSecurity>("skill_market_security", kReserved),
    KindOf<OpListInstalledSkillMarket>("list_installed_skill_market", kReserved),
    KindOf<OpInstallSkillMarket>("install_skill_market", kReserved),
    KindOf<OpDesktopStatus>("desktop_status", kReserved),
    KindOf<OpGetDesktopSettings>("get_desktop_settings", kReserved),
    KindOf<OpUpdateDesktopSettings>("update_desktop_settings", kReserved),
    KindOf<OpDeleteProviderConfig>("delete_provider_config", kReserved),
    KindOf<OpSearch>("search", kReserved),
    KindOf<OpListConnectors>("list_connectors", kReserved),
};

}  // namespace

// Returns a view of the static table without copying it. The view stays valid for the whole run
// and its elements are const. Calling this registers nothing.
std::span<const OpKind> SettingsOpKinds() { return kSettingsOps; }

// Goes through the table in order, reserved rows included, so moving a row changes the order of
// registration. The function has no guard of its own against being run twice.
void registerSettingsOps() {
  // The rows share one type, so the record type passed to KindOf is carried by add itself; the
  // call supplies just the tag to register under.
  for (const OpKind& kind : kSettingsOps) kind.add(kind.tag);
}

}  // namespace quelt::protocol::internal

namespace quelt::protocol {

// The JSON codecs of the records in "protocol/settings_ops.h", compiled once here.
QUELT_JSON_INSTANTIATE(OpListSkills);
// The lines follow the order of kSettingsOps, 46 here for 46 rows there, which makes a forgotten
// record easy to spot by reading the two lists side by side.
QUELT_JSON_INSTANTIATE(OpReloadSkills);
QUELT_JSON_INSTANTIATE(OpListMCPServers);
QUELT_JSON_INSTANTIATE(OpToggleMCPServer);
QUELT_JSON_INSTANTIATE(OpSaveProviderConfig);
QUELT_JSON_INSTANTIATE(OpGetProviderState);
QUELT_JSON_INSTANTIATE(OpMutateProviderState);
QUELT_JSON_INSTANTIATE(OpInAppBrowserHostHeartbeat);
QUELT_JSON_INSTANTIATE(OpInAppBrowserResult);
QUELT_JSON_INSTANTIATE(OpGetBioStatus);
QUELT_JSON_INSTANTIATE(OpGetBioNotebook);
QUELT_JSON_INSTANTIATE(OpRestartBioKernel);
QUELT_JSON_INSTANTIATE(OpInspectBioVariables);
QUELT_JSON_INSTANTIATE(OpListBioArtifacts);
QUELT_JSON_INSTANTIATE(OpGetBioArtifact);
QUELT_JSON_INSTANTIATE(OpRestoreBioArtifact);
QUELT_JSON_INSTANTIATE(OpGetBioProvenance);
QUELT_JSON_INSTANTIATE(OpMaintenance);
QUELT_JSON_INSTANTIATE(OpWorkLease);
// From here on the records belong to reserved operations. They get codecs like the others, since
// the reserved flag is a matter of the table and not of the JSON form.
QUELT_JSON_INSTANTIATE(OpListWorkspaceFiles);
QUELT_JSON_INSTANTIATE(OpListProjects);
QUELT_JSON_INSTANTIATE(OpCreateProject);
QUELT_JSON_INSTANTIATE(OpUpdateProject);
QUELT_JSON_INSTANTIATE(OpDeleteProject);
QUELT_JSON_INSTANTIATE(OpAddProjectSession);
QUELT_JSON_INSTANTIATE(OpListProjectFiles);
QUELT_JSON_INSTANTIATE(OpListSchedules);
QUELT_JSON_INSTANTIATE(OpCreateSchedule);
QUELT_JSON_INSTANTIATE(OpUpdateSchedule);
QUELT_JSON_INSTANTIATE(OpDeleteSchedule);
QUELT_JSON_INSTANTIATE(OpRunSchedule);
QUELT_JSON_INSTANTIATE(OpSkillMarketStatus);
QUELT_JSON_INSTANTIATE(OpUpdateSkillMarketConfig);
QUELT_JSON_INSTANTIATE(OpSkillMarketMeta);
QUELT_JSON_INSTANTIATE(OpSkillMarketCollections);
QUELT_JSON_INSTANTIATE(OpSkillMarketSearch);
QUELT_JSON_INSTANTIATE(OpSkillMarketDetail);
QUELT_JSON_INSTANTIATE(OpSkillMarketSecurity);
QUELT_JSON_INSTANTIATE(OpListInstalledSkillMarket);
QUELT_JSON_INSTANTIATE(OpInstallSkillMarket);
QUELT_JSON_INSTANTIATE(OpDesktopStatus);
QUELT_JSON_INSTANTIATE(OpGetDesktopSettings);
QUELT_JSON_INSTANTIATE(OpUpdateDesktopSettings);
QUELT_JSON_INSTANTIATE(OpDeleteProviderConfig);
QUELT_JSON_INSTANTIATE(OpSearch);
QUELT_JSON_INSTANTIATE(OpListConnectors);

}  // namespace quelt::protocol
