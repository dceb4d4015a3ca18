/*
 * Changes the provider settings in a fixed order under the user config's locks: load the document,
 * work out the new settings, have the caller's callback prepare the provider, save, and publish
 * last. An error before the save leaves the document unwritten and nothing published. One path
 * commits whole settings and is refused when the document carries ProviderState; the other
 * replaces only the model and, where that state exists, also advances its revision. Each public
 * function wraps a Locked helper that must run with the locks held.
 */
#include "config/provider_commit.h"

#include <limits>
#include <utility>

#include "config/provider_store.h"
#include "config/user_config.h"

namespace quelt::config {
namespace {

const Error& ErrPublisherRequired() {
  static const Error err = NewError("provider publisher is required");
  return err;
}

// Keeps the stored profile of the settings' auth kind in step with the settings. With an API key
// the normal form takes the connection from the selected third-party entry, so that entry follows
// too; otherwise the next normalisation would bring the old model back.
void SyncActiveProfile(ProviderConfig& cfg, bool base_too) {
  // Generic because a stored profile and a third-party entry are different types that share these
  // two fields. With base_too false the stored address stays, as only the model has changed.
  auto sync = [&](auto& target) {
    target.Model = cfg.Model;
    if (base_too) target.APIBase = cfg.APIBase;
  };
  if (auto it = cfg.ProviderProfiles.find(cfg.AuthType); it != cfg.ProviderProfiles.end()) {
    sync(it->second);
  }
  if (cfg.AuthType != kAuthTypeAPIKey) return;
  for (ThirdPartyProvider& entry : cfg.ThirdPartyProviders) {
    if (entry.ID == cfg.ActiveProviderID) sync(entry);
  }
}

Result<ProviderConfig> CommitLocalLocked(std::string_view home,
                                         const std::optional<ProviderConfig>& candidate,
                                         const LocalProviderNormalize& normalize,
                                         const LocalProviderPrepare& prepare) {
  QUELT_ASSIGN_OR_RETURN(UserConfig doc, loadUserConfigLocked(home));
  // Refused before any callback runs, so the caller has prepared nothing that would need undoing.
  if (doc.ProviderState) return ErrProviderTransactionRequired;
  ProviderConfig cfg;
  if (candidate) {
    QUELT_ASSIGN_OR_RETURN(cfg, CloneProviderConfig(*candidate));
  } else {
    QUELT_ASSIGN_OR_RETURN(cfg, effectiveDesktopProviderLocked(home, doc));
  }
  cfg = cfg.Normalized();
  // Filled in before the normalize callback, which therefore sees the address that will be used. A
  // base that is already set is kept.
  if (cfg.AuthType == kAuthTypeAPIKey && cfg.APIType == kAPITypeAnthropic && cfg.APIBase.empty()) {
    cfg.APIBase = std::string(kAnthropicDefaultAPIBase);
  }
  if (normalize) QUELT_RETURN_IF_ERROR(normalize(cfg));
  // Must follow normalize, which may pick another model, and precede prepare, so that the provider
  // is built from the same settings that are stored.
  SyncActiveProfile(cfg, /*base_too=*/true);
  if (!prepare) return NewError("provider preparation callback is required");
  QUELT_ASSIGN_OR_RETURN(ProviderPublish publish, prepare(cfg));
  // Prepare can succeed and still return an empty function. Calling that would throw after the
  // save, so it is refused while nothing is written yet.
  if (!publish) return ErrPublisherRequired();
  doc.Provider = cfg;
  QUELT_RETURN_IF_ERROR(saveUserConfigLocked(home, doc));
  // Only after the save, so a failed save does not lose the settings held in the old file.
  QUELT_RETURN_IF_ERROR(removeDesktopProviderFile(home));
  publish();
  return cfg;
}

// Only these four values decide whether an expectation is stale; a difference in stored profiles
// or other entries does not.
bool SameInUse(const ProviderConfig& a, const ProviderConfig& b) {
  return a.AuthType == b.AuthType && a.APIBase == b.APIBase && a.Model == b.Model &&
         a.EffectiveAPIKey() == b.EffectiveAPIKey();
}

NormalizeModelResult NormalizeModelLocked(std::string_view home, const ProviderConfig& expected_in,
                                          uint64_t expected_revision, std::string_view replacement,
                                          const ModelChangePrepare& prepare) {
  auto fail = [](Error err) { return NormalizeModelResult{.Changed = false, .Err = err}; };
  Result<UserConfig> doc = loadUserConfigLocked(home);
  if (!doc.ok()) return fail(doc.err());
  Result<ProviderConfig> effective = effectiveDesktopProviderLocked(home, *doc);
  if (!effective.ok()) return fail(effective.err());
  Result<ProviderConfig> current = CloneProviderConfig(*effective);
  if (!current.ok()) return fail(current.err());
  Result<ProviderConfig> expected = CloneProviderConfig(expected_in);
  if (!expected.ok()) return fail(expected.err());
  // Either the settings have moved on or the model is already the wanted one. Both return Changed
  // false without an error, and nothing is prepared or written.
  if (!SameInUse(*current, *expected) || current->Model == replacement) return {};

  std::optional<ProviderCommitState>& state = doc->ProviderState;
  const bool canonical = state.has_value();
  // Stays 0 without ProviderState, and prepare receives that 0 along with canonical false.
  uint64_t revision = 0;
  if (canonical) {
    const ProviderCommitState& s = *state;
    if (s.Schema != kProviderCommitSchema) {
      return fail(NewProviderMutationError("unsupported_provider_schema"));
    }
    if (s.Revision != expected_revision) return {};
    // Wrapping to 0 would hand out revisions that receipts already carry.
    if (s.Revision == std::numeric_limits<uint64_t>::max()) {
      return fail(NewProviderMutationError("provider_revision_exhausted"));
    }
    // With 7 both stored and expected, prepare is given 8, and 8 goes into the document only once
    // prepare has succeeded.
    revision = s.Revision + 1;
  }

  current->Model = std::string(replacement);
  SyncActiveProfile(*current, /*base_too=*/false);
  if (!prepare) return fail(NewError("provider preparation callback is required"));
  Result<ProviderPublish> publish = prepare(*current, revision, canonical);
  if (!publish.ok()) return fail(publish.err());
  if (!*publish) return fail(ErrPublisherRequired());

  if (canonical) state->Revision = revision;
  doc->Provider = *current;
  Error save_err = saveUserConfigLocked(home, *doc);
  // A definite failure ends here. An uncertain one goes on: the canonical branch publishes and
  // hands the error back beside Changed true, while the legacy path returns it before the desktop
  // file is removed.
  if (save_err && !IsCommitUncertain(save_err)) return fail(save_err);
  if (canonical) {
    (*publish)();
    return NormalizeModelResult{.Changed = true, .Err = save_err};
  }
  if (save_err) return fail(save_err);
  if (Error err = removeDesktopProviderFile(home)) return fail(err);
  (*publish)();
  return NormalizeModelResult{.Changed = true, .Err = {}};
}

}  // namespace

Result<ProviderConfig> CommitLocalProvider(std::string_view home,
                                           const std::optional<ProviderConfig>& candidate,
                                           const LocalProviderNormalize& normalize,
                                           const LocalProviderPrepare& prepare) {
  std::optional<Result<ProviderConfig>> out;
  // Both locks from the load to the publish, so a write by another process is never overwritten.
  Error lock_err = withUserConfigLocked(home, [&]() -> Error {
    out = CommitLocalLocked(home, candidate, normalize, prepare);
    return {};
  });
  // Tested before out is read, because out is still empty if the callback did not run. A failure
  // of the commit itself travels inside out, as the callback returns no error of its own.
  if (lock_err) return lock_err;
  return std::move(*out);
}

NormalizeModelResult NormalizeProviderModel(std::string_view home, const ProviderConfig& expected,
                                            uint64_t expected_revision,
                                            std::string_view replacement_model,
                                            const ModelChangePrepare& prepare) {
  NormalizeModelResult out;
  Error lock_err = withUserConfigLocked(home, [&]() -> Error {
    out = NormalizeModelLocked(home, expected, expected_revision, replacement_model, prepare);
    // The result is not passed on as the lock's error, because an uncertain save can carry an
    // error together with Changed true, and the branch below would turn that into false.
    return {};
  });
  if (lock_err) return NormalizeModelResult{.Changed = false, .Err = lock_err};
  return out;
}

}  // namespace quelt::config
