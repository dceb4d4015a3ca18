#include "modelcatalog/catalog.h"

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
  Catalog c;
  if (Error err = json::Unmarshal(data, &c)) return err;
  const Node* entries = tree.Find("data");
  for (size_t i = 0; entries != nullptr && i < c.Data.size() && i < entries->items.size(); ++i) {
    const Node& e = entries->items[i];
    c.Data[i].Raw.assign(data.substr(e.begin, e.end - e.begin));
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
