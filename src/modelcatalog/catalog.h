// The gateway's model catalogue as records: the document, each model with its protocol,
// capabilities, reasoning levels, parameter rules and request schema. A validated catalogue and
// its models are never changed; whoever hands one out of the package hands out a copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quelt::modelcatalog {

// A signed 64-bit integer read from any JSON number whose exact value is a whole number in range
// (2, 2.0, 2e0 and 200e-2 all read as 2).
struct Integer {
  int64_t value = 0;
  friend bool operator==(const Integer&, const Integer&) = default;
};
void EncodeJSON(json::Writer& w, const Integer& v);
void DecodeJSON(json::Reader& r, Integer& v);

struct Localized {
  std::string ZH;
  std::string EN;
};

struct Protocol {
  std::string Type;
  std::string Method;
  std::string Path;
  std::string Authentication;
  std::map<std::string, std::string> Headers;
};

struct Capabilities {
  bool Streaming = false;
  std::string StreamFormat;
  std::string StreamDone;
  bool FunctionTools = false;
  bool ToolArgumentStreaming = false;
  std::vector<std::string> HistoryFields;
};

struct ReasoningLevel {
  std::string ID;
  Localized Label;
  std::map<std::string, json::RawMessage> Set;
  std::vector<std::string> Omit;
};

struct Reasoning {
  std::string Default;
  std::vector<ReasoningLevel> Levels;
};

struct DefaultRule {
  std::string Path;
  std::string Mode;
  json::RawMessage Value;
};

struct Model {
  std::string ID;
  std::string DisplayName;
  json::Number SortOrder;
  json::Number UpdatedAt;
  std::string ConfigVersion;
  std::optional<std::string> RateBadge;
  Integer ContextWindow;
  std::vector<std::string> InputModalities;
  std::vector<std::string> OutputModalities;
  struct Protocol Protocol;
  json::RawMessage RequestSchema;
  std::string DefaultPolicy;
  std::vector<DefaultRule> Defaults;
  struct Reasoning Reasoning;
  struct Capabilities Capabilities;
  Localized Summary;
  std::map<std::string, Localized> ParameterNotes;
  // This entry exactly as it stood in the document; never written as JSON.
  std::string Raw;
};

struct Catalog {
  std::string Object;
  Integer SchemaVersion;
  std::string ConfigVersion;
  std::vector<Model> Data;
  // The whole document exactly as received; never written as JSON.
  std::string Raw;
};

QUELT_JSON_RECORD(Localized, (ZH, "zh"), (EN, "en"));
QUELT_JSON_RECORD(Protocol, (Type, "type"), (Method, "method"), (Path, "path"),
                  (Authentication, "authentication"), (Headers, "headers"));
QUELT_JSON_RECORD(Capabilities, (Streaming, "streaming"), (StreamFormat, "stream_format"),
                  (StreamDone, "stream_done"), (FunctionTools, "function_tools"),
                  (ToolArgumentStreaming, "tool_argument_streaming"),
                  (HistoryFields, "history_fields"));
QUELT_JSON_RECORD(ReasoningLevel, (ID, "id"), (Label, "label"), (Set, "set"), (Omit, "omit"));
QUELT_JSON_RECORD(Reasoning, (Default, "default"), (Levels, "levels"));
QUELT_JSON_RECORD(DefaultRule, (Path, "path"), (Mode, "mode"), (Value, "value", json::kOmitEmpty));
QUELT_JSON_RECORD(Model, (ID, "id"), (DisplayName, "display_name"), (SortOrder, "sort_order"),
                  (UpdatedAt, "updated_at"), (ConfigVersion, "config_version"),
                  (RateBadge, "rate_badge"), (ContextWindow, "context_window"),
                  (InputModalities, "input_modalities"), (OutputModalities, "output_modalities"),
                  (Protocol, "protocol"), (RequestSchema, "request_schema"),
                  (DefaultPolicy, "default_policy"), (Defaults, "defaults"),
                  (Reasoning, "reasoning"), (Capabilities, "capabilities"), (Summary, "summary"),
                  (ParameterNotes, "parameter_notes"), (Raw, json::kInProcessOnly));
QUELT_JSON_RECORD(Catalog, (Object, "object"), (SchemaVersion, "schema_version"),
                  (ConfigVersion, "config_version"), (Data, "data"), (Raw, json::kInProcessOnly));

// Decodes a document that has passed the strict reader and the response schema, with the raw
// bytes of the whole document and of each model kept.
Result<Catalog> decodeCatalog(std::string_view data);
struct Node;
// The same, taking each model's raw bytes from the document's tree already read from data.
Result<Catalog> decodeCatalogTree(std::string_view data, const Node& tree);
// An independent copy of a model, decoded again from its raw bytes.
Result<Model> cloneModel(const Model& m);
// The model as JSON with the document's keys (no raw bytes, no empty rule value).
Result<std::string> MarshalModel(const Model& m);

}  // namespace quelt::modelcatalog
