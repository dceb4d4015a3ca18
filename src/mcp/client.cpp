/*
 * Runs the client side of one MCP session on top of a Connection that carries the raw JSON.
 * connectContext performs the handshake and installs the connection as session_; until then the
 * other requests fail with "not connected". A request copies the session pointer under mu_, lets
 * go of the lock, calls over the wire, decodes the answer into a Wire struct and converts that
 * into the public types. mu_ is therefore not held while a call waits. A context derived for a
 * request is cancelled on every way out of the method that made it.
 */
#include "mcp/client.h"

#include "base/base64.h"
#include "base/format.h"
#include "mcp/wire.h"

namespace quelt::mcp {
namespace {

// ---- wire forms of results ----

struct WireAnnotations {
  bool readOnlyHint = false;
  bool destructiveHint = false;
  bool idempotentHint = false;
  bool openWorldHint = false;
};
QUELT_JSON_RECORD(WireAnnotations, (readOnlyHint, "readOnlyHint"),
                  (destructiveHint, "destructiveHint"), (idempotentHint, "idempotentHint"),
                  (openWorldHint, "openWorldHint"));

struct WireTool {
  std::string name;
  std::string description;
  json::RawMessage inputSchema;
  std::optional<WireAnnotations> annotations;
};
QUELT_JSON_RECORD(WireTool, (name, "name"), (description, "description"),
                  (inputSchema, "inputSchema"), (annotations, "annotations"));

struct WireToolPage {
  // An element can be empty, and ListToolsContext passes over it; the other lists of optional
  // elements here are treated the same way.
  std::vector<std::optional<WireTool>> tools;
  std::string nextCursor;
};
QUELT_JSON_RECORD(WireToolPage, (tools, "tools"), (nextCursor, "nextCursor"));

struct WireResourceContents {
  std::string uri;
  std::string mimeType;
  std::string text;
  // Optional, so that a missing blob is told apart from an empty one; only a present blob is
  // checked as base64.
  std::optional<std::string> blob;
  json::RawMessage meta;
};
QUELT_JSON_RECORD(WireResourceContents, (uri, "uri"), (mimeType, "mimeType"), (text, "text"),
                  (blob, "blob"), (meta, "_meta"));

// The fields of all content types side by side; type decides which of them convertContent reads.
struct WireContent {
  std::string type;
  std::string text;
  std::string mimeType;
  std::string data;
  std::string uri;
  std::optional<WireResourceContents> resource;
  json::RawMessage meta;
};
QUELT_JSON_RECORD(WireContent, (type, "type"), (text, "text"), (mimeType, "mimeType"),
                  (data, "data"), (uri, "uri"), (resource, "resource"), (meta, "_meta"));

struct WireCallResult {
  std::vector<std::optional<WireContent>> content;
  json::RawMessage structuredContent;
  bool isError = false;
  json::RawMessage meta;
};
QUELT_JSON_RECORD(WireCallResult, (content, "content"), (structuredContent, "structuredContent"),
                  (isError, "isError"), (meta, "_meta"));

struct WireResource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mimeType;
  json::RawMessage meta;
};
QUELT_JSON_RECORD(WireResource, (uri, "uri"), (name, "name"), (description, "description"),
                  (mimeType, "mimeType"), (meta, "_meta"));

struct WireResourcePage {
  std::vector<std::optional<WireResource>> resources;
  std::string nextCursor;
};
QUELT_JSON_RECORD(WireResourcePage, (resources, "resources"), (nextCursor, "nextCursor"));

struct WireReadResult {
  std::vector<std::optional<WireResourceContents>> contents;
  json::RawMessage meta;
};
QUELT_JSON_RECORD(WireReadResult, (contents, "contents"), (meta, "_meta"));

struct WireInitResult {
  std::string protocolVersion;
  json::RawMessage capabilities;
};
QUELT_JSON_RECORD(WireInitResult, (protocolVersion, "protocolVersion"),
                  (capabilities, "capabilities"));

// An empty cursor is left out, so the first request of a listing carries no cursor at all.
struct CursorParams {
  std::string cursor;
};
QUELT_JSON_RECORD(CursorParams, (cursor, "cursor", kOmitEmpty));

struct UriParams {
  std::string uri;
};
QUELT_JSON_RECORD(UriParams, (uri, "uri"));

// "_meta" as the content model keeps it: compact JSON, null when absent.
json::RawMessage MetaOf(const json::RawMessage& raw) {
  if (raw.empty()) return json::RawMessage("null");
  return raw;
}

// Decoding and encoding again checks the text: a blob that does not decode as base64 becomes an
// error here instead of reaching the caller.
Result<std::string> Reencode(const std::string& b64) {
  Result<std::string> bytes = base64::StdEncoding.DecodeString(b64);
  if (!bytes.ok()) return bytes.err();
  if (bytes.value().empty()) return std::string();
  return base64::StdEncoding.EncodeToString(bytes.value());
}

Result<EmbeddedResource> convertEmbeddedResource(const WireResourceContents& in) {
  EmbeddedResource out;
  out.URI = in.uri;
  out.MIMEType = in.mimeType;
  out.Text = in.text;
  if (in.blob) {
    Result<std::string> blob = Reencode(*in.blob);
    if (!blob.ok()) return blob.err();
    out.Blob = std::move(blob.value());
  }
  out.Meta = MetaOf(in.meta);
  return out;
}

// Copies just the fields that belong to the block's type. Image and audio data are decoded to
// bytes here, while the blob of an embedded resource stays base64 text. An unknown type is an
// error, not a block to skip.
Result<ContentBlock> convertContent(const WireContent& in) {
  ContentBlock out;
  out.Meta = MetaOf(in.meta);
  if (in.type == "text") {
    out.Type = "text";
    out.Text = in.text;
  } else if (in.type == "image" || in.type == "audio") {
    out.Type = in.type;
    out.MIMEType = in.mimeType;
    Result<std::string> bytes = base64::StdEncoding.DecodeString(in.data);
    if (!bytes.ok()) return bytes.err();
    out.Data.assign(bytes.value().begin(), bytes.value().end());
  } else if (in.type == "resource_link") {
    out.Type = "resource_link";
    out.URI = in.uri;
    out.MIMEType = in.mimeType;
  } else if (in.type == "resource") {
    out.Type = "resource";
    if (!in.resource) return NewError("MCP tool returned an empty embedded resource");
    Result<EmbeddedResource> res = convertEmbeddedResource(*in.resource);
    if (!res.ok()) return res.err();
    out.Resource = std::move(res.value());
  } else {
    return Errorf("unsupported MCP content type %s", in.type);
  }
  return out;
}

template <class T>
Error DecodeResult(const std::string& raw, T* out) {
  // Refuses an absent result before parsing, so it is not taken for an empty page or an empty list
  // of contents.
  if (raw.empty() || raw == "null") return NewError("MCP server returned an empty result");
  return json::Unmarshal(raw, out);
}

// A request context with the default deadline unless it has one.
std::pair<Context, CancelFunc> withDefaultDeadline(const Context& ctx) {
  // A deadline set by the caller stands, even one beyond 90 seconds. WithCancel is there so
  // callers get a cancel function to call in both cases.
  if (ctx.Deadline()) return WithCancel(ctx);
  return WithTimeout(ctx, kRequestTimeout);
}

}  // namespace

bool SupportedProtocolVersion(std::string_view version) {
  return version == "2025-11-25" || version == "2025-06-18" || version == "2025-03-26" ||
         version == "2024-11-05";
}

std::string RPCError::Message() const { return Sprintf("calling %q: %s", method_, message_); }

bool IsTransportFailure(const Error& err) {
  if (!err) return false;
  if (As<RPCError>(err)) return false;
  if (Is(err, Canceled)) return false;
  // What is left over counts as a failure of the transport. That includes an expired deadline and
  // the plain errors made in this file, such as "not connected" or an unsupported content type.
  return true;
}

// An error from this function means the answer could not be read or converted. A tool that ran and
// failed is a normal result with IsError set. One block that cannot be converted fails the whole
// result, and the blocks gathered so far are dropped.
Result<CallToolResult> convertCallToolResult(std::string_view result_json) {
  WireCallResult in;
  if (result_json.empty() || result_json == "null") {
    return NewError("MCP server returned no tool result");
  }
  if (Error err = json::Unmarshal(result_json, &in)) return err;
  CallToolResult out;
  out.IsError = in.isError;
  // A null is treated like a missing value and leaves StructuredContent at its default, whereas
  // Meta is filled with the text null.
  if (!in.structuredContent.empty() && in.structuredContent.bytes != "null") {
    out.StructuredContent = in.structuredContent;
  }
  out.Meta = MetaOf(in.meta);
  out.Content.reserve(in.content.size());
  for (const auto& item : in.content) {
    if (!item) continue;
    Result<ContentBlock> block = convertContent(*item);
    if (!block.ok()) return block.err();
    out.Content.push_back(std::move(block.value()));
  }
  return out;
}

sdkClient::~sdkClient() = default;

void sdkClient::SetLifetime(Context lifetime) {
  MutexLock lock(mu_);
  lifetime_ = std::move(lifetime);
}

Context sdkClient::Lifetime() const {
  MutexLock lock(mu_);
  return lifetime_;
}

// The whole handshake shares one timeout. Each step runs only while err is clear, so every failure
// arrives at the single exit below, where conn is closed and the current session is left
// untouched.
Error sdkClient::connectContext(const Context& parent, std::shared_ptr<Connection> conn) {
  auto [ctx, cancel] = WithTimeout(parent, kRequestTimeout);
  // Sprintf escapes nothing for JSON; this works because the three constants hold no quotes or
  // backslashes.
  std::string params = Sprintf(
      R"({"protocolVersion":"%s","capabilities":{},"clientInfo":{"name":"%s","version":"%s"}})",
      kLatestProtocolVersion, kClientName, kClientVersion);
  Result<std::string> result = conn->Call(ctx, "initialize", std::move(params));
  Error err = result.err();
  WireInitResult init;
  if (!err && (result.value().empty() || result.value() == "null")) {
    err = NewError("MCP server returned no initialize result");
  }
  if (!err) err = json::Unmarshal(result.value(), &init);
  if (!err && !SupportedProtocolVersion(init.protocolVersion)) {
    err = Errorf("unsupported protocol version: %q", init.protocolVersion);
  }
  if (!err) {
    // Set before the notification, so that message already goes out under the agreed revision.
    conn->SetProtocolVersion(init.protocolVersion);
    err = conn->Notify(ctx, "notifications/initialized", "");
  }
  cancel();
  if (err) {
    (void)conn->Close();
    return err;
  }
  // The old session is swapped out under the lock but closed after it is released, so other
  // methods need not wait for its Close. Session and info change in one locked step.
  std::shared_ptr<Connection> old;
  {
    MutexLock lock(mu_);
    old = std::move(session_);
    session_ = std::move(conn);
    info_.ProtocolVersion = init.protocolVersion;
    info_.Capabilities = init.capabilities.empty() ? json::RawMessage("{}") : init.capabilities;
  }
  if (old) (void)old->Close();
  return Error();
}

// The returned share keeps the connection object alive for the length of a call, even if Close or
// a new handshake takes it out of session_ meanwhile.
Result<std::shared_ptr<Connection>> sdkClient::currentSession() const {
  MutexLock lock(mu_);
  if (!session_) return NewError("MCP client is not connected");
  return session_;
}

Result<std::vector<ToolDef>> sdkClient::ListToolsContext(const Context& parent) {
  Result<std::shared_ptr<Connection>> session = currentSession();
  if (!session.ok()) return session.err();
  // One timeout for the whole listing, however many pages it has; unlike withDefaultDeadline it is
  // applied even when the caller brought a deadline.
  auto [ctx, cancel] = WithTimeout(parent, kRequestTimeout);
  std::vector<ToolDef> tools;
  std::string cursor;
  // If the first answer names the cursor p2, the next request carries {"cursor":"p2"}, and an
  // empty nextCursor ends the loop. An error on a later page discards the tools already gathered.
  for (;;) {
    std::string params;
    (void)json::AppendJSON(&params, CursorParams{cursor});
    Result<std::string> page_json = session.value()->Call(ctx, "tools/list", std::move(params));
    if (!page_json.ok()) {
      cancel();
      return page_json.err();
    }
    WireToolPage page;
    if (Error err = DecodeResult(page_json.value(), &page)) {
      cancel();
      return err;
    }
    for (auto& t : page.tools) {
      if (!t) continue;
      ToolDef def;
      def.Name = std::move(t->name);
      def.Description = std::move(t->description);
      def.InputSchema = std::move(t->inputSchema);
      if (t->annotations) {
        def.Annotations = {t->annotations->readOnlyHint, t->annotations->destructiveHint,
                           t->annotations->idempotentHint, t->annotations->openWorldHint};
      }
      tools.push_back(std::move(def));
    }
    if (page.nextCursor.empty()) break;
    cursor = std::move(page.nextCursor);
  }
  cancel();
  return tools;
}

Result<CallToolResult> sdkClient::CallTool(const Context& parent, std::string_view name,
                                           std::string_view arguments) {
  Result<std::shared_ptr<Connection>> session = currentSession();
  if (!session.ok()) return session.err();
  auto [ctx, cancel] = withDefaultDeadline(parent);
  // Built by hand so the caller's arguments can be put in as JSON rather than as a quoted string.
  // For the name read and no arguments the outcome is {"name":"read","arguments":{}}.
  std::string params = R"({"name":)";
  (void)json::AppendJSON(&params, std::string(name));
  params += R"(,"arguments":)";
  if (arguments.empty()) {
    params += "{}";
  } else {
    // Compacted so the message stays one line on the stdio wire.
    if (Error err = json::AppendJSON(&params, json::RawMessage(std::string(arguments)))) {
      cancel();
      return err;
    }
  }
  params += '}';
  Result<std::string> result = session.value()->Call(ctx, "tools/call", std::move(params));
  cancel();
  if (!result.ok()) return result.err();
  return convertCallToolResult(result.value());
}

Result<std::vector<Resource>> sdkClient::ListResources(const Context& parent) {
  Result<std::shared_ptr<Connection>> session = currentSession();
  if (!session.ok()) return session.err();
  // Unlike ListToolsContext, this adds no limit to a deadline the caller brought; without one, all
  // the pages share the default.
  auto [ctx, cancel] = withDefaultDeadline(parent);
  std::vector<Resource> out;
  std::string cursor;
  for (;;) {
    std::string params;
    (void)json::AppendJSON(&params, CursorParams{cursor});
    Result<std::string> page_json = session.value()->Call(ctx, "resources/list", std::move(params));
    if (!page_json.ok()) {
      cancel();
      return page_json.err();
    }
    WireResourcePage page;
    if (Error err = DecodeResult(page_json.value(), &page)) {
      cancel();
      return err;
    }
    for (auto& r : page.resources) {
      if (!r) continue;
      out.push_back(Resource{std::move(r->uri), std::move(r->name), std::move(r->description),
                             std::move(r->mimeType), MetaOf(r->meta)});
    }
    if (page.nextCursor.empty()) break;
    cursor = std::move(page.nextCursor);
  }
  cancel();
  return out;
}

Result<ReadResourceResult> sdkClient::ReadResource(const Context& parent, std::string_view uri) {
  Result<std::shared_ptr<Connection>> session = currentSession();
  if (!session.ok()) return session.err();
  auto [ctx, cancel] = withDefaultDeadline(parent);
  std::string params;
  (void)json::AppendJSON(&params, UriParams{std::string(uri)});
  Result<std::string> result = session.value()->Call(ctx, "resources/read", std::move(params));
  cancel();
  if (!result.ok()) return result.err();
  WireReadResult in;
  if (Error err = DecodeResult(result.value(), &in)) return err;
  ReadResourceResult out;
  out.Meta = MetaOf(in.meta);
  for (const auto& c : in.contents) {
    if (!c) continue;
    Result<EmbeddedResource> res = convertEmbeddedResource(*c);
    if (!res.ok()) return res.err();
    out.Contents.push_back(std::move(res.value()));
  }
  return out;
}

// Close does not clear info_, so after it this still describes the last successful handshake;
// before the first one it is the default value.
mcp::ConnectionInfo sdkClient::ConnectionInfo() const {
  MutexLock lock(mu_);
  return info_;
}

// Taking the session out under the lock means that of several Close calls only one gets it; the
// rest return without an error. connectContext can install a new session afterwards.
Error sdkClient::Close() {
  std::shared_ptr<Connection> session;
  {
    MutexLock lock(mu_);
    session = std::move(session_);
    session_.reset();
  }
  if (!session) return Error();
  return session->Close();
}

}  // namespace quelt::mcp
