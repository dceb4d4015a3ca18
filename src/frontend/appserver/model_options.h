// The callable chat models of the maker's model gateway, read from the gateway's own catalogue
// whatever provider the agent uses: one load at a time, kept in memory for five minutes after
// the fetch that produced them, and an older list served when a refresh fails.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "modelcatalog/service.h"
#include "protocol/provider_records.h"

namespace quelt::appserver {

class ModelOptionsCache {
 public:
  // Builds a fresh, memory-only catalogue service for one load.
  using ServiceFactory = std::function<Result<std::shared_ptr<modelcatalog::Service>>()>;
  // clock: the system clock when null; it must outlive the cache.
  ModelOptionsCache(ServiceFactory factory, const Clock* clock = nullptr);

  Result<std::vector<protocol::CatalogModel>> Load(const Context& ctx);

 private:
  ServiceFactory factory_;
  const Clock* clock_;
  // The single-flight gate; it alone guards fetchedAt_ and models_.
  Chan<bool> gate_{1};
  Time fetchedAt_;
  std::optional<std::vector<protocol::CatalogModel>> models_;
};

// The options of the catalogue service of one load: memory only, the gateway origin without a
// trailing "/v1", the shared cache folder of the agent's home (else the temporary folder).
modelcatalog::Options modelOptionsServiceOptions(std::string origin, std::string_view home);

}  // namespace quelt::appserver
