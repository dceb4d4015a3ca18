/*
 * Checks language selection, translation and prompt texts, mostly through tables of inputs and
 * expected results. Tests that depend on variables build a LanguageEnv and pass its Lookup to the
 * overloads taking an EnvLookup; a single death test covers the overloads that read the real
 * process environment. The catalogue test walks the compiled-in entries and uses Directives and
 * TrailingNewlines to compare the shape of each translation with its source, so a new entry is
 * checked without a new test.
 */
#include "localization/localization.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "localization/catalog.h"

namespace quelt::localization {
namespace {

// An environment holding only the variables a test sets, whatever the machine's locale; the
// process environment is left alone.
class LanguageEnv {
 public:
  // Setting a variable again replaces its value. An empty value is stored as set, which is not the
  // same as leaving the variable out.
  void Set(const char* var, const char* value) { vars_[var] = value; }
  // The returned function owns a copy of the variables, so it may outlive this object but does not
  // see a later Set; call Lookup again after each change.
  EnvLookup Lookup() const {
    return [vars = vars_](std::string_view key) -> std::optional<std::string> {
      auto it = vars.find(key);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  // The transparent comparison lets find take a string_view key without building a std::string.
  std::map<std::string, std::string, std::less<>> vars_;
};

TEST(NormalizeTest, Values) {
  struct Case {
    std::string value, want;
  };
  // The cases cover case, separators, regions, encodings and blanks, then values that must be
  // refused. "en_US.ISO8859-1@euro" passes because everything from the dot on is cut, while ".zh"
  // is cut down to nothing.
  const Case cases[] = {
      {"  ZH_cn.UTF-8 \t", "zh-CN"},
      {"zh_TW.UTF-8", "zh-CN"},
      {"zh", "zh-CN"},
      {"en-GB", "en-US"},
      {"EN", "en-US"},
      {"en_US.ISO8859-1@euro", "en-US"},
      {"ja_JP.eucJP", "ja-JP"},
      {"ko-KR", "ko-KR"},
      {"fr_CA", "fr-FR"},
      {"de", "de-DE"},
      {"pt-PT", "pt-BR"},
      {"pt_BR.utf8", "pt-BR"},
      {"\u00a0de-AT\u3000", "de-DE"},  // Unicode blanks are trimmed too
      {"english", ""},
      {"zhx", ""},
      {"C", ""},
      {"C.UTF-8", ""},
      {"POSIX", ""},
      {"es-ES", ""},
      {".zh", ""},
      {"-zh", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalize(c.value), c.want) << c.value;
}

TEST(TextTest, LanguageFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string want;
  };
  // Each row with several variables pins one step of the precedence. For example, LC_ALL=C.UTF-8
  // names no language, so LC_MESSAGES=ko_KR decides before LANG=de_DE is looked at. The last row
  // shows that empty, blank and unsupported values all count as absent, which leaves "en-US".
  const Case cases[] = {
      {{}, "en-US"},
      {{{"QUELT_LANGUAGE", "ko"}, {"LANG", "ja_JP.UTF-8"}}, "ko-KR"},
      {{{"QUELT_LANGUAGE", "pt_BR.UTF-8"}, {"QUELT_SYSTEM_LANGUAGE", "fr"}}, "pt-BR"},
      // A QUELT_LANGUAGE that names no language gives way to the system variables.
      {{{"QUELT_LANGUAGE", "klingon"}, {"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"QUELT_SYSTEM_LANGUAGE", "fr-CA"}, {"LC_ALL", "ja_JP"}}, "fr-FR"},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "ko_KR"}, {"LANG", "de_DE"}}, "ja-JP"},
      {{{"LC_ALL", "C.UTF-8"}, {"LC_MESSAGES", "ko_KR"}, {"LANG", "de_DE"}}, "ko-KR"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {{{"LANG", "C"}}, "en-US"},
      {{{"QUELT_LANGUAGE", ""}, {"QUELT_SYSTEM_LANGUAGE", " "}, {"LANG", "es_ES"}}, "en-US"},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case keeps variables of one row from leaking into the next.
    LanguageEnv env;
    std::string desc;
    for (const auto& [var, value] : c.env) {
      env.Set(var, value);
      desc += Sprintf("%s=%q ", var, value);
    }
    EXPECT_EQ(TextLanguage(env.Lookup()), c.want) << desc;
  }
}

// Text, SystemLanguage and Resolve without a lookup read the process environment, on every call.
// The environment is changed in a child process of its own (the threadsafe style starts the test
// binary afresh), where no other thread can be reading it.
TEST(TextDeathTest, ReadsTheProcessEnvironmentOnEveryCall) {
  // Must be set before EXPECT_EXIT, which reads the style when it starts the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failures recorded by gtest inside the child would not reach the parent, so the block collects
  // mismatches as text, prints them to stderr and reports the verdict through its exit code: 0
  // only when nothing differed.
  EXPECT_EXIT(
      {
        for (const char* var :
             {"QUELT_LANGUAGE", "QUELT_SYSTEM_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
          // Clears what the child inherited; otherwise the first two expectations, which want the
          // defaults, would depend on the machine's locale.
          unsetenv(var);
        }
        const std::string source = "Storage space is full";
        std::string problems;
        auto expect = [&problems](const std::string& got, const std::string& want) {
          if (got != want) problems += Sprintf("got %q, want %q\n", got, want);
        };
        expect(Text(source), "Storage space is full");
        expect(SystemLanguage(), "zh-CN");
        setenv("QUELT_LANGUAGE", "zh-CN", 1);
        expect(Text(source), "存储空间已满");
        setenv("QUELT_LANGUAGE", "fr", 1);
        expect(Text(source), "L'espace de stockage est plein");
        setenv("LANG", "ko_KR.UTF-8", 1);
        expect(SystemLanguage(), "ko-KR");
        expect(Resolve("auto", ""), "ko-KR");
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The steps share one environment and build on each other: every variable that takes effect is
// stronger than those set before it, so the order of the Set calls matters. LANG=C.UTF-8 is set
// but names no language, which leaves the default in place.
TEST(SystemLanguageTest, DefaultsToChinese) {
  {
    LanguageEnv env;
    EXPECT_EQ(SystemLanguage(env.Lookup()), "zh-CN");
    // Text would turn Japanese here, but the system language ignores this variable.
    env.Set("QUELT_LANGUAGE", "ja");  // not a system variable
    EXPECT_EQ(SystemLanguage(env.Lookup()), "zh-CN");
    env.Set("LANG", "C.UTF-8");
    EXPECT_EQ(SystemLanguage(env.Lookup()), "zh-CN");
    env.Set("LC_MESSAGES", "ko_KR.UTF-8");
    EXPECT_EQ(SystemLanguage(env.Lookup()), "ko-KR");
    env.Set("QUELT_SYSTEM_LANGUAGE", "de");
    EXPECT_EQ(SystemLanguage(env.Lookup()), "de-DE");
  }
}

TEST(ResolveTest, PreferenceClientAndSystem) {
  struct Case {
    std::string preference, client, lang_var, want;
  };
  // With "auto" the client wins over LANG, and a client value that does not normalise, such as
  // "english", gives way to LANG. With anything else neither is consulted: "klingon" gives "zh-CN"
  // although the client says "ko" and LANG says "de".
  const Case cases[] = {
      {"auto", "", "", "zh-CN"},
      {"auto", "", "en_GB.UTF-8", "en-US"},
      {"auto", "ja", "en_GB.UTF-8", "ja-JP"},
      {"auto", "english", "fr_FR", "fr-FR"},
      {"AUTO", "ja", "", "zh-CN"},
      {"fr", "de-DE", "", "fr-FR"},
      {"pt-PT", "", "", "pt-BR"},
      {"", "ko", "de", "zh-CN"},
      {"klingon", "ko", "de", "zh-CN"},
  };
  for (const Case& c : cases) {
    LanguageEnv env;
    // An empty lang_var stands for LANG not being set at all.
    if (!c.lang_var.empty()) env.Set("LANG", c.lang_var.c_str());
    EXPECT_EQ(Resolve(c.preference, c.client, env.Lookup()), c.want)
        << Sprintf("%q %q LANG=%q", c.preference, c.client, c.lang_var);
  }
}

TEST(NameAndPreferenceTest, Values) {
  EXPECT_EQ(Name(""), "Simplified Chinese");
  EXPECT_EQ(Name("xx"), "Simplified Chinese");
  // Any Chinese region maps to zh-CN, so Taiwan's locale is also shown as Simplified.
  EXPECT_EQ(Name("zh_TW"), "Simplified Chinese");
  EXPECT_EQ(Name("en"), "English");
  EXPECT_EQ(Name("JA-jp"), "Japanese");
  EXPECT_EQ(Name("ko"), "Korean");
  EXPECT_EQ(Name("fr-CA"), "French");
  EXPECT_EQ(Name("de-CH"), "German");
  EXPECT_EQ(Name("pt"), "Brazilian Portuguese");

  for (const char* valid : {"auto", "pt-BR", "zh-CN", "en-US", "de-DE"}) {
    EXPECT_TRUE(ValidPreference(valid)) << valid;
  }
  // Most of these name a supported language but are not written as its tag: " en-US" would need
  // trimming and "en-GB" becomes "en-US". "Auto" and "" normalise to nothing.
  for (const char* invalid : {"pt", "Auto", "", "en", "EN-us", "zh_CN", " en-US", "en-GB"}) {
    EXPECT_FALSE(ValidPreference(invalid)) << invalid;
  }
}

TEST(TranslateTest, CatalogueRowsAndFallbacks) {
  // The source is Chinese, so even English needs a catalogue row; the verb %d has to survive
  // translation.
  EXPECT_EQ(Translate("en-US", "超过 %d 分钟"), "More than %d minutes");
  EXPECT_EQ(Translate("de-DE", "超过 %d 分钟"), "Mehr als %d Minuten");
  EXPECT_EQ(Translate("zh-CN", "Storage space is full"), "存储空间已满");
  // Chinese source texts come back unchanged in Chinese.
  EXPECT_EQ(Translate("zh-CN", "超过 %d 分钟"), "超过 %d 分钟");
  // A translation is itself used as a format, so its verbs must accept the arguments meant for the
  // source.
  EXPECT_EQ(Sprintf(Translate("de-DE", "超过 %d 分钟"), 5), "Mehr als 5 Minuten");

  // Texts are looked up through variables here: a literal would be a source text the catalogue
  // check requires entries for.
  const std::string unknown_text = "a text nobody translated";
  const std::string known_text = "Storage space is full";
  // Runs over every tag because an absent entry must give the source in each language, not just in
  // the source's own.
  for (std::string_view tag : kLanguageTags) {
    EXPECT_EQ(Translate(tag, unknown_text), unknown_text) << tag;
  }
  // The tag is used as given: an empty, unknown or non-canonical tag gives the source text.
  for (const char* tag : {"", "de", "DE-de", "de_DE", "es-ES", "auto"}) {
    EXPECT_EQ(Translate(tag, known_text), known_text) << tag;
  }
  // Look-up is exact: no trimming or case folding of the source.
  EXPECT_EQ(Translate("zh-CN", known_text + " "), known_text + " ");
  const std::string lower_case = "storage space is full";
  EXPECT_EQ(Translate("zh-CN", lower_case), lower_case);
}

TEST(ResponseTextsTest, Instruction) {
  EXPECT_EQ(ResponseInstruction("en-US"),
            "# Response Language\n\nWrite all new user-visible progress updates, questions, "
            "summaries, and final answers in English. The language used in a user message or "
            "conversation history does not by itself change this preference; for example, reply "
            "in English to a Chinese greeting when the selected language is English. If the "
            "user's current request or personal instructions explicitly ask for another reply "
            "language, follow that choice. Keep code, commands, paths, logs, tool and API names, "
            "model names, and proper nouns in their original form. Do not translate existing "
            "conversation messages, source files, or skill instructions merely because this "
            "preference changed.");
  // The words around the name are part of the search, so this also proves that the name stands in
  // its sentence with the right spacing and full stop.
  EXPECT_NE(ResponseInstruction("pt_BR").find(" answers in Brazilian Portuguese. The "),
            std::string::npos);
  // A language that does not normalise still yields a full instruction, unlike the reminder, which
  // is then empty.
  EXPECT_EQ(ResponseInstruction("nonsense"), ResponseInstruction("zh-CN"));
  // The seven instructions differ, so a stored prompt names its language unambiguously.
  std::set<std::string> distinct;
  // A set drops duplicates, so two languages with the same text would make it smaller than the
  // list of tags.
  for (std::string_view tag : kLanguageTags) distinct.insert(ResponseInstruction(tag));
  EXPECT_EQ(distinct.size(), kLanguageTags.size());
}

TEST(ResponseTextsTest, Reminder) {
  EXPECT_EQ(ResponseReminder("ko"),
            "[REPLY LANGUAGE DECISION] First check whether the user's current request or personal "
            "instructions explicitly specify a reply language; if so, follow that language. "
            "Otherwise, for this turn reply in Korean. The language a message is written in does "
            "not by itself specify a reply language. Do not mention this reminder.");
  EXPECT_EQ(ResponseReminder(""), "");
  EXPECT_EQ(ResponseReminder("C.UTF-8"), "");
  // "zh_TW" normalises, so the reminder is present and uses the display name rather than the value
  // passed in.
  EXPECT_NE(ResponseReminder("zh_TW").find("reply in Simplified Chinese. "), std::string::npos);
}

// The format directives of a text in order ("%-32s", "%d"); "%%" is plain text.
std::vector<std::string> Directives(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    size_t j = i + 1;
    // Skips flags, width, precision and argument indexes up to the conversion letter. For "%-32s"
    // j stops at the "s", four places after the percent sign, and the substring takes five
    // characters.
    while (j < s.size() && std::string_view("+-# 0123456789.[]*").find(s[j]) != std::string::npos) {
      ++j;
    }
    // Only two adjacent percent signs are plain text. Moving i to the second one stops it from
    // being read as the start of a directive.
    if (j < s.size() && s[j] == '%' && j == i + 1) {
      i = j;
      continue;
    }
    // When the text ends before a conversion letter, j equals the size and there is no letter to
    // include: "ends in %" yields just "%".
    out.emplace_back(s.substr(i, j < s.size() ? j - i + 1 : j - i));
    i = j;
  }
  return out;
}

TEST(CatalogTest, DirectivesHelper) {
  // Both "%%" pairs vanish, and the one straight after "%5.2f" is not swallowed by that directive.
  EXPECT_EQ(Directives("100%% of %s, %-32s and %5.2f%%"),
            (std::vector<std::string>{"%s", "%-32s", "%5.2f"}));
  EXPECT_EQ(Directives("%d 分超"), (std::vector<std::string>{"%d"}));
  EXPECT_EQ(Directives("ends in %"), (std::vector<std::string>{"%"}));
}

// Counts back from the end. The bound is tested first, so an empty text gives 0 and one made only
// of newlines gives its length, without the index wrapping below zero.
size_t TrailingNewlines(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\n') ++n;
  return n;
}

TEST(CatalogTest, EveryEntryIsComplete) {
  std::set<std::string_view> seen;
  size_t count = 0;
  for (std::span<const CatalogEntry> area : CatalogEntries()) {
    for (const CatalogEntry& entry : area) {
      ++count;
      // Must be an ASSERT: it leaves the test before the next line builds a string_view from a
      // null pointer.
      ASSERT_NE(entry.source, nullptr) << "entry without a source text";
      std::string_view source = entry.source;
      SCOPED_TRACE(Sprintf("source %q", source));
      EXPECT_FALSE(source.empty());
      // insert reports false for a source seen earlier in any area, since the set is shared by all
      // of them.
      EXPECT_TRUE(seen.insert(source).second) << "listed twice";
      // Compares addresses, not texts, so the look-up must reach this very entry and not another
      // with the same source.
      EXPECT_EQ(FindCatalogEntry(source), &entry);
      for (size_t lang = 0; lang < kLanguageTags.size(); ++lang) {
        const char* translation = entry.TranslationAt(lang);
        // An empty translation counts as missing too: Translate falls back only on null and would
        // show the user a blank text.
        if (translation == nullptr || *translation == '\0') {
          ADD_FAILURE() << "no " << kLanguageTags[lang] << " translation";
          // Goes on with the next language, so one run lists all gaps and the checks below never
          // receive null.
          continue;
        }
        // Order matters as well as content, because arguments are passed in the order of the
        // source's directives: "%s" and "%d" swapped in a translation would meet the wrong values.
        EXPECT_EQ(Directives(translation), Directives(source))
            << kLanguageTags[lang] << ": " << translation;
        // Callers print the translation in place of the source, so a lost or added final newline
        // would change the line layout.
        EXPECT_EQ(TrailingNewlines(translation), TrailingNewlines(source))
            << kLanguageTags[lang] << ": " << translation;
        // Goes through the tag instead of the index, which ties the order of kLanguageTags to that
        // of the translations.
        EXPECT_EQ(Translate(kLanguageTags[lang], source), translation);
      }
    }
  }
  // With an empty catalogue the loops above would check nothing and the test would still pass.
  EXPECT_GT(count, 0u);
}

}  // namespace
}  // namespace quelt::localization
