// Where the desktop keeps its conversations and how a damaged conversation store would be
// recovered at start-up. The conversation store's relocation and repair come with conversation
// sync; until then the store is always the home's sessions folder and there is nothing to repair.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services/host_services.h"
#include "base/context.h"
#include "base/result.h"

namespace quelt::cmdquelt {

// The desktop's conversation folder of a program home: <home>/sessions.
Result<std::string> DesktopConversationHome(std::string_view home);

// The recovery of the conversation store at folder: the agent opens that folder, and no recovery
// source is listed, so no repair starts.
class DesktopConversationRecovery final : public agent::DesktopRecovery {
 public:
  explicit DesktopConversationRecovery(std::string folder) : folder_(std::move(folder)) {}
  std::string ActiveStoreDir() const override { return folder_; }
  // The stores a repair would take conversations from; none in this build.
  std::vector<std::string> Sources() const { return {}; }

 private:
  std::string folder_;
};

Result<std::shared_ptr<DesktopConversationRecovery>> PrepareDesktopRecovery(
    const Context& ctx, std::string_view folder);

}  // namespace quelt::cmdquelt
