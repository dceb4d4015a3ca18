/*
 * Answers an ssh password prompt from environment variables: the mode variable decides whether the
 * call is handled, then the password must pass validation before a byte is written.
 */
#include "sshaskpass/askpass.h"

#include <optional>
#include <string>

namespace quelt::sshaskpass {

Error ValidatePassword(std::string_view password) {
  // The explicit length 3 keeps the leading NUL; without it the set would be empty.
  if (password.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return NewError("SSH password cannot contain NUL or line breaks");
  }
  return Error();
}

Outcome Handle(std::FILE* out, const EnvLookup& lookup) {
  std::optional<std::string> mode = lookup("QUELT_SSH_ASKPASS_MODE");
  if (!mode || *mode != "1") return {};
  std::optional<std::string> password = lookup("QUELT_SSH_PASSWORD");
  if (!password || ValidatePassword(*password)) return {.handled = true, .failed = true};
  std::string line = *password + "\n";
  // fflush stands before && below, so it runs even after a short fwrite.
  bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  // A short write may only show when the buffered bytes reach the descriptor.
  written = std::fflush(out) == 0 && written;
  return {.handled = true, .failed = !written};
}

}  // namespace quelt::sshaskpass
