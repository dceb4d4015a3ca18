// The texts and settings `quelt chat` works out before the chat starts: the terminal language,
// the account label and the version shown by the chat.
#pragma once

#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"
#include "config/config.h"

namespace quelt::cmdquelt {

// Sets QUELT_LANGUAGE for the process unless it is already set and not empty: the saved desktop
// language of the home (unless "auto"), else LC_ALL, LC_MESSAGES or LANG, else the system's
// preferred languages; unset when none names a supported language.
void applyTerminalLanguage();
// The first of the system's preferred languages (`defaults read -g AppleLanguages`) that names a
// supported language, or "".
std::string macOSLanguage();

// The account shown by the chat: "<user> (HalvikAI)" or "HalvikAI" for the account, "API key ·
// <base>" for a key with a base, else "".
std::string chatAccount(const config::ProviderConfig& p);

// The version shown by the chat, from the build version, the app bundle or desktop package the
// executable lies in, or the source revision of a development build.
std::string chatVersion();
std::string chatVersionFor(std::string_view build_version, std::string_view exe,
                           std::string_view revision, bool modified);
std::string appBundleVersion(std::string_view exe);
std::string desktopPackageVersion(std::string_view exe);
std::string devVersion(std::string_view revision, bool modified);
// One packed file of an asar archive.
Result<std::string> readAsarFile(const std::string& archive, const std::string& name);

}  // namespace quelt::cmdquelt
