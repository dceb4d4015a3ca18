// The two forms the image tools hand images on in, PNG and JPEG, and the test for an image
// address another service can fetch.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt::tools {

struct NormalizedImage {
  std::string data;
  std::string ext;        // "png" or "jpg"
  std::string mediaType;  // "image/png" or "image/jpeg"
  int width = 0;
  int height = 0;
};

// PNG and JPEG bytes unchanged; a GIF (its first frame) re-encoded as PNG. Every other format
// fails at the header with "image: unknown format".
quelt::Result<NormalizedImage> normalizeImagePPTXData(std::string_view data);

// Whether ref, trimmed and in lower case, begins with "https://" or "http://".
bool isHTTPImageURL(std::string_view ref);

}  // namespace quelt::tools
