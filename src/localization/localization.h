// Which of seven languages the user sees, and the translation of user-visible texts into it.
//
// Every user-visible text of the chat terminal interface and the command line goes through
// `Text`, which translates into the language of the process environment. The agent, the app
// server and the providers already know the language of their request or session and use
// `Translate`. The key of a translation is its source text exactly as the code writes it, format
// verbs included (mostly Chinese; command-line usage and errors are English).
//
// The catalogue is compiled into the program (catalog.h) and read-only, so every function here
// may be called from any task. Nothing here fails: an unknown language or a text without an
// entry falls back as each function says.
//
// Every source text passed to `Text` or `Translate` must be a string literal written at the call
// (adjacent literals are fine), so that the catalogue check of the tests can see it and fail when
// one of the seven translations is missing. A text computed at run time must be a source text
// the catalogue already holds, in all seven languages.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/file.h"

namespace quelt::localization {

// The seven language tags, in their canonical order.
inline constexpr std::array<std::string_view, 7> kLanguageTags = {
    "zh-CN", "en-US", "ja-JP", "ko-KR", "fr-FR", "de-DE", "pt-BR",
};

// The tag of a language or locale value ("ZH_cn.UTF-8", "en-GB", "pt"), or "" when it names no
// supported language ("C", "POSIX", "english", ""). Any region maps to the one tag of its
// language.
std::string Normalize(std::string_view value);

// The first of QUELT_SYSTEM_LANGUAGE, LC_ALL, LC_MESSAGES and LANG that normalises to a tag;
// "zh-CN" when none does. The variables come from the process environment, or from env.
std::string SystemLanguage();
std::string SystemLanguage(const EnvLookup& env);

// The language to serve for a preference ("auto" or a language) and the client's language:
// "auto" follows the client, then the system; any other preference gives its own tag, or
// "zh-CN" when it names no supported language.
std::string Resolve(std::string_view preference, std::string_view client_language);
std::string Resolve(std::string_view preference, std::string_view client_language,
                    const EnvLookup& env);

// The English display name of a language ("Brazilian Portuguese"); "Simplified Chinese" for
// zh-CN and for anything that does not normalise.
std::string Name(std::string_view language);

// True for "auto" and for a canonical tag written exactly so ("pt-BR", not "pt" or "PT-br").
bool ValidPreference(std::string_view value);

// The catalogue's translation of source into the language tag (used as given: callers pass a
// normalised tag); source itself when the tag is empty or unknown or the text has no entry.
std::string Translate(std::string_view tag, std::string_view source);

// The language of the process: QUELT_LANGUAGE; when that does not normalise, the first of
// QUELT_SYSTEM_LANGUAGE, LC_ALL, LC_MESSAGES, LANG that does; else "en-US". The variables come
// from the process environment, or from env.
std::string TextLanguage();
std::string TextLanguage(const EnvLookup& env);

// Translate into TextLanguage(). The environment is read on every call, so a change takes effect
// at once; code that prints many texts reads TextLanguage() once and uses Translate.
std::string Text(std::string_view source);

// The system-prompt section that fixes the reply language. The agent recognises the reply
// language of a stored conversation by searching for these exact texts: never change them.
std::string ResponseInstruction(std::string_view language);

// The per-turn reminder of the reply language; "" when the language does not normalise.
std::string ResponseReminder(std::string_view language);

}  // namespace quelt::localization
