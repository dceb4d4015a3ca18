/*
 * Checks session IDs, maps them to folders and makes new ones. ValidateSessionID is the base of
 * the rest: SessionDir runs it before joining the ID to the data folder, and IsCanonicalSessionID
 * compares its result with the input. The length check stands apart, since it depends on the file
 * system that holds the folder.
 */
#include "session/ids.h"

#include <unistd.h>

#include <array>
#include <climits>

#include "base/crypto.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "session/errors.h"

namespace quelt::session {
namespace {

// Names the data folder keeps for itself; an ID equal to one of them would address the store's
// own files instead of a session folder.
constexpr std::array<std::string_view, 4> kReservedNames = {
    "sessions.db", "sessions.db-wal", "sessions.db-shm", "sessions.db-journal"};

bool HasControlCharacter(std::string_view id) {
  // Read as unsigned, bytes of 0x80 and above, as in UTF-8 text, do not turn negative and pass for
  // control characters.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<std::string> ValidateSessionID(std::string_view raw) {
  const std::string_view id = TrimSpace(raw);
  // Must come first, because front() below needs a non-empty string.
  if (id.empty()) return NewError("session_id is required");
  const bool path_like = id == "." || id.find("..") != std::string_view::npos ||
                         id.front() == '/' || id.find('/') != std::string_view::npos ||
                         id.find('\\') != std::string_view::npos;
  bool reserved = id.front() == '.' || HasControlCharacter(id);
  for (std::string_view name : kReservedNames) reserved = reserved || id == name;
  if (path_like || reserved) return NewError("invalid session_id");
  return std::string(id);
}

bool IsCanonicalSessionID(std::string_view id) {
  Result<std::string> checked = ValidateSessionID(id);
  // " s1 " validates as "s1", which differs from the input, so it is not canonical.
  return checked.ok() && *checked == id;
}

Result<std::string> SessionDir(std::string_view data_dir, std::string_view raw) {
  QUELT_ASSIGN_OR_RETURN(std::string id, ValidateSessionID(raw));
  QUELT_ASSIGN_OR_RETURN(std::string base, filepath::Abs(data_dir));
  QUELT_ASSIGN_OR_RETURN(std::string dir, filepath::Abs(filepath::Join(base, id)));
  Result<std::string> rel = filepath::Rel(base, dir);
  // Checks the resolved path as well as the text: a relative path that starts with "../" lies
  // outside base.
  if (!rel.ok() || *rel == ".." || rel->starts_with("../") || filepath::IsAbs(*rel)) {
    return NewError("invalid session_id");
  }
  return dir;
}

std::string NewSessionID(const Clock& clock) {
  const Time now = clock.Now();
  Result<std::string> random = ReadRandomHex(4);
  if (!random.ok()) return Sprintf("session_%d", now.UnixNano());
  return Sprintf("session_%d_%s", now.UnixMilli(), *random);
}

size_t FileNameLimit(std::string_view dir) {
  const std::string path(dir);
  // c_str() would end at an embedded NUL and pathconf would be asked about a different path.
  if (path.find('\0') == std::string::npos) {
    const long limit = ::pathconf(path.c_str(), _PC_NAME_MAX);
    if (limit > 0) return static_cast<size_t>(limit);
  }
  return NAME_MAX;
}

Error checkNewSessionID(std::string_view data_dir, std::string_view id) {
  if (id.size() > FileNameLimit(data_dir)) return ErrSessionIDTooLong;
  return {};
}

}  // namespace quelt::session
