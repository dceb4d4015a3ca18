// The files of a local conversion: the staged copy, the PDF check, the converter's profile
// address and where LibreOffice is found.
#include <fcntl.h>

#include <algorithm>
#include <span>

#include "base/file.h"
#include "base/process.h"
#include "base/url.h"
#include "tools/document_converter.h"

namespace quelt::tools {

Error copyOfficeSource(const std::string& source, const std::string& target) {
  // O_NONBLOCK keeps the open from waiting for a writer when source is a named pipe; the
  // regular-file check below then refuses it. A symbolic link is followed.
  quelt::Result<File> in = File::Open(source, O_RDONLY | O_NONBLOCK);
  if (!in.ok()) return in.err();
  // Type and size come from the open file, not from the path, so they describe the file that is
  // read below even if the path is replaced meanwhile.
  quelt::Result<FileInfo> info = in->Stat();
  if (!info.ok()) return info.err();
  if (!info->IsRegular() || info->size > kOfficeSourceLimit) {
    return NewError("document must be a regular file of at most 100 MB");
  }
  quelt::Result<File> out = File::Open(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out.ok()) return out.err();
  std::string buf(1 << 20, '\0');
  int64_t copied = 0;
  Error copy_err;
  // One byte beyond the limit may be read, and that byte shows that the file grew after the size
  // check: at copied = 104857600 the loop still asks for one byte, and getting it ends the loop
  // with copied above the limit.
  while (copied <= kOfficeSourceLimit) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(buf.size(), kOfficeSourceLimit + 1 - copied));
    quelt::Result<size_t> n = in->Read(std::span<char>(buf.data(), want));
    if (!n.ok()) {
      if (!Is(n.err(), ErrEOF)) copy_err = n.err();
      break;
    }
    if (Error err = out->Write(std::string_view(buf.data(), *n))) {
      copy_err = err;
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  // Closed by hand because a write error may surface only here. The size error takes precedence
  // over the joined copy and close errors. A partial target is not removed here.
  Error close_err = out->Close();
  if (copied > kOfficeSourceLimit) {
    return NewError("document grew beyond the 100 MB limit while copying");
  }
  return Join(copy_err, close_err);
}

Error validateOfficePDF(const std::string& path) {
  quelt::Result<File> f = File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f.ok()) return Errorf("converter did not produce a PDF: %w", f.err());
  quelt::Result<FileInfo> info = f->Stat();
  if (!info.ok()) return info.err();
  if (!info->IsRegular() || info->size < 12) {
    return NewError("converter produced an empty or invalid PDF");
  }
  char head[5];
  size_t got = 0;
  while (got < sizeof head) {
    quelt::Result<size_t> n =
        f->Pread(std::span<char>(head + got, sizeof head - got), static_cast<int64_t>(got));
    if (!n.ok()) return Is(n.err(), ErrEOF) ? ErrUnexpectedEOF : n.err();
    got += *n;
  }
  // A file shorter than 1024 bytes is its own tail: 35 bytes give a tail_size of 35 and an offset
  // of 0.
  const int64_t tail_size = std::min<int64_t>(info->size, 1024);
  std::string tail(static_cast<size_t>(tail_size), '\0');
  size_t read = 0;
  bool tail_read = true;
  while (read < tail.size()) {
    quelt::Result<size_t> n = f->Pread(std::span<char>(tail.data() + read, tail.size() - read),
                                       info->size - tail_size + static_cast<int64_t>(read));
    if (!n.ok()) {
      tail_read = false;
      break;
    }
    read += *n;
  }
  if (!tail_read || std::string_view(head, 5) != "%PDF-" ||
      tail.find("%%EOF") == std::string::npos) {
    return NewError("converter produced an incomplete or invalid PDF");
  }
  return {};
}

std::string officeProfileURL(const std::string& folder) {
  url::URL u;
  u.Scheme = "file";
  // A folder without a leading slash gets one, so that its first part cannot be read as the host
  // of the URL.
  u.Path = folder.starts_with("/") ? folder : "/" + folder;
  return u.String();
}

quelt::Result<std::string> findOfficeExecutable() {
  for (std::string_view name : {"soffice.com", "soffice", "libreoffice"}) {
    if (quelt::Result<std::string> found = LookPath(name); found.ok()) return *found;
  }
  constexpr std::string_view kMacApp = "/Applications/LibreOffice.app/Contents/MacOS/soffice";
  if (quelt::Result<FileInfo> info = Stat(kMacApp); info.ok() && info->IsRegular()) {
    return std::string(kMacApp);
  }
  return Errorf("exec: %q: %w", "soffice", ErrExecutableNotFound);
}

}  // namespace quelt::tools
