/*
 * Offers a user's automation schedules to the model as four tools: list, create, update and
 * delete. RegisterSchedules pairs each JSON schema with a handler wrapped by
 * tenantScheduleHandler, which finds the store anew for each call and then runs the real handler
 * on it. The create, update and delete handlers decode their arguments and check the few fields
 * they depend on before they touch the store. Apart from the permission mode, values such as
 * cadence and time are handed to the repository as given.
 */
#include "tools/schedule.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "tools/registry.h"
#include "tools/tool_modules.h"

namespace quelt::tools {

QUELT_JSON_INSTANTIATE(ScheduleRun);
QUELT_JSON_INSTANTIATE(Schedule);
QUELT_JSON_INSTANTIATE(ScheduleUpdate);

namespace {

constexpr std::string_view kSchedulesGroup = "schedules";

constexpr std::string_view kListSchedulesDescription =
    "List the user's saved automation schedules.";
constexpr std::string_view kCreateScheduleDescription =
    "Create an automation schedule for the user. Use this only after the desired task, cadence, "
    "time, and execution prompt are clear.\n\n"
    "Cadence must be \"once\", \"daily\", or \"weekly\". Time must be 24-hour HH:MM in the given "
    "IANA time_zone. When no time zone is specified, use the environment default: Asia/Shanghai "
    "(Beijing time) for cloud schedules, or the computer time zone for local schedules. The prompt "
    "should be the exact instruction the scheduled Agent run will execute.";
constexpr std::string_view kUpdateScheduleDescription =
    "Update an existing automation schedule. Pass only fields that should change. Use "
    "list_schedules first if you do not know the schedule id.";
constexpr std::string_view kDeleteScheduleDescription =
    "Delete an automation schedule. Use list_schedules first if you do not know the schedule id.";

// One answer for two cases: the registry is gone, or no store was found for the call.
constexpr std::string_view kScheduleStoreUnavailable = "schedule store is unavailable";

struct createScheduleArgs {
  std::string Title;
  std::string Cadence;
  std::string Time;
  std::string TimeZone;
  std::string Prompt;
  std::string PermissionMode;
};
QUELT_JSON_RECORD(createScheduleArgs, (Title, "title"), (Cadence, "cadence"), (Time, "time"),
                  (TimeZone, "time_zone"), (Prompt, "prompt"), (PermissionMode, "permission_mode"));

struct updateScheduleArgs {
  std::string ID;
  std::string Title;
  std::string Cadence;
  std::string Time;
  std::string TimeZone;
  std::string Prompt;
  // Optional so that an omitted value differs from false; a plain bool would disable a schedule
  // whenever the field was left out.
  std::optional<bool> Enabled;
  std::string PermissionMode;
};
QUELT_JSON_RECORD(updateScheduleArgs, (ID, "id"), (Title, "title"), (Cadence, "cadence"),
                  (Time, "time"), (TimeZone, "time_zone"), (Prompt, "prompt"), (Enabled, "enabled"),
                  (PermissionMode, "permission_mode"));

struct deleteScheduleArgs {
  std::string ID;
};
QUELT_JSON_RECORD(deleteScheduleArgs, (ID, "id"));

// {"schedules": [...]}; an empty store lists [] rather than null.
struct scheduleListResult {
  std::optional<std::vector<Schedule>> schedules;
};
QUELT_JSON_RECORD(scheduleListResult, (schedules, "schedules"));

// {"schedule": {...}}
struct scheduleResult {
  Schedule schedule;
};
QUELT_JSON_RECORD(scheduleResult, (schedule, "schedule"));

json::Value stringProperty(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

json::Value enumProperty(std::vector<std::string> values, std::string_view description) {
  return {{"type", "string"}, {"enum", std::move(values)}, {"description", description}};
}

// Builds the parameter schema of a tool. The result is already serialized, so later changes to the
// inputs have no effect on it.
json::RawMessage objectSchema(json::Value properties, std::vector<std::string> required) {
  json::Value schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when nothing is required, so the schema of list_schedules has no "required" key at
  // all.
  if (!required.empty()) schema["required"] = std::move(required);
  return json::RawMessage(json::Marshal(schema).value());
}

// Shared by the create and update schemas, so both offer the same choices. The list is built at
// first use and lives until the program ends, which makes returning a reference sound.
const std::vector<std::string>& cadences() {
  static const std::vector<std::string> values = {"once", "daily", "weekly"};
  return values;
}

// Serves both the schemas and normalizeSchedulePermissionMode, so what is offered and what is
// accepted agree. The error text in that function spells the modes out by hand and must be changed
// together with this list.
const std::vector<std::string>& permissionModes() {
  static const std::vector<std::string> values = {"full", "confirm", "readonly"};
  return values;
}

// An explicit empty object, so that "properties" is written as {} for a tool without arguments.
json::RawMessage listSchedulesSchema() { return objectSchema(json::Value::object(), {}); }

// time_zone and permission_mode are not required. The handler itself insists only on a prompt that
// is not blank; it does not check the other required fields.
json::RawMessage createScheduleSchema() {
  return objectSchema(
      {
          {"title", stringProperty("Short title shown in the automation list.")},
          {"cadence", enumProperty(cadences(), "How often to run the automation.")},
          {"time", stringProperty("Local time in 24-hour HH:MM format.")},
          {"time_zone",
           stringProperty("IANA time zone such as Asia/Shanghai (Beijing time). Cloud schedules "
                          "default to Asia/Shanghai when omitted; local schedules use the "
                          "computer time zone.")},
          {"prompt", stringProperty("Instruction to execute when the schedule runs.")},
          {"permission_mode",
           enumProperty(permissionModes(),
                        "Permission mode for scheduled runs. Defaults to full.")},
      },
      {"title", "cadence", "time", "prompt"});
}

// Only the id is required, since an update names just the fields to change.
json::RawMessage updateScheduleSchema() {
  return objectSchema(
      {
          {"id", stringProperty("Schedule id.")},
          {"title", stringProperty("Optional new title.")},
          {"cadence", enumProperty(cadences(), "Optional new cadence.")},
          {"time", stringProperty("Optional local time in 24-hour HH:MM format.")},
          {"time_zone", stringProperty("Optional IANA time zone for this schedule.")},
          {"prompt", stringProperty("Optional new execution instruction.")},
          {"enabled",
           {{"type", "boolean"}, {"description", "Whether the schedule should be enabled."}}},
          {"permission_mode",
           enumProperty(permissionModes(), "Optional permission mode for scheduled runs.")},
      },
      {"id"});
}

json::RawMessage deleteScheduleSchema() {
  return objectSchema({{"id", stringProperty("Schedule id.")}}, {"id"});
}

}  // namespace

// Gives the listed spelling whatever the case of the input: "FULL" becomes "full". An empty mode
// is valid and stays empty, which leaves the choice to the repository. Anything else, such as
// "admin", is an error.
quelt::Result<std::string> normalizeSchedulePermissionMode(std::string_view mode) {
  if (mode.empty()) return std::string();
  for (const std::string& known : permissionModes()) {
    if (AsciiEqualFold(mode, known)) return known;
  }
  return Errorf("invalid permission_mode %q: use \"full\", \"confirm\" or \"readonly\"", mode);
}

// The returned function holds a share of the repository, so the store stays alive as long as the
// handler does. The other handlers below do the same.
ToolFunc listSchedulesHandler(std::shared_ptr<ScheduleRepository> repository) {
  return [repository](const Context& ctx, const ToolArguments&) -> TextResult {
    quelt::Result<std::vector<Schedule>> schedules = repository->ListSchedules(ctx);
    if (!schedules.ok()) return {{}, schedules.err()};
    return marshalScheduleToolResult(scheduleListResult{std::move(schedules).value()});
  };
}

ToolFunc createScheduleHandler(std::shared_ptr<ScheduleRepository> repository) {
  return [repository](const Context& ctx, const ToolArguments& arguments) -> TextResult {
    createScheduleArgs args;
    if (Error err = arguments.Decode(&args)) return {{}, Errorf("parse args: %w", err)};
    // Trimming serves only this check: a prompt of blanks is refused, but an accepted one is
    // stored with its surrounding spaces.
    if (TrimSpace(args.Prompt).empty()) return {{}, NewError("prompt is required")};
    // Checked before the store is called, so a bad mode creates nothing.
    quelt::Result<std::string> mode = normalizeSchedulePermissionMode(args.PermissionMode);
    if (!mode.ok()) return {{}, mode.err()};
    Schedule request;
    request.Title = std::move(args.Title);
    request.Cadence = std::move(args.Cadence);
    request.Time = std::move(args.Time);
    request.TimeZone = std::move(args.TimeZone);
    request.Prompt = std::move(args.Prompt);
    request.PermissionMode = std::move(mode).value();
    quelt::Result<Schedule> created = repository->CreateSchedule(ctx, request);
    if (!created.ok()) return {{}, created.err()};
    return marshalScheduleToolResult(scheduleResult{std::move(created).value()});
  };
}

ToolFunc updateScheduleHandler(std::shared_ptr<ScheduleRepository> repository) {
  return [repository](const Context& ctx, const ToolArguments& arguments) -> TextResult {
    updateScheduleArgs args;
    if (Error err = arguments.Decode(&args)) return {{}, Errorf("parse args: %w", err)};
    // Without this check a blank id would reach the store. The id itself is passed on untrimmed.
    if (TrimSpace(args.ID).empty()) return {{}, NewError("id is required")};
    quelt::Result<std::string> mode = normalizeSchedulePermissionMode(args.PermissionMode);
    if (!mode.ok()) return {{}, mode.err()};
    ScheduleUpdate update;
    update.Title = std::move(args.Title);
    update.Cadence = std::move(args.Cadence);
    update.Time = std::move(args.Time);
    update.TimeZone = std::move(args.TimeZone);
    update.Prompt = std::move(args.Prompt);
    update.PermissionMode = std::move(mode).value();
    // Copied as an optional, so the repository can tell three cases apart: enable, disable and not
    // mentioned.
    update.Enabled = args.Enabled;
    // args.ID is the one string not moved into the update, so it is still intact here.
    quelt::Result<Schedule> updated = repository->UpdateSchedule(ctx, args.ID, update);
    if (!updated.ok()) return {{}, updated.err()};
    return marshalScheduleToolResult(scheduleResult{std::move(updated).value()});
  };
}

ToolFunc deleteScheduleHandler(std::shared_ptr<ScheduleRepository> repository) {
  return [repository](const Context& ctx, const ToolArguments& arguments) -> TextResult {
    deleteScheduleArgs args;
    if (Error err = arguments.Decode(&args)) return {{}, Errorf("parse args: %w", err)};
    if (TrimSpace(args.ID).empty()) return {{}, NewError("id is required")};
    if (Error err = repository->DeleteSchedule(ctx, args.ID)) return {{}, err};
    // Answers in plain text, unlike the other three tools, because there is no schedule left to
    // return as JSON.
    return {Sprintf("deleted schedule %s", args.ID), {}};
  };
}

// Wraps a handler builder so that the store is chosen for each call from its context. The registry
// is held weakly because it keeps the registered handlers; a shared pointer here would form a
// cycle and neither would be freed.
ToolFunc tenantScheduleHandler(std::weak_ptr<const Registry> registry,
                               std::shared_ptr<ScheduleRepository> fallback,
                               ScheduleHandlerBuilder build) {
  return [registry = std::move(registry), fallback = std::move(fallback), build = std::move(build)](
             const Context& ctx, const ToolArguments& arguments) -> TextResult {
    // The locked pointer keeps the registry alive until the call has finished.
    std::shared_ptr<const Registry> live = registry.lock();
    if (!live) return {{}, NewError(std::string(kScheduleStoreUnavailable))};
    quelt::Result<std::shared_ptr<ScheduleRepository>> repository =
        live->scheduleStoreForContext(ctx, fallback);
    if (!repository.ok()) return {{}, repository.err()};
    // A lookup can succeed and still give no store, for instance when there is no resolver and the
    // fallback is null. The builders do not check for null, so this must come first.
    if (!*repository) return {{}, NewError(std::string(kScheduleStoreUnavailable))};
    // The handler is built for this one call and dropped afterwards, so a store found for one
    // context is never reused for another.
    return build(std::move(repository).value())(ctx, arguments);
  };
}

void RegisterSchedules(Registry& registry) {
  // A registry with host persistence is to fall back to the desktop's own schedule file; that
  // store is not part of this program yet, so for now only an installed resolver serves the
  // tools and every call without one answers that the store is unavailable.
  std::shared_ptr<ScheduleRepository> fallback;
  // The registry must already be owned by a shared_ptr. Otherwise this weak pointer is empty and
  // each call answers that the store is unavailable.
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  // Captures locals by reference, so it may be used only inside this function.
  // tenantScheduleHandler takes its arguments by value, so the handlers it returns can outlive
  // these locals.
  auto wrap = [&](ScheduleHandlerBuilder build) {
    return tenantScheduleHandler(weak, fallback, std::move(build));
  };
  ModuleRegistrar schedules = registry.Module(SchedulesModule);
  const std::string group(kSchedulesGroup);
  // Only listing is registered as read-only; the other three tools change the store.
  schedules.RegisterReadOnlyDeferred("list_schedules", std::string(kListSchedulesDescription),
                                     listSchedulesSchema(), wrap(listSchedulesHandler), group);
  schedules.RegisterDeferred("create_schedule", std::string(kCreateScheduleDescription),
                             createScheduleSchema(), wrap(createScheduleHandler), group);
  schedules.RegisterDeferred("update_schedule", std::string(kUpdateScheduleDescription),
                             updateScheduleSchema(), wrap(updateScheduleHandler), group);
  schedules.RegisterDeferred("delete_schedule", std::string(kDeleteScheduleDescription),
                             deleteScheduleSchema(), wrap(deleteScheduleHandler), group);
}

}  // namespace quelt::tools
