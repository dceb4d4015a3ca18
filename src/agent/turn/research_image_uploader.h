// The image uploader of a text-only model's turn: the research service's upload of image
// references (the account's object storage), as the research tools do it.
#pragma once

#include <memory>

#include "agent/turn/image_describer.h"

namespace quelt::agent {

std::shared_ptr<ImageReferenceUploader> NewResearchImageUploader();

}  // namespace quelt::agent
