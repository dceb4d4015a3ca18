// Helpers shared by the conversation package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "conversation/replica.h"

namespace quelt::conversation::testing {

// The canonical JSON of a value; the empty text (and a failed expectation) when it has none.
std::string Canon(const auto& v) {
  Result<std::string> out = json::Canonical(v);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : "";
}

inline Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

}  // namespace quelt::conversation::testing
