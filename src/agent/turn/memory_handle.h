// `Memory`: the agent's handle on the local user's long-term memory over the home's memory.db.
// It switches memory on and off, keeps the epoch that fences extractions (raised by every event
// that must void a running one: a change of the enabled state or of the resolved account, and a
// deletion of the stored memory), follows the account signed in on this computer, renders the
// memory for the system prompt and runs the extraction after turns.
//
// Lock order: extractionMu_ before mu_. The account resolver is called with mu_ held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "agent/agentctx/system_prompt.h"
#include "agent/turn/user_context.h"
#include "base/thread_annotations.h"
#include "memory/store.h"

namespace quelt::agent {

// The request-context key under which a turn carries the account signed in when it was
// submitted (a std::string).
extern const int memoryAccountKey;

class Memory final : public MemoryHandle, public agentctx::MemoryReader {
 public:
  // A handle over the local store in home.
  explicit Memory(std::string home);

  bool Enabled() const override { return enabled_.load(); }
  bool Enabled() override { return enabled_.load(); }
  std::string LoadMemory() override;
  void SetEnabled(bool enabled) override;
  std::pair<uint64_t, bool> writeEpoch() override;
  int64_t StoredSizeBytes() override;
  Error DeleteStoredFiles() override;
  void autoPersistMemoryAtEpoch(const Context& ctx, std::shared_ptr<provider::Provider> provider,
                                const std::string& model, uint64_t epoch,
                                const std::vector<provider::Message>& messages,
                                const std::vector<std::string>& session_ids) override;

  // Installs the account resolver (the account signed in on this computer; "" for none).
  void SetAccountResolver(std::function<std::string()> resolve);

 private:
  std::string currentAccountLocked() QUELT_REQUIRES(mu_);
  Result<memory::Snapshot> snapshotLocked(const Context& ctx, const std::string& account)
      QUELT_REQUIRES(mu_);

  const std::string workspace_;
  std::atomic<bool> enabled_{false};
  Mutex extractionMu_;
  Mutex mu_;
  uint64_t epoch_ QUELT_GUARDED_BY(mu_) = 0;
  memory::Store store_;
  std::function<std::string()> account_ QUELT_GUARDED_BY(mu_);
  std::string lastAccount_ QUELT_GUARDED_BY(mu_);
};

// The extraction prompt for the snapshot JSON and the conversation text.
std::string memoryExtractionPrompt(std::string_view memory_json, std::string_view conversation);

// The program's memory factory: a handle over the home's store.
std::shared_ptr<MemoryHandle> NewProgramMemory(const std::string& home);

}  // namespace quelt::agent
