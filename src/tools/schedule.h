// Schedule tools: list_schedules, create_schedule, update_schedule and delete_schedule let the
// model manage the user's automation schedules (prompts the system runs by itself once, daily or
// weekly at a local time).
//
// The tools are thin: they decode the arguments, check the one field each needs, call the
// schedule store of this call and show its answer. Which store serves a call is decided per call
// by the registry (the installed resolver, else the fallback), so a resolver installed after
// registration takes effect at once. Normalising, validating, timing and running schedules are
// the store's and the schedule runner's. The handlers keep no state between calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "tools/registry_services.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// Registers the four tools in the module "schedules", deferred in the group "schedules";
// list_schedules is read-only. Registration never fails; without a store every call answers
// "schedule store is unavailable".
void RegisterSchedules(Registry& registry);

// A permission mode for scheduled runs as the store expects it: "full", "confirm" or "readonly"
// given in any letter case comes back in lower case, an empty mode stays empty (the store's
// default, or the stored value of a change), anything else is refused rather than quietly widened
// to "full".
quelt::Result<std::string> normalizeSchedulePermissionMode(std::string_view mode);

// The handlers over one store.
ToolFunc listSchedulesHandler(std::shared_ptr<ScheduleRepository> repository);
ToolFunc createScheduleHandler(std::shared_ptr<ScheduleRepository> repository);
ToolFunc updateScheduleHandler(std::shared_ptr<ScheduleRepository> repository);
ToolFunc deleteScheduleHandler(std::shared_ptr<ScheduleRepository> repository);

// Builds a handler over a store.
using ScheduleHandlerBuilder =
    std::function<ToolFunc(std::shared_ptr<ScheduleRepository> repository)>;
// On every call asks the registry for the store of this call (its resolver, else `fallback`),
// builds the handler over it and runs it; a resolver error is the call's error. The registry is
// held weakly, so its own table does not keep it alive.
ToolFunc tenantScheduleHandler(std::weak_ptr<const Registry> registry,
                               std::shared_ptr<ScheduleRepository> fallback,
                               ScheduleHandlerBuilder build);

// Any value as the schedule tools write it: indented by two spaces, no prefix.
template <class T>
TextResult marshalScheduleToolResult(const T& value) {
  quelt::Result<std::string> text = json::MarshalIndent(value, "", "  ");
  if (!text.ok()) return {{}, text.err()};
  return {std::move(text).value(), {}};
}

}  // namespace quelt::tools
