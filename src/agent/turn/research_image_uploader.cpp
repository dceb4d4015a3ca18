/*
 * Adapts the upload function of the tools to the ImageReferenceUploader interface; the object
 * holds no state.
 */
#include "agent/turn/research_image_uploader.h"

#include "tools/image_upload.h"

namespace quelt::agent {
namespace {

class ResearchImageUploader final : public ImageReferenceUploader {
 public:
  Result<std::string> UploadImageReference(const Context& ctx, const HalvikAIAuth& auth,
                                           std::string_view path) override {
    // The qualifier is needed: the bare name would find this method and recurse.
    return tools::UploadImageReference(ctx, auth, path);
  }
};

}  // namespace

std::shared_ptr<ImageReferenceUploader> NewResearchImageUploader() {
  return std::make_shared<ResearchImageUploader>();
}

}  // namespace quelt::agent
