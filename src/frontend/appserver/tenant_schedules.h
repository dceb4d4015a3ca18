// The schedule routes of a web server: every request works on the schedules of the signed-in web
// user, kept by that user's tenant schedule store and started by that user's tenant scheduler.
// Their schedules are the "cloud" location's; failures are answered in the web form (the fixed
// text of the status, a code and the request id).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "desktop/schedule_store.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::appserver {

// The run starter of one tenant's schedules.
class TenantScheduler {
 public:
  virtual ~TenantScheduler() = default;
  // Claims the schedule and starts its run under ctx (which outlives the request); the claimed
  // schedule.
  virtual Result<desktop::Schedule> RunNow(const Context& ctx, const std::string& id) = 0;
};

// What the web server reaches for the schedules of a signed-in user.
class TenantSchedules {
 public:
  virtual ~TenantSchedules() = default;
  // The signed-in web user's id; without a login the answer (401, or 503 when the login store
  // fails) has been written and none is returned.
  virtual std::optional<std::string> RequireWebSession(net::ResponseWriter& w, net::Request& r) = 0;
  // The user's tenant schedule store.
  virtual Result<std::shared_ptr<desktop::ScheduleRepository>> StoreForUser(
      const std::string& user_id) = 0;
  // The user's tenant scheduler.
  virtual Result<std::shared_ptr<TenantScheduler>> SchedulerForUser(const std::string& user_id) = 0;
};

// The web handler of one schedule route by its name in the route table ("handleSchedulesList",
// ...); runs are started under run_ctx. An empty handler for another name.
std::function<void(net::ResponseWriter&, net::Request&)> tenantScheduleHandler(
    std::string_view name, std::shared_ptr<TenantSchedules> tenants, Context run_ctx);

}  // namespace quelt::appserver
