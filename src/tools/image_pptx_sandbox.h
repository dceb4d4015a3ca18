// assemble_image_pptx inside a conversation's cloud sandbox. The host keeps the request rules,
// the deck key, data URL decoding, the limits, image normalisation and every XML part; a small
// Python program in the sandbox, one action per run, checks paths against its workspace root,
// reads workspace images, downloads HTTP(S) images, finds a finished deck, writes the zip file
// and publishes the deck folder by rename. The deck never travels to the host.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "tools/context_values.h"
#include "tools/image_pptx.h"

namespace quelt::tools {

// The sandbox program; its one argument is the action as base64 of JSON with sorted keys.
std::string_view imagePPTXSandboxScript();

quelt::Result<std::string> runImagePPTXSandbox(const Context& ctx, SandboxWorkspace& sandbox,
                                               const std::map<std::string, std::string>& action);
quelt::Result<imagePPTXResult> assembleSandboxImagePPTX(const Context& ctx,
                                                        SandboxWorkspace& sandbox,
                                                        imagePPTXRequest request);
quelt::Result<std::string> readSandboxImagePPTX(const Context& ctx, SandboxWorkspace& sandbox,
                                                const std::string& source);

}  // namespace quelt::tools
