// The keyed values a tool call carries in its request context.
//
// Front ends, the turn loop, the run machinery and the hosted service put the facts of a call into
// its context (permission mode, workspace folder, sandbox and identity, live-output sink, deferred
// tool activator, ...); the execution chain and the tools read them back. Each value has one
// writer and one reader here, so every package uses the same key. Writers return a new context
// and never change the given one; readers treat a missing value, or one of another type, as
// absent. Stored values are immutable or guard themselves; they may be read from any task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace quelt::tools {

// A key of a request-context value. Keys are compared by identity: two keys with the same name
// are different keys, and a plain text never finds a value.
struct ctxKey {
  std::string_view name;
};

// Keys of values that nothing in the system writes yet; their readers below see nothing, so calls
// behave as if no tool were hidden and no sandbox preparation were needed. A writer stores a
// ToolNameSet under kHiddenToolsKey and a SandboxPrepareFunc under kSandboxPrepareKey.
extern const ctxKey kHiddenToolsKey;
struct sandboxPrepareKey {
  char tag = 0;
};
extern const sandboxPrepareKey kSandboxPrepareKey;

// "full" runs every tool, "confirm" asks the user before any tool that may change something,
// "readonly" refuses such tools.
using PermissionMode = std::string;
inline constexpr std::string_view kPermissionFull = "full";
inline constexpr std::string_view kPermissionConfirm = "confirm";
inline constexpr std::string_view kPermissionReadOnly = "readonly";
// True for the three modes written exactly so.
bool IsValidPermissionMode(std::string_view mode);

// A set of tool names: a name is a member when its flag is true.
using ToolNameSet = std::map<std::string, bool, std::less<>>;
bool IsMember(const ToolNameSet* set, std::string_view name);

// Who a sandboxed execution belongs to. JSON uses the field names as keys; NonConversation is
// never written.
struct SandboxIdentity {
  // The work does not belong to a conversation (SessionID then names the work).
  bool NonConversation = false;
  std::string UserID;
  std::string ProjectID;
  std::string SessionID;

  friend bool operator==(const SandboxIdentity&, const SandboxIdentity&) = default;
};
QUELT_JSON_RECORD(SandboxIdentity, (NonConversation, kInProcessOnly), (UserID, "UserID"),
                  (ProjectID, "ProjectID"), (SessionID, "SessionID"));

struct SandboxCommandResult {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

// The file system and shell of a cloud sandbox, as the tools see it. The session sandbox manager
// implements it; implementations are safe for concurrent use.
class SandboxWorkspace {
 public:
  virtual ~SandboxWorkspace() = default;
  virtual quelt::Result<SandboxCommandResult> Exec(const Context& ctx,
                                                   std::string_view command) = 0;
  virtual quelt::Result<std::string> ListDir(const Context& ctx, std::string_view path) = 0;
  virtual quelt::Result<std::string> ReadFile(const Context& ctx, std::string_view path) = 0;
  virtual Error Remove(const Context& ctx, std::string_view path) = 0;
  virtual Error WriteFile(const Context& ctx, std::string_view path, std::string_view data) = 0;
};

// Receives live output of a running tool.
using ToolOutputFunc = std::function<void(std::string_view delta)>;
// Activates deferred tools by name; gives the names actually activated.
using DeferredToolActivator =
    std::function<std::vector<std::string>(const std::vector<std::string>& names)>;
// Prepares the sandbox of a call.
using SandboxPrepareFunc = std::function<Error(const Context& ctx)>;
// The permission mode of a run, read at every tool call.
using LivePermissionModeFunc = std::function<PermissionMode()>;

Context WithSandboxWorkspace(const Context& ctx, std::shared_ptr<SandboxWorkspace> workspace);
// Null when absent.
std::shared_ptr<SandboxWorkspace> SandboxWorkspaceFromContext(const Context& ctx);

// Stores the identity with its texts trimmed, only when the trimmed SessionID is not empty.
Context WithSandboxIdentity(const Context& ctx, SandboxIdentity identity);
// The stored identity, or an all-empty one.
SandboxIdentity SandboxIdentityFromContext(const Context& ctx);

// Marks a context whose holder owns the workspace mutation lease, so calls below it do not take
// the lease again.
Context WithWorkspaceMutationLease(const Context& ctx);
bool HasWorkspaceMutationLease(const Context& ctx);

// Asks the shell tools to strip credentials from child environments.
Context WithSecretFreeToolEnv(const Context& ctx);
bool SecretFreeToolEnvFromContext(const Context& ctx);

Context WithSessionWorkspace(const Context& ctx, std::string folder);
std::optional<std::string> SessionWorkspaceFromContext(const Context& ctx);

Context WithToolCallID(const Context& ctx, std::string id);
std::string ToolCallIDFromContext(const Context& ctx);

// Stores fn when present.
Context WithToolOutput(const Context& ctx, ToolOutputFunc fn);
// Passes a non-empty delta to the stored function.
void EmitToolOutput(const Context& ctx, std::string_view delta);

Context WithApprovalContext(const Context& ctx, const Context& approval_ctx);
// The stored approval context, or ctx itself.
Context ApprovalContextFromContext(const Context& ctx);

Context contextWithExecApprovalBypass(const Context& ctx);
bool execApprovalBypassed(const Context& ctx);

// Stores the mode only when it is exactly "full", "readonly" or "confirm".
Context WithPermissionMode(const Context& ctx, std::string_view mode);
// Stores a function read at every call, so a mode switched during a run applies to the next call.
Context WithLivePermissionMode(const Context& ctx, LivePermissionModeFunc fn);
// The effective mode: "readonly" while planning; else a valid stored mode; else the fallback when
// not empty (unchecked); else "confirm".
PermissionMode PermissionModeFromContext(const Context& ctx, std::string_view fallback);

Context WithDeferredToolActivator(const Context& ctx, DeferredToolActivator activator);
// Null when absent.
const DeferredToolActivator* DeferredToolActivatorFromContext(const Context& ctx);

// The run's set of activated deferred tools; the set is shared, not copied.
Context WithActiveDeferredTools(const Context& ctx, std::shared_ptr<ToolNameSet> active);
std::shared_ptr<ToolNameSet> ActiveDeferredToolsFromContext(const Context& ctx);

// A new set with the members of the stored hidden-tool set; none when nothing or an empty set is
// stored. Nothing in the system stores one yet, so calls see no hidden tools.
std::optional<ToolNameSet> HiddenToolsFromContext(const Context& ctx);

// Calls the stored preparation function; success when none is stored (nothing stores one yet).
Error PrepareSandbox(const Context& ctx);

// Marks a call whose shell command runs in the "service" environment: without the runtime bundle
// and without any QUELT_ variable, so a service it starts uses only the project's own tools.
Context contextWithExecServiceEnvironment(const Context& ctx);
bool execServiceEnvironmentRequested(const Context& ctx);

// The conversation's id, which the agent running the turn puts into every tool call's context.
Context WithSessionID(const Context& ctx, std::string id);
// "" outside a session.
std::string SessionIDFromContext(const Context& ctx);

}  // namespace quelt::tools
