// The language the agent answers in (the response language): from the client's request, the
// signed-in web user, the desktop settings, or, for a turn that continues stored work, the system
// message the earlier turn was sent with. The turn's choice travels in its context, where the turn
// loop, continuations, sub-agents and post-turn work read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "provider/message.h"

namespace quelt::agent {

// What the agent contributes to the choice.
struct ResponseLanguageSources {
  // "web" for the hosted engine, where no local preference applies.
  std::string runtimeProfile;
  // The program home, whose config.json holds the desktop language preference.
  std::string homePath;
  // The environment the system language is read from; empty means the process environment.
  EnvLookup env;
};

// ctx carrying Resolve of the language (with no client language) as the turn's response language.
Context contextWithResponseLanguage(const Context& ctx, std::string_view language);
// The stored response language, or "" when none is stored.
std::string responseLanguageFromContext(const Context& ctx);

// The client's language when it names one; "zh-CN" without an agent and on the hosted engine;
// else the desktop preference (the system language for "auto"), "zh-CN" when it is unreadable.
std::string effectiveResponseLanguage(const ResponseLanguageSources* agent,
                                      std::string_view client_language);
// As effectiveResponseLanguage, but a web user's own language (from the turn's UserContext) comes
// before the agent's preference.
std::string responseLanguageForContext(const ResponseLanguageSources* agent, const Context& ctx,
                                       std::string_view client_language);
// The language whose response instruction a system message of the conversation carries, first
// match in message and language order; else the agent's preference.
std::string continuationResponseLanguage(const ResponseLanguageSources* agent,
                                         const std::vector<provider::Message>& messages);

}  // namespace quelt::agent
