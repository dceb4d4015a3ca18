// The static file server: files of a folder, or one file the caller has already opened, with
// their content type (by extension from the system's /etc/mime.types, else sniffed from the first
// 512 bytes), Last-Modified and If-Modified-Since, single and multiple byte ranges (416 with
// "Content-Range: bytes */N" when none can be satisfied) and HEAD.
//
// ServeFileIn resolves the name strictly beneath the folder (no "..", no symbolic link leading
// out, no absolute link), so nothing outside the folder is ever served.
#pragma once

#include <string>
#include <string_view>

#include "base/file.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::net {

// Serves name (a slash-separated path relative to root; a leading "/" is ignored) from root.
// 404 when it does not exist, lies outside root or is a folder; 403 when it cannot be read.
void ServeFileIn(ResponseWriter& w, Request& r, std::string_view root, std::string_view name);
// Serves the open regular file file; name gives the content type by its extension.
void ServeOpenFile(ResponseWriter& w, Request& r, File& file, std::string_view name);

// The content type of a file name's extension from the system table ("" when unknown). Text
// types are given "; charset=utf-8".
std::string TypeByExtension(std::string_view name);

}  // namespace quelt::net
