/*
 * Connects the MCP server manager to the agent's tool registry: it registers each server's tools,
 * passes their calls to the manager and turns the results into the agent's form. Tools already
 * listed are registered at installation, while prepared servers connect in a background task,
 * which registers theirs as they come up. That task and the enable switch share one registration
 * lock, and a separate mutex guards the closing state. Registered tools refer to the manager
 * weakly, so a tool can outlive it and then reports a closed manager.
 */
#include "agent/services/mcp_result.h"

#include "base/base64.h"
#include "mcp/render.h"
#include "tools/tool_modules.h"

namespace quelt::agent {

ProgramMCPManager::~ProgramMCPManager() { Close(); }

// Setting closed_ under the lock keeps a starter that runs later from connecting. The connection
// is cancelled before the wait, which would otherwise last until the connecting ended by itself.
// The destructor calls this too, so it must bear a second call.
void ProgramMCPManager::Close() {
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    closed_ = true;
    cancel = std::move(cancel_connect_);
  }
  if (cancel) cancel();
  manager_->Close();
  tasks_.Wait();
}

std::vector<MCPServerStatus> ProgramMCPManager::ListServers() {
  std::vector<MCPServerStatus> out;
  for (mcp::ServerStatus& s : manager_->ListServers()) {
    out.push_back(MCPServerStatus{std::move(s.Name), std::move(s.Type), s.Enabled,
                                  std::move(s.Tools), std::move(s.Health), std::move(s.Error),
                                  std::move(s.ProtocolVersion), std::move(s.Capabilities)});
  }
  return out;
}

void ProgramMCPManager::ConnectPreparedThrough(const startup::Controller& controller,
                                               std::weak_ptr<tools::Registry> registry) {
  std::shared_ptr<mcp::Manager> manager = manager_;
  // The starter holds neither the controller (which keeps its starters) nor this manager
  // strongly beyond the tasks that Close joins.
  std::weak_ptr<ProgramMCPManager> weak = weak_from_this();
  controller.Start([weak, manager, registry](const Context& ctx) {
    std::shared_ptr<ProgramMCPManager> self = weak.lock();
    if (!self) return;
    std::pair<Context, CancelFunc> run = WithCancel(ctx);
    {
      // The check and the storing of the cancel function share one lock with Close: either Close
      // came first and nothing is started, or Close finds the function and can end the connection.
      MutexLock lock(self->mu_);
      if (self->closed_) return;
      self->cancel_connect_ = run.second;
    }
    Context run_ctx = run.first;
    ProgramMCPManager* owner = self.get();
    // Close joins this task before the manager goes, so the task may use owner.
    owner->tasks_.Go([owner, manager, registry, run_ctx] {
      mcp::RegistrationLock lock{[owner] { owner->registration_mu_.lock(); },
                                 [owner] { owner->registration_mu_.unlock(); }};
      manager->ConnectPrepared(run_ctx, lock, [&](bool trust, const mcp::ToolDef& tool) {
        // The registry is held weakly, so a tool that comes up after the registry is gone is
        // dropped.
        if (auto reg = registry.lock()) registerMCPToolWithTrust(*reg, manager, trust, tool);
      });
    });
  });
}

std::shared_ptr<MCPManager> NewProgramMCPManager(const MCPManagerSpec& spec) {
  std::map<std::string, mcp::ServerConfig> configs(spec.Servers.begin(), spec.Servers.end());
  std::shared_ptr<mcp::Manager> manager =
      spec.Prepared ? mcp::NewPreparedManager(std::move(configs), spec.Env, spec.Ctx)
                    : mcp::NewManagerWithEnv(std::move(configs), spec.Env);
  // A shared_ptr must own the manager: without one, weak_from_this in ConnectPreparedThrough is
  // empty and the starter returns without connecting.
  return std::make_shared<ProgramMCPManager>(std::move(manager));
}

// Gives the result twice: Text renders it as a whole, ContentParts holds it block by block. An
// image becomes a data URL, so the bytes "Hi" with type image/png give
// "data:image/png;base64,SGk=".
tools::Result projectMCPToolResult(const mcp::CallToolResult& result) {
  tools::Result out;
  out.Text = mcp::RenderForModel(result);
  for (const mcp::ContentBlock& block : result.Content) {
    if (block.Type == "image") {
      provider::ContentPart part;
      part.Type = "image_url";
      std::string_view data(reinterpret_cast<const char*>(block.Data.data()), block.Data.size());
      part.ImageURL = provider::ImageURL{
          "data:" + block.MIMEType + ";base64," + base64::StdEncoding.EncodeToString(data), ""};
      out.ContentParts.push_back(std::move(part));
      continue;
    }
    // RenderForModel takes a whole result, so the block is wrapped in one of its own. A block that
    // renders to nothing adds no part.
    mcp::CallToolResult alone;
    alone.Content = {block};
    std::string text = mcp::RenderForModel(alone);
    if (!text.empty()) out.ContentParts.push_back(provider::ContentPart{"text", text, {}, {}});
  }
  if (!result.StructuredContent.empty()) {
    out.ContentParts.push_back(provider::ContentPart{
        "text", "[structuredContent]\n" + result.StructuredContent.bytes, {}, {}});
  }
  out.IsError = result.IsError;
  return out;
}

void registerMCPToolWithTrust(tools::Registry& registry, std::shared_ptr<mcp::Manager> manager,
                              bool trust, const mcp::ToolDef& tool) {
  std::weak_ptr<mcp::Manager> weak = manager;
  std::string name = tool.Name;
  auto handler = [weak, name](const Context& ctx,
                              const tools::ToolArguments& args) -> tools::TypedResult {
    auto m = weak.lock();
    if (!m) return {projectMCPToolResult({}), mcp::ErrManagerClosed};
    Result<mcp::CallToolResult> r = m->CallToolTyped(ctx, name, args.Raw());
    if (!r.ok()) return {projectMCPToolResult({}), r.err()};
    tools::Result projected = projectMCPToolResult(r.value());
    Error err;
    // The result is moved into the error, so it has to be projected before this. A failure the
    // tool itself reports thus gives both its content and an error.
    if (r.value().IsError) err = MakeError<mcp::ToolResultError>(std::move(r.value()));
    return {std::move(projected), std::move(err)};
  };
  tools::ToolOptions options;
  options.Deferred = true;
  // A server's read-only hint counts only when its annotations are trusted; the hint alone leaves
  // the tool not read-only.
  options.ReadOnly = trust && tool.Annotations.ReadOnlyHint;
  json::RawMessage schema = tool.InputSchema.empty()
                                ? json::RawMessage(R"({"type":"object","properties":{}})")
                                : tool.InputSchema;
  tools::ModuleRegistrar(registry, tools::HostModule)
      .registerTool(tool.Name, tool.Description, std::move(schema),
                    tools::AdaptTypedTool(std::move(handler)), std::move(options));
}

void registerMCPTool(tools::Registry& registry, std::shared_ptr<mcp::Manager> manager,
                     const mcp::ToolDef& tool) {
  // Trust is asked for before manager is moved into the next call. Without a manager the tool is
  // untrusted.
  bool trust = manager && manager->TrustsAnnotationsForTool(tool.Name);
  registerMCPToolWithTrust(registry, std::move(manager), trust, tool);
}

Error toggleMCPServer(tools::Registry& registry, MCPManager& manager, const std::string& name,
                      bool enabled) {
  std::shared_ptr<mcp::Manager> servers = manager.Servers();
  auto* program = dynamic_cast<ProgramMCPManager*>(&manager);
  if (!servers || !program) return ErrMCPToggleUnsupported;
  // The registration lock of the prepared connection serves as the update lock, so a switch
  // and a server coming up never interleave their registry changes.
  std::lock_guard<std::mutex> lock(program->registration_mu_);
  if (enabled) {
    if (Error err = servers->EnableServer(name)) return err;
    for (const mcp::ToolDef& tool : servers->ToolDefsForServer(name)) {
      registerMCPTool(registry, servers, tool);
    }
    return Error();
  }
  // Switching off runs in the reverse order of switching on: the tools leave the registry before
  // their server is disabled, whereas enabling needs the server first to have tools to register.
  for (const mcp::ToolDef& tool : servers->ToolDefsForServer(name)) registry.Unregister(tool.Name);
  return servers->DisableServer(name);
}

void installMCPTools(const std::shared_ptr<tools::Registry>& registry,
                     const std::shared_ptr<MCPManager>& manager,
                     const startup::Controller& controller) {
  if (!registry || !manager) return;
  std::shared_ptr<mcp::Manager> servers = manager->Servers();
  if (!servers) return;
  for (const mcp::ServerStatus& status : servers->ListServers()) {
    for (const mcp::ToolDef& tool : servers->ToolDefsForServer(status.Name)) {
      registerMCPTool(*registry, servers, tool);
    }
  }
  // Only a program manager can connect later through the controller; for others the tools listed
  // above are all that is registered here.
  if (controller) {
    if (auto* program = dynamic_cast<ProgramMCPManager*>(manager.get())) {
      program->ConnectPreparedThrough(controller, registry);
    }
  }
}

}  // namespace quelt::agent
