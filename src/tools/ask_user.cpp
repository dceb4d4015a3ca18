#include "tools/ask_user.h"

namespace quelt::tools {
namespace {

struct askUserUnattendedKey {
  char tag = 0;
};
const askUserUnattendedKey kAskUserUnattendedKey;

}  // namespace

Context WithAskUserUnattended(const Context& ctx) {
  return WithValue(ctx, &kAskUserUnattendedKey, true);
}

bool IsAskUserUnattended(const Context& ctx) {
  const bool* v = ctx.ValueAs<bool>(&kAskUserUnattendedKey);
  return v && *v;
}

}  // namespace quelt::tools
