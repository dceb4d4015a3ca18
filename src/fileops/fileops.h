// File operations every store shares: read-only opens, renames that replace their destination,
// an exclusive publication that never replaces anything, directory flushes, and the structured
// error a failed file operation reports to clients.
//
// Durable writes go: temporary file in the target's directory, write, flush, rename over the
// target, flush the directory (AtomicFile in atomic_file.h does exactly this), so a crash leaves
// the old file or the new one, never a torn one.
#pragma once

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/json_record.h"
#include "base/result.h"

namespace quelt::fileops {

// "no such file or directory" as an error value. Stores return it when a record is absent; it
// matches any other ENOENT through Is, and FileMissing accepts it.
inline const quelt::Error ErrFileNotFound = ErrnoErr(ENOENT);

// A failure of a file operation that the app server reports to a client ({"code", "path",
// "limit"}). Its text is Code, then ": " Path when there is one, then ": " and the cause's text;
// Is and As see through to Cause, which is never serialised.
class Error final : public ErrorBase {
 public:
  Error() = default;
  Error(std::string code, std::string path, int64_t limit, quelt::Error cause)
      : Code(std::move(code)), Path(std::move(path)), Limit(limit), Cause(std::move(cause)) {}

  std::string Message() const override;
  std::vector<quelt::Error> Unwrap() const override;

  std::string Code;   // machine-readable, such as "name_conflict"
  std::string Path;   // the path concerned; may be empty
  int64_t Limit = 0;  // a limit concerned; 0 when none
  quelt::Error Cause;
};
QUELT_JSON_RECORD(Error, (Code, "code"), (Path, "path", kOmitEmpty), (Limit, "limit", kOmitEmpty),
                  (Cause, kInProcessOnly));
QUELT_JSON_EXTERN(Error);

// The code PublishNoReplace reports when something already exists at the destination.
inline constexpr std::string_view kNameConflict = "name_conflict";

// Retry schedules for platforms whose renames fail transiently while another process has the
// file open. Unix renames never do, so Rename and RenameDirectory rename exactly once here.
inline constexpr std::array<std::chrono::milliseconds, 10> ReplaceRetryDelays = {
    std::chrono::milliseconds(10),  std::chrono::milliseconds(20),  std::chrono::milliseconds(40),
    std::chrono::milliseconds(80),  std::chrono::milliseconds(160), std::chrono::milliseconds(320),
    std::chrono::milliseconds(500), std::chrono::milliseconds(500), std::chrono::milliseconds(500),
    std::chrono::milliseconds(500)};
inline constexpr std::array<std::chrono::milliseconds, 19> DirectoryRenameRetryDelays = [] {
  std::array<std::chrono::milliseconds, 19> delays{};
  std::chrono::milliseconds d(10);
  for (size_t i = 0; i < delays.size(); ++i) {
    delays[i] = i < 8 ? d : std::chrono::milliseconds(2500);
    d *= 2;
  }
  return delays;
}();

// Opens path for reading only, with no other flags (close-on-exec aside).
Result<File> OpenShared(std::string_view path);

// Moves a file to destination, atomically replacing a file there. Refuses to replace a
// directory ("file exists"), even an empty one, unless both names are the same object. A
// failure reads "rename <source> <destination>: <platform text>" and leaves the source in place.
quelt::Error Rename(std::string_view source, std::string_view destination);
// The same for a directory: promotes a staged directory to its final name.
quelt::Error RenameDirectory(std::string_view source, std::string_view destination);

// Moves a file or directory to destination atomically, failing if anything exists there: then
// nothing moves, and the error is an Error with code "name_conflict" and Path destination
// (matching ErrExist through Is). Other failures are the platform's error unchanged.
quelt::Error PublishNoReplace(std::string_view source, std::string_view destination);

// True when err is, or wraps, "no such file or directory" (ErrFileNotFound among them).
bool FileMissing(const quelt::Error& err);

// Flushes a directory to stable storage after an entry in it was created, moved or removed, so
// the change survives a crash. A failure to open is returned as is; the flush's failure otherwise.
quelt::Error SyncDirectory(std::string_view path);

}  // namespace quelt::fileops
