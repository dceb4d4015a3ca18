// Custom models: models a user declares for an endpoint that no catalogue knows, with the kinds
// of input and output they take, their context window and, optionally, their reasoning levels
// (for each level, which request-body parameters are set and which are removed).
//
// The three records are read strictly wherever they are read from JSON: a key outside the record
// fails the read, while the documents around them stay lenient. Older stored documents kept the
// model lists as plain lists of ids or as comma-separated text; `decodeStoredJSON` repairs those
// in memory so that such files still load.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace quelt::config {

// What one reasoning level does to the request body. Paths are "/root" or "/root/key".
struct CustomReasoningLevel {
  // Parameters set for this level; each value is a JSON text, boolean or number.
  std::map<std::string, json::RawMessage> Set;
  // Parameters removed for this level.
  std::vector<std::string> Omit;

  friend bool operator==(const CustomReasoningLevel&, const CustomReasoningLevel&) = default;
};
QUELT_JSON_RECORD(CustomReasoningLevel, (Set, "set", kOmitEmpty), (Omit, "omit", kOmitEmpty));

// The reasoning levels of a custom model and the one used when none is chosen.
struct CustomModelReasoning {
  std::string Default;
  std::map<std::string, CustomReasoningLevel> Levels;

  friend bool operator==(const CustomModelReasoning&, const CustomModelReasoning&) = default;
};
QUELT_JSON_RECORD(CustomModelReasoning, (Default, "default"), (Levels, "levels"));

// A model the user declared. Empty texts and a zero window mean "not stated".
struct CustomModel {
  std::string ID;
  std::string Input;   // "text", "image" or "text,image"
  std::string Output;  // "text" or "image"
  int64_t ContextWindow = 0;
  std::optional<CustomModelReasoning> Reasoning;

  friend bool operator==(const CustomModel&, const CustomModel&) = default;
};
QUELT_JSON_RECORD(CustomModel, (ID, "id"), (Input, "input", kOmitEmpty),
                  (Output, "output", kOmitEmpty), (ContextWindow, "context_window", kOmitEmpty),
                  (Reasoning, "reasoning", kOmitEmpty));

// Strict reading: each record refuses keys outside itself, at any depth, whatever the options of
// the document being read. A null leaves the value as it was.
void DecodeJSON(json::Reader& r, CustomReasoningLevel& v);
void DecodeJSON(json::Reader& r, CustomModelReasoning& v);
void DecodeJSON(json::Reader& r, CustomModel& v);

// Reads one of the three records from JSON bytes, refusing keys outside the records.
Error strictModelJSON(std::string_view data, CustomModel* v);
Error strictModelJSON(std::string_view data, CustomModelReasoning* v);
Error strictModelJSON(std::string_view data, CustomReasoningLevel* v);

// The level names, in order of strength: "off" to "max". Constant-initialised, like every table
// that code running at start-up may read.
extern const std::span<const std::string_view> allowedEfforts;
// The request-body roots a level may touch.
extern const std::span<const std::string_view> allowedReasoningRoots;

inline constexpr size_t kMaxCustomModelIDBytes = 256;
inline constexpr size_t kMaxReasoningLevels = 7;
inline constexpr size_t kMaxReasoningLevelPaths = 16;

// The first rule the model breaks, as a user-facing text; success when it is valid.
Error ValidateCustomModel(const CustomModel& model);

// Checks one parameter path of a level, for setting (`set`) or for removing.
Error validateReasoningPath(std::string_view path, bool set);

// Every model valid and no id twice.
Error validateCustomModels(const std::vector<CustomModel>& models);

// Splits stored text into model ids: at ",", LF and CR, each piece trimmed, empty pieces dropped.
std::vector<std::string> splitStoredModelIDs(std::string_view text);

// The outcome of repairing a stored document.
struct StoredRepair {
  std::string bytes;               // the repaired document
  std::vector<std::string> notes;  // "$.provider.custom_models: ..." per repaired list
  bool repaired = false;           // false: nothing was changed, bytes and notes are empty
};

// Turns custom model lists stored as id texts or id lists, at any depth, into model lists, and
// removes values of other kinds. Never fails: input it cannot read is left unrepaired.
StoredRepair repairStoredCustomModels(std::string_view data);

namespace internal {
// The repair step of decodeStoredJSON for a document whose decode failed with `decode_err`:
// applies the repair and decodes the repaired bytes with `decode`; on success logs the repair
// once per source and content and returns success, else returns `decode_err`.
Error RepairAndDecode(std::string_view data, std::string_view source, const Error& decode_err,
                      const std::function<Error(std::string_view)>& decode);
}  // namespace internal

// Reads a stored document (`source` names the file in the warning). A document that fails to
// decode is repaired in memory when its custom model lists are in an older form; the file itself
// keeps that form until the document is saved again.
template <class T>
Result<T> decodeStoredJSON(std::string_view data, std::string_view source) {
  T doc{};
  Error err = json::Unmarshal(data, &doc);
  if (!err) return doc;
  T repaired{};
  err = internal::RepairAndDecode(
      data, source, err, [&](std::string_view bytes) { return json::Unmarshal(bytes, &repaired); });
  if (err) return err;
  return repaired;
}

}  // namespace quelt::config
