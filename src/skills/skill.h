// One registered skill and the reading of its SKILL.md file.
#pragma once

#include <string>
#include <string_view>

namespace quelt::skills {

struct Skill {
  // Registered at run time rather than found by a scan of the roots; survives every rescan.
  bool dynamic = false;
  // Compiled into the program; its name is reserved against registration from a folder.
  bool Builtin = false;
  // The runtime name: the key of every lookup and the name the model sees.
  std::string Name;
  // The name the front matter declares; the folder name when it declares none.
  std::string DeclaredName;
  std::string Description;
  std::string WhenToUse;
  // The body of SKILL.md, trimmed, with the folder placeholders replaced.
  std::string Content;
  // The skill's folder; "" for the built-in skill.
  std::string BaseDir;
  // The folder's own name, or the slug given at registration.
  std::string Slug;
  // The `always` flag under the front matter's metadata.
  bool Always = false;
};

// Reads the text of a SKILL.md as the skill of a folder named `folder_name` at `base_dir`. Front
// matter that is not valid YAML is read by the loose line scan, with a warning naming
// `folder_name`.
Skill ParseSkillFile(std::string_view text, std::string_view folder_name,
                     std::string_view base_dir);

// The compiled-in SKILL.md of the built-in "create-workflow" skill.
std::string_view CreateWorkflowContent();

}  // namespace quelt::skills
