// Agent profiles: what kind of assistant a runtime is (its name, the prompt context that builds
// its system prompt, its default limit of tool iterations per turn), the skill marketplace each
// profile is bound to, and the errors of switching profiles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agentprofile/prompt_context.h"
#include "base/error.h"

namespace quelt::agentprofile {

// A profile name: "general", "bioinformatics" or "bioinformatics-beta".
using Name = std::string;

inline constexpr int64_t GeneralMaxToolIterations = 1200;
inline constexpr int64_t BioinformaticsMaxToolIterations = 12000;

// The profile every component sees. Immutable after `New`.
class Profile {
 public:
  virtual ~Profile() = default;
  virtual int64_t DefaultMaxToolIterations() const = 0;
  virtual agentprofile::Name Name() const = 0;
  // Shared by every turn of the runtime; nullptr when the profile has none.
  virtual std::shared_ptr<agentprofile::PromptContext> PromptContext() const = 0;
};

// What `New` needs to build a prompt context.
struct Deps {
  std::string Home;                                      // the program home folder
  std::string Workspace;                                 // the default workspace folder
  std::shared_ptr<agentctx::MemoryReader> Memory;        // may be absent
  std::shared_ptr<skills::Loader> SkillsLoader;          // may be absent
  std::shared_ptr<const runtime::Bundle> RuntimeBundle;  // may be absent
  std::string Thinking;                                  // the thinking level for prompts
  // The context manager's constructors; without them the profile has no prompt context.
  std::shared_ptr<PromptContextServices> PromptContexts;
};

// Trims white space at both ends and lowers the case; empty becomes "general".
Name Normalize(std::string_view raw);

// The profile of that name; an unknown name logs a warning and gives "general". Never fails.
std::shared_ptr<const Profile> New(std::string_view raw, const Deps& deps);

// True for the names an account may hold: "general" and "bioinformatics".
bool ValidAccountProfile(std::string_view name);

// The marketplace bound to the profile; not found for "bioinformatics-beta" and unknown names.
std::pair<std::string, bool> MarketplaceID(std::string_view name);

// True only for moving a bioinformatics profile from the marketplace's older id to its current one.
bool CanRebindMarketplace(std::string_view profile, std::string_view from, std::string_view to);

// Sentinels; their texts are also the machine-readable codes other components reply with.
inline const Error ErrAccountProfileConflict = NewError("agent_profile_conflict");
inline const Error ErrAccountProfilePending = NewError("agent_profile_switch_pending");
inline const Error ErrAccountProfileBusy = NewError("agent_profile_busy");
inline const Error ErrCloudProfileBusy = NewError("cloud_profile_busy");
inline const Error ErrSessionProfileMismatch = NewError("session_agent_profile_mismatch");

// The hosted service still has unfinished work under the current profile. Matches
// ErrCloudProfileBusy.
class CloudProfileBusyError final : public ErrorBase {
 public:
  CloudProfileBusyError(Name current, Name requested)
      : Current(std::move(current)), Requested(std::move(requested)) {}
  std::string Message() const override;
  std::vector<quelt::Error> Unwrap() const override { return {ErrCloudProfileBusy}; }

  Name Current;
  Name Requested;
};

}  // namespace quelt::agentprofile
