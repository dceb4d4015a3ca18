// The "provider_state" section of config.json: the bookkeeping of provider transactions. A
// document that holds it is canonical: only provider transactions change its provider settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace quelt::config {

// The receipt of one applied provider mutation.
struct ProviderReceipt {
  std::string PayloadHash;  // lowercase hexadecimal SHA-256 of the mutation's JSON
  uint64_t Revision = 0;
  bool SeedSkipped = false;

  friend bool operator==(const ProviderReceipt&, const ProviderReceipt&) = default;
};
QUELT_JSON_RECORD(ProviderReceipt, (PayloadHash, "payload_hash"), (Revision, "revision"),
                  (SeedSkipped, "seed_skipped", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderReceipt);

struct ProviderCommitState {
  int64_t Schema = 0;  // only 1 is understood
  uint64_t Revision = 0;
  std::map<std::string, ProviderReceipt> Receipts;  // by mutation id

  friend bool operator==(const ProviderCommitState&, const ProviderCommitState&) = default;
};
QUELT_JSON_RECORD(ProviderCommitState, (Schema, "schema"), (Revision, "revision"),
                  (Receipts, "receipts", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderCommitState);

inline constexpr int64_t kProviderCommitSchema = 1;

}  // namespace quelt::config
