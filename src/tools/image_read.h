// Images shown to the model as pixels: one image (from an http(s) URL, a file of the call's cloud
// sandbox or a local file) becomes a tool result with a one-line description and an image part
// carrying the picture as a data URL, bounded (16 MiB, 64,000,000 pixels), normalised to PNG or
// JPEG and shrunk for model input. read_file's image slot, ask_user's chosen image options and
// figure_checkpoint's previews use it. Stateless.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "tools/typed_result.h"

namespace quelt::tools {

inline constexpr int64_t kMaxImageReadBytes = 16 * 1024 * 1024;
inline constexpr int64_t kMaxImageReadPixels = 64'000'000;

// The model's view of image bytes read from source (named as given in the description).
quelt::Result<Result> imageReadResult(std::string_view source, std::string_view data);
// An image named by a URL, a file URL, a sandbox-relative path (in a sandbox call) or a local
// path resolved against workspace.
quelt::Result<Result> ReadImageReference(const Context& ctx, std::string_view workspace,
                                         std::string_view source);
// readRemoteImage followed by imageReadResult.
quelt::Result<Result> readRemoteImageReadResult(const Context& ctx, std::string_view image_url);
// The source begins with "http:" or "https:" in any letter case.
bool isHTTPImageSource(std::string_view source);

}  // namespace quelt::tools
