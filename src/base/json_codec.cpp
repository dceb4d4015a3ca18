// The type-independent halves of the codec templates, compiled once instead of once for every
// type that is encoded or decoded.
#include "base/json.h"

namespace quelt::json::internal {

void AddFieldEntry(std::vector<FieldEntry>& out, const FieldEntry& prefix, std::string_view name,
                   void (*decode)(void* owner, Reader& r)) {
  FieldEntry& e = out.emplace_back(prefix);
  e.name = name;
  e.decode = decode;
}

Error DecodeRun::RunErased(std::string_view data, void* v, void (*read)(Reader& r, void* v),
                           const DecodeOptions& options) {
  if (Error err = Validate(data, options)) return err;
  Reader r(data, options);
  read(r, v);
  return r.Result();
}

Error AppendErased(std::string* out, const void* v, void (*write)(Writer& w, const void* v),
                   const EncodeOptions& options, bool short_escapes) {
  Writer::Options wopts{options.escape_html, short_escapes};
  if (options.prefix.empty() && options.indent.empty()) {
    const size_t start = out->size();
    // Records are rarely shorter; this skips the first few doublings.
    if (out->capacity() - start < 256) out->reserve(start + 256);
    Writer w(out, wopts);
    write(w, v);
    if (w.err()) {
      out->resize(start);
      return w.err();
    }
    return {};
  }
  std::string compact;
  Writer w(&compact, wopts);
  write(w, v);
  if (w.err()) return w.err();
  IndentCompact(out, compact, options.prefix, options.indent);
  return {};
}

}  // namespace quelt::json::internal
