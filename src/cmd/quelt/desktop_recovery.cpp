/*
 * Joins a program home with its sessions folder, and separately wraps a given folder in a recovery
 * object.
 */
#include "cmd/quelt/desktop_recovery.h"

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace quelt::cmdquelt {

Result<std::string> DesktopConversationHome(std::string_view home) {
  // A home of blanks alone fails too; any other is joined untrimmed.
  if (TrimSpace(home).empty()) return NewError("desktop conversation home: empty program home");
  return filepath::Join(home, "sessions");
}

Result<std::shared_ptr<DesktopConversationRecovery>> PrepareDesktopRecovery(
    const Context& /*ctx*/, std::string_view folder) {
  return std::make_shared<DesktopConversationRecovery>(std::string(folder));
}

}  // namespace quelt::cmdquelt
