// Our JSON Schema validator (dialect 2020-12) for the keywords catalogue schemas use: type, enum,
// const, the numeric, string, array and object bounds, pattern (RE2), properties,
// additionalProperties, unevaluatedProperties, propertyNames, required, allOf, anyOf, oneOf,
// not, if/then/else, items, and references inside the same document ("$ref" to "#" or a JSON
// pointer under it, "$defs"). Annotation-only keywords (title, description, default, examples,
// format) are accepted and assert nothing. A reference that would need loading another document
// fails the compile: nothing is ever fetched.
//
// A compiled Schema is immutable and may validate from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/regexp.h"
#include "base/result.h"
#include "modelcatalog/json_tree.h"

namespace quelt::modelcatalog {

// One failing keyword: where in the instance, where in the schema, which keyword, and why.
struct SchemaFailure {
  std::string instance_location;  // JSON pointer into the instance ("" for the root)
  std::string keyword_location;   // JSON pointer into the schema, through references
  std::string keyword;
  std::string message;
};

// The failure of a validation, carrying every failing keyword in the order they were found.
class SchemaValidationError final : public ErrorBase {
 public:
  explicit SchemaValidationError(std::vector<SchemaFailure> failures)
      : failures_(std::move(failures)) {}
  const std::vector<SchemaFailure>& failures() const { return failures_; }
  std::string Message() const override;

 private:
  std::vector<SchemaFailure> failures_;
};

class Schema {
 public:
  // True when instance validates; no failure texts are built.
  bool IsValid(const Node& instance) const;
  // None when instance validates, else a SchemaValidationError.
  Error Validate(const Node& instance) const;

  // Use compileSchema.
  Schema(std::shared_ptr<const Node> doc, const Node* root) : doc_(std::move(doc)), root_(root) {}

 private:
  friend class SchemaCompiler;
  friend class SchemaRun;
  std::shared_ptr<const Node> doc_;  // keeps root_ alive
  const Node* root_;
  std::unordered_map<const Node*, Regexp> patterns_;
  std::unordered_map<const Node*, const Node*> refs_;
};

// The text of a refused reference that would need loading.
inline constexpr std::string_view kSchemaLoadingDisabled = "schema loading disabled";

// Compiles a schema held in memory; the tree is copied.
Result<std::shared_ptr<const Schema>> compileSchema(const Node& schema);
// Compiles the schema at root, a node inside doc, without copying; the schema keeps doc alive.
// References resolve against root.
Result<std::shared_ptr<const Schema>> compileSchemaAt(std::shared_ptr<const Node> doc,
                                                      const Node* root);

// The keywords this validator and the request-schema check know, looked up once per key.
enum class Keyword {
  kUnknown,
  kSchema,
  kRef,
  kDefs,
  kProperties,
  kAllOf,
  kAnyOf,
  kOneOf,
  kNot,
  kIf,
  kThen,
  kElse,
  kItems,
  kAdditionalProperties,
  kUnevaluatedProperties,
  kPropertyNames,
  kType,
  kEnum,
  kConst,
  kRequired,
  kMinimum,
  kMaximum,
  kExclusiveMinimum,
  kExclusiveMaximum,
  kMultipleOf,
  kMinLength,
  kMaxLength,
  kMinItems,
  kMaxItems,
  kMinProperties,
  kMaxProperties,
  kUniqueItems,
  kPattern,
  kTitle,
  kDescription,
  kDefault,
  kExamples,
};
Keyword KeywordOf(std::string_view key);

}  // namespace quelt::modelcatalog
