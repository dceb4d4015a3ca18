/*
 * Answers questions about a model name from a fixed table. Queries pass through ForModel, which
 * uses Lookup and falls back to a text-only row; Lookup normalises the name before searching. The
 * tables are built on first use and not changed afterwards, so the references and pointers handed
 * out stay valid.
 */
#include "modelinfo/modelinfo.h"

#include <map>

#include "base/strings.h"

namespace quelt::modelinfo {
namespace {

using Table = std::map<std::string, Capabilities, std::less<>>;

Capabilities Row(bool images, int64_t window) {
  Capabilities c;
  c.Input = images ? std::vector<std::string>{"text", "image"} : std::vector<std::string>{"text"};
  c.Output = {"text"};
  c.ContextWindow = window;
  return c;
}

// Keys must already be in the form NormalizeName produces, lower case and without a slash, or no
// lookup will reach them.
const Table& BuiltIn() {
  static const Table table{
      {"claude-opus-5", Row(true, 0)},
      {"claude-sonnet-5", Row(true, 0)},
      {"auto", Row(true, 1'000'000)},
      {"deepseek-v4-pro", Row(false, 1'000'000)},
      {"deepseek-v4-flash", Row(true, 1'000'000)},
      {"deepseek-v4.1-flash", Row(true, 1'000'000)},
      {"deepseek-flash", Row(true, 1'000'000)},
      {"glm-5.2", Row(false, 1'000'000)},
      {"glm-5.3", Row(false, 1'000'000)},
      {"glm-5.3-flash", Row(true, 1'000'000)},
      {"hy3", Row(false, 256'000)},
      {"doubao-seed-2-1-turbo-260628", Row(true, 256'000)},
      {"doubao-seed-2-1-pro-260628", Row(true, 256'000)},
      {"qwen3.6-27b", Row(true, 256'000)},
  };
  return table;
}

const Capabilities& TextOnly() {
  static const Capabilities row = Row(false, 0);
  return row;
}

}  // namespace

// Trimming happens once, before the prefix is cut, so "x/ hy3" keeps its inner blank and finds no
// row. A name that ends in a slash becomes empty.
std::string NormalizeName(std::string_view model) {
  std::string_view name = TrimSpace(model);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return ToLower(name);
}

const Capabilities* Lookup(std::string_view model) {
  const Table& table = BuiltIn();
  auto it = table.find(NormalizeName(model));
  return it == table.end() ? nullptr : &it->second;
}

const Capabilities& ForModel(std::string_view model) {
  const Capabilities* row = Lookup(model);
  return row ? *row : TextOnly();
}

int64_t ContextWindow(std::string_view model) { return ForModel(model).ContextWindow; }

bool SupportsImageInput(std::string_view model) {
  for (const std::string& kind : ForModel(model).Input) {
    if (kind == "image") return true;
  }
  return false;
}

}  // namespace quelt::modelinfo
