// The text preview of one file of a local project: at most 1 MiB of it, decoded to UTF-8.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/path.h"
#include "base/strings.h"
#include "frontend/appserver/project_paths.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "textutil/encoding.h"

namespace quelt::appserver {
namespace {

constexpr int64_t kProjectPreviewLimit = 1048576;

// The largest cut at or before limit that starts a UTF-8 character.
size_t utf8CutAt(std::string_view s, size_t limit) {
  // A text that fits is returned whole; this also keeps s[cut] below within the string.
  if (s.size() <= limit) return s.size();
  // Steps back over continuation bytes. For the bytes 61 C3 A9 and a limit of 2, s[2] is the
  // continuation A9, so cut drops to 1, where C3 starts a character, and "a" remains.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    // The lead byte gives the length; a stray continuation byte or a lead of F8 and above gives 0
    // and is refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point for each length rules out overlong forms: C0 80 decodes to 0, below
    // the 0x80 that two bytes must reach. Surrogates and values above 0x10FFFF are refused as
    // well.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<projectTextPreview> readProjectTextPreview(int fd, int64_t limit) {
  std::string data;
  // One byte more than the limit is asked for, so a file of exactly 1048576 bytes counts as whole
  // and one of 1048577 as truncated.
  data.resize(static_cast<size_t>(limit) + 1);
  size_t got = 0;
  // A read may return fewer bytes than asked, so it is repeated until the buffer is full or the
  // file ends.
  while (got < data.size()) {
    const ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoErr(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  projectTextPreview out;
  out.Truncated = static_cast<int64_t>(got) > limit;
  textutil::DecodedText decoded = textutil::DecodeText(data, out.Truncated);
  if (decoded.ok) {
    // Decoding can lengthen the text, as when one byte of a single-byte encoding becomes two in
    // UTF-8. The limit is therefore applied again to the result, and a cut here counts as
    // truncation too.
    if (decoded.text.size() > static_cast<size_t>(limit)) {
      decoded.text.resize(utf8CutAt(decoded.text, static_cast<size_t>(limit)));
      out.Truncated = true;
    }
    out.Text = std::move(decoded.text);
    out.Encoding = AsciiLower(decoded.encoding.Name);
    return out;
  }
  if (out.Truncated) data.resize(utf8CutAt(data, static_cast<size_t>(limit)));
  if (data.find('\0') != std::string::npos) return errProjectPreviewBinary;
  // Tests the data as it is and then with one to four bytes taken off the end, so a character
  // broken off there does not make the text binary. The last round takes nothing off, as no test
  // follows.
  for (int dropped = 0; dropped <= 4 && !data.empty(); ++dropped) {
    if (validUTF8(data)) {
      out.Text = std::move(data);
      out.Encoding = "utf-8";
      return out;
    }
    if (dropped < 4) data.pop_back();
  }
  // An empty file that the decoder did not accept skips the loop and is answered as empty text.
  if (data.empty()) {
    out.Encoding = "utf-8";
    return out;
  }
  return errProjectPreviewBinary;
}

void Server::handleProjectPreview(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string client_path = r.Query().Get("path");
  Result<ProjectFileTarget> target = projectFileTarget(r.PathValue("projectId"), client_path);
  if (!target.ok()) return writeJSON(w, 404, json::Value{{"error", target.err().Message()}});
  // Opened without blocking and examined before any read: a named pipe, a socket or a device is
  // never read, and a link swapped in since the check is refused.
  Result<UniqueFd> fd = openProjectTarget(target->Path);
  struct stat st {};
  if (!fd.ok() || fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return writeJSON(w, 404, json::Value{{"error", "file not found"}});
  }
  Result<projectTextPreview> preview = readProjectTextPreview(fd->get(), kProjectPreviewLimit);
  if (!preview.ok()) {
    if (Is(preview.err(), errProjectPreviewBinary)) {
      return writeJSON(w, 415, json::Value{{"error", "file is not valid UTF-8 text"}});
    }
    return writeJSON(w, 500, json::Value{{"error", preview.err().Message()}});
  }
  // Milliseconds since the epoch: 5 seconds and 250000000 nanoseconds give 5250.
  const int64_t modified =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // The name comes from the unresolved target, so a link shows its own name. The size is that of
  // the whole file even when the text is truncated.
  writeJSON(w, 200,
            json::Value{{"name", filepath::Base(target->Path.Target)},
                        {"path", client_path},
                        {"size", static_cast<int64_t>(st.st_size)},
                        {"modified", modified},
                        {"text", preview->Text},
                        {"truncated", preview->Truncated},
                        {"encoding", preview->Encoding},
                        {"limit", kProjectPreviewLimit}});
}

}  // namespace quelt::appserver
