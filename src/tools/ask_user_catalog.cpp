/*
 * Turns questions that name the ppt_templates catalog into ordinary gallery questions, in place.
 * One pass checks every question and a second one loads and expands, so a bad question is reported
 * before the loader runs. The loader sits in a process-wide slot guarded by a mutex and is copied
 * out under the lock, then called without it.
 */
#include "tools/ask_user_catalog.h"

#include <mutex>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "tools/ask_user.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kPPTTemplatesSource = "ppt_templates";

std::mutex& catalogLoaderMu() {
  static std::mutex mu;
  return mu;
}

// Touch the slot only with catalogLoaderMu held. It is never empty: it starts with the default,
// and the setter swaps an empty function for that default.
PPTTemplateCatalogLoader& catalogLoaderSlot() {
  static PPTTemplateCatalogLoader loader = pptTemplateCatalogNotAvailable;
  return loader;
}

// Gives a copy, so a slow load does not block the setter, and a loader replaced meanwhile finishes
// its running call.
PPTTemplateCatalogLoader currentCatalogLoader() {
  std::lock_guard lock(catalogLoaderMu());
  return catalogLoaderSlot();
}

// The first-pass checks of a catalog question.
Error checkCatalogQuestion(const protocol::AskUserQuestion& q) {
  if (q.OptionSource != kPPTTemplatesSource) {
    return Errorf("unsupported option_source %q", q.OptionSource);
  }
  if (TrimSpace(q.Question).empty()) return NewError("catalog question has empty text");
  if (!q.Display.empty() && q.Display != "gallery") {
    return NewError("ppt_templates requires gallery display");
  }
  // The count is checked before the contents, so three options get the hint to omit template
  // choices whatever they hold.
  if (q.Options.size() > 2) {
    return NewError(
        "ppt_templates accepts at most two text-only alternatives; omit template choices");
  }
  for (size_t i = 0; i < q.Options.size(); ++i) {
    const protocol::AskUserOption& opt = q.Options[i];
    bool bad = TrimSpace(opt.Label).empty() || !opt.ImageURL.empty() || !opt.ThumbnailURL.empty() ||
               !opt.TemplateID.empty();
    for (size_t j = 0; j < i && !bad; ++j) bad = q.Options[j].Label == opt.Label;
    if (bad) {
      return NewError(
          "ppt_templates alternatives must have unique nonempty labels and no images or template "
          "IDs");
    }
  }
  return {};
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += " · ";
    out += tags[i];
  }
  return out;
}

// Rewrites a catalog question into a gallery: the templates, then the alternatives.
void expandCatalogQuestion(protocol::AskUserQuestion& q, const std::vector<PPTTemplate>& catalog) {
  std::vector<protocol::AskUserOption> alternatives = q.Options;
  // Only an empty list gets the two defaults; a question with one alternative keeps just that one.
  if (alternatives.empty()) {
    alternatives.push_back({.Label = std::string(kPPTNoTemplateLabel)});
    alternatives.push_back({.Label = std::string(kPPTReferenceImageLabel)});
  }
  // The alternatives claim their labels first because an answer refers to an option by its label.
  // A template named 不用模板 therefore becomes 不用模板（2）.
  std::set<std::string, std::less<>> used;
  for (const auto& alt : alternatives) used.insert(alt.Label);

  std::vector<protocol::AskUserOption> options;
  options.reserve(catalog.size() + alternatives.size());
  for (const PPTTemplate& t : catalog) {
    std::string name(TrimSpace(t.Name));
    if (name.empty()) name = "未命名模板";
    std::string label = name;
    // The suffix is added to the bare name, so suffixes do not pile up: three templates named Blue
    // become Blue, Blue（2） and Blue（3）.
    for (int n = 2; used.contains(label); ++n) label = Sprintf("%s（%d）", name, n);
    used.insert(label);
    options.push_back({.TemplateID = t.ID,
                       .Label = std::move(label),
                       .Description = joinTags(t.Tags),
                       .ImageURL = t.ImageURL,
                       .ThumbnailURL = t.ThumbURL});
  }
  for (auto& alt : alternatives) options.push_back(std::move(alt));
  q.Options = std::move(options);
  q.OptionSource.clear();
  q.Display = "gallery";
}

}  // namespace

const Error ErrPPTTemplateCatalogNotAvailable =
    NewError("PPT template catalog is not available in this runtime");

quelt::Result<std::vector<PPTTemplate>> pptTemplateCatalogNotAvailable(const Context&) {
  return ErrPPTTemplateCatalogNotAvailable;
}

PPTTemplateCatalogLoader SetPPTTemplateCatalogLoader(PPTTemplateCatalogLoader loader) {
  if (!loader) loader = pptTemplateCatalogNotAvailable;
  std::lock_guard lock(catalogLoaderMu());
  return std::exchange(catalogLoaderSlot(), std::move(loader));
}

Error resolveAskUserCatalogs(const Context& ctx, std::vector<protocol::AskUserQuestion>& questions,
                             bool interactive) {
  // A wrong count is left to the shared validator, which words the error.
  if (questions.empty() || questions.size() > 4) return validateAskUserQuestions(questions);

  for (size_t i = 0; i < questions.size(); ++i) {
    const protocol::AskUserQuestion& q = questions[i];
    Error err =
        q.OptionSource.empty() ? validateAskUserQuestion(i + 1, q) : checkCatalogQuestion(q);
    if (err) return err;
  }

  std::vector<PPTTemplate> catalog;
  bool loaded = false;
  for (protocol::AskUserQuestion& q : questions) {
    if (q.OptionSource != kPPTTemplatesSource) continue;
    // Without a user the catalog stays empty, and the expansion below yields the alternatives
    // alone. The load happens at the first catalog question, before anything is expanded, so a
    // failed or empty load leaves all questions as they came.
    if (interactive && !loaded) {
      quelt::Result<std::vector<PPTTemplate>> got = currentCatalogLoader()(ctx);
      if (!got.ok()) return Errorf("load PPT template gallery: %w", got.err());
      catalog = std::move(got).value();
      if (catalog.empty()) {
        return NewError(
            "PPT template catalog has no usable images; offer a user reference image or no "
            "template instead");
      }
      loaded = true;
    }
    expandCatalogQuestion(q, catalog);
  }
  return {};
}

}  // namespace quelt::tools
