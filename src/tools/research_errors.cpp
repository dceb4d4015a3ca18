/*
 * Turns failures of the research tools into a structured error and that error into text for the
 * user and the model. A service answer goes through classifyVuverurureFailure, which picks the
 * kind and whether points were charged; vuverurureFailure builds an error from facts the caller
 * already has. formatToolError then takes any Error, asks vuverurureErrorGuidance for the two
 * advice texts and writes the lines in a fixed order. Messages pass through
 * sanitizeVuverurureDiagnostic when the error is built and again when it is printed. An empty
 * Charged means unknown throughout and must not be read as false.
 */
#include "tools/research_errors.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/regexp.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kImageGenAuthMessage =
    "Authorization bearer token is required for image_gen";
// The length is given because the literal contains NUL bytes: 12 letters and two NULs make 14.
// Without it the view would end at the first NUL and be empty.
constexpr std::string_view kShieldMarker = std::string_view("\0imagegenauth\0", 14);
// Counted in decoded characters, not bytes.
constexpr size_t kMaxDiagnosticChars = 1024;

// The secret field names, longest alternatives first where one is the end of another.
constexpr std::string_view kSecretNames =
    "(?:authorization|access[_-]?token|refresh[_-]?token|x-amz-signature|api[_-]?key|signature|"
    "token)";

// Like the other patterns below, compiled on first use and then shared.
const Regexp& urlPattern() {
  static const Regexp re = Regexp::MustCompile(R"re((?i)https?://[^\s"']+)re");
  return re;
}
// Group 1 covers the name, its quotes and the colon, so the replacement puts them back and changes
// just the value. An escaped quote inside the value does not end the match.
const Regexp& doubleQuotedField() {
  static const Regexp re = Regexp::MustCompile(R"re((?i)(["']?)re" + std::string(kSecretNames) +
                                               R"re(["']?\s*:\s*)"(?:[^"\\]|\\.)*")re");
  return re;
}
const Regexp& singleQuotedField() {
  static const Regexp re = Regexp::MustCompile(R"re((?i)(["']?)re" + std::string(kSecretNames) +
                                               R"re(["']?\s*:\s*)'(?:[^'\\]|\\.)*')re");
  return re;
}
const Regexp& bearerPattern() {
  static const Regexp re = Regexp::MustCompile(R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)re");
  return re;
}
// Here group 1 is the bare name; the quotes around it are dropped. The value runs to the end of
// the line or the next closing brace, because an unquoted value has no clearer end.
const Regexp& anyField() {
  static const Regexp re = Regexp::MustCompile(R"re((?i)["']?()re" + std::string(kSecretNames) +
                                               R"re()["']?\s*[:=]\s*[^\n}]*)re");
  return re;
}

// from must not be empty, or pos would stop advancing and the loop would not end. The search goes
// on after the match, so inserted text is not searched again.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string redactURL(std::string_view raw) {
  quelt::Result<url::URL> u = url::Parse(raw);
  // The parts to remove cannot be located in a URL that does not parse, so the whole of it is
  // replaced.
  if (!u.ok()) return "[REDACTED_URL]";
  url::URL clean = *u;
  clean.User.reset();
  clean.RawQuery.clear();
  // Otherwise a bare "?" could remain after the query has been cleared.
  clean.ForceQuery = false;
  clean.Fragment.clear();
  clean.RawFragment.clear();
  return clean.String();
}

// The first 1,024 characters, rebuilt from the characters when the text is cut.
std::string cutDiagnostic(std::string_view text) {
  size_t pos = 0;
  size_t count = 0;
  while (pos < text.size() && count < kMaxDiagnosticChars) {
    pos += utf8::DecodeRune(text, pos).size;
    ++count;
  }
  // A text within the limit is returned byte for byte, invalid UTF-8 included.
  if (pos >= text.size()) return std::string(text);
  std::string out;
  // A first estimate: an invalid byte grows to three when it is written as the replacement
  // character.
  out.reserve(pos);
  for (size_t i = 0; i < pos;) {
    utf8::Decoded d = utf8::DecodeRune(text, i);
    utf8::AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

// Blank text, broken JSON and JSON that is not an object all give nullopt, so callers need a
// single test.
std::optional<json::Value> decodeObject(std::string_view data) {
  if (TrimSpace(data).empty()) return std::nullopt;
  json::Value v;
  if (json::Unmarshal(data, &v) || !v.is_object()) return std::nullopt;
  return v;
}

std::string fixedText(std::string_view format, std::string_view tool) {
  return Sprintf(format, tool);
}

}  // namespace

std::string_view String(vuverurureErrKind kind) {
  switch (kind) {
    case vuverurureErrKind::kInvalidArgument:
      return "invalid_argument";
    case vuverurureErrKind::kBilling:
      return "billing";
    case vuverurureErrKind::kAuth:
      return "auth";
    case vuverurureErrKind::kUploadFailed:
      return "upload_failed";
    case vuverurureErrKind::kToolUnavailable:
      return "tool_unavailable";
    case vuverurureErrKind::kExecutionFailed:
      return "execution_failed";
    // Also catches values outside the enumeration.
    default:
      return "unknown";
  }
}

std::string vuverurureToolError::Error() const {
  // Code 0 stands for an error without a service code. With one, 404 and "gone" give "vuverurure
  // api code=404: gone".
  if (Code == 0) return Message;
  return Sprintf("vuverurure api code=%d: %s", Code, Message);
}

Error toError(vuverurureToolError failure) {
  return MakeError<vuverurureToolErrorValue>(std::move(failure));
}

// Null when err holds another type of error. The pointer leads into the value inside err, so it
// must not be used after err is gone.
const vuverurureToolError* asVuverurureToolError(const Error& err) {
  const vuverurureToolErrorValue* v = As<vuverurureToolErrorValue>(err);
  return v ? &v->failure() : nullptr;
}

vuverurureToolError vuverurureFailure(vuverurureErrKind kind, std::optional<bool> charged,
                                      std::string message) {
  vuverurureToolError f;
  f.Kind = kind;
  f.Charged = charged;
  f.Message = sanitizeVuverurureDiagnostic(message);
  return f;
}

// Looks for the key alone: {"required_cost":null} counts as having it.
bool hasVuverurureDataField(std::string_view data, std::string_view key) {
  std::optional<json::Value> obj = decodeObject(data);
  return obj && obj->contains(std::string(key));
}

bool vuverurureEnvelopeHasCode(std::string_view body) {
  return hasVuverurureDataField(body, "code");
}

std::string vuverurureHTTPJSONMessage(std::string_view body) {
  std::optional<json::Value> obj = decodeObject(body);
  if (!obj) return "";
  // The first of the three that holds non-blank text wins. With {"message":" ","detail":"x"} the
  // result is "x".
  for (const char* key : {"message", "detail", "error"}) {
    auto it = obj->find(key);
    if (it == obj->end() || !it->is_string()) continue;
    std::string_view text = TrimSpace(it->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return "";
}

std::optional<bool> vuverurureExecutionCharged(std::string_view data) {
  if (TrimSpace(data).empty()) return std::nullopt;
  // The members stay raw JSON text, so null or a string in cost can be told apart from a number.
  std::map<std::string, json::RawMessage> fields;
  if (json::Unmarshal(data, &fields)) return std::nullopt;
  auto it = fields.find("cost");
  if (it == fields.end()) return std::nullopt;
  std::string_view cost = TrimSpace(it->second.bytes);
  // Ruled out before decoding, so that null cannot pass for the starting value 0 and be reported
  // as not charged.
  if (cost == "null") return std::nullopt;
  double value = 0;
  // A string such as "3" or a negative number says nothing reliable about the charge, so it stays
  // unknown.
  if (json::Unmarshal(cost, &value) || value < 0) return std::nullopt;
  return value > 0;
}

// The first matching rule wins, so the order is part of the behaviour: required_cost and the two
// fixed messages come before the codes, and the exact 404 message before the general 404. The
// comparisons use the trimmed message, not the sanitised one, so redaction cannot spoil a match.
vuverurureToolError classifyVuverurureFailure(int64_t code, std::string_view message,
                                              std::string_view data) {
  const std::string_view msg = TrimSpace(message);
  vuverurureToolError f;
  f.Code = code;
  f.Message = sanitizeVuverurureDiagnostic(msg);
  using K = vuverurureErrKind;
  if (hasVuverurureDataField(data, "required_cost")) {
    f.Kind = K::kBilling;
    f.InsufficientPoints = true;
  } else if (msg == kImageGenAuthMessage) {
    f.Kind = K::kAuth;
    f.Charged = false;
  } else if (msg == "insufficient points or billing failed") {
    f.Kind = K::kBilling;
  } else if (code == 400) {
    f.Kind = K::kInvalidArgument;
    f.Charged = false;
  } else if (code == 401 || code == 403) {
    f.Kind = K::kAuth;
    f.Charged = false;
  } else if (code == 404 && msg == "tool task not found") {
    // Charged stays empty here, unlike the general 404 below: a task that cannot be found may have
    // been paid for.
    f.Kind = K::kInvalidArgument;
  } else if (code == 404) {
    f.Kind = K::kInvalidArgument;
    f.Charged = false;
  } else if (code == 500 && msg.starts_with("tool is unavailable")) {
    f.Kind = K::kToolUnavailable;
    f.Charged = false;
  } else if (code == 500 && msg.starts_with("tool execution failed")) {
    f.Kind = K::kExecutionFailed;
    // For this failure the answer's cost decides: 0 gives false, 3 gives true, anything unusable
    // gives unknown.
    f.Charged = vuverurureExecutionCharged(data);
  } else {
    f.Kind = K::kUnknown;
  }
  return f;
}

// Returns the user's text first and the model's second. Suppression is tested before the 404 task
// message, and both before the kind, because their advice is more specific than the kind's.
std::pair<std::string, std::string> vuverurureErrorGuidance(std::string_view tool,
                                                            const vuverurureToolError& f) {
  using K = vuverurureErrKind;
  if (f.Suppressed) {
    return {"该页面在本任务中已抓取失败，已阻止重复请求；本次未发送请求、未新增扣点。",
            "This page already failed in this run. No new request was sent. Use another source "
            "or an allowed API, or ask the user for the page content. Do not retry this URL "
            "through another tool or sub-agent. The request IDs refer to the original failed "
            "request."};
  }
  if (f.Code == 404 && TrimSpace(f.Message) == "tool task not found") {
    return {"未找到该异步任务，或当前账号无权访问；无法确认原任务是否扣点。",
            "This task_id does not exist or is not accessible. Do not poll the same task_id "
            "again. End this polling flow. Only use a different task_id if it was obtained "
            "independently; do not automatically submit a new paid task."};
  }
  switch (f.Kind) {
    case K::kInvalidArgument:
      return {fixedText("工具 %q 的输入参数无效；请修正输入后重试。", tool),
              "The tool input is invalid. Correct the input before retrying; do not retry with "
              "the same arguments."};
    case K::kBilling:
      // Set when the answer had required_cost. Without it a billing failure may have another
      // cause, so the text below leaves the charge open.
      if (f.InsufficientPoints) {
        return {fixedText("Quelt 积分不足，工具 %q "
                          "无法执行。研究、网页搜索、图片生成等云端工具按次消耗 Quelt "
                          "积分；即使你使用自己的模型 API Key（BYOK），这些云端工具也照样扣 "
                          "Quelt 积分，模型 Key 不能抵扣。请充值 Quelt 积分后再试。",
                          tool),
                "Quelt points are insufficient for this cloud tool. Cloud tools (research, web "
                "search, image generation, etc.) are paid with Quelt points even when the user "
                "configured their own model API key (BYOK). Do not retry automatically and do "
                "not switch to another paid cloud tool; tell the user plainly that their Quelt "
                "积分不足 and they need to top up Quelt points, or continue without cloud tools."};
      }
      return {fixedText("工具 %q 在计费阶段失败；通常是 Quelt "
                        "积分余额问题或计费服务异常，当前响应无法确认是否扣点。研究、图片生成等云"
                        "端工具消耗的是 Quelt 积分，即使你使用自己的模型 API "
                        "Key（BYOK）也一样。请在 Quelt 中检查余额和账单。",
                        tool),
              "The billing stage failed because of a possible Quelt points balance issue or "
              "billing service error. Cloud tools are paid with Quelt points even when the user "
              "configured their own model API key (BYOK). The charge fact is unknown. Do not "
              "retry automatically; ask the user to check their Quelt points balance and billing "
              "records."};
    case K::kAuth:
      return {fixedText("HalvikAI 登录态缺失或失效，无法使用工具 %q；请重新登录后再试。", tool),
              "Authentication is missing or expired. Do not retry automatically; ask the user to "
              "sign in again."};
    case K::kUploadFailed:
      return {fixedText("工具 %q 的本地文件上传失败；请检查文件和网络后再试。", tool),
              "The input upload failed. Do not retry the same tool call automatically; ask the "
              "user to check the file and network."};
    case K::kToolUnavailable:
      return {fixedText("工具 %q 当前不可用，且本次失败发生在扣点前。", tool),
              "The remote tool is unavailable. Do not retry automatically."};
    case K::kExecutionFailed:
      return {fixedText("工具 %q 执行失败。", tool),
              "The remote tool execution failed. Do not retry automatically."};
    default:
      return {fixedText("工具 %q 调用失败，原因尚无法可靠分类。", tool),
              "The tool call failed for an unknown reason. Do not retry automatically."};
  }
}

std::string formatToolError(std::string_view tool, const Error& err) {
  vuverurureToolError f;
  // This error gets its kind, charge and message here; the branch after it copies them from a
  // vuverurureToolError.
  if (Is(err, errNotLoggedIn)) {
    f.Kind = vuverurureErrKind::kAuth;
    f.Charged = false;
    f.Message = "halvikai not logged in";
  } else if (const vuverurureToolError* found = asVuverurureToolError(err)) {
    f = *found;
  } else {
    f.Kind = vuverurureErrKind::kUnknown;
    f.Message = err.Message();
  }
  auto [user, model] = vuverurureErrorGuidance(tool, f);
  // Retryable is true for invalid arguments alone, where corrected input can succeed.
  std::string out = Sprintf("[tool_error]\nkind: %s\nretryable: %t\n", String(f.Kind),
                            f.Kind == vuverurureErrKind::kInvalidArgument);
  // Tests whether the charge is known, not its value, so a known false is printed as well.
  if (f.Charged) out += Sprintf("charged: %t\n", *f.Charged);
  if (!f.FetchReason.empty()) out += Sprintf("fetch_reason: %s\n", f.FetchReason);
  // safeVuverurureID returns the ID unchanged or an empty string, so an unacceptable ID loses its
  // line.
  if (!safeVuverurureID(f.RequestID).empty()) out += Sprintf("request_id: %s\n", f.RequestID);
  if (!safeVuverurureID(f.ServerRequestID).empty()) {
    out += Sprintf("server_request_id: %s\n", f.ServerRequestID);
  }
  if (f.Suppressed) {
    out += "suppressed: true\n";
    if (f.Previous && f.Previous->Charged) {
      out += Sprintf("previous_charged: %t\n", *f.Previous->Charged);
    }
  }
  // This pass also covers messages that were not sanitised before, such as the text of a plain
  // error.
  out += Sprintf("user: %s\nmodel: %s\noriginal: %s", user, model,
                 sanitizeVuverurureDiagnostic(f.Message));
  return out;
}

std::string sanitizeVuverurureDiagnostic(std::string_view text) {
  // The fixed sentence contains "bearer token", which the bearer rule would redact. The marker
  // matches none of the patterns, and the last step puts the sentence back.
  std::string s = replaceAll(text, kImageGenAuthMessage, kShieldMarker);
  s = urlPattern().ReplaceAllStringFunc(s, [](std::string_view m) { return redactURL(m); });
  // Quoted values go before the general rule, which would stop at a brace inside the quotes and
  // leave the rest of the value readable.
  s = doubleQuotedField().ReplaceAllString(s, "${1}\"[REDACTED]\"");
  s = singleQuotedField().ReplaceAllString(s, "${1}'[REDACTED]'");
  s = bearerPattern().ReplaceAllLiteralString(s, "Bearer [REDACTED]");
  s = anyField().ReplaceAllString(s, "${1}=[REDACTED]");
  // Cutting comes after the redaction, since a value that had lost its closing quote would no
  // longer match the quoted rules.
  s = cutDiagnostic(TrimSpace(s));
  return replaceAll(s, kShieldMarker, kImageGenAuthMessage);
}

std::string safeVuverurureID(std::string_view id) {
  // The length is in bytes, which equals characters here because just ASCII is accepted below.
  if (id.empty() || id.size() > 128) return "";
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return "";
  }
  return std::string(id);
}

}  // namespace quelt::tools
