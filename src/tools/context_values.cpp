/*
 * Stores the facts of a tool call in its request context and reads them back, so that code far
 * down the call chain gets them without extra parameters. Writers wrap the given context with one
 * more value under a key; readers look the key up by address and by stored type, and fall back to
 * a default when either doesn't match. The stored type is therefore part of the contract: writer
 * and reader must name the same one. Permission mode is the exception, with two accepted types
 * under one key.
 */
#include "tools/context_values.h"

#include "base/strings.h"
#include "tools/planning.h"

namespace quelt::tools {

// Outside the unnamed namespace below because the header declares it for writers elsewhere; the
// other ctxKey objects can be reached from this file alone.
const ctxKey kHiddenToolsKey{"hidden_tools"};
const sandboxPrepareKey kSandboxPrepareKey;

namespace {

const ctxKey kSandboxWorkspaceKey{"sandbox_workspace"};
const ctxKey kSandboxIdentityKey{"sandbox_identity"};
const ctxKey kWorkspaceMutationLeaseKey{"workspace_mutation_lease"};
const ctxKey kSecretFreeToolEnvKey{"secret_free_tool_env"};
const ctxKey kSessionWorkspaceKey{"session_workspace"};
const ctxKey kToolCallIDKey{"tool_call_id"};
const ctxKey kToolOutputKey{"tool_output"};
const ctxKey kApprovalContextKey{"approval_context"};
const ctxKey kExecApprovalBypassKey{"exec_approval_bypass"};
const ctxKey kPermissionModeKey{"permission_mode"};
const ctxKey kDeferredToolActivatorKey{"deferred_tool_activator"};
const ctxKey kActiveDeferredToolsKey{"active_deferred_tools"};
const ctxKey kSessionIDKey{"session_id"};
const ctxKey execServiceEnvironmentKey{"exec_service_environment"};

// Shared reader of the yes/no marks. A missing value, one of another type and a stored false all
// read as false.
bool storedTrue(const Context& ctx, const ctxKey& key) {
  const bool* v = ctx.ValueAs<bool>(&key);
  return v && *v;
}

}  // namespace

bool IsValidPermissionMode(std::string_view mode) {
  return mode == kPermissionFull || mode == kPermissionConfirm || mode == kPermissionReadOnly;
}

// Takes a null set as empty, and a name stored with a false flag as no member, so finding the key
// is not enough.
bool IsMember(const ToolNameSet* set, std::string_view name) {
  if (!set) return false;
  auto it = set->find(name);
  return it != set->end() && it->second;
}

Context WithSandboxWorkspace(const Context& ctx, std::shared_ptr<SandboxWorkspace> workspace) {
  return WithValue(ctx, &kSandboxWorkspaceKey, std::move(workspace));
}

// Null covers both nothing stored and a null pointer stored by the writer. The returned pointer
// shares ownership, so the workspace outlives the context if need be.
std::shared_ptr<SandboxWorkspace> SandboxWorkspaceFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::shared_ptr<SandboxWorkspace>>(&kSandboxWorkspaceKey);
  return v ? *v : nullptr;
}

Context WithSandboxIdentity(const Context& ctx, SandboxIdentity identity) {
  identity.UserID = std::string(TrimSpace(identity.UserID));
  identity.ProjectID = std::string(TrimSpace(identity.ProjectID));
  identity.SessionID = std::string(TrimSpace(identity.SessionID));
  // Tested after trimming, so a SessionID of spaces stores nothing, and an identity that ctx
  // already carries stays in force.
  if (identity.SessionID.empty()) return ctx;
  return WithValue(ctx, &kSandboxIdentityKey, std::move(identity));
}

SandboxIdentity SandboxIdentityFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<SandboxIdentity>(&kSandboxIdentityKey);
  return v ? *v : SandboxIdentity{};
}

Context WithWorkspaceMutationLease(const Context& ctx) {
  return WithValue(ctx, &kWorkspaceMutationLeaseKey, true);
}

bool HasWorkspaceMutationLease(const Context& ctx) {
  return storedTrue(ctx, kWorkspaceMutationLeaseKey);
}

Context WithSecretFreeToolEnv(const Context& ctx) {
  return WithValue(ctx, &kSecretFreeToolEnvKey, true);
}

bool SecretFreeToolEnvFromContext(const Context& ctx) {
  return storedTrue(ctx, kSecretFreeToolEnvKey);
}

Context WithSessionWorkspace(const Context& ctx, std::string folder) {
  return WithValue(ctx, &kSessionWorkspaceKey, std::move(folder));
}

// An empty folder that was stored comes back as "", distinct from nullopt for none stored. The
// readers of the tool call and session ids don't make that distinction.
std::optional<std::string> SessionWorkspaceFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::string>(&kSessionWorkspaceKey);
  if (!v) return std::nullopt;
  return *v;
}

Context WithToolCallID(const Context& ctx, std::string id) {
  return WithValue(ctx, &kToolCallIDKey, std::move(id));
}

std::string ToolCallIDFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::string>(&kToolCallIDKey);
  return v ? *v : std::string();
}

Context WithToolOutput(const Context& ctx, ToolOutputFunc fn) {
  if (!fn) return ctx;
  return WithValue(ctx, &kToolOutputKey, std::move(fn));
}

// Does nothing without a sink, so tools can report output without asking whether anyone listens.
// The sink runs inside this call, and delta is a view, so a sink that keeps the text must copy it.
void EmitToolOutput(const Context& ctx, std::string_view delta) {
  if (delta.empty()) return;
  const auto* fn = ctx.ValueAs<ToolOutputFunc>(&kToolOutputKey);
  if (fn && *fn) (*fn)(delta);
}

// Stores a whole context as a value inside another one, so approval can run under a different
// context than the call itself.
Context WithApprovalContext(const Context& ctx, const Context& approval_ctx) {
  return WithValue(ctx, &kApprovalContextKey, approval_ctx);
}

Context ApprovalContextFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<Context>(&kApprovalContextKey);
  return v ? *v : ctx;
}

Context contextWithExecApprovalBypass(const Context& ctx) {
  return WithValue(ctx, &kExecApprovalBypassKey, true);
}

bool execApprovalBypassed(const Context& ctx) { return storedTrue(ctx, kExecApprovalBypassKey); }

Context WithPermissionMode(const Context& ctx, std::string_view mode) {
  // A misspelled mode such as "Full" is ignored, and whatever mode ctx had before still applies.
  if (!IsValidPermissionMode(mode)) return ctx;
  // Converted to PermissionMode because the reader's any_cast needs exactly that type; a stored
  // string_view would not be found.
  return WithValue(ctx, &kPermissionModeKey, PermissionMode(mode));
}

// Uses the same key as the fixed mode. An empty function is stored too, and the reader then moves
// on to its fallback.
Context WithLivePermissionMode(const Context& ctx, LivePermissionModeFunc fn) {
  return WithValue(ctx, &kPermissionModeKey, std::move(fn));
}

// Planning is tested first, so neither a stored "full" nor a live function can lift the read-only
// mode while it lasts.
PermissionMode PermissionModeFromContext(const Context& ctx, std::string_view fallback) {
  if (IsPlanning(ctx)) return PermissionMode(kPermissionReadOnly);
  // Reads the raw std::any because the value may be a fixed mode or a function; ValueAs would
  // accept just one of the two types.
  if (const std::any* v = ctx.Value(&kPermissionModeKey)) {
    PermissionMode stored;
    if (const auto* mode = std::any_cast<PermissionMode>(v)) {
      stored = *mode;
    } else if (const auto* fn = std::any_cast<LivePermissionModeFunc>(v); fn && *fn) {
      stored = (*fn)();
    }
    // Also catches a live function that gives an unknown mode: the result is then the fallback, or
    // "confirm" if that is empty.
    if (IsValidPermissionMode(stored)) return stored;
  }
  if (!fallback.empty()) return PermissionMode(fallback);
  return PermissionMode(kPermissionConfirm);
}

Context WithDeferredToolActivator(const Context& ctx, DeferredToolActivator activator) {
  if (!activator) return ctx;
  return WithValue(ctx, &kDeferredToolActivatorKey, std::move(activator));
}

const DeferredToolActivator* DeferredToolActivatorFromContext(const Context& ctx) {
  return ctx.ValueAs<DeferredToolActivator>(&kDeferredToolActivatorKey);
}

// The caller and the context share one set, so names added later through either pointer are seen
// by both.
Context WithActiveDeferredTools(const Context& ctx, std::shared_ptr<ToolNameSet> active) {
  if (!active) return ctx;
  return WithValue(ctx, &kActiveDeferredToolsKey, std::move(active));
}

std::shared_ptr<ToolNameSet> ActiveDeferredToolsFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::shared_ptr<ToolNameSet>>(&kActiveDeferredToolsKey);
  return v ? *v : nullptr;
}

// Copies the members, so the caller can change the result without touching the stored set. If the
// stored set has entries but all flags are false, the result is an empty set and not nullopt.
std::optional<ToolNameSet> HiddenToolsFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<ToolNameSet>(&kHiddenToolsKey);
  if (!v || v->empty()) return std::nullopt;
  ToolNameSet out;
  for (const auto& [name, member] : *v) {
    if (member) out.emplace(name, true);
  }
  return out;
}

Error PrepareSandbox(const Context& ctx) {
  const auto* fn = ctx.ValueAs<SandboxPrepareFunc>(&kSandboxPrepareKey);
  if (!fn || !*fn) return {};
  // Passes on the full context, so the preparation can read the call's other values, and hands its
  // error back unchanged.
  return (*fn)(ctx);
}

Context WithSessionID(const Context& ctx, std::string id) {
  return WithValue(ctx, &kSessionIDKey, std::move(id));
}

std::string SessionIDFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::string>(&kSessionIDKey);
  return v ? *v : std::string();
}

Context contextWithExecServiceEnvironment(const Context& ctx) {
  return WithValue(ctx, &execServiceEnvironmentKey, true);
}

// Read by buildCommandEnv to choose between the service form and the bundle form of a command's
// environment.
bool execServiceEnvironmentRequested(const Context& ctx) {
  return storedTrue(ctx, execServiceEnvironmentKey);
}

}  // namespace quelt::tools
