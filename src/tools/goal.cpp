/*
 * Lets the model create, read, pause, block or complete its session's goal through three
 * registered tools. A handler takes the controller from the request context, checks any arguments
 * it uses, calls the controller and turns the snapshot it gets back into indented JSON. No goal
 * state is kept here, so the reply shows what the controller returned and not what was asked for.
 * Arguments are checked before the controller is called, so a refused call leaves the goal
 * untouched.
 */
#include "tools/goal.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "tools/context_values.h"
#include "tools/registry.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// Storing and lookup both pass this object's address, so it needs static storage and both must use
// this same object.
const ctxKey kGoalControllerKey{"goal_controller"};

constexpr std::string_view kGoalsGroup = "goals";

// The promised failure on an unfinished goal rests on createGoalHandler setting CreateOnly; the
// controller does the refusing.
constexpr std::string_view kCreateGoalDescription =
    "Create a persistent goal for the current session only when the user explicitly asks to "
    "start goal mode or set a goal; do not infer goals from ordinary tasks. Set token_budget only "
    "when the user explicitly asks for a token budget. Fails if the session already has an "
    "unfinished goal (active, paused, blocked or limited); only the user can replace it.";
constexpr std::string_view kGetGoalDescription =
    "Read the persistent goal for the current session, if one exists, including its status, "
    "token budget, tokens and time used, and remaining token budget.";
// The Registration test pins the opening words and the five line breaks, so a reworded text may
// need the test changed too.
constexpr std::string_view kUpdateGoalDescription =
    "Update the current session goal status.\n"
    "Use status=\"completed\" only when the objective is actually achieved and no required work "
    "remains, proven requirement by requirement against current evidence; do not mark it "
    "complete because you are stopping work or the budget is nearly used.\n"
    "Use status=\"blocked\" only when the same blocking condition has repeated for at least three "
    "consecutive goal turns (the user turn and automatic continuations) and progress is "
    "impossible without user input or an external state change; not because the work is hard, "
    "slow or uncertain. A resumed goal starts a fresh count.\n"
    "Use status=\"paused\" only when the user explicitly asks to pause this goal, never on your "
    "own initiative; report the result and stop goal work.\n"
    "You cannot resume a goal or set budget or usage limits; the user and the runtime control "
    "those.\n"
    "When marking a goal with a token budget completed, report the final token usage from the "
    "tool result to the user.";

struct createGoalArgs {
  std::string Objective;
  // Optional keeps an omitted budget apart from 0: omitted means no budget, while 0 is refused.
  std::optional<int64_t> TokenBudget;
};
QUELT_JSON_RECORD(createGoalArgs, (Objective, "objective"), (TokenBudget, "token_budget"));

struct updateGoalArgs {
  std::string Status;
};
QUELT_JSON_RECORD(updateGoalArgs, (Status, "status"));

// {"goal": ...}
struct goalResult {
  std::optional<GoalSnapshot> goal;
};
// The key has no kOmitEmpty, so a session without a goal gives {"goal": null} instead of an empty
// object.
QUELT_JSON_RECORD(goalResult, (goal, "goal"));

// The completion of a goal with a budget; keys in byte order.
struct goalCompletionResult {
  std::string report;
  GoalSnapshot goal;
};
QUELT_JSON_RECORD(goalCompletionResult, (report, "completion_budget_report"), (goal, "goal"));

// Built on the first call and shared by the three handlers, which keeps their answer identical.
const Error& errGoalModeNotAvailable() {
  static const Error err = NewError("goal mode is not available for this session");
  return err;
}

// Marshal writes the keys in byte order whatever their order here; the Registration test compares
// the exact bytes.
json::RawMessage createGoalSchema() {
  json::Value schema = {
      {"type", "object"},
      {"properties",
       {{"objective", {{"type", "string"}, {"description", "Concrete objective for the goal."}}},
        {"token_budget",
         {{"type", "integer"},
          {"description",
           "Positive token budget for the goal. Omit unless the user explicitly requested a "
           "token budget."}}}}},
      {"required", json::Value::array({"objective"})},
  };
  return json::RawMessage(json::Marshal(schema).value());
}

json::RawMessage getGoalSchema() {
  return json::RawMessage(R"({"type":"object","properties":{}})");
}

// Offers "complete" beside "completed"; updateGoalHandler folds the two into one, so the
// controller gets only "completed".
json::RawMessage updateGoalSchema() {
  json::Value schema = {
      {"type", "object"},
      {"properties",
       {{"status",
         {{"type", "string"},
          {"enum", json::Value::array({"completed", "complete", "blocked", "paused"})}}}}},
      {"required", json::Value::array({"status"})},
  };
  return json::RawMessage(json::Marshal(schema).value());
}

}  // namespace

Context WithGoalController(const Context& ctx, GoalController controller) {
  // Returning ctx as it is means a controller stored further out stays visible.
  if (!controller.Get || !controller.Set) return ctx;
  return WithValue(ctx, &kGoalControllerKey, std::move(controller));
}

std::pair<GoalController, bool> GoalControllerFromContext(const Context& ctx) {
  const GoalController* c = ctx.ValueAs<GoalController>(&kGoalControllerKey);
  if (!c || !c->Get || !c->Set) return {GoalController{}, false};
  return {*c, true};
}

// Works on a copy, so the caller's snapshot keeps its own RemainingTokens. A budget of 5000 with 0
// used gives 5000; 1000 with 1200 used gives max(-200, 0) = 0. Without a positive budget the field
// is passed on as it came.
GoalSnapshot withRemainingTokens(const GoalSnapshot& goal) {
  GoalSnapshot out = goal;
  if (goal.TokenBudget > 0) {
    out.RemainingTokens = std::max<int64_t>(goal.TokenBudget - goal.TokensUsed, 0);
  }
  return out;
}

TextResult marshalGoalToolResult(const std::optional<GoalSnapshot>& goal) {
  goalResult result;
  if (goal) result.goal = withRemainingTokens(*goal);
  return marshalGoalResult(result);
}

TextResult createGoalHandler(const Context& ctx, const ToolArguments& arguments) {
  auto [controller, present] = GoalControllerFromContext(ctx);
  if (!present) return {{}, errGoalModeNotAvailable()};
  createGoalArgs args;
  if (Error err = arguments.Decode(&args)) return {{}, Errorf("invalid args: %w", err)};
  // Trimming comes before the empty check, so an objective of three spaces is refused as missing.
  std::string objective(TrimSpace(args.Objective));
  if (objective.empty()) return {{}, NewError("objective is required")};
  // CreateOnly leaves it to the controller to decide whether an unfinished goal stands in the way,
  // and its error is passed on unchanged below.
  GoalUpdate update{.Objective = std::move(objective), .Status = "active", .CreateOnly = true};
  if (args.TokenBudget) {
    if (*args.TokenBudget <= 0) return {{}, NewError("token_budget must be positive")};
    update.TokenBudget = *args.TokenBudget;
    // The controller counts TokenBudget only with this flag, so the two must be set together.
    update.HasTokenBudget = true;
  }
  quelt::Result<std::optional<GoalSnapshot>> goal = controller.Set(ctx, update);
  if (!goal.ok()) return {{}, goal.err()};
  return marshalGoalToolResult(goal.value());
}

TextResult getGoalHandler(const Context& ctx, const ToolArguments&) {
  auto [controller, present] = GoalControllerFromContext(ctx);
  if (!present) return {{}, errGoalModeNotAvailable()};
  quelt::Result<std::optional<GoalSnapshot>> goal = controller.Get(ctx);
  if (!goal.ok()) return {{}, goal.err()};
  return marshalGoalToolResult(goal.value());
}

TextResult updateGoalHandler(const Context& ctx, const ToolArguments& arguments) {
  auto [controller, present] = GoalControllerFromContext(ctx);
  if (!present) return {{}, errGoalModeNotAvailable()};
  updateGoalArgs args;
  if (Error err = arguments.Decode(&args)) return {{}, Errorf("invalid args: %w", err)};
  // Looser than the schema's enum: " Blocked" becomes "blocked", and "Complete " becomes
  // "complete" and then "completed".
  std::string status = ToLower(TrimSpace(args.Status));
  if (status == "complete") status = "completed";
  // "active" is refused here, which is what keeps the model from resuming a goal.
  if (status != "completed" && status != "blocked" && status != "paused") {
    return {{}, NewError("status must be completed, complete, blocked, or paused")};
  }
  // Serves only to find out whether a goal exists, since an update must not reach Set without one.
  // The reply is built from what Set returns.
  quelt::Result<std::optional<GoalSnapshot>> current = controller.Get(ctx);
  if (!current.ok()) return {{}, current.err()};
  if (!current.value()) return {{}, NewError("no goal is set for this session")};

  // Objective stays empty and HasTokenBudget false, which tells the controller to keep both as
  // they are.
  quelt::Result<std::optional<GoalSnapshot>> goal =
      controller.Set(ctx, GoalUpdate{.Status = status});
  if (!goal.ok()) return {{}, goal.err()};
  const std::optional<GoalSnapshot>& updated = goal.value();
  // Looks at the stored status, not the requested one, so the report appears only if the
  // controller really completed the goal.
  if (updated && updated->Status == "completed" && updated->TokenBudget > 0) {
    // The report gives raw usage, such as 1200 of 1000, while the goal beside it shows 0
    // remaining.
    return marshalGoalResult(goalCompletionResult{
        .report = Sprintf("Goal achieved. Report final budget usage to the user: tokens used: %d "
                          "of %d; time used: %d seconds.",
                          updated->TokensUsed, updated->TokenBudget, updated->TimeUsedSeconds),
        .goal = withRemainingTokens(*updated)});
  }
  return marshalGoalToolResult(updated);
}

void RegisterGoals(Registry& registry) {
  ModuleRegistrar core = registry.Module(CoreModule);
  core.RegisterDeferred("create_goal", std::string(kCreateGoalDescription), createGoalSchema(),
                        createGoalHandler, std::string(kGoalsGroup));
  core.RegisterReadOnlyDeferred("get_goal", std::string(kGetGoalDescription), getGoalSchema(),
                                getGoalHandler, std::string(kGoalsGroup));
  // Being registered as read-only lets this tool run without approval in the "confirm" and
  // "readonly" modes, although it changes the goal's status; the PermissionModes test relies on
  // that.
  core.RegisterReadOnlyDeferred("update_goal", std::string(kUpdateGoalDescription),
                                updateGoalSchema(), updateGoalHandler, std::string(kGoalsGroup));
}

}  // namespace quelt::tools
