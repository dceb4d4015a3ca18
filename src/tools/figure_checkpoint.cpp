/*
 * Implements a tool call with two actions for checking drawn figures. The begin action validates a
 * list of requirements and echoes it with a fixed checklist; inspect loads preview images and
 * returns them after a JSON summary of paths and hashes. Nothing is stored between calls, so the
 * requirements live on only in begin's answer, and inspect does not check that begin came first.
 * Registration wraps both in a handler that resolves the workspace root anew for each call.
 */
#include "tools/figure_checkpoint.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "tools/image_read.h"
#include "tools/registry.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// The advisory policy stated here is repeated in begin's review_policy, so a change to one needs
// the other.
constexpr std::string_view kDescription =
    "For an actual drawing task, call begin once with the requested changes and invariants "
    "before editing. Call inspect with ALL preview image paths for a revision after rendering. "
    "Inspect returns actual pixels, not a visual PASS. Review counts are advisory and do not "
    "disable editing, rendering or delivery tools. Fix concrete remaining defects, render again "
    "and inspect the final pixels before synchronizing documents and delivery manifests. Normal "
    "task iteration and no-progress protections still apply. Existing data-analysis plots use "
    "this too. Do not use for discussing or reading a diagram.";

// Built on the first call and shared by reference afterwards; both actions copy it into their
// answers.
const std::vector<std::string>& figureReviewChecklist() {
  static const std::vector<std::string> list = {
      "Use the latest user requirements; distinguish user-locked sizes from model-chosen "
      "defaults.",
      "Preserve data, category colors, statistical denominators, unrelated outputs and the "
      "requested legend location.",
      "Inspect the complete exported image at intended reading size: bar proportions, labels, "
      "legend, clipping and whitespace.",
      "After every new render, inspect the actual pixels for title/label overlap, clipping and "
      "legend placement; a changed image hash is not visual acceptance.",
      "Verify the final images before synchronizing associated documents, README and delivery "
      "manifests; label unresolved defects as a draft.",
      "For data plots, use the scientific-figure data-plot reference and layout checks when "
      "available; numeric geometry alone is not acceptance."};
  return list;
}

// One record serves both actions. Each reads its own list and ignores the other, so begin with
// paths filled in still succeeds.
struct figureArgs {
  std::string action;
  std::vector<std::string> requirements;
  std::vector<std::string> paths;
};
QUELT_JSON_RECORD(figureArgs, (action, "action"), (requirements, "requirements"), (paths, "paths"));

// Only the action is required, because each list belongs to a single action. The size limits are
// therefore enforced in figureCheckpoint.
std::string schema() {
  json::Value s = {
      {"type", "object"},
      {"required", {"action"}},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", {"begin", "inspect"}}}},
        {"requirements",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "User requirements, including changes allowed and data/style/relationships to "
           "preserve."}}},
        {"paths",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "All PNG/JPEG preview paths for this revision (1..12)."}}}}}};
  return json::Marshal(s).value_or("{}");
}

// A value that cannot be marshalled becomes an empty object, and the failure is not reported to
// the caller.
std::string compact(const json::Value& v) { return json::Marshal(v).value_or("{}"); }

}  // namespace

quelt::Result<Result> figureCheckpoint(const Context& ctx, std::string_view workspace,
                                       const ToolArguments& arguments) {
  figureArgs args;
  if (Error err = arguments.Decode(&args)) return err;
  if (args.action == "begin") {
    if (args.requirements.empty() || args.requirements.size() > 100) {
      return NewError("begin requires 1..100 concrete requirements");
    }
    // The limit counts bytes before trimming: 2000 two-byte UTF-8 characters just fit, one more is
    // refused.
    for (const std::string& r : args.requirements) {
      if (TrimSpace(r).empty() || r.size() > 4000) {
        return NewError("requirements must be nonempty and at most 4000 bytes each");
      }
    }
    json::Value answer = {{"action", "begin"},
                          {"figure_checkpoint", 1},
                          {"requirements", args.requirements},
                          {"review_checklist", figureReviewChecklist()},
                          {"review_policy",
                           "advisory: review counts do not disable tools; continue focused "
                           "corrections while defects remain, within normal task iteration and "
                           "no-progress protections"}};
    Result out;
    out.Text = compact(answer);
    return out;
  }
  // An unknown action ends here too, with the same message. Thirteen paths are refused before any
  // image is read. The bound of 12 also appears in the schema text.
  if (args.action != "inspect" || args.paths.empty() || args.paths.size() > 12) {
    return NewError("inspect requires 1..12 preview paths");
  }
  json::Value images = json::Value::array();
  std::vector<provider::ContentPart> parts;
  // All or nothing: the first bad path drops the images already loaded. A repeated path is read
  // and listed again.
  for (const std::string& path : args.paths) {
    if (TrimSpace(path).empty()) return NewError("empty preview path");
    quelt::Result<Result> image = ReadImageReference(ctx, workspace, path);
    if (!image.ok()) return image.err();
    // The hash covers the image part's URL string, not the file as such. With several image parts
    // the last one counts; with none it stays empty.
    std::string digest;
    for (const provider::ContentPart& part : image->ContentParts) {
      if (part.Type == "image_url" && part.ImageURL) digest = Sha256Hex(part.ImageURL->URL);
    }
    images.push_back({{"path", path}, {"sha256", digest}});
    // Moves the parts out, so it must follow the hashing loop, which still needs their URLs.
    for (provider::ContentPart& part : image->ContentParts) parts.push_back(std::move(part));
  }
  json::Value answer = {{"action", "inspect"},
                        {"figure_checkpoint", 1},
                        {"images", images},
                        {"review_checklist", figureReviewChecklist()},
                        {"visual_acceptance",
                         "not_checked: inspect these pixels against the requirements; file "
                         "existence is not acceptance"}};
  Result out;
  out.Text = compact(answer);
  // The summary goes first, followed by the images in path order, which lets a reader match them
  // to its entries.
  out.ContentParts.push_back({.Type = "text", .Text = out.Text});
  for (provider::ContentPart& part : parts) out.ContentParts.push_back(std::move(part));
  return out;
}

void RegisterFigureCheckpoint(Registry& registry) {
  // A strong pointer in a handler that the registry keeps would make the registry keep itself
  // alive. The registry must already be owned by a shared_ptr, otherwise this pointer is empty and
  // each call reports a closed registry.
  std::weak_ptr<Registry> weak = registry.weak_from_this();
  auto handler = [weak](const Context& ctx, const ToolArguments& arguments) -> TypedResult {
    // Held until the handler returns, so the registry cannot be destroyed in the middle of a call.
    std::shared_ptr<Registry> live = weak.lock();
    if (!live) return {{}, NewError("tool registry is closed")};
    quelt::Result<Result> result = figureCheckpoint(ctx, live->EffectiveUserRoot(ctx), arguments);
    if (!result.ok()) return {{}, result.err()};
    return {*std::move(result), {}};
  };
  ModuleRegistrar(registry, CoreModule)
      .RegisterSandboxReadOnly("figure_checkpoint", std::string(kDescription),
                               json::RawMessage(schema()), AdaptTypedTool(handler));
}

}  // namespace quelt::tools
