// The two steps around a tool's handler: the cloud sandbox boundary (may this call run in this
// runtime at all?) and the file-change attribution (the deferred-use stamp, the workspace lease
// and the recording of the files the call changed).
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "tools/exec_policy.h"
#include "tools/file_change_set.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// The tools that always work on the workspace.
bool coreWorkspaceToolRequiresSandbox(std::string_view name) {
  // These names count as workspace tools even when their registration did not ask for a sandbox.
  return name == "exec" || name == "list_dir" || name == "read_file" || name == "write_file" ||
         name == "apply_patch";
}

// Gives the refusal twice, as tool text with the error prefix and as the error itself. The format
// must hold exactly one %q, which puts the name in quotes.
TextResult unavailable(std::string_view format, std::string_view name) {
  Error err = NewError(Sprintf(format, name));
  return {"[tool_error]\n" + err.Message(), err};
}

}  // namespace

// A local image reference: anything but a blank or an http(s) address.
bool imageReferenceStringRequiresSandbox(std::string_view text) {
  std::string lower = AsciiLower(TrimSpace(text));
  if (lower.empty()) return false;
  return !lower.starts_with("http://") && !lower.starts_with("https://");
}

// Accepts a single string or an array. One local string in the array is enough; elements that are
// not strings, and values of other types, ask for nothing.
bool imageReferenceValueRequiresSandbox(const json::Value& value) {
  if (value.is_string())
    return imageReferenceStringRequiresSandbox(value.get_ref<const std::string&>());
  if (!value.is_array()) return false;
  for (const json::Value& element : value) {
    if (element.is_string() &&
        imageReferenceStringRequiresSandbox(element.get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

// Arguments that are not an object give false, so a malformed call is not held back on this
// ground.
bool imageGenArgsRequireSandbox(const ToolArguments& arguments) {
  if (!arguments.IsObject()) return false;
  for (const char* key : {"image_urls", "mask_url"}) {
    const json::Value* v = arguments.Find(key);
    if (v && imageReferenceValueRequiresSandbox(*v)) return true;
  }
  return false;
}

bool img2pptxArgsRequireSandbox(const ToolArguments& arguments) {
  if (!arguments.IsObject()) return false;
  const json::Value* v = arguments.Find("img_urls");
  return v && imageReferenceValueRequiresSandbox(*v);
}

void Registry::SetSandboxRequired(bool required) {
  // Exclusive, because calls on other threads may be reading the flag under the shared lock.
  std::unique_lock lock(toolsMu_);
  // Once cloud modules are in force the requirement cannot be switched off.
  sandboxRequired_ = required || cloudModules_;
}

// Takes toolsMu_ itself, so it must not be called by a thread that already holds it.
bool Registry::SandboxRequired() const {
  std::shared_lock lock(toolsMu_);
  return sandboxRequired_;
}

// An empty result means that the call may go on. Hidden and disabled tools are refused first,
// whether or not a sandbox is required; only then do the requirement, the workspace and the
// identity count, in this order.
TextResult Registry::enforceSandboxBoundary(const Context& ctx, std::string_view name,
                                            const ToolArguments& arguments,
                                            const registeredTool& entry) const {
  std::optional<ToolNameSet> hidden = HiddenToolsFromContext(ctx);
  if (ModuleDisabled(ctx, entry.options.module) || (hidden && IsMember(&*hidden, name))) {
    return unavailable("tool %q is unavailable in the current runtime", name);
  }
  if (!SandboxRequired()) return {};
  // The image tools also work on remote references alone, so for them the arguments decide and not
  // the name.
  const bool workspace_call = entry.options.RequiresSandbox ||
                              coreWorkspaceToolRequiresSandbox(name) ||
                              (name == "image_gen" && imageGenArgsRequireSandbox(arguments)) ||
                              (name == "img2pptx" && img2pptxArgsRequireSandbox(arguments));
  if (!workspace_call) return {};
  if (!SandboxWorkspaceFromContext(ctx)) {
    return unavailable(
        "cloud sandbox boundary violation: refusing to execute workspace tool %q without a "
        "sandbox workspace",
        name);
  }
  SandboxIdentity identity = SandboxIdentityFromContext(ctx);
  // A user or session ID made only of blanks counts as missing.
  if (TrimSpace(identity.UserID).empty() || TrimSpace(identity.SessionID).empty()) {
    return unavailable(
        "cloud sandbox boundary violation: refusing to execute workspace tool %q without tenant "
        "and session identity",
        name);
  }
  return {};
}

// Runs the handler between a baseline and a recording of the changes, both under the workspace
// lease. Trouble with the lease ends the call, whereas trouble with the change set is only logged.
TextResult Registry::runToolWithFileAttribution(const Context& ctx, std::string_view name,
                                                const ToolArguments& arguments,
                                                const registeredTool& entry,
                                                const RegistrySettings& settings) const {
  // Stamped before the steps that can end the call early, so a refused lease or a canceled context
  // still leaves the tool marked as used.
  if (entry.options.Deferred && entry.use) entry.use->used.store(nextDeferredToolSeq());
  const bool may_change =
      shouldAttributeToolExecution(ctx, name, arguments, entry.options.ReadOnly);

  ReleaseFunc release;
  if (may_change && settings.WorkspaceMutationLock && !HasWorkspaceMutationLease(ctx)) {
    // Without a session folder there is nothing to lease, but the changes are still attributed if
    // the context has a change set.
    const std::string folder = SessionWorkspaceFromContext(ctx).value_or("");
    if (!folder.empty()) {
      quelt::Result<ReleaseFunc> lease = settings.WorkspaceMutationLock(ctx, folder);
      // The handler has not run yet. The text stays empty, and %w keeps the cause within the
      // error.
      if (!lease.ok()) return {"", Errorf("acquire workspace mutation lease: %w", lease.err())};
      release = *std::move(lease);
    }
  }
  // The workspace lease goes back however the call ends.
  ScopeExit lease_guard{[fn = std::move(release)] {
    // Empty when no lease was taken. The guard is destroyed at return, after the changes below
    // have been recorded, so the recording still happens under the lease.
    if (fn) fn();
  }};

  std::shared_ptr<FileChangeSet> change_set = may_change ? FileChangeSetFromContext(ctx) : nullptr;
  std::shared_ptr<const FileChangeBaseline> baseline;
  if (change_set) {
    quelt::Result<std::shared_ptr<const FileChangeBaseline>> captured =
        change_set->captureOwnedBaseline(ctx);
    if (captured.ok()) {
      baseline = *std::move(captured);
    } else {
      // The baseline stays null, so the call runs as usual and the recording is skipped.
      std::fputs(
          Sprintf("quelt: capture tool file baseline failed: tool=%s change_set=%s error=%v\n",
                  name, change_set->ID(), captured.err())
              .c_str(),
          stderr);
    }
  }

  // Waiting for the lease and taking the baseline can take time, so cancellation is looked at
  // right before the handler. The guard still gives the lease back.
  if (ctx.Done()) return {"", ctx.Err()};
  TextResult result = entry.fn ? entry.fn(ctx, arguments) : TextResult{};

  // Does not look at the handler's error, since a call that failed may have changed files before
  // it did.
  if (change_set && baseline) {
    if (Error err = change_set->recordOwnedChanges(ctx, *baseline)) {
      std::fputs(Sprintf("quelt: record tool file changes failed: tool=%s change_set=%s error=%v\n",
                         name, change_set->ID(), err)
                     .c_str(),
                 stderr);
    }
  }
  return result;
}

}  // namespace quelt::tools
