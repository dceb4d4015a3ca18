/*
 * Keeps calibrations in a bounded map behind a mutex, one instance of which serves the whole
 * process. calibrationKey builds the keys; remember and restore do not test for its empty result,
 * so skipping that is up to the caller.
 */
#include "agent/loop/calibration_memory.h"

#include <algorithm>

#include "base/strings.h"

namespace quelt::agent {

namespace {
constexpr double kMinCalibration = 0.6;
constexpr double kMaxCalibration = 1.5;
}  // namespace

void CalibrationMemory::remember(const std::string& key, const rememberedCalibration& value) {
  MutexLock lock(mu_);
  // begin() of an unordered map is an arbitrary entry, not the oldest.
  if (!ratios_.contains(key) && ratios_.size() >= kMaxEntries) ratios_.erase(ratios_.begin());
  ratios_[key] = value;
}

std::optional<rememberedCalibration> CalibrationMemory::restore(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = ratios_.find(key);
  if (it == ratios_.end()) return std::nullopt;
  return it->second;
}

size_t CalibrationMemory::size() const {
  MutexLock lock(mu_);
  return ratios_.size();
}

CalibrationMemory& rememberedCalibrations() {
  static CalibrationMemory* memory = new CalibrationMemory();
  return *memory;
}

std::string calibrationKey(std::string_view workspace, std::string_view agent_name,
                           std::string_view model) {
  if (TrimSpace(workspace).empty() || model.empty()) return "";
  std::string key(workspace);
  // The NUL keeps neighbouring parts apart: "a" + "bc" and "ab" + "c" would otherwise give the
  // same key.
  key += '\0';
  key += agent_name;
  key += '\0';
  key += model;
  return key;
}

double clampCalibration(double ratio) {
  return std::clamp(ratio, kMinCalibration, kMaxCalibration);
}

}  // namespace quelt::agent
