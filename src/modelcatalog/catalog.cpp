#include "modelcatalog/catalog.h"

#include <string>
#include <vector>

#include "modelcatalog/errors.h"
#include "modelcatalog/json_tree.h"

namespace quelt::modelcatalog {

Error NewCatalogError(std::string_view stage, std::string reason, Error cause) {
  return Error(std::make_shared<CatalogError>(Stage(stage), std::move(reason), std::move(cause)));
}

void EncodeJSON(json::Writer& w, const Integer& v) { w.Int(v.value); }

void DecodeJSON(json::Reader& r, Integer& v) {
  // Null is no integer either: the whole number must be there.
  if (r.Peek() != json::Kind::kNumber) {
    r.Skip();
    r.Fail(NewError("integer outside int64"));
    return;
  }
  Result<int64_t> n = ParseInteger(r.NumberText());
  if (!n.ok()) {
    r.Fail(n.err());
    return;
  }
  v.value = *n;
}

namespace {
struct RawEntries {
  std::vector<json::RawMessage> data;
};
QUELT_JSON_RECORD(RawEntries, (data, "data"));
}  // namespace

Result<Catalog> decodeCatalog(std::string_view data) {
  Catalog c;
  if (Error err = json::Unmarshal(data, &c)) return err;
  RawEntries raw;
  if (Error err = json::Unmarshal(data, &raw)) return err;
  for (size_t i = 0; i < c.Data.size() && i < raw.data.size(); ++i) {
    c.Data[i].Raw = std::move(raw.data[i].bytes);
  }
  c.Raw.assign(data);
  return c;
}

Result<Catalog> decodeCatalogTree(std::string_view data, const Node& tree) {
  const Node* entries = tree.Find("data");
  // The typed decode keeps a request schema as its raw bytes and judges nothing inside it, yet
  // those schemas are most of a large catalogue. So the decode reads a copy of the document
  // with every request schema cut to "{}", all else byte for byte, and each model's schema is
  // then taken from the document itself, at the place the tree recorded.
  std::vector<const Node*> schemas;
  std::string slim;
  if (entries != nullptr && entries->IsArray()) {
    schemas.reserve(entries->items.size());
    size_t from = 0;
    for (const Node& e : entries->items) {
      const Node* s = e.Find("request_schema");
      schemas.push_back(s);
      if (s == nullptr) continue;
      slim.append(data.substr(from, s->begin - from));
      slim.append("{}");
      from = s->end;
    }
    slim.append(data.substr(from));
  } else {
    slim.assign(data);
  }
  Catalog c;
  if (Error err = json::Unmarshal(slim, &c)) return err;
  for (size_t i = 0; entries != nullptr && i < c.Data.size() && i < entries->items.size(); ++i) {
    const Node& e = entries->items[i];
    c.Data[i].Raw.assign(data.substr(e.begin, e.end - e.begin));
    if (i < schemas.size() && schemas[i] != nullptr) {
      const Node& s = *schemas[i];
      c.Data[i].RequestSchema.bytes.assign(data.substr(s.begin, s.end - s.begin));
    }
  }
  c.Raw.assign(data);
  return c;
}

Result<Model> cloneModel(const Model& m) {
  Model copy;
  if (Error err = json::Unmarshal(m.Raw, &copy)) return err;
  copy.Raw = m.Raw;
  return copy;
}

Result<std::string> MarshalModel(const Model& m) { return json::Marshal(m); }

}  // namespace quelt::modelcatalog
