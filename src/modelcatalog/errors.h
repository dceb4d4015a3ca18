// The one error type of the model catalogue: where a failure arose (a stage), a fixed short
// reason, and the underlying cause. Its text is "modelcatalog <stage>: <reason>"; the cause is
// reached through Unwrap, so identity and type tests see through it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelt::modelcatalog {

using Stage = std::string;

inline constexpr std::string_view kStageLifecycle = "lifecycle";
inline constexpr std::string_view kStageCacheRead = "cache_read";
inline constexpr std::string_view kStageCacheWrite = "cache_write";
inline constexpr std::string_view kStageNetwork = "network";
inline constexpr std::string_view kStageHTTPStatus = "http_status";
inline constexpr std::string_view kStageJSON = "json";
inline constexpr std::string_view kStageContract = "contract";

class CatalogError final : public ErrorBase {
 public:
  CatalogError(Stage stage, std::string reason, Error cause)
      : stage_(std::move(stage)), reason_(std::move(reason)), cause_(std::move(cause)) {}
  const Stage& stage() const { return stage_; }
  const std::string& reason() const { return reason_; }
  const Error& cause() const { return cause_; }
  std::string Message() const override { return "modelcatalog " + stage_ + ": " + reason_; }
  std::vector<Error> Unwrap() const override {
    if (!cause_) return {};
    return {cause_};
  }

 private:
  Stage stage_;
  std::string reason_;
  Error cause_;
};

Error NewCatalogError(std::string_view stage, std::string reason, Error cause = {});

}  // namespace quelt::modelcatalog
