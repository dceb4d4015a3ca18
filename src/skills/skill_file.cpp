/*
 * Turns the text of a SKILL.md into a Skill. The block between the opening dashes and the next
 * line that starts with three dashes is read as YAML; if that throws, the same block goes through
 * a line scan that accepts looser text but sees no metadata. Without a declared name the folder's
 * name stands. The functions share no state, and a YAML error does not leave ParseSkillFile.
 */
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "skills/skill.h"

namespace quelt::skills {
namespace {

// An empty string stands for a field that is absent, null or blank alike, so the caller cannot
// tell these apart.
struct Frontmatter {
  std::string Name;
  std::string Description;
  std::string WhenToUse;
  std::optional<bool> Always;  // only from metadata; absent in the loose scan
};

// The boolean `always` of the mapping under `key` of metadata; absent for any other shape.
std::optional<bool> alwaysUnder(const YAML::Node& metadata, const char* key) {
  const YAML::Node group = metadata[key];
  if (!group || !group.IsMap()) return std::nullopt;
  const YAML::Node always = group["always"];
  if (!always || !always.IsScalar()) return std::nullopt;
  // Only a plain YAML boolean counts: a quoted "true", "yes" or a number is not one.
  if (always.Tag() == "!") return std::nullopt;
  const std::string& v = always.Scalar();
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

// A scalar field of the front matter; absent and null read as "", any other shape fails.
std::string scalarField(const YAML::Node& doc, const char* key) {
  const YAML::Node n = doc[key];
  if (!n || n.IsNull()) return "";
  // Throwing gives up the strict reading of the whole block, so "description: [a, b]" reaches the
  // line scan and comes out as the text "[a, b]".
  if (!n.IsScalar()) throw YAML::Exception(n.Mark(), std::string("field ") + key + " is not text");
  return n.Scalar();
}

Frontmatter strictFrontmatter(const std::string& text) {
  const YAML::Node doc = YAML::Load(text);
  Frontmatter fm;
  if (!doc || doc.IsNull()) return fm;
  if (!doc.IsMap()) throw YAML::Exception(doc.Mark(), "front matter is not a mapping");
  fm.Name = scalarField(doc, "name");
  fm.Description = scalarField(doc, "description");
  fm.WhenToUse = scalarField(doc, "when_to_use");
  const YAML::Node metadata = doc["metadata"];
  if (metadata && !metadata.IsNull()) {
    if (!metadata.IsMap()) throw YAML::Exception(metadata.Mark(), "metadata is not a mapping");
    // The test is whether a flag was found, not whether it is true: a false under quelt is kept
    // and openclaw is not consulted.
    if (auto own = alwaysUnder(metadata, "quelt")) {
      fm.Always = own;
    } else if (auto other = alwaysUnder(metadata, "openclaw")) {
      fm.Always = other;
    }
  }
  return fm;
}

// The line scan for front matter that YAML refuses: top-level "key: value" lines only.
Frontmatter looseFrontmatter(std::string_view text) {
  Frontmatter fm;
  for (std::string_view line : SplitLines(text)) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    // Cuts at the first colon, so "description: Use when: x", which YAML refuses, gives "Use when:
    // x".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // At least two characters are needed, or a lone quote mark would count as both its own opening
    // and closing.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "name") {
      fm.Name = value;
    } else if (key == "description") {
      fm.Description = value;
    } else if (key == "when_to_use") {
      fm.WhenToUse = value;
    }
  }
  return fm;
}

}  // namespace

Skill ParseSkillFile(std::string_view text, std::string_view folder_name,
                     std::string_view base_dir) {
  Skill s;
  s.Name = folder_name;
  s.DeclaredName = folder_name;
  s.Slug = folder_name;
  s.BaseDir = base_dir;

  std::optional<std::string> front;
  std::string_view body = text;
  if (text.substr(0, 3) == "---") {
    // Searching from 3 lets the newline that ends the opening line also begin the closing one, so
    // a block with no lines is found too.
    const size_t close = text.find("\n---", 3);
    if (close != std::string_view::npos) {
      front = std::string(TrimSpace(text.substr(3, close - 3)));
      body = text.substr(close + 4);
      if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    }
  }
  s.Content = TrimSpace(body);
  // Returns before the placeholder replacement: without front matter, ${SKILL_DIR} stays in the
  // content as written.
  if (!front || front->empty()) return s;

  Frontmatter fm;
  try {
    fm = strictFrontmatter(*front);
  } catch (const YAML::Exception& e) {
    log::Warn("skill frontmatter parse error; using scalar fallback", "dir", folder_name, "error",
              std::string(e.what()));
    fm = looseFrontmatter(*front);
  }
  if (!fm.Name.empty()) {
    s.Name = fm.Name;
    s.DeclaredName = fm.Name;
  }
  s.Description = fm.Description;
  s.WhenToUse = fm.WhenToUse;
  s.Always = fm.Always.value_or(false);
  s.Content = ReplaceAll(s.Content, "${SKILL_DIR}", s.BaseDir);
  s.Content = ReplaceAll(s.Content, "{baseDir}", s.BaseDir);
  return s;
}

}  // namespace quelt::skills
