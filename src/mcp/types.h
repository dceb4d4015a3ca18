// The MCP content model: what a server's tools, results and resources look like inside the
// program, independent of the wire protocol. Results keep the server's "_meta" members as JSON
// (the four characters null when the server sent none), so the JSON form of a result, which the
// result digest is taken over, is stable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"

namespace quelt::mcp {

// One server's configuration as the manager reads it (the MCP server file's record).
using ServerConfig = config::MCPServerConfig;

struct ToolAnnotations {
  bool ReadOnlyHint = false;
  bool DestructiveHint = false;
  bool IdempotentHint = false;
  bool OpenWorldHint = false;
  friend bool operator==(const ToolAnnotations&, const ToolAnnotations&) = default;
};
QUELT_JSON_RECORD(ToolAnnotations, (ReadOnlyHint, "readOnlyHint", kOmitEmpty),
                  (DestructiveHint, "destructiveHint", kOmitEmpty),
                  (IdempotentHint, "idempotentHint", kOmitEmpty),
                  (OpenWorldHint, "openWorldHint", kOmitEmpty));

struct ToolDef {
  std::string Name;
  std::string Description;
  json::RawMessage InputSchema;  // as the server gave it
  ToolAnnotations Annotations;
  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};
QUELT_JSON_RECORD(ToolDef, (Name, "name"), (Description, "description"),
                  (InputSchema, "inputSchema"), (Annotations, "annotations"));

struct EmbeddedResource {
  std::string URI;
  std::string MIMEType;
  std::string Text;
  std::string Blob;  // standard Base64 with padding
  json::RawMessage Meta;
  friend bool operator==(const EmbeddedResource&, const EmbeddedResource&) = default;
};
QUELT_JSON_RECORD(EmbeddedResource, (URI, "uri"), (MIMEType, "mimeType", kOmitEmpty),
                  (Text, "text", kOmitEmpty), (Blob, "blob", kOmitEmpty),
                  (Meta, "_meta", kOmitEmpty));

struct ContentBlock {
  std::string Type;  // "text", "image", "audio", "resource" or "resource_link"
  std::string Text;
  std::string MIMEType;
  std::string URI;
  std::vector<uint8_t> Data;
  std::optional<EmbeddedResource> Resource;
  json::RawMessage Meta;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};
QUELT_JSON_RECORD(ContentBlock, (Type, "type"), (Text, "text", kOmitEmpty),
                  (MIMEType, "mimeType", kOmitEmpty), (URI, "uri", kOmitEmpty),
                  (Data, "data", kOmitEmpty), (Resource, "resource", kOmitEmpty),
                  (Meta, "_meta", kOmitEmpty));

// Provenance of one tool call, filled by the manager.
struct ResultEnvelope {
  std::string ServerName;
  std::string ToolName;  // the tool's own name on the server
  std::string ArgumentsDigest;
  std::string ProtocolVersion;
  int64_t CalledAt = 0;  // Unix milliseconds
  std::string ResultDigest;
  std::vector<std::string> ResourceURIs;
  friend bool operator==(const ResultEnvelope&, const ResultEnvelope&) = default;
};
QUELT_JSON_RECORD(ResultEnvelope, (ServerName, "server_name"), (ToolName, "tool_name"),
                  (ArgumentsDigest, "arguments_digest"),
                  (ProtocolVersion, "protocol_version", kOmitEmpty), (CalledAt, "called_at"),
                  (ResultDigest, "result_digest"), (ResourceURIs, "resource_uris", kOmitEmpty));

struct CallToolResult {
  std::vector<ContentBlock> Content;
  json::RawMessage StructuredContent;
  bool IsError = false;
  json::RawMessage Meta;
  std::optional<ResultEnvelope> Envelope;
  friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};
QUELT_JSON_RECORD(CallToolResult, (Content, "content", kOmitEmpty),
                  (StructuredContent, "structuredContent", kOmitEmpty),
                  (IsError, "isError", kOmitEmpty), (Meta, "_meta", kOmitEmpty),
                  (Envelope, "envelope", kOmitEmpty));

struct Resource {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MIMEType;
  json::RawMessage Meta;
  friend bool operator==(const Resource&, const Resource&) = default;
};
QUELT_JSON_RECORD(Resource, (URI, "uri"), (Name, "name", kOmitEmpty),
                  (Description, "description", kOmitEmpty), (MIMEType, "mimeType", kOmitEmpty),
                  (Meta, "_meta", kOmitEmpty));

struct ReadResourceResult {
  std::vector<EmbeddedResource> Contents;
  json::RawMessage Meta;
  friend bool operator==(const ReadResourceResult&, const ReadResourceResult&) = default;
};
QUELT_JSON_RECORD(ReadResourceResult, (Contents, "contents"), (Meta, "_meta", kOmitEmpty));

// What the server agreed at initialisation.
struct ConnectionInfo {
  std::string ProtocolVersion;
  json::RawMessage Capabilities;  // the server's capabilities object
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};
QUELT_JSON_RECORD(ConnectionInfo, (ProtocolVersion, "protocol_version", kOmitEmpty),
                  (Capabilities, "capabilities", kOmitEmpty));

}  // namespace quelt::mcp
