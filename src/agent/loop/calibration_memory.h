// The process-wide memory of token calibrations.
//
// The loop corrects its byte-based token estimate with the prompt counts providers report. The
// correction is remembered per workspace, agent and model so the next run of the same kind starts
// calibrated. The memory lives as long as the process, is never written to disk and holds at most
// 512 entries. It is the only state of the context policy shared between runs: one mutex, one
// short critical section per call, taken by no other lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace quelt::agent {

struct rememberedCalibration {
  double ratio = 0;              // reported prompt tokens per estimated token
  double reportedOverRatio = 0;  // the one-request correction in force
  bool reportedOverOff = false;  // the correction is switched off for good

  friend bool operator==(const rememberedCalibration&, const rememberedCalibration&) = default;
};

class CalibrationMemory {
 public:
  static constexpr size_t kMaxEntries = 512;

  // Stores value under key; a new key in a full memory first evicts one other entry.
  void remember(const std::string& key, const rememberedCalibration& value) QUELT_EXCLUDES(mu_);
  std::optional<rememberedCalibration> restore(const std::string& key) const QUELT_EXCLUDES(mu_);
  size_t size() const QUELT_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, rememberedCalibration> ratios_ QUELT_GUARDED_BY(mu_);
};

// The one memory of the process; never destroyed.
CalibrationMemory& rememberedCalibrations();

// Workspace, NUL, agent name, NUL, model; empty (never remembered) when the workspace is blank or
// the model empty.
std::string calibrationKey(std::string_view workspace, std::string_view agent_name,
                           std::string_view model);

// The ratio held between 0.6 and 1.5.
double clampCalibration(double ratio);

}  // namespace quelt::agent
