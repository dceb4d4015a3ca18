/*
 * Carries an approval batch in two forms: as a typed value inside a Context, and as separate JSON
 * entries in message metadata. The context functions store and look up the struct under one
 * private key, while ApprovalBatchContextFromMetadata rebuilds the same struct from the id,
 * operation id and manifest entries. The two paths do not call each other, so a batch read from
 * metadata reaches a context only when a caller puts it there.
 */
#include "tools/approval_batch.h"

#include "tools/context_values.h"

namespace quelt::tools {
namespace {

struct approvalBatchContextKeyType {
  char tag = 0;
};
// The address of this object is the lookup key, so the storing and the reading function must both
// use it.
const approvalBatchContextKeyType kApprovalBatchContextKey;

// The text stored under key; empty when absent or not a JSON string.
std::string metadataText(const MessageMetadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->second.empty()) return {};
  std::string text;
  // A failed decode returns a fresh empty string, so nothing partly read into text gets out.
  if (!json::Unmarshal(it->second.bytes, &text).ok()) return {};
  return text;
}

}  // namespace

Context WithApprovalBatchContext(const Context& ctx, ApprovalBatchContext batch) {
  return WithValue(ctx, &kApprovalBatchContextKey, std::move(batch));
}

std::pair<ApprovalBatchContext, bool> ApprovalBatchContextFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<ApprovalBatchContext>(&kApprovalBatchContextKey);
  if (!v) return {ApprovalBatchContext{}, false};
  return {*v, true};
}

std::string ApprovalBatchIDFromMetadata(const MessageMetadata& metadata) {
  return metadataText(metadata, "approval_batch_id");
}

std::pair<std::vector<ApprovalBatchToolCall>, bool> ApprovalBatchManifestFromMetadata(
    const MessageMetadata& metadata) {
  auto it = metadata.find("approval_batch_manifest");
  if (it == metadata.end() || it->second.empty()) return {{}, false};
  // Whatever decodes as a list of calls is the manifest, a stored null as an empty one.
  std::vector<ApprovalBatchToolCall> calls;
  if (!json::Unmarshal(it->second.bytes, &calls).ok()) return {{}, false};
  return {std::move(calls), true};
}

std::pair<ApprovalBatchContext, bool> ApprovalBatchContextFromMetadata(
    const MessageMetadata& metadata) {
  std::string id = ApprovalBatchIDFromMetadata(metadata);
  auto [calls, present] = ApprovalBatchManifestFromMetadata(metadata);
  if (id.empty() || !present) return {ApprovalBatchContext{}, false};
  ApprovalBatchContext batch;
  batch.BatchID = std::move(id);
  batch.OpID = metadataText(metadata, "approval_batch_op_id");
  batch.ToolCalls = std::move(calls);
  return {std::move(batch), true};
}

}  // namespace quelt::tools
