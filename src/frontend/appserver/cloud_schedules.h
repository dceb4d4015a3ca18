// The desktop's account login, the client of the account's cloud computer as the schedule routes
// use it, and the ownership rules of schedules: a schedule belongs for good to the computer that
// created it, "local" (this desktop) or "cloud" (the account's cloud computer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace quelt::appserver {

// The desktop's sign-in at the maker's account service.
struct CloudAccount {
  std::string Token;  // a secret
  std::string Username;
  int64_t LoginAt = 0;
  // The account's cloud user id: a name-based UUID of the lower-cased user name.
  std::string UserID;
};

// The login of the stored "halvikai" provider profile of the program home; "HalvikAI login
// required" without a token and a user name.
Result<CloudAccount> localCloudAccount(std::string_view home);
// The cloud user id of a login name; "" for an empty name.
std::string halvikAIUserID(std::string_view username);

// A failed answer of the cloud computer, with its HTTP status.
class CloudComputerHTTPError final : public ErrorBase {
 public:
  explicit CloudComputerHTTPError(int status, std::string code = "")
      : status_(status), code_(std::move(code)) {}
  std::string Message() const override { return "cloud computer request failed"; }
  int Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// The client of the signed-in account's cloud computer.
class CloudComputerClient {
 public:
  virtual ~CloudComputerClient() = default;
  // Sends method to path ("/api/...") with body as JSON and decodes a 2xx answer of at most limit
  // bytes into result; a failed answer is a CloudComputerHTTPError.
  virtual Error jsonLimited(const Context& ctx, std::string_view method, std::string_view path,
                            const json::Value* body, json::Value* result, int64_t limit,
                            std::chrono::nanoseconds timeout) = 0;
};

// Gives the client of the account's cloud computer. The program's form, until the cloud computer
// bridge exists, fails with "cloud computer is not available in this build".
using CloudComputerConnector = std::function<Result<std::shared_ptr<CloudComputerClient>>(
    const Context& ctx, std::string_view user_id)>;
CloudComputerConnector unavailableCloudComputer();

}  // namespace quelt::appserver
