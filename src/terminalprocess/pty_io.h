// Reads and writes on a pseudo-terminal's controller end that another thread can interrupt.
//
// Closing a descriptor does not wake a thread blocked on it, and a shell that stops reading
// leaves an input write blocked for good. Both directions therefore wait with poll beside a
// wake-up descriptor: Interrupt() ends every wait, now and later, and the descriptor itself is
// closed only when nobody can be using it any more (with the PtyPair it belongs to).
#pragma once

#include <atomic>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quelt::terminalprocess {

// Interrupted: Interrupt() was called.
inline const Error& ErrInterrupted = *new Error(NewError("terminal closed"));

class PtyIO {
 public:
  // fd: the controller end; it is made non-blocking and stays owned by the caller.
  explicit PtyIO(int fd);
  PtyIO(const PtyIO&) = delete;
  PtyIO& operator=(const PtyIO&) = delete;
  ~PtyIO();

  // Waits for output; the bytes read, ErrEOF once the terminal end is closed by every process
  // (Linux reports it as EIO), ErrInterrupted after Interrupt().
  Result<size_t> Read(std::span<char> buf);
  // Writes all of data, waiting while the terminal's input queue is full.
  Error Write(std::string_view data);
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }

 private:
  // Waits for events on the descriptor; false when interrupted.
  bool WaitFor(short events);
  int fd_;
  int wake_ = -1;
  std::atomic<bool> interrupted_{false};
};

}  // namespace quelt::terminalprocess
