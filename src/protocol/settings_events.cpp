#include "protocol/settings_events.h"

#include "protocol/catalog.h"

namespace quelt::protocol::internal {
namespace {

constexpr bool kReserved = true;

constexpr EventKind kSettingsEvents[] = {
    EventKindOf<EventSkillMarketInstallProgress>("skill_market_install_progress"),
    EventKindOf<EventSkillMarketCatalogChanged>("skill_market_catalog_changed"),
    EventKindOf<EventSkillMarketReady>("skill_market_ready"),
    EventKindOf<EventProviderState>("provider_state"),
    EventKindOf<EventInAppBrowserCommand>("in_app_browser_command"),
    EventKindOf<EventInAppBrowserHostState>("in_app_browser_host_state"),
    EventKindOf<EventBioArtifactVersionCreated>("bio_artifact_version_created"),
    EventKindOf<EventBioArtifactRestored>("bio_artifact_restored"),
    EventKindOf<EventWorkLease>("work_lease"),
    EventKindOf<EventScheduleStatusUpdate>("schedule_status_update", kReserved),
    EventKindOf<EventSkillMarketStatusUpdate>("skill_market_status_update", kReserved),
    EventKindOf<EventProviderConfigUpdate>("provider_config_update", kReserved),
};

}  // namespace

std::span<const EventKind> settingsEventKinds() { return kSettingsEvents; }

void registerSettingsEvents() {
  for (const EventKind& kind : kSettingsEvents) kind.add(kind.tag);
}

}  // namespace quelt::protocol::internal
