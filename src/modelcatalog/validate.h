// The one check every catalogue, cached catalogue or stored catalogue model passes before use:
// the built-in response schema, the typed decode, and per model its protocol, stream markers,
// request schema (a closed keyword set, bounded in size) and parameter rules against it.
//
// Validate is safe from any number of threads; the response schema is compiled once per process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "modelcatalog/catalog.h"
#include "modelcatalog/json_tree.h"
#include "modelcatalog/schema.h"

namespace quelt::modelcatalog {

extern const std::string_view kResponseSchema;

// The catalogue in data, or an empty Catalog and a CatalogError of stage "json" or "contract".
Result<Catalog> Validate(std::string_view data);

// The keyword check of a request schema; count is the running node counter.
Error checkSchema(const Node& node, int depth, int* count);

// The member names of a request pointer.
Result<std::vector<std::string>> pointerParts(std::string_view pointer);
// The schema a request pointer leads to within a request schema.
Result<const Node*> schemaAt(const Node& request_schema, std::string_view pointer);

// The checks of a model's rules and reasoning levels against its request schema.
Error validateRules(const Node& request_schema, const Model& model);

// True when two request pointers name the same member or one lies inside the other.
bool pointersOverlap(std::string_view a, std::string_view b);

}  // namespace quelt::modelcatalog
