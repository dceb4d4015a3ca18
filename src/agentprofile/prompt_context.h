// What an agent profile needs of the context manager: the prompt context it hands out, and the
// constructors that build one. The context manager sits above this package, so it implements these
// interfaces and the program hands its constructors to `New` through `Deps::PromptContexts`.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::runtime {
struct Bundle;  // the discovered workspace runtime bundle
}  // namespace quelt::runtime
namespace quelt::skills {
class Loader;  // the skill loader
}  // namespace quelt::skills
namespace quelt::agentctx {
class MemoryReader;  // the long-term memory reader
}  // namespace quelt::agentctx

namespace quelt::agentprofile {

// Builds a profile's system prompt and agent instructions. Shared by every turn of a runtime.
class PromptContext {
 public:
  virtual ~PromptContext() = default;
  // One instruction block per text; only the first workspace given counts.
  virtual std::vector<std::string> BuildAgentInstructions(
      std::span<const std::string> workspaces) = 0;
  virtual std::string BuildSystemPrompt(std::span<const std::string> workspaces) = 0;
  // Replaces the runtime bundle later prompt builds describe; nullptr for none.
  virtual void SetRuntimeBundle(std::shared_ptr<const runtime::Bundle> bundle) = 0;
};

// The general prompt builder; itself a prompt context.
class ContextBuilder : public PromptContext {
 public:
  // The thinking level used when prompts are built.
  virtual void SetThinking(std::string_view level) = 0;
};

// The context manager's constructors; none of them fails.
class PromptContextServices {
 public:
  virtual ~PromptContextServices() = default;
  virtual std::shared_ptr<ContextBuilder> NewContextBuilder(
      std::string_view home, std::string_view workspace,
      std::shared_ptr<agentctx::MemoryReader> memory,
      std::shared_ptr<skills::Loader> skills_loader) = 0;
  // The bioinformatics prompt context, wrapping and extending the general one.
  virtual std::shared_ptr<PromptContext> NewBioinformaticsContext(
      std::shared_ptr<PromptContext> general) = 0;
  // The same with its beta-runtime switch set.
  virtual std::shared_ptr<PromptContext> NewBioinformaticsBetaContext(
      std::shared_ptr<PromptContext> general) = 0;
};

}  // namespace quelt::agentprofile
