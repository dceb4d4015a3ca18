/*
 * Keeps the schedule document in one file and hands its bytes through without parsing them, so
 * that reading the JSON is left to the store.
 */
#include "desktop/schedule_file_state.h"

#include "base/file.h"
#include "desktop/store.h"

namespace quelt::desktop {
namespace {

class FileScheduleState final : public ScheduleState {
 public:
  explicit FileScheduleState(std::string path) : path_(std::move(path)) {}

  Result<std::string> LoadSchedules() override {
    Result<std::string> data = ReadFile(path_);
    // Only a missing file counts as empty; other read errors go to the caller.
    if (!data.ok() && Is(data.err(), ErrNotExist)) return std::string();
    return data;
  }
  Error SaveSchedules(std::string_view data) override { return WriteAtomicFile(path_, data, 0600); }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<ScheduleState> fileScheduleState(std::string path) {
  return std::make_shared<FileScheduleState>(std::move(path));
}

}  // namespace quelt::desktop
