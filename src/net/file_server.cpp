/*
 * Answers a request with the contents of a file. ServeFileIn opens the name beneath the root
 * folder and passes the descriptor to ServeOpenFile, which decides in a fixed order: 404 unless it
 * is a regular file, 304 if unchanged, then the content type, then 416, the whole file, one range
 * or several. Body bytes are read by offset in copyRange, so sniffing the type does not disturb
 * what is sent. Headers must be complete before WriteHeader, so lengths are worked out before the
 * first body byte.
 */
#include "net/file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"

namespace quelt::net {
namespace {

// Built on the first call, which C++ guards against concurrent callers, and never freed, so it
// stays usable during exit. If the file cannot be read the table stays empty and lookups find
// nothing.
const std::map<std::string, std::string, std::less<>>& mimeTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>();
    Result<std::string> text = ReadFile("/etc/mime.types");
    if (!text.ok()) return t;
    for (std::string_view line : SplitLines(*text)) {
      if (line.empty() || line.front() == '#') continue;
      std::vector<std::string_view> fields;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
      }
      // Field 0 is the type and the rest are its extensions: "text/html html htm" adds html and
      // htm. emplace keeps an existing key, so the first line to name an extension wins.
      for (size_t k = 1; k < fields.size(); ++k) {
        t->emplace(std::string(fields[k]), std::string(fields[0]));
      }
    }
    return t;
  }();
  return *table;
}

std::string httpTime(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> parseHTTPTime(std::string_view text) {
  struct tm tm = {};
  std::string s(TrimSpace(text));
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match; leftover characters make the date unusable. timegm reads the fields
  // as UTC, where mktime would apply the local zone.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// The ranges of a "bytes=" header over a file of size bytes. nullopt: the header is malformed
// (the whole file is served); an empty list: nothing is satisfiable (416).
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  std::vector<ByteRange> out;
  std::string_view rest = header.substr(kPrefix.size());
  bool any = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimSpace(rest.substr(0, comma));
    // Empty items are skipped, so "bytes=0-1,,5-6" is two ranges, but a header with nothing else
    // is malformed.
    if (!spec.empty()) {
      any = true;
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = TrimSpace(spec.substr(0, dash));
      std::string_view b = TrimSpace(spec.substr(dash + 1));
      auto num = [](std::string_view d) -> std::optional<int64_t> {
        // With at most 18 digits the value stays below 10^18 and cannot overflow int64_t.
        if (d.empty() || d.size() > 18) return std::nullopt;
        int64_t v = 0;
        for (char c : d) {
          if (c < '0' || c > '9') return std::nullopt;
          v = v * 10 + (c - '0');
        }
        return v;
      };
      if (a.empty()) {
        std::optional<int64_t> n = num(b);
        if (!n) return std::nullopt;
        // "-n" asks for the last n bytes: "-2" of 10 gives {8, 2} and "-50" gives {0, 10}. "-0" is
        // well formed but adds nothing, which can leave the list empty.
        if (*n > 0 && size > 0) {
          int64_t len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        std::optional<int64_t> first = num(a);
        if (!first) return std::nullopt;
        // A start at or past the end drops this range but not the header: "bytes=0-1,50-60" over
        // 10 bytes still yields {0, 2}.
        if (*first < size) {
          int64_t last = size - 1;
          if (!b.empty()) {
            std::optional<int64_t> l = num(b);
            if (!l || *l < *first) return std::nullopt;
            // The end is inclusive and cut to the last byte: "8-100" of 10 gives last = 9 and
            // length 9 - 8 + 1 = 2.
            last = std::min(*l, size - 1);
          }
          out.push_back({*first, last - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!any) return std::nullopt;
  return out;
}

// Sends the range in pieces of up to 32 KiB. A short read is no error: start and length move by
// what arrived and the loop asks for the rest.
Error copyRange(ResponseWriter& w, File& file, int64_t start, int64_t length) {
  std::string buf(32 << 10, '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, buf.size()));
    ssize_t n = pread(file.Fd(), buf.data(), want, start);
    // End of file is a failure too: the caller has announced length bytes, and a file that shrank
    // would otherwise keep this loop running forever.
    if (n <= 0) return NewError("read failed");
    if (Error err = w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
    start += n;
    length -= n;
  }
  return Error();
}

std::string contentTypeOf(File& file, std::string_view name) {
  std::string type = TypeByExtension(name);
  if (!type.empty()) return type;
  char head[512];
  ssize_t n = pread(file.Fd(), head, sizeof head, 0);
  return DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  // Cut to the last path element first, so the dot in "v1.2/README" is not taken for an extension.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = AsciiLower(base.substr(dot + 1));
  const auto& table = mimeTable();
  auto it = table.find(ext);
  if (it == table.end()) return "";
  std::string type = it->second;
  if (type.starts_with("text/") && type.find("charset") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

void ServeOpenFile(ResponseWriter& w, Request& r, File& file, std::string_view name) {
  struct stat st;
  if (fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    NotFound(w, r);
    return;
  }
  const int64_t size = st.st_size;
  const int64_t mtime = st.st_mtim.tv_sec;
  if (mtime > 0) {
    w.Header().Set("Last-Modified", httpTime(mtime));
    // Both sides are whole seconds, so a client that sends back our Last-Modified compares equal
    // and gets 304. A missing or unreadable date gives nullopt and the file is served.
    if (std::optional<int64_t> since = parseHTTPTime(r.Header().Get("If-Modified-Since"));
        since && (r.Method() == "GET" || r.Method() == "HEAD") && mtime <= *since) {
      w.Header().Del("Content-Type");
      w.Header().Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
  }
  std::string type = w.Header().Get("Content-Type");
  if (type.empty()) type = contentTypeOf(file, name);
  w.Header().Set("Accept-Ranges", "bytes");
  const bool head = r.Method() == "HEAD";

  std::string range_header = r.Header().Get("Range");
  std::optional<std::vector<ByteRange>> ranges;
  if (!range_header.empty()) ranges = parseRanges(range_header, size);
  if (ranges && ranges->empty()) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    WriteError(w, "invalid range: failed to overlap", 416);
    return;
  }
  if (!ranges) {
    w.Header().Set("Content-Type", type);
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    // The status is already written, so a failed copy can no longer become an error response.
    if (!head) copyRange(w, file, 0, size).IgnoreError();
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    w.Header().Set("Content-Type", type);
    w.Header().Set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                        std::to_string(br.start + br.length - 1) + "/" +
                                        std::to_string(size));
    w.Header().Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    if (!head) copyRange(w, file, br.start, br.length).IgnoreError();
    return;
  }
  // Several ranges: one multipart/byteranges body.
  const std::string boundary = RandomHex(15);
  // Part headers are built before anything is sent because their sizes count towards
  // Content-Length. Each begins with the CRLF that ends the data before it, so the copied bytes
  // need no separator of their own.
  std::vector<std::string> part_heads;
  int64_t total = 0;
  for (const ByteRange& br : *ranges) {
    std::string part = "\r\n--" + boundary + "\r\nContent-Range: bytes " +
                       std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) +
                       "/" + std::to_string(size) + "\r\nContent-Type: " + type + "\r\n\r\n";
    total += static_cast<int64_t>(part.size()) + br.length;
    part_heads.push_back(std::move(part));
  }
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  total += static_cast<int64_t>(closing.size());
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < ranges->size(); ++i) {
    if (w.Write(part_heads[i])) return;
    if (copyRange(w, file, (*ranges)[i].start, (*ranges)[i].length)) return;
  }
  w.Write(closing).IgnoreError();
}

void ServeFileIn(ResponseWriter& w, Request& r, std::string_view root, std::string_view name) {
  while (name.starts_with("/")) name.remove_prefix(1);
  // An empty name opens the root folder itself, which ServeOpenFile answers with 404 because it is
  // not a regular file.
  if (name.empty()) name = ".";
  UniqueFd dir(open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    NotFound(w, r);
    return;
  }
  struct open_how how = {};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string rel(name);
  // The kernel applies the resolve rules while it walks the path, so no link can change between a
  // check and the open. "sub/../a" still works, as it stays beneath dir.
  long fd = syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
  if (fd < 0) {
    // errno is read before another call can overwrite it. A path that leaves the root fails with
    // EXDEV and gets the same 404 as a missing name.
    if (errno == EACCES || errno == EPERM) {
      WriteError(w, "403 Forbidden", 403);
    } else {
      NotFound(w, r);
    }
    return;
  }
  File file = File::FromFd(static_cast<int>(fd), rel);
  ServeOpenFile(w, r, file, rel);
}

}  // namespace quelt::net
