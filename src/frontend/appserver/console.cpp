/*
 * Serves a folder holding a single-page application. The index page is read and tagged once at
 * registration and then answered from memory, while other files are looked up on disk for each
 * request. A path that names no file gets the index page, so the page's own addresses survive a
 * reload.
 */
#include "frontend/appserver/console.h"

#include <sys/stat.h>

#include <memory>

#include "base/file.h"
#include "base/path.h"
#include "base/regexp.h"
#include "base/strings.h"
#include "net/file_server.h"

namespace quelt::appserver {
namespace {

std::string modeTag(std::string_view mode) {
  // A mode other than "desktop" or "web" becomes "server", so no other text can enter the markup.
  std::string_view m = (mode == "desktop" || mode == "web") ? mode : std::string_view("server");
  return "<meta name=\"quelt-runtime-mode\" content=\"" + std::string(m) + "\" />";
}

}  // namespace

std::string prepareConsoleIndex(std::string_view page, std::string_view mode) {
  static const Regexp kTag =
      Regexp::MustCompile(R"(<meta name="quelt-runtime-mode" content="[^"]*" />)");
  const std::string tag = modeTag(mode);
  // The replacement is literal, so characters in the tag are not read as group references.
  if (kTag.MatchString(page)) return kTag.ReplaceAllLiteralString(page, tag);
  std::string out(page);
  size_t head = out.find("<head>");
  if (head != std::string::npos) {
    // 6 is the length of "<head>".
    out.replace(head, 6, "<head>\n" + tag);
    return out;
  }
  return tag + "\n" + out;
}

void RegisterConsoleRoutes(net::ServeMux& mux, std::string_view folder, std::string_view mode) {
  std::string root(TrimSpace(folder));
  if (root.empty()) return;
  Result<std::string> page = ReadFile(filepath::Join(root, "index.html"));
  if (!page.ok()) return;
  // Shared by the copies of the handler, which outlive this function. A later edit of index.html
  // does not show until the routes are registered again.
  auto index = std::make_shared<const std::string>(prepareConsoleIndex(*page, mode));
  auto serveIndex = [index](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    if (r.Method() != "HEAD") w.Write(*index).IgnoreError();
  };
  mux.Handle("GET /",
             [root, serveIndex](net::ResponseWriter& w, net::Request& r) {
               const std::string& p = r.Path();
               // API and workspace paths never fall back to the console.
               if (p == "/api" || p.starts_with("/api/") || p.starts_with("/workspace/")) {
                 net::NotFound(w, r);
                 return;
               }
               std::string rel =
                   filepath::Clean(std::string_view(p).substr(p.starts_with("/") ? 1 : 0));
               if (rel.empty()) rel = ".";
               // Cleaning leaves ".." in front when a path climbs above the root, so such paths
               // get the index page and never reach Stat.
               if (rel == "." || rel == "index.html" || rel.starts_with("../") || rel == "..") {
                 serveIndex(w, r);
                 return;
               }
               Result<FileInfo> info = Stat(filepath::Join(root, rel));
               if (!info.ok() || info->IsDir()) {
                 serveIndex(w, r);
                 return;
               }
               net::ServeFileIn(w, r, root, rel);
             })
      .IgnoreError();
}

}  // namespace quelt::appserver
