/*
 * Answers a request for a catalogue model's provider with an error whatever the arguments, so
 * callers must be ready to go without one.
 */
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "modelcatalog/catalog.h"
#include "provider/provider.h"

namespace quelt::agent {

Result<std::shared_ptr<provider::Provider>> defaultCatalogProvider(
    const std::string& /*origin*/, const std::string& /*key*/, const std::string& /*effort*/,
    const modelcatalog::Model& /*model*/) {
  return NewError("catalog provider is not available in this build");
}

}  // namespace quelt::agent
