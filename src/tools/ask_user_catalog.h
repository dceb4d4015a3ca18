// Option catalogs of ask_user: a question may name a catalog ("ppt_templates") instead of listing
// its options, and the tool expands it into a picture gallery of the account's PPT templates
// followed by the question's text-only alternatives.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "protocol/conversation_records.h"

namespace quelt::tools {

// One template of the research service's PPT template catalog.
struct PPTTemplate {
  std::string ID;
  std::string Name;
  std::string OwnerType;
  std::vector<std::string> Tags;
  std::string ImageURL;
  std::string ThumbURL;

  friend bool operator==(const PPTTemplate&, const PPTTemplate&) = default;
};
QUELT_JSON_RECORD(PPTTemplate, (ID, "template_id"), (Name, "name"), (OwnerType, "owner_type"),
                  (Tags, "tags", kOmitEmpty), (ImageURL, "image_url"),
                  (ThumbURL, "thumb_url", kOmitEmpty));

// Loads the complete template catalog of the account whose research-service credentials the
// context carries. The process has one; until the program installs the research service's
// complete listing, the default fails with `ErrPPTTemplateCatalogNotAvailable`, so a catalog
// question in an attended run is refused and the model offers the text-only choices instead.
using PPTTemplateCatalogLoader =
    std::function<quelt::Result<std::vector<PPTTemplate>>(const Context& ctx)>;
extern const Error ErrPPTTemplateCatalogNotAvailable;
quelt::Result<std::vector<PPTTemplate>> pptTemplateCatalogNotAvailable(const Context& ctx);
// Installs the loader (an empty function restores the default); gives the one it replaced.
PPTTemplateCatalogLoader SetPPTTemplateCatalogLoader(PPTTemplateCatalogLoader loader);

// The text-only alternatives of a catalog question that names none.
inline constexpr std::string_view kPPTNoTemplateLabel = "不用模板";
inline constexpr std::string_view kPPTReferenceImageLabel = "使用我的参考图";

// Checks the questions and expands every catalog question in place into a gallery. The catalog
// is loaded at most once, and only when `interactive` (a user can answer); otherwise a catalog
// question keeps only its alternatives.
Error resolveAskUserCatalogs(const Context& ctx, std::vector<protocol::AskUserQuestion>& questions,
                             bool interactive);

}  // namespace quelt::tools
