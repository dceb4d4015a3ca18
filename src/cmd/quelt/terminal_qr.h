// QR codes drawn with half-block characters, two module rows per text line.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt::cmdquelt {

// The payload as a QR code at error-correction level L with a quiet zone of two modules. Light
// modules are drawn as blocks, so the code reads right on a dark terminal, whose text is light.
Result<std::string> RenderTerminalQR(std::string_view payload);

}  // namespace quelt::cmdquelt
