/*
 * Turns a conversation into an HTTP request that a catalogue model's own schema accepts.
 * newCatalogRequest checks model and origin once and keeps what later calls need. openAI and
 * anthropic each build a protocol body and hand it to validatedRequest, which applies the
 * catalogue's rules, validates the result and adds the headers. When the schema refuses a body,
 * both can retry with a reduced conversation and remember the outcome in state shared by later
 * calls. The remaining functions apply rule paths, word failures and merge the extra members of
 * streamed answers.
 */
#include "modelcatalog/catalog_request.h"

#include "base/format.h"
#include "base/log.h"
#include "base/url.h"
#include "modelcatalog/cache.h"
#include "modelcatalog/catalog_adapt.h"
#include "net/loopback.h"
#include "provider/anthropic_encode.h"
#include "provider/anthropic_request.h"
#include "provider/api_error.h"
#include "provider/openai_stream.h"
#include "provider/provider.h"

namespace quelt::modelcatalog {

// The retries in openAI and anthropic compare against this value directly, so it is returned as it
// is, and the details of a mismatch go to the log instead.
const Error errCatalogRequestSchema = NewError("catalog request schema mismatch");

namespace {

// Request bodies carry whole conversations; their nesting is bounded by what the encoders write,
// not by the catalogue's document limit.
constexpr int kBodyDepth = 10000;
constexpr size_t kMaxReasonLines = 20;

// The slash in the prefix matters: "/stream_options/include_usage" counts, while a longer name
// such as "/stream_options_x" does not.
bool OwnsStreamOptions(std::string_view pointer) {
  return pointer == "/stream_options" || pointer.starts_with("/stream_options/");
}

// Text that cannot be decoded gives a default Node and no error, so callers pass literals or JSON
// that was just encoded.
Node Member(std::string_view json_text) {
  Result<Node> n = decodeJSONDepth(json_text, kBodyDepth);
  return n.ok() ? std::move(*n) : Node{};
}

Node StringNode(std::string_view s) {
  Node n;
  n.kind = Node::Kind::kString;
  n.text = std::string(s);
  return n;
}

Node BoolNode(bool b) {
  Node n;
  n.kind = Node::Kind::kBool;
  n.boolean = b;
  return n;
}

// Overwrites an existing member in place, so setting a key twice does not leave two members of
// that name.
void Set(Node* object, std::string_view key, Node value) {
  if (Node* existing = object->Find(key)) {
    *existing = std::move(value);
    return;
  }
  object->members.emplace_back(std::string(key), std::move(value));
}

}  // namespace

std::string CatalogToolCallError::Message() const {
  return Sprintf("%v (index %d: %s)", provider::ErrIncompleteCatalogToolCall.Message(), Index,
                 Reason);
}

// Lets Is match the general error while As still reaches the index and reason.
std::vector<Error> CatalogToolCallError::Unwrap() const {
  return {provider::ErrIncompleteCatalogToolCall};
}

Result<std::shared_ptr<catalogRequest>> newCatalogRequest(std::string_view origin,
                                                          std::string_view key,
                                                          std::string_view effort,
                                                          const Model& model) {
  const std::string& type = model.Protocol.Type;
  // Streaming and function tools are both required up front, even if a later call uses no tools.
  if ((type != "openai_chat_completions" && type != "anthropic_messages") ||
      !model.Capabilities.Streaming || !model.Capabilities.FunctionTools) {
    return NewError("catalog protocol or agent capabilities unsupported");
  }
  Result<url::URL> u = url::Parse(origin);
  // The origin is later joined to the protocol's path as plain text, so user, query, fragment and
  // any path beyond "/" are refused. Plain http passes for loopback hosts alone.
  if (!u.ok() || u->Hostname().empty() || u->User.has_value() || !u->RawQuery.empty() ||
      u->ForceQuery || !u->Fragment.empty() || !(u->Path.empty() || u->Path == "/") ||
      !(u->Scheme == "https" || (u->Scheme == "http" && net::isLoopbackHost(u->Hostname())))) {
    return NewError("invalid catalog origin");
  }
  auto p = std::make_shared<catalogRequest>();
  // A private deep copy through JSON; raw bytes are not carried over.
  Result<std::string> encoded = MarshalModel(model);
  if (!encoded.ok()) return encoded.err();
  if (Error err = json::Unmarshal(*encoded, &p->model_)) return err;

  Result<Node> schema = decodeJSONDepth(p->model_.RequestSchema.bytes, kBodyDepth);
  if (!schema.ok()) return schema.err();
  auto doc = std::make_shared<const Node>(std::move(*schema));
  Result<std::shared_ptr<const Schema>> compiled = compileSchemaAt(doc, doc.get());
  if (!compiled.ok()) return compiled.err();
  p->schema_ = *compiled;

  const ReasoningLevel* chosen = nullptr;
  // An exact id match wins; otherwise the second loop takes the default level. If neither exists,
  // level_ keeps its initial value and this is no error.
  for (const ReasoningLevel& l : p->model_.Reasoning.Levels) {
    if (l.ID == effort) chosen = &l;
  }
  for (const ReasoningLevel& l : p->model_.Reasoning.Levels) {
    if (chosen == nullptr && l.ID == p->model_.Reasoning.Default) chosen = &l;
  }
  if (chosen != nullptr) p->level_ = *chosen;

  p->toolLimit_ = catalogToolLimit(*doc);
  const Node* props = doc->Find("properties");
  p->promptCacheKey_ = props != nullptr && props->Find("prompt_cache_key") != nullptr;
  if (const Node* so = props != nullptr ? props->Find("stream_options") : nullptr) {
    Result<std::shared_ptr<const Schema>> usage = compileSchemaAt(doc, so);
    // True only if the schema declares stream_options, that part compiles, and it accepts this
    // very object. A part that does not compile just turns the option off.
    p->usageOptions_ = usage.ok() && (*usage)->IsValid(Member(R"({"include_usage":true})"));
  }
  p->origin_ = std::string(origin);
  while (!p->origin_.empty() && p->origin_.back() == '/') p->origin_.pop_back();
  p->key_ = std::string(key);
  return p;
}

// Tells whether the catalogue decides about stream_options itself. The mode of a default rule is
// not looked at, so even an "omit" rule counts and keeps the automatic value out.
bool catalogRequest::ownsUsageOptions() const {
  for (const DefaultRule& r : model_.Defaults) {
    if (OwnsStreamOptions(r.Path)) return true;
  }
  for (const std::string& p : level_.Omit) {
    if (OwnsStreamOptions(p)) return true;
  }
  for (const auto& [p, v] : level_.Set) {
    if (OwnsStreamOptions(p)) return true;
  }
  return false;
}

// Takes no temperature or token limit, so those can come only from the catalogue's rules. The body
// is rebuilt on each pass of the loop, because validatedRequest consumes it.
Result<net::HTTPRequest> catalogRequest::openAI(const Context& ctx,
                                                const std::vector<provider::Message>& messages,
                                                const std::vector<provider::Tool>& all_tools,
                                                bool stream) {
  std::vector<provider::Tool> tools =
      limitTools(model_.ID, toolLimit_, &toolsDropped_, all_tools, messages);
  const bool images = catalogHasImages(messages);
  // Starts at the level that last worked, so later calls skip forms already refused. If level 2
  // was stored, the next call with images makes one attempt.
  int level = images ? std::min(imageLevel_.load(), 2) : 0;
  for (;;) {
    std::vector<provider::Message> projected = projectCatalogImages(messages, level);
    Node body;
    body.kind = Node::Kind::kObject;
    Set(&body, "model", StringNode(model_.ID));
    Node history;
    history.kind = Node::Kind::kArray;
    for (const json::RawMessage& m :
         catalogHistoryMessages(projected, model_.Capabilities.HistoryFields)) {
      history.items.push_back(Member(m.bytes));
    }
    Set(&body, "messages", std::move(history));
    Set(&body, "stream", BoolNode(stream));
    if (!tools.empty()) {
      Result<std::string> encoded = json::Marshal(tools);
      if (!encoded.ok()) return encoded.err();
      Set(&body, "tools", Member(*encoded));
    }
    std::string cache_key = provider::PromptCacheKeyFromContext(ctx);
    if (!cache_key.empty() && promptCacheKey_)
      Set(&body, "prompt_cache_key", StringNode(cache_key));
    // A mismatch is logged only when no further level is left to try; earlier refusals are part of
    // the search.
    Result<net::HTTPRequest> req = validatedRequest(ctx, std::move(body), !images || level == 2);
    if (req.ok()) {
      // A successful request without images puts the shared level back to 0.
      imageLevel_.store(images ? level : 0);
      return req;
    }
    // Only a schema mismatch is worth another level; other errors return at once. Level 2 is the
    // last, which bounds the loop at three passes.
    if (images && req.err() == errCatalogRequestSchema && level < 2) {
      ++level;
      continue;
    }
    return req.err();
  }
}

Result<net::HTTPRequest> catalogRequest::anthropic(const Context& ctx,
                                                   const std::vector<provider::Message>& messages,
                                                   const std::vector<provider::Tool>& all_tools,
                                                   bool stream) {
  std::vector<provider::Tool> tools =
      limitTools(model_.ID, toolLimit_, &toolsDropped_, all_tools, messages);
  bool markers = false;
  for (const provider::Message& m : messages) markers = markers || m.CacheControl.has_value();
  if (!markers) return anthropicRequest(ctx, messages, tools, stream, true);
  // Works on a copy, so the caller's messages keep their cache markers.
  auto without = [&] {
    std::vector<provider::Message> copy = messages;
    for (provider::Message& m : copy) m.CacheControl.reset();
    return copy;
  };
  if (cacheMarkersRejected_.load()) return anthropicRequest(ctx, without(), tools, stream, true);
  // Tried without logging, since a mismatch here may be cured by the stripped attempt, which does
  // log.
  Result<net::HTTPRequest> with = anthropicRequest(ctx, messages, tools, stream, false);
  if (with.ok() || with.err() != errCatalogRequestSchema) return with;
  Result<net::HTTPRequest> stripped = anthropicRequest(ctx, without(), tools, stream, true);
  // Markers are given up for later calls only once the stripped body has passed. If both forms
  // fail, the cause lies elsewhere and the next call tries them again.
  if (stripped.ok()) cacheMarkersRejected_.store(true);
  return stripped;
}

Result<net::HTTPRequest> catalogRequest::anthropicRequest(
    const Context& ctx, const std::vector<provider::Message>& messages,
    const std::vector<provider::Tool>& tools, bool stream, bool log_mismatch) {
  Result<provider::anthropicEncoded> encoded = provider::encodeAnthropicMessages(messages);
  if (!encoded.ok()) return encoded.err();
  for (provider::anthropicMessage& m : encoded->Messages) {
    if (m.Role != "assistant") continue;
    std::optional<std::vector<provider::anthropicBlock>> blocks =
        provider::anthropicParseBlocks(m.Content.bytes);
    if (!blocks.has_value())
      return provider::NewProtocolError("invalid Anthropic assistant history");
    for (provider::anthropicBlock& b : *blocks) {
      if (provider::anthropicStringMember(b, "type") != "tool_use") continue;
      provider::anthropicBlock reduced;
      // Keeps four members of a recorded tool-use block and drops the rest; a member that is
      // absent stays absent.
      for (const char* k : {"type", "id", "name", "input"}) {
        auto it = b.find(k);
        if (it != b.end()) reduced[k] = it->second;
      }
      b = std::move(reduced);
    }
    m.Content = json::RawMessage(provider::anthropicBlocksJSON(*blocks));
  }
  provider::anthropicBody body;
  body["model"] = provider::anthropicRawString(model_.ID);
  Result<std::string> list = json::Marshal(encoded->Messages);
  if (!list.ok()) return list.err();
  body["messages"] = json::RawMessage(*list);
  body["stream"] = provider::anthropicRawBool(stream);
  if (!encoded->System.empty()) body["system"] = encoded->System;
  if (Error err = provider::applyAnthropicOptions(&body, tools, 0)) return err;
  Result<std::string> text = json::Marshal(body);
  if (!text.ok()) return text.err();
  // Read back into a Node tree so that both protocols share the same rule and schema stage.
  Result<Node> tree = decodeJSONDepth(*text, kBodyDepth);
  if (!tree.ok()) return tree.err();
  return validatedRequest(ctx, std::move(*tree), log_mismatch);
}

// The order of steps is fixed: default rules, then the level's removals, then its values, then the
// usage option, then the checks. Each step can override the ones before it.
Result<net::HTTPRequest> catalogRequest::validatedRequest(const Context& ctx, Node body,
                                                          bool log_mismatch) {
  const Node* stream_node = body.Find("stream");
  // Taken before any rule runs, so that the check further down can tell whether a rule changed it.
  const bool stream = stream_node != nullptr && stream_node->IsBool() && stream_node->boolean;
  for (const DefaultRule& rule : model_.Defaults) {
    if (rule.Mode == "omit") continue;
    Result<Node> value = decodeJSONDepth(rule.Value.bytes, kBodyDepth);
    if (!value.ok()) return value.err();
    if (Error err = catalogPath(&body, rule.Path, rule.Mode, &*value)) return err;
  }
  // Runs after the defaults, so a level can take out what a rule put in: a rule sets temperature,
  // and the "high" level of the tests removes it.
  for (const std::string& pointer : level_.Omit) {
    if (Error err = catalogPath(&body, pointer, "remove", nullptr)) return err;
  }
  for (const auto& [pointer, raw] : level_.Set) {
    Result<Node> value = decodeJSONDepth(raw.bytes, kBodyDepth);
    if (!value.ok()) return value.err();
    if (Error err = catalogPath(&body, pointer, "fixed", &*value)) return err;
  }
  if (model_.Protocol.Type == "openai_chat_completions" && usageOptions_ && !ownsUsageOptions() &&
      body.Find("stream_options") == nullptr) {
    Set(&body, "stream_options", Member(R"({"include_usage":true})"));
  }
  const Node* model = body.Find("model");
  const Node* stream_after = body.Find("stream");
  if (model == nullptr || !model->IsString() || model->text != model_.ID ||
      stream_after == nullptr || !stream_after->IsBool() || stream_after->boolean != stream) {
    return NewError("catalog rules conflict with execution requirements");
  }
  std::string bytes = body.JSON();
  // The schema judges the exact bytes that will be sent, read back from text, not the tree they
  // came from.
  Result<Node> reread = decodeJSONDepth(bytes, kBodyDepth);
  if (!reread.ok()) return reread.err();
  if (Error mismatch = schema_->Validate(*reread)) {
    if (log_mismatch) {
      log::Warn("catalog request schema mismatch", "model", model_.ID, "detail",
                catalogSchemaReason(mismatch));
    }
    return errCatalogRequestSchema;
  }
  net::HTTPRequest req;
  req.method = model_.Protocol.Method;
  req.url = origin_ + model_.Protocol.Path;
  req.body = std::move(bytes);
  req.header.Set("Content-Type", "application/json");
  if (model_.Protocol.Authentication == "bearer") {
    req.header.Set("Authorization", "Bearer " + key_);
  } else if (model_.Protocol.Authentication == "x-api-key") {
    req.header.Set("x-api-key", key_);
  }
  for (const auto& [name, value] : model_.Protocol.Headers) req.header.Set(name, value);
  return req;
}

// Walks a path such as "/a/b", split into "a" and "b", and changes the last member. Missing
// parents are created, except for "remove", which then has nothing to do. A parent that is not an
// object is an error in every mode.
Error catalogPath(Node* object, std::string_view pointer, std::string_view mode,
                  const Node* value) {
  std::vector<std::string> parts;
  size_t pos = 1;
  while (pos <= pointer.size()) {
    size_t slash = pointer.find('/', pos);
    if (slash == std::string_view::npos) slash = pointer.size();
    parts.emplace_back(pointer.substr(pos, slash - pos));
    pos = slash + 1;
  }
  Node* cur = object;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Node* next = cur->Find(parts[i]);
    if (next == nullptr) {
      if (mode == "remove") return {};
      Node empty;
      empty.kind = Node::Kind::kObject;
      cur->members.emplace_back(parts[i], std::move(empty));
      next = &cur->members.back().second;
    } else if (!next->IsObject()) {
      return NewError("catalog rule parent is not object");
    }
    cur = next;
  }
  if (parts.empty()) return {};
  const std::string& last = parts.back();
  if (mode == "remove") {
    std::erase_if(cur->members, [&](const auto& m) { return m.first == last; });
  } else if (mode == "fixed" || (mode == "default" && cur->Find(last) == nullptr)) {
    Set(cur, last, *value);
  }
  return {};
}

std::string catalogSchemaReason(const Error& err) {
  const auto* failure = As<SchemaValidationError>(err);
  if (failure == nullptr) return "unavailable";
  std::vector<std::string> lines;
  for (const SchemaFailure& f : failure->failures()) {
    // With 25 failures, the first 20 are listed and "..." stands for the other five.
    if (lines.size() == kMaxReasonLines) {
      lines.push_back("...");
      break;
    }
    std::string line = Sprintf("at %q (%s)", f.instance_location, f.keyword_location);
    // These messages would quote body content.
    if (f.keyword != "pattern" && f.keyword != "format" && f.keyword != "contentEncoding" &&
        f.keyword != "contentMediaType") {
      line += ": " + f.message;
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "; ";
    out += lines[i];
  }
  return out;
}

// Words a rejection that the caller has already decided on. "tool_calls" with indexes 1 and 2
// gives: incomplete catalog response (finish_reason "tool_calls", tool call indexes [1 2]).
Error catalogFinishError(std::string_view finish_reason, const std::vector<int64_t>& indexes) {
  if (finish_reason.empty()) return provider::ErrMissingFinishReason;
  return Errorf("incomplete catalog response (finish_reason %q, tool call indexes %v)",
                std::string(finish_reason), indexes);
}

// Merges one chunk's extra members into those gathered so far. Encrypted content is taken whole
// from a single chunk; both refusals return before anything is written, so the gathered members
// stay as they were.
Error mergeCatalogExtras(std::map<std::string, json::RawMessage>* accumulated,
                         const std::map<std::string, json::RawMessage>& incoming) {
  auto it = incoming.find("encrypted_content");
  if (it != incoming.end()) {
    Result<Node> v = decodeJSONDepth(it->second.bytes, kBodyDepth);
    // Undecodable text and non-string values get the same message as an empty string. This test
    // comes first, so an empty second fragment is reported as empty, not as fragmented.
    if (!v.ok() || !v->IsString() || v->text.empty()) {
      return NewError("unsupported empty encrypted history fragment");
    }
    if (accumulated->count("encrypted_content")) {
      return NewError("unsupported fragmented encrypted history");
    }
    (*accumulated)["encrypted_content"] = it->second;
  }
  std::map<std::string, json::RawMessage> rest = incoming;
  // Taken out of the copy so that the general merge does not handle the encrypted content a second
  // time.
  rest.erase("encrypted_content");
  provider::mergeExtras(*accumulated, rest);
  return {};
}

}  // namespace quelt::modelcatalog
