/*
 * Stores a signed-in account in a context and reads back a copy of it, with the address of one
 * file-local object as the key.
 */
#include "tools/halvikai_auth.h"

#include <utility>

namespace quelt::tools {
namespace {

struct HalvikAIAuthKey {
  char tag = 0;
};
const HalvikAIAuthKey kHalvikAIAuthKey;

}  // namespace

Context WithHalvikAIAuth(const Context& ctx, HalvikAIAuth auth) {
  return WithValue(ctx, &kHalvikAIAuthKey, std::move(auth));
}

std::optional<HalvikAIAuth> HalvikAIAuthFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<HalvikAIAuth>(&kHalvikAIAuthKey);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace quelt::tools
