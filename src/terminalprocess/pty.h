// Pseudo-terminal pairs: the controller end a program (or a test) drives and the terminal end a
// child or the code under test reads and writes as its terminal.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace quelt::terminalprocess {

// Both ends of one pseudo-terminal; the descriptors close with the value.
class PtyPair {
 public:
  PtyPair(int controller, int terminal, std::string name = "")
      : controller_(controller), terminal_(terminal), name_(std::move(name)) {}
  PtyPair(PtyPair&& o) noexcept;
  PtyPair& operator=(PtyPair&& o) noexcept;
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair();

  int Controller() const { return controller_; }
  // The terminal end as an open file (-1 once closed).
  int Terminal() const { return terminal_; }
  // The terminal end's device name ("/dev/pts/3").
  const std::string& TerminalName() const { return name_; }
  // Closes the terminal end (after a child has taken it).
  void CloseTerminal();

 private:
  int controller_ = -1;
  int terminal_ = -1;
  std::string name_;
};

// A new pair of the given size, both ends close-on-exec.
Result<PtyPair> OpenPty(int cols, int rows);
// Sets the window size of the terminal behind fd (the kernel signals its foreground group).
// Values above 65,535, the most the kernel's fields hold, are set as 65,535 and negative ones
// as 0: never wrapped.
Error SetPtySize(int fd, int cols, int rows);

}  // namespace quelt::terminalprocess
