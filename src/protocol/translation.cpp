#include "protocol/translation.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "localization/localization.h"

namespace quelt::protocol {

namespace {

// A request as the strict reader accepts it: these members and no others.
namespace wire {
struct OpTranslateSelection {
  std::string Type;
  std::string ID;
  TranslationSelection Selection;
};
QUELT_JSON_RECORD(OpTranslateSelection, (Type, "type"), (ID, "id"), (Selection, "selection"));
}  // namespace wire

// The JSON text around the selection (the envelope, escapes) may add this much to its bytes.
constexpr size_t kMaxTranslationJSONBytes = MaxTranslationRequestBytes + 1024;
constexpr std::string_view kDefaultTarget = "zh-CN";

Error ErrTooLarge() { return NewError("translation input is too large"); }

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte offset at which the first JSON value of data ends, found without judging it: a
// malformed value is left for the decoder to report. The end of data when the value is open.
size_t FirstValueEnd(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsJSONSpace(data[i])) ++i;
  if (i == data.size()) return i;
  const size_t end = json::ValueEnd(data, i);
  return end == std::string_view::npos ? data.size() : end;
}

// The byte length of the first n characters of s (all of s when it has fewer).
size_t PrefixRunesBytes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t k = 0; k < n && pos < s.size(); ++k) pos += utf8::DecodeRune(s, pos).size;
  return pos;
}

}  // namespace

Result<NormalizedTranslation> NormalizeTranslationSelection(const TranslationSelection& selection) {
  if (selection.Text.size() + selection.Context.size() + selection.TargetLanguage.size() >
      MaxTranslationRequestBytes) {
    return ErrTooLarge();
  }
  const std::string_view text = TrimSpace(selection.Text);
  if (text.empty()) return NewError("selection text is required");

  std::string target =
      selection.TargetLanguage.empty() ? std::string(kDefaultTarget) : selection.TargetLanguage;
  if (target == "auto" || !localization::ValidPreference(target)) {
    return NewError("unsupported translation target");
  }

  const size_t input_runes = utf8::RuneCount(text);
  const size_t kept_runes = std::min(input_runes, MaxTranslationRunes);
  const std::string_view kept = text.substr(0, PrefixRunesBytes(text, kept_runes));

  const size_t context_limit = std::max(MaxTranslationContextRunes, kept_runes);
  std::string_view context = TrimSpace(selection.Context);
  const size_t context_runes = utf8::RuneCount(context);
  if (context_runes > context_limit) {
    context.remove_prefix(PrefixRunesBytes(context, context_runes - context_limit));
  }
  if (context.empty()) context = kept;

  NormalizedTranslation out;
  out.Selection.Text = std::string(kept);
  out.Selection.Context = std::string(context);
  out.Selection.TargetLanguage = std::move(target);
  out.Result.Truncated = kept_runes < input_runes;
  out.Result.InputCharacters = static_cast<int64_t>(input_runes);
  out.Result.TranslatedCharacters = static_cast<int64_t>(kept_runes);
  return out;
}

Error UnmarshalJSON(std::string_view data, OpTranslateSelection* op) {
  // Bounded before anything is parsed: the input comes from outside the process.
  if (data.size() > kMaxTranslationJSONBytes) return ErrTooLarge();

  const size_t end = FirstValueEnd(data);
  wire::OpTranslateSelection request;
  if (Error err = json::Unmarshal(data.substr(0, end), &request,
                                  json::DecodeOptions{.disallow_unknown_fields = true})) {
    return err;
  }
  for (char c : data.substr(end)) {
    if (!IsJSONSpace(c)) return NewError("invalid translation input");
  }
  if (Result<NormalizedTranslation> normalized = NormalizeTranslationSelection(request.Selection);
      !normalized.ok()) {
    return normalized.err();
  }
  op->ID = std::move(request.ID);
  op->Selection = std::move(request.Selection);
  return {};
}

void DecodeJSON(json::Reader& r, OpTranslateSelection& op) {
  if (r.ReadNull()) return;
  if (Error err = UnmarshalJSON(r.RawValue(), &op)) r.Fail(std::move(err));
}

// The JSON codecs of the records in "protocol/translation.h", compiled once here.
QUELT_JSON_INSTANTIATE(TranslationSelection);
QUELT_JSON_INSTANTIATE(TranslationResult);
QUELT_JSON_INSTANTIATE(OpTranslateSelection);
QUELT_JSON_INSTANTIATE(EventSelectionTranslated);

}  // namespace quelt::protocol
