// Pseudo-terminal pairs: the controller end a program (or a test) drives and the terminal end a
// child or the code under test reads and writes as its terminal.
#pragma once

#include "base/error.h"
#include "base/result.h"

namespace quelt::terminalprocess {

// Both ends of one pseudo-terminal; the descriptors close with the value.
class PtyPair {
 public:
  PtyPair(int controller, int terminal) : controller_(controller), terminal_(terminal) {}
  PtyPair(PtyPair&& o) noexcept;
  PtyPair& operator=(PtyPair&& o) noexcept;
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair();

  int Controller() const { return controller_; }
  int Terminal() const { return terminal_; }
  // Closes the terminal end (after a child has taken it).
  void CloseTerminal();

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

// A new pair of the given size, both ends close-on-exec.
Result<PtyPair> OpenPty(int cols, int rows);
// Sets the window size of the terminal behind fd (the kernel signals its foreground group).
Error SetPtySize(int fd, int cols, int rows);

}  // namespace quelt::terminalprocess
