// The encoding checks of the write tools: a file recognised as UTF-16 is never rewritten as UTF-8
// by write_file, edit_file or apply_patch, which write only UTF-8; they refuse it with a message
// that says how to change it while keeping its encoding.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "textutil/encoding.h"

namespace quelt::tools {

// The encoding of an existing regular file, read from its start in chunks of 64 KiB, when the
// content is recognised as a whole (UTF-16 with a byte order mark, or UTF-8 throughout); nothing
// for a missing file, a folder or content that is not text.
std::optional<textutil::Encoding> fileEncoding(std::string_view path);

// The encoding of bytes taken as the start of a file, only when they are recognised text in an
// encoding other than UTF-8.
std::optional<textutil::Encoding> nonUTF8Encoding(std::string_view bytes);

// The refusal of tool to change the file shown as path, which is in encoding.
Error nonUTF8TextError(std::string_view tool, std::string_view path,
                       const textutil::Encoding& encoding);

}  // namespace quelt::tools
