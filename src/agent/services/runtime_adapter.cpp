/*
 * Selects the adapter for a runtime profile and carries a turn's sandbox through its context.
 * BindTurnContext stores the workspace and identity there; attachment preparation and the per-turn
 * prompt directory later read the workspace back from the context, so binding has to come first.
 * What a workspace or adapter can do beyond its base interface is found by dynamic_cast, and a
 * missing ability leads to a default.
 */
#include "agent/services/runtime_adapter.h"

#include <utility>

#include "base/strings.h"

namespace quelt::agent {
namespace {

constexpr std::string_view kDefaultSandboxWorkspace = "/workspace";

// A null workspace is allowed, since dynamic_cast of null gives null and the default is returned.
// A root of " /home/user/work " becomes "/home/user/work", while one of only blanks counts as
// unset and gives "/workspace".
std::string sandboxRoot(tools::SandboxWorkspace* workspace) {
  if (auto* source = dynamic_cast<SandboxWorkspaceRootSource*>(workspace)) {
    std::string root(TrimSpace(source->SandboxWorkspaceRoot()));
    if (!root.empty()) return root;
  }
  return std::string(kDefaultSandboxWorkspace);
}

}  // namespace

Context localRuntimeAdapter::BindTurnContext(const Context& ctx, std::string_view,
                                             std::string_view) const {
  return ctx;
}

Result<AttachmentList> localRuntimeAdapter::PrepareAttachments(const Context&,
                                                               AttachmentList attachments) const {
  return attachments;
}

std::string localRuntimeAdapter::PromptWorkspace(std::string_view local_workspace) const {
  return std::string(local_workspace);
}

bool localRuntimeAdapter::RequiresSandbox() const { return false; }

sandboxRuntimeAdapter::sandboxRuntimeAdapter(std::shared_ptr<tools::SandboxWorkspace> workspace,
                                             SandboxAttachmentPreparer prepare)
    : workspace_(std::move(workspace)), prepare_(std::move(prepare)) {}

Context sandboxRuntimeAdapter::BindTurnContext(const Context& ctx, std::string_view user_id,
                                               std::string_view session_id) const {
  Context out = ctx;
  // Without a workspace of its own the adapter leaves alone one that the incoming context already
  // carries.
  if (workspace_) out = tools::WithSandboxWorkspace(out, workspace_);
  out = tools::WithSandboxIdentity(
      out,
      tools::SandboxIdentity{.UserID = std::string(user_id), .SessionID = std::string(session_id)});
  // The binder comes last so that it receives a context already holding workspace and identity.
  // Its return value replaces that context, so an implementation must build on the one it is given
  // or both are lost.
  if (auto* binder = dynamic_cast<SandboxWorkspaceContextBinder*>(workspace_.get())) {
    return binder->BindWorkspaceContext(out);
  }
  return out;
}

Result<AttachmentList> sandboxRuntimeAdapter::PrepareAttachments(const Context& ctx,
                                                                 AttachmentList attachments) const {
  // The test looks at the context, not at workspace_: an adapter that owns a workspace still
  // refuses files for a turn that was not bound. An empty list passes and goes on to the preparer.
  if (!tools::SandboxWorkspaceFromContext(ctx) && !attachments.empty()) {
    return NewError("cloud attachments require a bound sandbox workspace");
  }
  if (!prepare_) return attachments;
  return prepare_(ctx, std::move(attachments));
}

std::string sandboxRuntimeAdapter::PromptWorkspace(std::string_view) const {
  return sandboxRoot(workspace_.get());
}

bool sandboxRuntimeAdapter::RequiresSandbox() const { return true; }

std::string sandboxRuntimeAdapter::StorageInstructions() const {
  if (auto* source = dynamic_cast<SandboxStorageInstructionsSource*>(workspace_.get())) {
    return source->SandboxStorageInstructions();
  }
  return "";
}

std::shared_ptr<const RuntimeAdapter> runtimeAdapterForProfile(
    std::string_view runtime_profile, std::shared_ptr<const RuntimeAdapter> chosen,
    SandboxAttachmentPreparer prepare) {
  // Only the exact profile "web" forces a sandbox. A chosen sandbox adapter is returned as it is,
  // with its own preparer, and the prepare argument is then unused; it serves only the replacement
  // adapter.
  if (runtime_profile == "web") {
    if (chosen && chosen->RequiresSandbox()) return chosen;
    return std::make_shared<sandboxRuntimeAdapter>(nullptr, std::move(prepare));
  }
  if (chosen) return chosen;
  return std::make_shared<localRuntimeAdapter>();
}

std::string storageInstructions(const RuntimeAdapter* adapter) {
  // The two interfaces are unrelated, so this cast succeeds only for an object that derives from
  // both. A null adapter fails it as well and yields the empty text.
  if (const auto* source = dynamic_cast<const StorageInstructionsSource*>(adapter)) {
    return source->StorageInstructions();
  }
  return "";
}

Result<std::string> promptWorkspaceForContext(const Context& ctx,
                                              std::string_view local_workspace) {
  std::shared_ptr<tools::SandboxWorkspace> workspace = tools::SandboxWorkspaceFromContext(ctx);
  if (!workspace) return std::string(local_workspace);
  // The turn's own directory is asked for before the general root. If that answer is an error it
  // is returned, not replaced by the root, so the model is not told a directory the sandbox failed
  // to confirm.
  if (auto* source = dynamic_cast<SandboxWorkspaceCWDSource*>(workspace.get())) {
    return source->SandboxWorkspaceCWD(ctx);
  }
  return sandboxRoot(workspace.get());
}

Result<AttachmentList> prepareRuntimeAttachments(const RuntimeAdapter* adapter, const Context& ctx,
                                                 AttachmentList attachments) {
  if (!adapter) return attachments;
  return adapter->PrepareAttachments(ctx, std::move(attachments));
}

}  // namespace quelt::agent
