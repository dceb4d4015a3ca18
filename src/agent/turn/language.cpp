/*
 * Picks the response language by trying sources in a fixed order and stopping at the first that
 * applies. A language named by the client wins, then the web user's own, then the agent's desktop
 * preference, with "zh-CN" as the fallback. Continued work looks for a known instruction in the
 * stored system messages before it turns to the agent's preference.
 */
#include "agent/turn/language.h"

#include "agent/turn/user_context.h"
#include "base/log.h"
#include "config/user_config.h"
#include "localization/localization.h"

namespace quelt::agent {
namespace {

struct ResponseLanguageKeyType {
  char tag = 0;
};
// The address of this object is the context key, so it must stay a single object; its content is
// not read.
const ResponseLanguageKeyType responseLanguageKey;

std::string systemResolve(const ResponseLanguageSources& agent, std::string_view preference,
                          std::string_view client) {
  if (agent.env) return localization::Resolve(preference, client, agent.env);
  return localization::Resolve(preference, client);
}

}  // namespace

Context contextWithResponseLanguage(const Context& ctx, std::string_view language) {
  return WithValue(ctx, &responseLanguageKey, localization::Resolve(language, ""));
}

std::string responseLanguageFromContext(const Context& ctx) {
  // The type asked for here has to match the std::string stored by contextWithResponseLanguage.
  const auto* v = ctx.ValueAs<std::string>(&responseLanguageKey);
  return v ? *v : std::string();
}

std::string effectiveResponseLanguage(const ResponseLanguageSources* agent,
                                      std::string_view client_language) {
  std::string client = localization::Normalize(client_language);
  if (!client.empty()) return client;
  if (!agent || agent->runtimeProfile == "web") return "zh-CN";
  Result<config::UserConfig> cfg = config::LoadUserConfig(agent->homePath);
  if (!cfg.ok()) {
    log::Warn("language preference unavailable", "error", cfg.err());
    return "zh-CN";
  }
  if (!cfg->Desktop) return systemResolve(*agent, "auto", client_language);
  // An empty setting means "zh-CN", while a config with no Desktop section follows the system
  // language through "auto" above.
  std::string preference = cfg->Desktop->Language.empty() ? "zh-CN" : cfg->Desktop->Language;
  return systemResolve(*agent, preference, client_language);
}

std::string responseLanguageForContext(const ResponseLanguageSources* agent, const Context& ctx,
                                       std::string_view client_language) {
  std::string client = localization::Normalize(client_language);
  if (!client.empty()) return client;
  // Once a user is found the agent's preference is not consulted, even if that user's language is
  // empty.
  if (const UserContext* user = UserContextFromContext(ctx)) {
    return localization::Resolve(user->Language, "");
  }
  return effectiveResponseLanguage(agent, client_language);
}

std::string continuationResponseLanguage(const ResponseLanguageSources* agent,
                                         const std::vector<provider::Message>& messages) {
  for (const provider::Message& m : messages) {
    if (m.Role != "system") continue;
    for (std::string_view tag : localization::kLanguageTags) {
      if (m.Content.find(localization::ResponseInstruction(tag)) != std::string::npos) {
        return std::string(tag);
      }
    }
  }
  return effectiveResponseLanguage(agent, "");
}

}  // namespace quelt::agent
