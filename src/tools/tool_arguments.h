// ToolArguments: the arguments of one tool call, decoded once.
//
// A model writes a call's arguments as JSON text. Everything that judges the call (the permission
// check, the read-only task constraint, the sandbox test, the file-change attribution) and the
// handler that runs it read the same decoded object, so a text with a repeated key, or with keys
// that differ only in letter case, can never show the checks one action and the handler another.
// The raw text is kept unchanged for whoever shows or compares it (the approval callback, the
// approval batch).
//
// The decoded object follows the system's lenient decoding: among members whose keys are equal
// without regard to ASCII case, the last one in the text wins, under its own spelling; this holds
// for nested objects too. Lookups (`Find`) and record decoding (`Decode`) both work on that one
// object, so they cannot disagree with each other or with the checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quelt::tools {

class ToolArguments {
 public:
  // No arguments: an empty text, which decodes to no object.
  ToolArguments();
  // Decodes `raw` once. Text that is not JSON, or JSON that is not an object, leaves the call
  // without an argument object (`IsObject` false); the raw text is kept either way.
  explicit ToolArguments(std::string raw);

  // The arguments exactly as the model wrote them.
  const std::string& Raw() const;
  // True when the text decoded as a JSON object.
  bool IsObject() const;
  // The decoded object; null when the text is not a JSON object.
  const json::Value* Object() const;
  // The member `name` of the object (matched without regard to ASCII case, as the record decoder
  // matches keys); null when absent or when there is no object.
  const json::Value* Find(std::string_view name) const;
  // The member as a text; empty when absent or not a string.
  std::string String(std::string_view name) const;

  // Decodes the one object into a record with the lenient rules of the JSON decoder. Fails with
  // `ErrNotObject` when the text is not a JSON object, else with the decoder's type errors.
  template <class T>
  Error Decode(T* record) const {
    if (!IsObject()) return ErrNotObject;
    return json::Unmarshal(canonicalText(), record);
  }

  // Decode's failure for arguments that are not a JSON object.
  static const Error ErrNotObject;

 private:
  struct State;
  // The object written back as compact JSON with the keys as decoded; made on first use.
  const std::string& canonicalText() const;

  // Shared by copies: a prepared call hands its arguments to the task that runs it.
  std::shared_ptr<const State> s_;
};

}  // namespace quelt::tools
