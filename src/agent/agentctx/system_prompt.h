// The fixed prompt material of an agent profile: the system prompt and the AGENTS.md
// instruction blocks.
//
// The profile factory builds one ContextBuilder per profile (through the services made by
// NewPromptContextServices); the bioinformatics profiles wrap it in a BioinformaticsContext.
// Nothing is cached: every build reads the runtime bundle, the skill summary, the memory text and
// the AGENTS.md files afresh, so a change shows in the next request. Builds may run on several
// tasks at once; only the runtime bundle reference changes after construction, under runtimeMu_.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentprofile/prompt_context.h"
#include "base/thread_annotations.h"
#include "runtime/bundle.h"

namespace quelt::agentctx {

// The user's long-term memory as the prompt reads it.
class MemoryReader {
 public:
  virtual ~MemoryReader() = default;
  virtual std::string LoadMemory() = 0;
  // A reader that cannot be switched off keeps this answer.
  virtual bool Enabled() { return true; }
};

// What the prompt needs of the skill loader: the text listing the loaded skills, "" for none.
class SkillSummarySource {
 public:
  virtual ~SkillSummarySource() = default;
  virtual std::string BuildSkillsSummary() = 0;
};

inline constexpr std::string_view kPromptSectionSeparator = "\n\n---\n\n";

class ContextBuilder final : public agentprofile::ContextBuilder {
 public:
  ContextBuilder(std::string home, std::string workspace, std::shared_ptr<MemoryReader> memory,
                 std::shared_ptr<SkillSummarySource> skills_loader);

  void SetThinking(std::string_view level) override;
  void SetRuntimeBundle(std::shared_ptr<const runtime::Bundle> bundle) override;
  std::string BuildSystemPrompt(std::span<const std::string> workspaces) override;
  // The home block first (if any), then the project blocks from the project root down.
  std::vector<std::string> BuildAgentInstructions(std::span<const std::string> workspaces) override;

 private:
  std::string workingDirectory(std::span<const std::string> workspaces) const;

  const std::string home_;
  const std::string workspace_;
  const std::shared_ptr<MemoryReader> memory_;
  const std::shared_ptr<SkillSummarySource> skillsLoader_;
  Mutex runtimeMu_;  // held only to copy or swap the bundle reference
  std::shared_ptr<const runtime::Bundle> runtimeBundle_ QUELT_GUARDED_BY(runtimeMu_);
  std::string thinking_;  // written only while the profile is built
};

std::shared_ptr<ContextBuilder> NewContextBuilder(std::string_view home, std::string_view workspace,
                                                  std::shared_ptr<MemoryReader> memory,
                                                  std::shared_ptr<SkillSummarySource> skills);

// The bioinformatics profiles' prompt context: the general one with the profile text appended.
class BioinformaticsContext final : public agentprofile::PromptContext {
 public:
  BioinformaticsContext(std::shared_ptr<agentprofile::PromptContext> general, bool runtime_beta)
      : general_(std::move(general)), runtimeBeta_(runtime_beta) {}

  std::vector<std::string> BuildAgentInstructions(std::span<const std::string> workspaces) override;
  std::string BuildSystemPrompt(std::span<const std::string> workspaces) override;
  void SetRuntimeBundle(std::shared_ptr<const runtime::Bundle> bundle) override;

 private:
  const std::shared_ptr<agentprofile::PromptContext> general_;
  const bool runtimeBeta_;
};

std::shared_ptr<BioinformaticsContext> NewBioinformaticsContext(
    std::shared_ptr<agentprofile::PromptContext> general);
std::shared_ptr<BioinformaticsContext> NewBioinformaticsBetaContext(
    std::shared_ptr<agentprofile::PromptContext> general);

// Reads the skill summary of a skill loader; the skill package provides it once skills can be
// installed.
using SkillSummaryAdapter =
    std::function<std::shared_ptr<SkillSummarySource>(std::shared_ptr<skills::Loader>)>;
// The constructors the profile factory takes (`Deps::PromptContexts`). Without an adapter a skill
// loader contributes no skills section.
std::shared_ptr<agentprofile::PromptContextServices> NewPromptContextServices(
    SkillSummaryAdapter skills = nullptr);

// The thinking section of a level; "" for "off", empty or unknown levels.
std::string buildThinkingPrompt(std::string_view level);
// The runtime bundle section; "" without a bundle or when it has no Python, Node or native tools.
std::string runtimeBundlePrompt(const runtime::Bundle* bundle);
// The bioinformatics profile text, with the beta runtime section when asked.
std::string bioinformaticsProfilePrompt(bool runtime_beta);
// general, the separator and the profile text; the profile text alone for a blank general prompt.
std::string appendBioinformaticsPrompt(std::string_view general, bool runtime_beta);

}  // namespace quelt::agentctx
