// How a turn binds to its runtime: the user's own machine (localRuntimeAdapter) or, in the hosted
// service, the conversation's cloud sandbox (sandboxRuntimeAdapter). The rest of the agent never
// tests the mode; it asks the adapter which working directory to tell the model, how to prepare
// attachments and whether tools must run in a sandbox.
//
// The Agent holds one adapter for its life (shared with the turns that use it); adapters keep no
// mutable state and may be used from any task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "protocol/conversation_records.h"
#include "tools/context_values.h"

namespace quelt::agent {

using AttachmentList = std::vector<protocol::Attachment>;

class RuntimeAdapter {
 public:
  virtual ~RuntimeAdapter() = default;
  // The turn's context bound to this runtime.
  virtual Context BindTurnContext(const Context& ctx, std::string_view user_id,
                                  std::string_view session_id) const = 0;
  // The turn's attachments made usable in this runtime.
  virtual Result<AttachmentList> PrepareAttachments(const Context& ctx,
                                                    AttachmentList attachments) const = 0;
  // The working directory the model is told about, given the local workspace folder.
  virtual std::string PromptWorkspace(std::string_view local_workspace) const = 0;
  virtual bool RequiresSandbox() const = 0;
};

// Offered by adapters that tell the model where files persist (the cloud sandbox); the system
// prompt shows a non-empty text under "# Persistent files".
class StorageInstructionsSource {
 public:
  virtual ~StorageInstructionsSource() = default;
  virtual std::string StorageInstructions() const = 0;
};

// Optional capabilities of a sandbox workspace, each looked for on its own.
class SandboxWorkspaceContextBinder {
 public:
  virtual ~SandboxWorkspaceContextBinder() = default;
  // Adds the workspace's own values to a turn's context.
  virtual Context BindWorkspaceContext(const Context& ctx) = 0;
};
class SandboxWorkspaceRootSource {
 public:
  virtual ~SandboxWorkspaceRootSource() = default;
  // The sandbox's working directory for the prompt.
  virtual std::string SandboxWorkspaceRoot() = 0;
};
class SandboxWorkspaceCWDSource {
 public:
  virtual ~SandboxWorkspaceCWDSource() = default;
  // The working directory of the sandbox bound to this turn.
  virtual Result<std::string> SandboxWorkspaceCWD(const Context& ctx) = 0;
};
class SandboxStorageInstructionsSource {
 public:
  virtual ~SandboxStorageInstructionsSource() = default;
  virtual std::string SandboxStorageInstructions() = 0;
};

// The checked preparation of attachments for a turn in a sandbox (the agent passes
// prepareSandboxAttachments); an empty function passes attachments through unchanged.
using SandboxAttachmentPreparer =
    std::function<Result<AttachmentList>(const Context& ctx, AttachmentList attachments)>;

class localRuntimeAdapter final : public RuntimeAdapter {
 public:
  Context BindTurnContext(const Context& ctx, std::string_view user_id,
                          std::string_view session_id) const override;
  Result<AttachmentList> PrepareAttachments(const Context& ctx,
                                            AttachmentList attachments) const override;
  std::string PromptWorkspace(std::string_view local_workspace) const override;
  bool RequiresSandbox() const override;
};

class sandboxRuntimeAdapter final : public RuntimeAdapter, public StorageInstructionsSource {
 public:
  // workspace may be null (the hosted server installs it later through a new adapter).
  sandboxRuntimeAdapter(std::shared_ptr<tools::SandboxWorkspace> workspace,
                        SandboxAttachmentPreparer prepare);

  Context BindTurnContext(const Context& ctx, std::string_view user_id,
                          std::string_view session_id) const override;
  Result<AttachmentList> PrepareAttachments(const Context& ctx,
                                            AttachmentList attachments) const override;
  std::string PromptWorkspace(std::string_view local_workspace) const override;
  bool RequiresSandbox() const override;
  std::string StorageInstructions() const override;
  // The cloud sandbox's workspace, or null.
  const std::shared_ptr<tools::SandboxWorkspace>& workspace() const { return workspace_; }

 private:
  const std::shared_ptr<tools::SandboxWorkspace> workspace_;
  const SandboxAttachmentPreparer prepare_;
};

// The adapter the agent runs with: the chosen one, the local adapter without a choice, and on the
// hosted engine ("web") always a sandbox adapter (one that requires no sandbox is replaced by a
// sandbox adapter without workspace).
std::shared_ptr<const RuntimeAdapter> runtimeAdapterForProfile(
    std::string_view runtime_profile, std::shared_ptr<const RuntimeAdapter> chosen,
    SandboxAttachmentPreparer prepare);

// The adapter's storage instructions, "" when it offers none.
std::string storageInstructions(const RuntimeAdapter* adapter);

// The working directory to show the model: the local path outside a sandbox; the bound sandbox's
// own answer when it offers one (its error included); else its root, else "/workspace".
Result<std::string> promptWorkspaceForContext(const Context& ctx, std::string_view local_workspace);

// The adapter's preparation; the attachments unchanged without an adapter.
Result<AttachmentList> prepareRuntimeAttachments(const RuntimeAdapter* adapter, const Context& ctx,
                                                 AttachmentList attachments);

}  // namespace quelt::agent
