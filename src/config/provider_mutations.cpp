/*
 * Applies a remote push to the provider section of the user config as one transaction.
 * CheckMutation validates the push and digests it without a lock; commitRemoteProvider then takes
 * the locks, loads the document and hands it to CommitLoaded. There the receipt lookup comes
 * first, then the seed and personal rules, the merge, prepare, the save and finally publish.
 * Settings, revision and receipts share one document, so a single save stores them together. The
 * two exported commits differ in whether an authorization is passed down.
 */
#include "config/provider_mutations.h"

#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/provider_store.h"
#include "config/user_config.h"
#include "fileops/fileops.h"

namespace quelt::config {
namespace {

// The limits are inclusive and count bytes, not characters: a token of 32768 bytes passes and one
// of 32769 is refused. The token is measured after trimming, the other texts as they were sent.
constexpr size_t kMaxPatchTokenBytes = 32768;
constexpr size_t kMaxPatchTextBytes = 256;
constexpr size_t kMaxPatchCustomModels = 1024;

Error Code(std::string code) { return NewProviderMutationError(std::move(code)); }

bool ContainsAnyOf(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

bool HasSurroundingBlanks(std::string_view s) { return TrimSpace(s).size() != s.size(); }

// Tests presence, not content: an empty string or an empty model list still counts as a change. A
// patch holding just an APIBase is therefore not empty, and merging it still makes the account
// profile active.
bool PatchIsEmpty(const HalvikAIProviderPatch& p) {
  return !p.Token && !p.Username && !p.APIBase && !p.DefaultModel && !p.CustomModels;
}

Error ValidatePatchModels(const std::vector<CustomModel>& models) {
  if (models.size() > kMaxPatchCustomModels) return Code("invalid_provider_patch");
  // Views into the IDs of the models argument, which outlives the set and is not modified here.
  std::set<std::string_view> seen;
  for (const CustomModel& m : models) {
    // The insert runs only for an ID that passed the tests before it, and reports a duplicate by
    // returning false in second. A ContextWindow of 0 is accepted; -1 is not.
    if (m.ID.empty() || HasSurroundingBlanks(m.ID) || m.ID.size() > kMaxPatchTextBytes ||
        ContainsAnyOf(m.ID, "\r\n") || !seen.insert(m.ID).second || m.ContextWindow < 0) {
      return Code("invalid_provider_patch");
    }
  }
  return {};
}

// The checks made before any lock is taken; the payload digest on success.
Result<std::string> CheckMutation(const ProviderMutation& mutation,
                                  const ProviderPrepare& prepare) {
  // The order of these checks decides which error a push with several mistakes gets: id, mode,
  // patch, then callback.
  if (!providerMutationIDPattern().MatchString(mutation.MutationID)) {
    return Code("invalid_mutation_id");
  }
  if (mutation.Mode != "seed" && mutation.Mode != "replace") return Code("invalid_provider_mode");
  QUELT_RETURN_IF_ERROR(validateHalvikAIPatch(mutation.Patch));
  if (!prepare) return NewError("provider preparation callback is required");
  // The digest covers the patch as sent, before any trimming. Sending " tok " and later "tok"
  // under one id gives two digests, so the second push is refused as a mismatch although both
  // would store the same token.
  Result<std::string> encoded = json::Marshal(mutation);
  if (!encoded.ok()) return Code("invalid_provider_patch");
  return Sha256Hex(*encoded);
}

// Used when a repeat cannot be saved again. Its receipt was already found in the loaded document,
// so a plain failure would wrongly read as "not applied". An error that is already uncertain is
// returned as it is, not wrapped twice.
Error AsUncertain(Error err) {
  if (IsCommitUncertain(err)) return err;
  return Error(std::make_shared<CommitUncertainError>(std::move(err)));
}

// The personal-space rules of a new mutation; the patch gets the owner's name when it has none.
Error CheckPersonalPush(const PersonalProviderAuthorization& auth, bool seed_skipped,
                        HalvikAIProviderPatch& patch) {
  // Reached after the receipt lookup has found nothing, so a receipt-only caller gets an answer
  // for a known mutation and this error for a new one.
  if (auth.ReceiptOnly) return ErrProviderReceiptNotFound;
  // Compared byte for byte, without trimming: " alice" does not match the owner "alice".
  if (patch.Username && *patch.Username != auth.Owner) return Code("personal_owner_mismatch");
  // A skipped seed stores no token and an empty token proves nothing, so neither needs
  // verification.
  if (!seed_skipped && patch.Token && !patch.Token->empty()) {
    // mergeHalvikAIPatch trims the token. Refusing padding here makes the hashed bytes the same
    // ones that get stored.
    if (HasSurroundingBlanks(*patch.Token)) return Code("invalid_provider_patch");
    const std::string digest = Sha256(*patch.Token);
    const std::string_view want(reinterpret_cast<const char*>(auth.TokenHash.data()),
                                auth.TokenHash.size());
    // Both conditions are needed: TokenVerified says that some token was verified, and the hash
    // ties that statement to the token in this patch.
    if (!auth.TokenVerified || !ConstantTimeEqual(digest, want)) {
      return ErrProviderTokenVerificationRequired;
    }
  }
  // Changes the caller's working copy. The payload digest was taken earlier, so the filled-in name
  // does not affect it.
  if (!patch.Username) patch.Username = auth.Owner;
  return {};
}

// The commit once the document is loaded; runs under both locks.
ProviderCommitReply CommitLoaded(std::string_view home, UserConfig& doc,
                                 const ProviderMutation& mutation, const std::string& digest,
                                 const std::optional<PersonalProviderAuthorization>& auth,
                                 const ProviderPrepare& prepare,
                                 const std::vector<ProviderConfig>& startup_baseline) {
  ProviderCommitReply out;
  // Every failure through this helper leaves out.Result at its defaults, since the result is
  // filled in only after the last call to it.
  auto fail = [&](Error err) {
    out.Err = std::move(err);
    return out;
  };
  const bool canonical = doc.ProviderState.has_value();

  ProviderConfig current;
  // A missing file means no settings yet, and current stays default-constructed; any other error
  // ends the commit.
  if (Result<ProviderConfig> eff = effectiveDesktopProviderLocked(home, doc); eff.ok()) {
    current = std::move(*eff);
  } else if (!fileops::FileMissing(eff.err())) {
    return fail(eff.err());
  }
  Result<ProviderConfig> copied = CloneProviderConfig(current);
  if (!copied.ok()) return fail(copied.err());
  current = std::move(*copied);
  // A runtime without commit state may take its settings from what the process started with.
  // Resolving them here, before the seed decision, lets a key that exists only in the baseline
  // count as a credential.
  if (!canonical) {
    const ProviderConfig baseline =
        startup_baseline.empty() ? DefaultConfig().Provider : startup_baseline.front();
    Result<ProviderConfig> resolved = ResolveLegacyProviderRuntime(current, baseline);
    if (!resolved.ok()) return fail(resolved.err());
    current = std::move(*resolved);
  }

  // effectiveDesktopProviderLocked has refused other schemas of a canonical document already.
  ProviderCommitState state =
      canonical ? *doc.ProviderState : ProviderCommitState{.Schema = kProviderCommitSchema};
  if (state.Schema != kProviderCommitSchema) return fail(Code("unsupported_provider_schema"));

  // Looked up before the seed, owner and revision rules, so a repeat passes none of them, is not
  // prepared or published, and uses no revision. With m1 committed at 1 and m2 at 2, repeating m1
  // returns Revision 2, CommittedRevision 1 and the settings now in force, not those m1 wrote.
  if (auto it = state.Receipts.find(mutation.MutationID); it != state.Receipts.end()) {
    if (it->second.PayloadHash != digest) return fail(Code("mutation_payload_mismatch"));
    out.Result = ProviderCommitResult{.Config = current,
                                      .Revision = state.Revision,
                                      .CommittedRevision = it->second.Revision,
                                      .Canonical = canonical,
                                      .Replayed = true,
                                      .SeedSkipped = it->second.SeedSkipped};
    // The repeat may follow a commit whose outcome was unknown: writing the document again
    // settles that the receipt it answers from is stored.
    if (Error err = saveUserConfigLocked(home, doc)) out.Err = AsUncertain(std::move(err));
    return out;
  }

  // A seed fills in a runtime that has nothing configured. Commit state or a usable credential is
  // enough to skip it; "replace" is not held back by either.
  const bool seed_skipped = mutation.Mode == "seed" && (canonical || current.HasCredential());
  HalvikAIProviderPatch patch = mutation.Patch;
  if (auth) {
    if (Error err = CheckPersonalPush(*auth, seed_skipped, patch)) return fail(err);
  }
  // A skipped seed keeps the current settings as its candidate and still goes through prepare,
  // save and publish.
  ProviderConfig candidate = current;
  if (!seed_skipped) {
    Result<ProviderConfig> merged = mergeHalvikAIPatch(current, patch, auth.has_value());
    if (!merged.ok()) return fail(merged.err());
    candidate = std::move(*merged);
  }

  uint64_t revision = state.Revision;
  // A skipped seed on a canonical runtime changes no settings, so its receipt carries the existing
  // revision. On a legacy runtime it still makes the runtime canonical and moves the revision from
  // 0 to 1.
  if (!(seed_skipped && canonical)) {
    // One more increment would wrap to 0 and break the rising order of revisions.
    if (revision == std::numeric_limits<uint64_t>::max()) {
      return fail(Code("provider_revision_exhausted"));
    }
    ++revision;
  }

  // The callback gets its own copy, so whatever it does to its argument cannot alter what is
  // stored below.
  Result<ProviderConfig> prepared_copy = CloneProviderConfig(candidate);
  if (!prepared_copy.ok()) return fail(prepared_copy.err());
  Result<ProviderPublish> publish = prepare(std::move(*prepared_copy), revision);
  if (!publish.ok()) return fail(publish.err());
  // Calling an empty std::function throws, and by then the document would already be written;
  // hence the test before the save.
  if (!*publish) return fail(NewError("provider publisher is required"));

  state.Revision = revision;
  state.Receipts[mutation.MutationID] =
      ProviderReceipt{.PayloadHash = digest, .Revision = revision, .SeedSkipped = seed_skipped};
  doc.Provider = candidate;
  doc.ProviderState = state;
  Error save_err = saveUserConfigLocked(home, doc);
  // Only a definite failure stops here. An uncertain one falls through to publish, and save_err
  // travels back next to the filled result.
  if (save_err && !IsCommitUncertain(save_err)) return fail(save_err);
  (*publish)();
  out.Result = ProviderCommitResult{.Config = std::move(candidate),
                                    .Revision = revision,
                                    .CommittedRevision = revision,
                                    .Canonical = true,
                                    .Replayed = false,
                                    .SeedSkipped = seed_skipped};
  out.Err = std::move(save_err);
  return out;
}

}  // namespace

// Compiled on the first call and shared afterwards; initialisation of a function-local static is
// thread-safe. One leading character plus up to 127 more gives a maximum of 128.
const Regexp& providerMutationIDPattern() {
  static const Regexp pattern = Regexp::MustCompile(R"(^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$)");
  return pattern;
}

Error validateHalvikAIPatch(const HalvikAIProviderPatch& patch) {
  if (PatchIsEmpty(patch)) return Code("invalid_provider_patch");
  if (patch.Token) {
    // Trimmed first, so padding around a token is tolerated while a blank or line break inside it
    // is refused.
    std::string_view token = TrimSpace(*patch.Token);
    if (token.size() > kMaxPatchTokenBytes || ContainsAnyOf(token, "\r\n\t ")) {
      return Code("invalid_provider_patch");
    }
  }
  for (const std::optional<std::string>* text : {&patch.Username, &patch.DefaultModel}) {
    if (*text && ((*text)->size() > kMaxPatchTextBytes || ContainsAnyOf(**text, "\r\n"))) {
      return Code("invalid_provider_patch");
    }
  }
  if (patch.APIBase && !isHalvikAIProviderAPIBase(*patch.APIBase)) {
    return Code("unsupported_halvikai_endpoint");
  }
  if (patch.CustomModels) return ValidatePatchModels(*patch.CustomModels);
  return {};
}

Result<ProviderConfig> mergeHalvikAIPatch(const ProviderConfig& current_in,
                                          const HalvikAIProviderPatch& patch, bool personal) {
  QUELT_ASSIGN_OR_RETURN(ProviderConfig current, CloneProviderConfig(current_in));
  ProviderConfig next;
  // Starts from the existing account profile when there is one. A new one inherits just the model
  // and ExtraBody, so the key and endpoint of another provider do not leak into it.
  if (std::optional<ProviderConfig> profile = current.HalvikAIProfile()) {
    next = std::move(*profile);
  } else {
    next.AuthType = std::string(kAuthTypeHalvikAI);
    next.Model = current.Model;
    next.ExtraBody = current.ExtraBody;
  }
  next.AllowCustomHalvikAIBase = current.AllowCustomHalvikAIBase;
  next.AuthType = std::string(kAuthTypeHalvikAI);
  next.ActiveProfile = std::string(kAuthTypeHalvikAI);
  next.APIKey.clear();
  if (!next.HalvikAI) next.HalvikAI.emplace();
  if (patch.Token) next.HalvikAI->Token = std::string(TrimSpace(*patch.Token));
  if (patch.Username) {
    // A personal name was compared with the owner exactly, so it is stored exactly; otherwise it
    // is trimmed.
    next.HalvikAI->Username = personal ? *patch.Username : std::string(TrimSpace(*patch.Username));
  }
  if (patch.DefaultModel) next.Model = std::string(TrimSpace(*patch.DefaultModel));
  if (patch.CustomModels) next.CustomModels = *patch.CustomModels;
  // Taken from current, so the other saved profiles outlive the switch to the account provider.
  next.ProviderProfiles = current.ProviderProfiles;
  return CloneProviderConfig(next);
}

ProviderCommitReply commitRemoteProvider(
    std::string_view home, const ProviderMutation& mutation,
    const std::optional<PersonalProviderAuthorization>& authorization,
    const ProviderPrepare& prepare, const std::vector<ProviderConfig>& startup_baseline) {
  ProviderCommitReply out;
  Result<std::string> digest = CheckMutation(mutation, prepare);
  if (!digest.ok()) {
    out.Err = digest.err();
    return out;
  }
  // Both locks from the load to the publish: a commit of another process between this load and
  // this save would otherwise lose its receipt and revision.
  Error lock_err = withUserConfigLocked(home, [&]() -> Error {
    Result<UserConfig> doc = loadUserConfigLocked(home);
    if (!doc.ok()) return doc.err();
    // A refused commit reports through out.Err while the lambda returns success. lock_err below
    // therefore stands for a failure to lock or load, and replaces the whole reply.
    out = CommitLoaded(home, *doc, mutation, *digest, authorization, prepare, startup_baseline);
    return {};
  });
  if (lock_err) out = ProviderCommitReply{.Result = {}, .Err = lock_err};
  return out;
}

ProviderCommitReply CommitRemoteProvider(std::string_view home, const ProviderMutation& mutation,
                                         const ProviderPrepare& prepare,
                                         const std::vector<ProviderConfig>& startup_baseline) {
  // Without an authorization the personal rules are skipped and the username is trimmed on
  // merging.
  return commitRemoteProvider(home, mutation, std::nullopt, prepare, startup_baseline);
}

ProviderCommitReply CommitPersonalRemoteProvider(
    std::string_view home, const ProviderMutation& mutation,
    const PersonalProviderAuthorization& authorization, const ProviderPrepare& prepare,
    const std::vector<ProviderConfig>& startup_baseline) {
  // With an empty owner, a patch whose username is "" would pass the owner comparison, and one
  // without a username would be given an empty name.
  if (authorization.Owner.empty()) {
    return ProviderCommitReply{.Result = {}, .Err = Code("personal_owner_mismatch")};
  }
  return commitRemoteProvider(home, mutation, authorization, prepare, startup_baseline);
}

// Holds userConfigMu without going through withUserConfigLocked. For a runtime without commit
// state it returns Revision 0, and unlike a commit it does not resolve the settings against a
// startup baseline.
Result<ProviderCommitResult> ReadProviderCommitState(std::string_view home) {
  std::lock_guard<std::mutex> lock(userConfigMu());
  QUELT_ASSIGN_OR_RETURN(UserConfig doc, loadUserConfigLocked(home));
  ProviderCommitResult out;
  if (Result<ProviderConfig> eff = effectiveDesktopProviderLocked(home, doc); eff.ok()) {
    out.Config = std::move(*eff);
  } else if (!fileops::FileMissing(eff.err())) {
    return eff.err();
  }
  if (doc.ProviderState) {
    out.Revision = doc.ProviderState->Revision;
    out.Canonical = true;
  }
  return out;
}

// The JSON codecs of the records in "config/provider_mutations.h", compiled once here.
QUELT_JSON_INSTANTIATE(HalvikAIProviderPatch);
QUELT_JSON_INSTANTIATE(ProviderMutation);

}  // namespace quelt::config
