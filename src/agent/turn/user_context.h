// What the model is told besides the conversation: the system prompt of every request, the
// instruction messages after it (AGENTS.md files and a web user's personal instructions), and the
// context window that bounds a request for a model.
//
// The turn hands the turn loop functions rather than finished texts, and the loop calls them
// before every request, so a changed AGENTS.md, an installed skill or a new memory applies at the
// next request of a running turn. Nothing here is cached; every function reads its inputs anew on
// the caller's task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model/provider_state.h"
#include "agent/services/runtime_adapter.h"
#include "agent/turn/language.h"
#include "agentprofile/profile.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace quelt::session {
class Session;
}  // namespace quelt::session

namespace quelt::agent {

// A user's long-term memory: what the prompt reads, and what post-turn work and the agent's
// accessors use. The memory subsystem implements it; an agent without one keeps no memory.
class MemoryHandle {
 public:
  virtual ~MemoryHandle() = default;
  virtual bool Enabled() const = 0;
  // The memory text for a prompt; "" when disabled or unreadable.
  virtual std::string LoadMemory() = 0;
  // A change advances the write epoch.
  virtual void SetEnabled(bool enabled) = 0;
  // The current write epoch, and whether the memory is enabled.
  virtual std::pair<uint64_t, bool> writeEpoch() = 0;
  // The size in bytes of the memory's store and its write-ahead log.
  virtual int64_t StoredSizeBytes() = 0;
  virtual Error DeleteStoredFiles() = 0;
  // Extracts memory from the turn's messages with one model call and commits it, only while the
  // memory is still enabled, at the same epoch and for the same account. Failures are logged.
  virtual void autoPersistMemoryAtEpoch(const Context& ctx,
                                        std::shared_ptr<provider::Provider> provider,
                                        const std::string& model, uint64_t epoch,
                                        const std::vector<provider::Message>& messages,
                                        const std::vector<std::string>& session_ids) = 0;
};

// The per-request context of a signed-in user of the hosted service, put into the context of a
// tenant's turn by the hosted server; absent elsewhere.
struct UserContext {
  std::string UserID;
  std::string Language;
  // The user's personal instructions for the cloud computer.
  std::string Instructions;
  // May be null.
  std::shared_ptr<MemoryHandle> Memory;
};
Context WithUserContext(const Context& ctx, UserContext user);
// Null when the context carries none.
const UserContext* UserContextFromContext(const Context& ctx);

// What the Agent contributes to prompts. Everything but the profile is fixed once the agent is
// built.
struct PromptSources {
  // The agent's current profile, read under its profile read lock; null for none.
  std::function<std::shared_ptr<const agentprofile::Profile>()> currentProfile;
  // "web" on the hosted engine, where the agent works on a user's cloud computer.
  std::string runtimeProfile;
  std::shared_ptr<const RuntimeAdapter> runtimeAdapter;
  ResponseLanguageSources language;
  // The configured context window, used for models the built-in facts do not know.
  int64_t contextWindow = 0;
};

// The profile's base prompt with the response-language section, then the execution environment
// and, where the runtime offers them, the persistent-file instructions. The selected profile wins
// over the agent's current one; an empty language means the agent's preference. "" without an
// agent.
std::string buildSystemPromptForProfile(const PromptSources* agent,
                                        std::shared_ptr<const agentprofile::Profile> selected,
                                        std::string_view workspace, std::string_view language);
// The turn context's part of the system prompt: additional project directories and a web user's
// cloud memory; "" when there is neither.
std::string userPrompt(const Context& ctx);
// One "user" message per AGENTS.md text of the profile; none on the hosted engine.
std::vector<provider::Message> buildAgentInstructions(const PromptSources* agent,
                                                      std::string_view workspace);
// A web user's personal instructions as one "user" message; none when blank or absent.
std::vector<provider::Message> userAgentInstructions(const Context& ctx);
std::vector<provider::Message> buildAgentInstructionsForContext(const PromptSources* agent,
                                                                const Context& ctx,
                                                                std::string_view workspace);

// The system prompt of a user turn: the profile prompt, the user's part and, when the history lost
// images for a text-only model, the advice to look at images through understand_image.
std::string turnSystemPrompt(const PromptSources* agent, const Context& ctx,
                             std::shared_ptr<const agentprofile::Profile> selected,
                             std::string_view workspace, std::string_view language,
                             bool images_stripped);

// ctx carrying the session's bound project's additional directories (an empty list otherwise),
// for the prompt and the file tools alike.
Context withProjectDirectoryContext(const Context& ctx, session::Session* session);

// The context window of a model under a provider state: an "api_key" custom model's own window,
// else the built-in one, else the configured window.
int64_t contextWindowForModelIn(const providerRuntimeSnapshot& snapshot, std::string_view model,
                                int64_t configured_window);

}  // namespace quelt::agent
