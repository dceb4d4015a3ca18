// Output of foreground exec runs: the capture file a command writes into, the result text built
// from it (short output whole, long output as head and tail with the full text kept as a spill
// file the model can page through), and the upkeep of the spill folder.
//
// Layout under the program home: tool-outputs/<session folder>/<call name>.capture while a call
// runs, <call name>.log once a long output was kept. Both the folders and the files are private to
// the user (0700 and 0600): command output routinely holds secrets. Without a program home a
// capture is an unpredictably named 0600 file in the temporary folder and nothing is kept.
//
// A capture belongs to one call; the sweeper runs as one long task per agent and only touches
// captures older than a week, so the two never race in practice.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "base/time.h"
#include "tools/context_values.h"

namespace quelt::tools {

class shellCommand;

// Outputs up to this many bytes are returned whole.
inline constexpr int64_t kExecInlineLimit = 20000;
// Shown from the start and from the end of a long output.
inline constexpr int64_t kExecSpillHead = 4096;
inline constexpr int64_t kExecSpillTail = 16384;
// How far the head's end and the tail's start look for a clean boundary.
inline constexpr int64_t kExecSpillBoundaryWindow = 512;
// The most a spill file keeps; longer outputs keep their last part.
inline constexpr int64_t execSpillMaxBytes = int64_t{64} << 20;
// Size quota and ages of the spill folder.
inline constexpr int64_t toolOutputQuotaBytes = int64_t{1} << 30;
inline constexpr std::chrono::hours toolOutputRetention{24 * 7};
inline constexpr std::chrono::hours toolOutputStaleCapture{24 * 7};
inline constexpr std::chrono::hours toolOutputSweepInterval{24};

inline constexpr std::string_view kToolOutputsDir = "tool-outputs";
inline constexpr std::string_view kNoSessionFolder = "_nosession";

// The file-name-safe form of a session or tool-call id: ASCII letters, digits, '-', '_' and '.'
// kept, every other character an underscore, dots trimmed from both ends, at most 100 bytes; when
// that changed the id, "-" and 8 hex digits of its SHA-256 follow, so different ids stay apart.
// Empty when nothing is left.
std::string toolOutputName(std::string_view id);
// 8 random lower-case characters of the RFC 4648 base-32 alphabet.
std::string toolOutputSuffix();
// Creates folder (with its parents, 0700) and in it, exclusively and with mode 0600,
// <name><extension>, or on a name clash (or a folder removed meanwhile) up to three times
// <name>-<suffix><extension>. An empty name always takes the suffixed form, without the hyphen.
// The file is open for reading and writing; its Name() is its path.
quelt::Result<File> createToolOutputFile(std::string_view folder, std::string_view name,
                                         std::string_view extension);

// 1234567 as "1,234,567"; negative numbers plainly.
std::string execOutputByteCount(int64_t n);
// How many leading bytes of a tail to skip so that it starts at a clean boundary: past the first
// line feed in the boundary window, else past the first byte below 0x40 there, else past at most
// three UTF-8 continuation bytes.
size_t execSpillTailCut(std::string_view bytes);
// Fills the whole buffer from offset; a short file gives ErrUnexpectedEOF.
Error readExecOutputAt(File& file, std::span<char> buf, int64_t offset);
// The head-and-tail text of a long output of `size` bytes.
quelt::Result<std::string> execSpillBody(File& file, int64_t size);
// Writes the last size-start bytes of file into a new spill file behind a header line that says
// what was dropped. A failure removes the spill file.
Error copyExecOutputEnd(std::string_view spill_path, File& file, int64_t size, int64_t start);
// The result text of a spilled output: the header (where the full output is, or why it could not
// be saved), then the body.
std::string renderSpilledExecOutput(int64_t size, std::string_view body, std::string_view path,
                                    int64_t dropped, const Error& save_err);

// The capture of one foreground command.
class execCapture {
 public:
  execCapture(File file, std::string path, bool keep)
      : file(std::move(file)), path(std::move(path)), keep(keep) {}

  // The result text of the finished command, with the read's error. Consumes the capture: its
  // file is removed or has become the spill file.
  std::pair<std::string, Error> finish();

  struct Saved {
    std::string path;
    int64_t dropped = 0;
  };
  // Turns the capture (open for reading in `reader`, `size` bytes) into the spill file. Closes
  // reader; on success the capture path is gone.
  quelt::Result<Saved> save(File& reader, int64_t size);

  File file;         // open for reading and writing; the command's stdout and stderr
  std::string path;  // its path
  bool keep;         // lies in the spill folder and may become a spill file
};

// A capture in the session's spill folder under system_root, named after the tool call; without
// a root, or when that fails, an unpredictably named private file in the temporary folder.
quelt::Result<execCapture> newExecCaptureIn(std::string_view system_root,
                                            std::string_view session_id,
                                            std::string_view tool_call_id);

// The spill folder of a session below a system root.
std::string toolOutputSessionDir(std::string_view system_root, std::string_view session_id);

// Runs a shell command (from shellCmd) to its end with stdout and stderr both going to capture,
// interleaved as they arrive, and passes the decoded output to live (when set) while it runs.
// When the command's context ends, its whole process group is killed. A shell that did not exit
// normally has its group killed once more, so no child of a killed shell survives; a shell that
// exited normally leaves what it put in the background running. Closes capture. Returns the
// wait's error (an ExitError for a non-zero exit), else the close's.
Error runShellCommandWithOutput(shellCommand& cmd, File& capture, const ToolOutputFunc& live);

// One sweep of the spill folder: removes stale captures and old spill files, then the oldest
// spill files while the folder exceeds its quota, then empty session folders. Failures are
// logged; an ended ctx stops the sweep.
void sweepToolOutputs(const Context& ctx, std::string_view dir, Time now);

}  // namespace quelt::tools
