/*
 * Finds the encoding of a file or a buffer through textutil and words the refusal to change text
 * that is not UTF-8.
 */
#include "tools/file_encoding.h"

#include "base/file.h"
#include "base/format.h"

namespace quelt::tools {

std::optional<textutil::Encoding> fileEncoding(std::string_view path) {
  quelt::Result<FileInfo> info = Stat(path);
  // Checked before opening, so folders and other special files are never opened; a failed stat or
  // open looks the same to the caller as unrecognised content.
  if (!info.ok() || !info->IsRegular()) return std::nullopt;
  quelt::Result<File> f = File::Open(path);
  if (!f.ok()) return std::nullopt;
  textutil::FileReader reader(*f);
  return textutil::DetectReader(Background(), reader);
}

std::optional<textutil::Encoding> nonUTF8Encoding(std::string_view bytes) {
  std::optional<textutil::Encoding> encoding = textutil::DetectText(bytes, false);
  // UTF-8 and unrecognised bytes both give nothing, so a caller needs no further check on a value.
  if (!encoding || encoding->IsUTF8()) return std::nullopt;
  return encoding;
}

Error nonUTF8TextError(std::string_view tool, std::string_view path,
                       const textutil::Encoding& encoding) {
  // The code page fills both PowerShell slots, 1200 for UTF-16LE, so reading and writing use the
  // same encoding.
  return Errorf(
      "%s cannot change %s: it is %s, and %s writes only UTF-8 text, which would garble it for "
      "programs that expect %s. Change it with exec and keep %s: in Python, open the file with "
      "encoding=%q; in PowerShell, use [IO.File]::ReadAllText($path, "
      "[Text.Encoding]::GetEncoding(%d)) and [IO.File]::WriteAllText($path, $text, "
      "[Text.Encoding]::GetEncoding(%d)). Convert it to UTF-8 only if the user asks.",
      tool, path, encoding.Name + " text with a byte order mark (BOM)", tool, encoding.Name,
      "the encoding and the BOM", "utf-16", encoding.CodePage, encoding.CodePage);
}

}  // namespace quelt::tools
