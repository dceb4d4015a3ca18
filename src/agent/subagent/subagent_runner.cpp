/*
 * Runs a typed sub-agent as a nested turn loop and turns its outcome into a text and an error. Run
 * first makes its checks and picks a provider and model, and only then records a state and emits
 * the begin event, so a refusal leaves neither behind. After the begin event nothing returns
 * early: failures are kept in err and pass through the shared end steps, which pair the begin with
 * an end event and a finished state. Nesting depth and run settings travel in the context, while
 * the default provider and model are shared by concurrent runs and read under mu_.
 */
#include "agent/subagent/subagent_runner.h"

#include <algorithm>
#include <utility>

#include "agent/events/events.h"
#include "agent/events/sequence_id.h"
#include "agent/loop/loop.h"
#include "agent/loop/loop_approval_batch.h"
#include "agent/loop/subagent_partial.h"
#include "agent/run/run_execution.h"
#include "agent/services/runtime_adapter.h"
#include "agent/subagent/subagent_prompt.h"
#include "agent/turn/language.h"
#include "agent/turn/user_context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "modelcatalog/catalog.h"
#include "modelinfo/modelinfo.h"
#include "protocol/turn_events.h"
#include "provider/provider.h"
#include "tools/background_tasks.h"
#include "tools/context_values.h"
#include "tools/planning.h"
#include "tools/subagent_outcome.h"

namespace quelt::agent {
namespace {

// The address of this constant is the context key; its value is not used. Setter and getter must
// both refer to this same object.
const int kNestingDepthKey = 0;

std::string joinNames(const AgentDefMap& defs) {
  std::string out;
  for (const auto& [name, def] : defs) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Uses whole seconds where they are exact, then milliseconds below one second, then fractional
// seconds: 120000 ms gives "120s", 300 ms gives "300ms" and 1500 ms gives "1.5s". Zero passes the
// first test and reads "0s".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Sprintf("%ds", d.count() / 1000);
  if (d.count() < 1000) return Sprintf("%dms", d.count());
  return Sprintf("%gs", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// A context that carries no depth counts as the top level, so an ordinary turn needs no setup
// before it spawns.
int64_t subAgentDepth(const Context& ctx) {
  const int64_t* v = ctx.ValueAs<int64_t>(&kNestingDepthKey);
  return v ? *v : 0;
}

Context withSubAgentDepth(const Context& ctx, int64_t depth) {
  return WithValue(ctx, &kNestingDepthKey, depth);
}

// Members are initialised in declaration order, which this list relies on: clock_ reads opts_, and
// states_ takes clock_. Since clock_ is a reference, a clock given in the options must outlive the
// runner.
SubAgentRunner::SubAgentRunner(SubAgentRunnerOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock ? *opts_.clock : RealClock()),
      states_(clock_) {}

std::vector<tools::AgentInfo> SubAgentRunner::ListAgents() {
  std::vector<tools::AgentInfo> out;
  const AgentDefMap defs = opts_.definitions ? opts_.definitions() : allAgentDefs();
  for (const auto& [name, def] : defs) out.push_back({def.Name, def.Description});
  return out;
}

void SubAgentRunner::ConfigureProvider(std::shared_ptr<provider::Provider> p, std::string model) {
  MutexLock lock(mu_);
  provider_ = std::move(p);
  // An empty name keeps the earlier model, so a provider can be replaced without losing the
  // default model.
  if (!model.empty()) model_ = std::move(model);
}

void SubAgentRunner::ClearProvider() {
  MutexLock lock(mu_);
  // The model name stays. A run already under way holds its own shared pointer and keeps its
  // provider.
  provider_.reset();
}

std::pair<std::shared_ptr<provider::Provider>, std::string> SubAgentRunner::providerRuntime()
    const {
  // Both values are copied under one lock, so a caller cannot get the provider of one
  // configuration with the model of another.
  MutexLock lock(mu_);
  return {provider_, model_};
}

std::chrono::milliseconds SubAgentRunner::timeoutFor(const AgentDef& def) const {
  if (opts_.defaultTimeout.count() > 0) return opts_.defaultTimeout;
  if (def.TimeoutMs > 0) return std::chrono::milliseconds(def.TimeoutMs);
  return std::chrono::seconds(600);
}

tools::SubAgentRunResult SubAgentRunner::Run(const Context& parent_ctx, std::string_view agent_type,
                                             std::string_view task) {
  const std::string type(agent_type);
  // 1. Planning allows only the read-only types.
  if (tools::IsPlanning(parent_ctx) && type != "explore" && type != "plan") {
    return {"", NewError("Plan mode permits only explore and plan sub-agents; implementation and "
                         "verification require execution mode")};
  }
  // 2. The type.
  const AgentDefMap defs = opts_.definitions ? opts_.definitions() : allAgentDefs();
  auto found = defs.find(type);
  if (found == defs.end()) {
    return {"", Errorf("unknown agent type %q; available: %s", type, joinNames(defs))};
  }
  const AgentDef def = found->second;
  // 3. Depth.
  const int64_t depth = subAgentDepth(parent_ctx);
  // Contexts at depth 0, 1 and 2 may spawn; one at depth 3 is refused.
  if (depth >= kMaxSubAgentDepth) {
    return {"", Errorf("maximum agent nesting depth (%d) reached — cannot spawn another sub-agent",
                       kMaxSubAgentDepth)};
  }
  // The strong reference is held until Run returns, so the registry cannot go away in the middle
  // of a run.
  std::shared_ptr<tools::Registry> registry = opts_.registry.lock();
  if (!registry) return {"", NewError("sub-agent tool registry is closed")};
  // 4. The run's permission mode.
  Result<Context> bound = bindRunPermission(parent_ctx, registry->Mode());
  if (!bound.ok()) return {"", bound.err()};
  // From here ctx is the run's context. parent_ctx is kept for the begin and end events and for
  // telling whether the parent itself has ended.
  Context ctx = *bound;
  // 5. Provider and model: the parent turn's provider, else one resolved for the sub-agent
  // itself, and in any case a tenant's own provider.
  auto [provider, model] = providerRuntime();
  const bool sandbox = registry->SandboxRequired();
  std::function<void()> release_admission;
  CancelFunc cancel_admission;
  // Covers each return below, so a failed lookup or a missing workspace also gives the admission
  // back. Both functions are empty when no admission was asked for; after a refused one only the
  // cancel is set, and it just ends the derived context.
  ScopeExit admission_end{[&] {
    if (release_admission) release_admission();
    if (cancel_admission) cancel_admission();
  }};
  // This branch leaves the configured default in model; step 8 replaces it if the context names an
  // active model.
  if (std::shared_ptr<provider::Provider> active = activeProviderFromContext(ctx)) {
    provider = std::move(active);
  } else if (opts_.independentRuntime && !sandbox) {
    if (opts_.independentAdmission) {
      // The cancellable context is made before admission is asked for, so the holder of the cancel
      // function can also stop the provider lookup that follows.
      auto [admitted, cancel_admitted] = WithCancel(ctx);
      ctx = admitted;
      cancel_admission = cancel_admitted;
      Result<std::function<void()>> release = opts_.independentAdmission(cancel_admitted);
      if (!release.ok()) return {"", release.err()};
      release_admission = std::move(*release);
    }
    Result<providerRuntimeSnapshot> snapshot = opts_.independentRuntime(ctx);
    if (!snapshot.ok()) return {"", snapshot.err()};
    provider = snapshot->provider;
    model = snapshot->model;
    // With provider and model stored in the context, a nested sub-agent whose context derives from
    // this one takes the first branch above and does not ask for a second admission.
    if (provider) ctx = contextWithActiveProvider(ctx, provider);
    ctx = ContextWithActiveModel(ctx, model);
    // The parent's effort was chosen for another model, so it is removed first. It is replaced
    // only when the snapshot names a catalogue model.
    ctx = provider::WithoutReasoningEffort(ctx);
    if (const std::shared_ptr<const modelcatalog::Model>& m = snapshot->catalogModel) {
      ctx = provider::WithReasoningEffort(ctx, m->Reasoning.Default);
      protocol::RunModelCapabilities caps;
      caps.SupportsImageInput = std::find(m->InputModalities.begin(), m->InputModalities.end(),
                                          "image") != m->InputModalities.end();
      caps.ContextWindow = m->ContextWindow.value;
      ctx = contextWithIndependentCapabilities(ctx, caps);
    }
  }
  // A tenant's provider replaces even an active one. A blank tenant model keeps the model chosen
  // so far.
  if (auto [tenant, tenant_model] = providerOverrideFromContext(ctx); tenant) {
    provider = std::move(tenant);
    if (!TrimSpace(tenant_model).empty()) model = tenant_model;
  } else if (sandbox) {
    // In a sandbox an active provider is not enough: without a tenant override the run ends here.
    return {"", NewError("web sub-agent requires a tenant provider")};
  }
  // 6. A cloud sandbox run needs its workspace and whose it is.
  if (sandbox) {
    if (!tools::SandboxWorkspaceFromContext(ctx)) {
      return {"", NewError("web sub-agent requires a sandbox workspace")};
    }
    const tools::SandboxIdentity who = tools::SandboxIdentityFromContext(ctx);
    // Identifiers made only of whitespace count as missing.
    if (TrimSpace(who.UserID).empty() || TrimSpace(who.SessionID).empty()) {
      return {"", NewError("web sub-agent requires tenant and session identity")};
    }
  }
  // 7.
  if (!provider) return {"", NewError("sub-agent model service is not configured")};
  // 8. Model and context window; the capabilities of the run (or the sub-agent's own model) win.
  int64_t window = opts_.contextWindow;
  if (std::string active = ActiveModelFromContext(ctx); !active.empty()) {
    model = active;
    // A size below 1 means the model's window is unknown, and the configured one is used instead.
    const int64_t known = modelinfo::ForModel(model).ContextWindow;
    window = known >= 1 ? known : opts_.contextWindow;
  }
  const std::optional<protocol::RunModelCapabilities> capabilities =
      runSSHExecutionCapabilitiesFromContext(ctx);
  if (capabilities && capabilities->ContextWindow > 0) window = capabilities->ContextWindow;
  // 9.
  const std::string workspace = registry->EffectiveUserRoot(ctx);
  log::Info("sub-agent started", "type", type, "model", model, "workspace", workspace, "depth",
            depth);
  // 10. Identity and state.
  const Time started = clock_.Now();
  const std::string id = timeSequenceID("sub_" + type, started);
  states_.startState({.ID = id,
                      .SessionID = tools::SessionIDFromContext(ctx),
                      .RootRunID = OpIDFromContext(ctx),
                      .Agent = type,
                      .Task = std::string(task),
                      .Status = "running",
                      .StartedAt = started.UnixMilli()});
  // 11.
  {
    auto ev = std::make_shared<protocol::EventSubagentBegin>();
    ev->SubagentID = id;
    ev->ID = id;
    // Only a top-level spawn names its parent call. Deeper down the call was made inside a
    // sub-agent, whose own tool-call events are held back by the hook set below.
    if (depth == 0) ev->ParentCallID = tools::ToolCallIDFromContext(ctx);
    ev->Agent = type;
    ev->Task = std::string(task);
    emit(parent_ctx, std::move(ev));
  }
  // 12-13. The child context under the deadline.
  const std::chrono::milliseconds limit = timeoutFor(def);
  // The deadline is measured on the context's clock. Replacing clock_ changes the recorded times
  // and the logged duration but not the moment the run expires.
  auto [deadline_ctx, cancel] = WithDeadline(ctx, Context::Clock::now() + limit);
  // Each run gets a scope of its own, so closing it after the loop does not touch approvals that
  // belong to the parent or to a sibling.
  Context child =
      contextWithSubagentApprovalScope(deadline_ctx, std::make_shared<subagentApprovalScope>());
  child = withSubAgentDepth(child, depth + 1);
  // The owner ID must equal the one passed to StopBackgroundTasksByOwner in the end steps, or the
  // sub-agent's tasks would not be found there.
  child = tools::ContextWithBackgroundOwner(
      child, {.ID = id, .AgentName = "sub:" + type, .AgentType = type, .Depth = depth + 1});
  // The sub-agent's loop speaks to its parent only through its result and the begin and end
  // events: its own message, tool-call and error events would read as the parent turn's.
  child = ContextWithEmitHooks(
      child, std::make_shared<const EmitHooks>(
                 EmitHooks{nullptr, [](const Context&, protocol::Event&) { return false; }}));
  // A missing or blank language becomes zh-CN. The one value serves the prompt, the loop and the
  // failure text, so these agree.
  const std::string language = [&] {
    std::string lang = std::string(TrimSpace(responseLanguageFromContext(ctx)));
    return lang.empty() ? std::string("zh-CN") : lang;
  }();

  std::string text;
  Error err;
  // 14. Tools.
  std::shared_ptr<tools::Registry> subset = registry->Subset(def.AllowedTools);
  // A child that will run at depth 1 or 2 gets the spawn tool; one at depth 3 does not.
  // shared_from_this needs the runner to be owned by a shared_ptr.
  if (depth + 1 < kMaxSubAgentDepth) tools::RegisterSpawnAgent(*subset, shared_from_this());
  // 15. Prompt.
  Result<std::string> shown = promptWorkspaceForContext(child, workspace);
  if (!shown.ok()) {
    // The begin event is already out, so this failure is kept for the end steps instead of being
    // returned here. The text stays empty.
    err = shown.err();
  } else {
    std::string system_prompt =
        buildSubAgentSystemPrompt(def.SystemPrompt, *shown, language) + userPrompt(ctx);
    // The cast gives null both when there is no workspace and when the workspace does not offer
    // such instructions; the section is then left out.
    if (auto* storage = dynamic_cast<SandboxStorageInstructionsSource*>(
            tools::SandboxWorkspaceFromContext(ctx).get())) {
      if (std::string text = storage->SandboxStorageInstructions(); !text.empty()) {
        system_prompt += "\n\n# Persistent files\n" + text;
      }
    }
    // 16. Messages and the loop.
    std::vector<provider::Message> messages;
    if (def.InheritContext) {
      if (const std::vector<provider::Message>* parent = ParentMessagesFromContext(ctx)) {
        // An empty transcript adds neither message. Otherwise the fixed assistant reply separates
        // the transcript from the task, so two user messages do not follow each other.
        if (std::string inherited = inheritParentContext(*parent); !inherited.empty()) {
          provider::Message u;
          u.Role = "user";
          u.Content = "[Parent Agent Context — full conversation history]\n" + inherited;
          provider::Message a;
          a.Role = "assistant";
          a.Content =
              "Understood. I have the full context of what the parent agent has done so far. "
              "I'll proceed with my task.";
          messages.push_back(std::move(u));
          messages.push_back(std::move(a));
        }
      }
    }
    provider::Message t;
    t.Role = "user";
    t.Content = std::string(task);
    messages.push_back(std::move(t));

    LoopConfig cfg;
    cfg.Provider = provider;
    cfg.Model = model;
    cfg.MaxTokens = opts_.maxTokens < 1 ? 4096 : opts_.maxTokens;
    cfg.Temperature = opts_.temperature;
    cfg.ContextWindow = window;
    cfg.SSHExecutionCapabilities = capabilities;
    cfg.AutoCompact = opts_.autoCompact;
    cfg.Registry = subset;
    cfg.Messages = std::move(messages);
    cfg.MaxIterations = def.MaxIterations;
    cfg.ToolTimeout = opts_.toolTimeout;
    cfg.Workspace = workspace;
    cfg.AgentName = "sub:" + type;
    cfg.IsSubAgent = true;
    cfg.AgentType = type;
    cfg.SubAgentID = id;
    // The prompt is captured by value, so it stays the same for the whole run however often the
    // loop asks for it.
    cfg.BuildSystemPrompt = [system_prompt] { return system_prompt; };
    const std::vector<provider::Message> instructions = userAgentInstructions(ctx);
    cfg.BuildAgentInstructions = [instructions] { return instructions; };
    cfg.ResponseLanguage = language;
    auto [result, loop_err] = runLoop(child, std::move(cfg));
    // 17. The result.
    const bool timed_out = Is(deadline_ctx.Err(), DeadlineExceeded);
    cancel();
    // What the sub-agent left waiting for the user is finished now that it has ended.
    const Error cleanup = finishSubagentApprovalScope(child);
    err = cleanup ? Join(loop_err, cleanup) : loop_err;
    if (!err && !result) err = NewError("sub-agent returned no result");
    // The sub-agent's own deadline or cancellation keeps its text but not its identity: the
    // parent's loop would take it for the end of its own context and fail the whole turn.
    if (err && !parent_ctx.Err() && (Is(err, DeadlineExceeded) || Is(err, Canceled))) {
      // Only the message is carried over, so Is() no longer matches the deadline or cancellation.
      // When the parent has ended too, the error keeps its identity.
      err = NewError(err.Message());
    }
    if (!err) {
      text = result->Content;
    } else {
      // The time-out wording is used only if the approval cleanup succeeded; a cleanup error turns
      // the message into a plain failure.
      err = timed_out && !cleanup
                ? Errorf("sub-agent %s timed out after %s: %w", type, durationText(limit), err)
                : Errorf("sub-agent %s failed: %w", type, err);
      const SubAgentPartialTexts frame = subAgentPartialText(language);
      std::string findings = result ? result->PartialContent : "";
      // The partial marker is joined only when there is something to show, because callers and the
      // recorded outcome use it to tell partial work from none.
      if (!findings.empty()) {
        err = Join(err, tools::ErrSubagentPartial);
      } else {
        findings = frame.noFindings;
      }
      const std::string_view sep = subAgentTitleSeparator(language);
      text = Sprintf("%s%s%s\n\n%s%s\n%s", frame.incompleteTitle, sep, err.Message(),
                     frame.findingsLabel, sep, findings);
    }
  }
  // 18. End steps.
  registry->StopBackgroundTasksByOwner(id);
  // On the path where the prompt failed, this is the call that releases the deadline context;
  // after a loop it repeats the earlier one.
  cancel();
  {
    auto ev = std::make_shared<protocol::EventSubagentEnd>();
    ev->SubagentID = id;
    ev->ID = id;
    ev->Agent = type;
    ev->Result = text;
    ev->IsError = static_cast<bool>(err);
    ev->Outcome = tools::SubagentOutcome(err);
    emit(parent_ctx, std::move(ev));
  }
  log::Info("sub-agent finished", "type", type, "duration",
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Since(started)));
  states_.finishState(id, text, err);
  return {text, err};
}

}  // namespace quelt::agent
