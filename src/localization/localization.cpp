/*
 * Turns loosely written language values into canonical tags and uses a tag to pick a display name,
 * a translation or a prompt text. Normalize filters raw values; its "" means no supported
 * language, and callers choose their own fallback, kLanguageTags[0] for system and preference
 * values but kLanguageTags[1] for the text language. A tag's position in kLanguageTags is also the
 * index into kDisplayNames and the one passed to a catalogue entry, so these orders must change
 * together.
 */
#include "localization/localization.h"

#include <algorithm>
#include <optional>

#include "base/file.h"
#include "base/strings.h"
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// Display names in the order of kLanguageTags.
constexpr std::array<std::string_view, 7> kDisplayNames = {
    "Simplified Chinese",   "English", "Japanese", "Korean", "French", "German",
    "Brazilian Portuguese",
};

// The variables that carry the system's language, strongest first.
constexpr std::string_view kSystemLanguageVars[] = {
    "QUELT_SYSTEM_LANGUAGE",
    "LC_ALL",
    "LC_MESSAGES",
    "LANG",
};

// Compares exactly, so "de" gives nullopt although Normalize accepts it; raw values must be
// normalised first.
std::optional<size_t> TagIndex(std::string_view tag) {
  for (size_t i = 0; i < kLanguageTags.size(); ++i) {
    if (kLanguageTags[i] == tag) return i;
  }
  return std::nullopt;
}

// The first system language variable whose value normalises, or "".
std::string LanguageFromSystemVars(const EnvLookup& env) {
  for (std::string_view var : kSystemLanguageVars) {
    // Unset and unusable values are skipped alike: LC_ALL=C with LANG=de_DE gives "de-DE".
    std::string tag = Normalize(env(var).value_or(""));
    if (!tag.empty()) return tag;
  }
  return "";
}

}  // namespace

// Works by successive reduction: " ZH_cn.UTF-8" becomes "zh_cn.utf-8", then "zh-cn.utf-8", then
// "zh-cn", whose first two letters select "zh-CN".
std::string Normalize(std::string_view value) {
  std::string s = AsciiLower(TrimSpace(value));
  std::replace(s.begin(), s.end(), '_', '-');
  if (size_t dot = s.find('.'); dot != std::string::npos) s.resize(dot);
  for (std::string_view tag : kLanguageTags) {
    std::string_view prefix = tag.substr(0, 2);
    // The hyphen test keeps "english" from passing as "en", and the size test must come before
    // s[2] is read.
    if (s == prefix || (s.size() > 2 && s.starts_with(prefix) && s[2] == '-')) {
      return std::string(tag);
    }
  }
  return "";
}

std::string SystemLanguage() { return SystemLanguage(LookupEnv); }

std::string SystemLanguage(const EnvLookup& env) {
  std::string tag = LanguageFromSystemVars(env);
  return tag.empty() ? std::string(kLanguageTags[0]) : tag;
}

std::string Resolve(std::string_view preference, std::string_view client_language) {
  return Resolve(preference, client_language, LookupEnv);
}

std::string Resolve(std::string_view preference, std::string_view client_language,
                    const EnvLookup& env) {
  // Only this exact spelling defers to the client: "AUTO" falls through, does not normalise and
  // ends as "zh-CN".
  if (preference == "auto") {
    std::string client = Normalize(client_language);
    return client.empty() ? SystemLanguage(env) : client;
  }
  std::string tag = Normalize(preference);
  return tag.empty() ? std::string(kLanguageTags[0]) : tag;
}

std::string Name(std::string_view language) {
  std::optional<size_t> i = TagIndex(Normalize(language));
  return std::string(kDisplayNames[i.value_or(0)]);
}

bool ValidPreference(std::string_view value) {
  if (value == "auto") return true;
  // A canonical tag is one that Normalize returns unchanged; "pt" fails because it becomes
  // "pt-BR". The empty value needs its own test, since "" also normalises to itself.
  return !value.empty() && Normalize(value) == value;
}

std::string Translate(std::string_view tag, std::string_view source) {
  std::optional<size_t> lang = TagIndex(tag);
  if (!lang) return std::string(source);
  const CatalogEntry* entry = FindCatalogEntry(source);
  // Null covers both a text without an entry and an entry without this language; either way the
  // source is shown.
  const char* translation = entry == nullptr ? nullptr : entry->TranslationAt(*lang);
  return translation == nullptr ? std::string(source) : std::string(translation);
}

std::string TextLanguage() { return TextLanguage(LookupEnv); }

std::string TextLanguage(const EnvLookup& env) {
  std::string tag = Normalize(env("QUELT_LANGUAGE").value_or(""));
  // SystemLanguage would not do here: it never returns "", so the English default below could not
  // be reached.
  if (tag.empty()) tag = LanguageFromSystemVars(env);
  if (tag.empty()) tag = kLanguageTags[1];
  return tag;
}

std::string Text(std::string_view source) { return Translate(TextLanguage(), source); }

std::string ResponseInstruction(std::string_view language) {
  std::string out = "# Response Language\n\n";
  out += "Write all new user-visible progress updates, questions, summaries, and final answers in ";
  out += Name(language);
  out += ". ";
  out +=
      "The language used in a user message or conversation history does not by itself change "
      "this preference; for example, reply in English to a Chinese greeting when the selected "
      "language is English. ";
  out +=
      "If the user's current request or personal instructions explicitly ask for another reply "
      "language, follow that choice. ";
  out +=
      "Keep code, commands, paths, logs, tool and API names, model names, and proper nouns in "
      "their original form. ";
  out +=
      "Do not translate existing conversation messages, source files, or skill instructions "
      "merely because this preference changed.";
  return out;
}

std::string ResponseReminder(std::string_view language) {
  // Needed because Name turns an unknown language into Simplified Chinese, which the reminder
  // would then ask for.
  if (Normalize(language).empty()) return "";
  std::string out =
      "[REPLY LANGUAGE DECISION] First check whether the user's current request or personal "
      "instructions explicitly specify a reply language; if so, follow that language. "
      "Otherwise, for this turn reply in ";
  out += Name(language);
  out += ". ";
  out += "The language a message is written in does not by itself specify a reply language. ";
  out += "Do not mention this reminder.";
  return std::string(TrimSpace(out));
}

}  // namespace quelt::localization
