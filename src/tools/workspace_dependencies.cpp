/*
 * Registers a tool that answers with the text of the registry's current runtime bundle.
 * Registration stores a callback; each call fetches the bundle and passes it to the handler, which
 * builds the text. The call's context and arguments are unused.
 */
#include "tools/workspace_dependencies.h"

#include <memory>

#include "tools/project_directories.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kDescription =
    "Return the Quelt bundled runtime paths for Python, Node.js, native binaries, and package "
    "directories when available.";

constexpr std::string_view kSchema = R"({"properties":{},"type":"object"})";

constexpr std::string_view kBundledPythonNote =
    "The bundled Python has only the standard library plus pip/setuptools/wheel and, in current "
    "runtime bundles, openpyxl for Excel files. Other packages (pandas, numpy, python-docx, "
    "requests, ...) are not preinstalled: check the import with that interpreter and install what "
    "the task needs with `<python> -m pip install <package>` instead of assuming it exists.\n";

}  // namespace

std::string loadWorkspaceDependenciesHandler(const RuntimeBundle* bundle) {
  std::string text = runtime::ToolOutput(bundle);
  // With Root /rt, a Python of /rt/python/bin/python3 gets the note and /usr/bin/python3 does not.
  // The null test comes first because the later ones dereference bundle.
  if (bundle != nullptr && !bundle->Python.empty() &&
      pathWithinRoot(bundle->Root, bundle->Python)) {
    text += kBundledPythonNote;
  }
  return text;
}

void RegisterWorkspaceDependencies(Registry& registry) {
  // Read at call time, so a bundle set or replaced later shows in the next call; a weak
  // reference keeps the table from owning its registry.
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  registry.Module(HostModule)
      .RegisterReadOnlyDeferred(
          "load_workspace_dependencies", std::string(kDescription),
          json::RawMessage(std::string(kSchema)),
          [weak](const Context&, const ToolArguments&) -> TextResult {
            // The lock fails once the registry is gone, or if no shared_ptr owned it at
            // registration; the handler then gets null.
            std::shared_ptr<const Registry> live = weak.lock();
            // Holding the shared_ptr keeps the bundle alive until the text is built.
            std::shared_ptr<RuntimeBundle> bundle = live ? live->RuntimeBundle() : nullptr;
            return {loadWorkspaceDependenciesHandler(bundle.get()), Error()};
          },
          "runtime");
}

}  // namespace quelt::tools
