// Translating a piece of text the user selected: the request a front end sends
// ("translate_selection"), the answer the agent gives ("selection_translated"), the bounds of a
// request and the normal form it takes before any model sees it.
//
// A request comes from outside the process, so it is bounded before anything is done with it and
// its JSON is read strictly (`UnmarshalJSON`). The record keeps the selection as received; the
// consumer normalises it again right before translating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "protocol/protocol.h"

namespace quelt::protocol {

// Total bytes of text, context and target language a request may carry.
inline constexpr size_t MaxTranslationRequestBytes = 262144;
// Characters (code points) of the selection that are translated.
inline constexpr size_t MaxTranslationRunes = 4000;
// The least number of characters of context kept; more when the kept selection is longer.
inline constexpr size_t MaxTranslationContextRunes = 600;

// The selected text, the text around it and the language tag to translate into.
struct TranslationSelection {
  std::string Text;
  std::string Context;
  std::string TargetLanguage;

  friend bool operator==(const TranslationSelection&, const TranslationSelection&) = default;
};
QUELT_JSON_RECORD(TranslationSelection, (Text, "text"), (Context, "context"),
                  (TargetLanguage, "target_language"));
QUELT_JSON_EXTERN(TranslationSelection);

// A translation with the counts of what was translated. `Truncated` says that the trimmed
// selection was longer than MaxTranslationRunes characters and was cut.
struct TranslationResult {
  std::string Translation;
  bool Truncated = false;
  int64_t InputCharacters = 0;
  int64_t TranslatedCharacters = 0;

  friend bool operator==(const TranslationResult&, const TranslationResult&) = default;
};
QUELT_JSON_RECORD(TranslationResult, (Translation, "translation"), (Truncated, "truncated"),
                  (InputCharacters, "input_characters"),
                  (TranslatedCharacters, "translated_characters"));
QUELT_JSON_EXTERN(TranslationResult);

// A normalised selection and the counts of its result (with an empty translation).
struct NormalizedTranslation {
  TranslationSelection Selection;
  TranslationResult Result;
};

// The selection as a model may see it: the text trimmed and cut to its first MaxTranslationRunes
// characters, the context trimmed and cut to its last max(MaxTranslationContextRunes, kept text
// characters) characters (the kept text when it is empty), the target "zh-CN" when empty.
// Fails with "translation input is too large", "selection text is required" or "unsupported
// translation target" (only the seven canonical language tags are targets).
Result<NormalizedTranslation> NormalizeTranslationSelection(const TranslationSelection& selection);

// "translate_selection": translate the selection. Read from JSON only through `UnmarshalJSON`
// (also when the record is a member of another), which refuses what the agent would refuse.
struct OpTranslateSelection : Op {
  std::string ID;
  TranslationSelection Selection;
};
QUELT_JSON_RECORD(OpTranslateSelection, (ID, "id"), (Selection, "selection"));
QUELT_JSON_EXTERN(OpTranslateSelection);

// The strict reader of a request: at most MaxTranslationRequestBytes + 1024 bytes, one object
// with the members "type" (ignored), "id" and "selection" and nothing else, nothing but white
// space after it, and a selection that normalises. On success *op holds the id and the
// selection as received; on failure *op is unchanged.
Error UnmarshalJSON(std::string_view data, OpTranslateSelection* op);

// The generic JSON decoder reads this operation through UnmarshalJSON.
void DecodeJSON(json::Reader& r, OpTranslateSelection& op);

// "selection_translated": the answer to OpTranslateSelection, under its id.
struct EventSelectionTranslated : Event {
  std::string ID;
  TranslationResult Result;
};
QUELT_JSON_RECORD(EventSelectionTranslated, (ID, "id"), (Result, "result"));
QUELT_JSON_EXTERN(EventSelectionTranslated);

}  // namespace quelt::protocol
