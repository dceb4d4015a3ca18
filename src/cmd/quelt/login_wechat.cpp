// The WeChat QR login against the account service.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/quelt/login.h"
#include "cmd/quelt/terminal_qr.h"
#include "config/user_config.h"
#include "net/http_client.h"
#include "textutil/terminal_text.h"

namespace quelt::cmdquelt {
namespace {

// Limits one request, not the whole login; how long polling goes on is decided by the context.
constexpr std::chrono::seconds kAuthRequestTimeout(15);
// Used when the caller's interval is zero or negative.
constexpr std::chrono::seconds kDefaultPollInterval(2);
constexpr size_t kMaxAuthAnswerBytes = 2 * 1024 * 1024;
// The host of WeChat's official-account platform, which serves QR codes as images.
constexpr std::string_view kWechatMPHost = "mp.weixin.qq.com";

// Statuses and modes are compared trimmed and in upper case.
std::string AsciiUpperTrimmed(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) {
    // Changes ASCII letters only and leaves the bytes of other characters alone, so " ip_verify "
    // becomes "IP_VERIFY" whatever the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string AuthBase(std::string_view base) {
  base = TrimTrailingSlashes(TrimSpace(base));
  return std::string(base.empty() ? kDefaultAuthAPIBase : base);
}

// A whole number of an answer as a 64-bit integer, clamped: the answers are not ours to trust.
int64_t ClampedInteger(double whole) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(whole)) return 0;
  // The bound lies a little under 2^63, about 9.223e18, because casting a double outside the range
  // of int64_t is undefined.
  if (whole >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (whole <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(whole);
}

// A value of an answer as text: numbers as integers (rounded), texts as they are, anything else
// as its JSON; trimmed.
std::string TextOf(const json::Value* v) {
  // An absent key and a JSON null both read as "", so callers test for a missing value with
  // empty().
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(TrimSpace(v->get_ref<const std::string&>()));
  // Must come before the next test: the JSON library counts unsigned numbers as integers too, and
  // values above the int64_t range would come out wrong there.
  if (v->is_number_unsigned()) return Sprintf("%d", v->get<uint64_t>());
  if (v->is_number_integer()) return Sprintf("%d", v->get<int64_t>());
  // 3.6 becomes "4", and halves round away from zero.
  if (v->is_number()) return Sprintf("%d", ClampedInteger(std::round(v->get<double>())));
  Result<std::string> text = json::Marshal(*v);
  return text.ok() ? std::string(TrimSpace(*text)) : "";
}

// The pointer leads into the given object and holds as long as that object lives unchanged. A
// value that isn't an object simply has no members.
const json::Value* Member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The "data" object of an answer, else the answer itself.
const json::Value& DataObject(const json::Value& answer) {
  const json::Value* data = Member(answer, "data");
  // Returns a reference into the answer, not a copy. A "data" that is text, a list or null is
  // passed over in favour of the answer.
  return data != nullptr && data->is_object() ? *data : answer;
}

// A key of the data object, else of the whole answer.
std::string Field(const json::Value& answer, std::string_view key) {
  // A value that is blank inside "data" counts as missing there, so
  // {"status":"A","data":{"status":" "}} gives "A".
  std::string v = TextOf(Member(DataObject(answer), key));
  return v.empty() ? TextOf(Member(answer, key)) : v;
}

// Gives nothing when the value is absent or can't be read as a number; postAuthJSON then treats
// the answer as having no code to object to.
std::optional<int64_t> numericCode(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  // Non-negative whole numbers arrive here as unsigned and go through double, which is exact for
  // codes of ordinary size. Huge ones are clamped and fractions cut off, so 200.7 gives 200.
  if (v->is_number()) return ClampedInteger(std::trunc(v->get<double>()));
  if (!v->is_string()) return std::nullopt;
  std::string_view s = TrimSpace(v->get_ref<const std::string&>());
  // Text is read as an optional sign and leading digits, and what follows is ignored: "401 denied"
  // gives 401, "-5x" gives -5, and "abc" gives nothing.
  size_t digits_at = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  size_t end = digits_at;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  // At most 18 digits are accepted, because an int64_t holds any of those and std::stoll would
  // throw on overflow.
  if (end == digits_at || end - digits_at > 18) return std::nullopt;
  int64_t n = std::stoll(std::string(s.substr(digits_at, end - digits_at)));
  return s[0] == '-' ? -n : n;
}

std::string authErrorMessage(const json::Value& answer, std::string_view fallback) {
  // The top level is searched before "data", and within each object the keys go by this order, not
  // by their order in the JSON. Without a data object DataObject gives the answer again, and the
  // second pass finds nothing new.
  for (const json::Value* object : {&answer, &DataObject(answer)}) {
    for (std::string_view key : {"message", "msg", "error", "detail"}) {
      std::string v = TextOf(Member(*object, key));
      if (!v.empty()) return v;
    }
  }
  return std::string(fallback);
}

// Expects both texts already trimmed and in upper case, and so does requiresLoginIPVerify.
bool requiresLoginPhoneBinding(std::string_view status, std::string_view mode) {
  return status == "REQUIRED_BIND_PHONE" || status == "BIND_PHONE_REQUIRED" ||
         mode == "BIND_PHONE" || mode == "REQUIRE_PHONE_BINDING" || mode == "BIND_PHONE_REQUIRED";
}

bool requiresLoginIPVerify(std::string_view status, std::string_view mode) {
  return status == "REQUIRED_IP_VERIFY" || status == "IP_VERIFY_REQUIRED" ||
         status == "IP_VERIFY" || mode == "IP_VERIFY" || mode == "REQUIRE_IP_VERIFY" ||
         mode == "IP_VERIFY_REQUIRED";
}

// The service's own message wins over the built-in texts. An empty status reads as waiting for the
// scan, and an unknown one is shown by name. Controls are still in the result; the caller replaces
// them before printing.
std::string loginWaitingMessage(const loginStatus& status, std::string_view normalized) {
  std::string message(TrimSpace(status.Message));
  if (!message.empty()) return message;
  if (normalized == "SCANNED") return "已扫码，等待微信确认...";
  if (normalized == "PENDING" || normalized.empty()) return "等待扫码...";
  return "扫码状态：" + std::string(normalized);
}

// The service's message replaces the first sentence only; the phone number, if there is one, and
// the advice to finish on the website are added to either text.
Error firstLoginRequiredError(const loginStatus& status) {
  std::string text(TrimSpace(status.Message));
  if (text.empty()) text = "当前微信账号还未完成首次注册、手机号绑定或安全验证";
  if (!status.Phone.empty()) text += "，关联手机号：" + status.Phone;
  return Errorf(
      "%s。请先打开 %s 在网页端完成首次注册/绑定手机号/安全验证，然后回到终端重新运行 quelt "
      "login 扫码登录",
      text, kHalvikAIWebsite);
}

// The address inside a ticket that holds a Base64-encoded QR payload, or "".
std::string EmbeddedTicketURL(std::string_view ticket) {
  std::string compact;
  for (char c : ticket) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact.push_back(c);
  }
  // Padded and unpadded decoders each insist on their own form, so both are prepared from the same
  // ticket: "YWI" and "YWI=" each give "YWI" and "YWI=".
  std::string unpadded = compact;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string padded = compact;
  while (padded.size() % 4 != 0) padded.push_back('=');
  const std::pair<const base64::Encoding*, const std::string*> attempts[] = {
      {&base64::StdEncoding, &padded},
      {&base64::RawStdEncoding, &unpadded},
      {&base64::URLEncoding, &padded},
      {&base64::RawURLEncoding, &unpadded},
  };
  for (const auto& [encoding, text] : attempts) {
    Result<std::string> decoded = encoding->DecodeString(*text);
    // The first decoding that succeeds settles the result. If it holds no address, the remaining
    // alphabets aren't tried.
    if (!decoded.ok()) continue;
    size_t start = std::string::npos;
    for (std::string_view scheme : {"https://", "http://", "weixin://"}) {
      // npos is the largest size_t, so min keeps the earliest match among the schemes and stays
      // npos when none is found.
      start = std::min(start, decoded->find(scheme));
    }
    if (start == std::string::npos) return "";
    size_t end = start;
    while (end < decoded->size() && (*decoded)[end] >= 0x21 && (*decoded)[end] <= 0x7E) ++end;
    return std::string(TrimSpace(std::string_view(*decoded).substr(start, end - start)));
  }
  return "";
}

}  // namespace

// True when the link leads to a picture of a code, whose address would be useless inside a drawn
// code. The text is lowered first, so ".PNG" matches, and a link that can't be parsed isn't taken
// for an image.
bool isLikelyQRCodeImageURL(std::string_view qr_url) {
  std::string lower = AsciiLower(TrimSpace(qr_url));
  if (lower.starts_with("data:image/")) return true;
  Result<url::URL> parsed = url::Parse(lower);
  if (!parsed.ok()) return false;
  if (parsed->Host.find(kWechatMPHost) != std::string::npos &&
      parsed->Path.find("showqrcode") != std::string::npos) {
    return true;
  }
  // Compares the path alone, so a query after the file name, as in "/a.png?x=1", doesn't hide the
  // extension.
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    if (parsed->Path.ends_with(ext)) return true;
  }
  return false;
}

// The ticket is tried before the image check because an image link can still carry the real
// address in its ticket. "" tells the caller that there is nothing to draw.
std::string terminalQRCodePayload(std::string_view qr_url) {
  if (Result<url::URL> parsed = url::Parse(qr_url); parsed.ok()) {
    std::string ticket = parsed->Query().Get("ticket");
    if (!TrimSpace(ticket).empty()) {
      std::string embedded = EmbeddedTicketURL(ticket);
      if (!embedded.empty()) return embedded;
    }
  }
  if (isLikelyQRCodeImageURL(qr_url)) return "";
  return std::string(TrimSpace(qr_url));
}

// Succeeds when the HTTP status is 2xx and the body is empty or an object whose code, if readable,
// is 200. Everything else becomes an Error, with the service's own text where it gave one.
Result<json::Value> postAuthJSON(const Context& ctx, net::HTTPClient& client, std::string_view base,
                                 std::string_view path, const json::Value& body) {
  net::HTTPRequest req;
  req.method = "POST";
  // The path has to begin with a slash, since AuthBase has removed those at the end of the
  // address.
  req.url = AuthBase(base) + std::string(path);
  req.header.Set("Content-Type", "application/json");
  QUELT_ASSIGN_OR_RETURN(req.body, json::Marshal(body));
  req.timeout = kAuthRequestTimeout;
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<net::HTTPResponse> resp, client.Do(ctx, std::move(req)));

  // A longer answer is cut at the limit: nothing the service sends is needed beyond it.
  std::string raw;
  while (raw.size() < kMaxAuthAnswerBytes) {
    // Asks for no more than the room left under the limit. End of input is the normal way out, and
    // other read errors fail the call.
    Result<std::string> chunk = resp->ReadSome(ctx, kMaxAuthAnswerBytes - raw.size());
    if (!chunk.ok()) {
      if (Is(chunk.err(), ErrEOF)) break;
      return chunk.err();
    }
    raw += *chunk;
  }
  resp->Close();

  const bool ok_status = resp->status >= 200 && resp->status <= 299;
  // Starts as an empty object so that an empty body has no code and no message, and the HTTP
  // status alone decides.
  json::Value answer = json::Value::object();
  if (!raw.empty()) {
    Error err = json::Unmarshal(raw, &answer);
    if (!err && !answer.is_object()) err = NewError("json: answer is not an object");
    if (err) {
      // With a failing HTTP status an unreadable body, such as a proxy's HTML page, is reported by
      // that status, which says more than the JSON error.
      if (!ok_status) return Errorf("认证请求失败：%s", resp->Status());
      return Errorf("认证响应不是 JSON：%w", err);
    }
  }
  if (ok_status) {
    std::optional<int64_t> code = numericCode(Member(answer, "code"));
    if (code && *code != 200) return NewError(authErrorMessage(answer, "认证请求失败"));
    return answer;
  }
  // The body's code isn't consulted here: a failing HTTP status refuses the answer even if the
  // code is 200.
  return NewError(authErrorMessage(answer, Sprintf("认证请求失败：%s", resp->Status())));
}

Result<std::pair<std::string, std::string>> createWechatQRLogin(const Context& ctx,
                                                                net::HTTPClient& client,
                                                                std::string_view base) {
  QUELT_ASSIGN_OR_RETURN(
      json::Value answer,
      postAuthJSON(ctx, client, base, "/v1/wechat/login/qrcode", json::Value::object()));
  std::string scene = Field(answer, "scene");
  std::string qr_url = Field(answer, "qr_url");
  if (qr_url.empty()) qr_url = Field(answer, "qrUrl");
  // Both parts are needed: the URL to show and the scene to ask about afterwards.
  if (scene.empty() || qr_url.empty()) return NewError("二维码数据不完整");
  return std::make_pair(std::move(scene), std::move(qr_url));
}

Result<loginStatus> fetchWechatQRLoginStatus(const Context& ctx, net::HTTPClient& client,
                                             std::string_view base, std::string_view scene) {
  json::Value body = json::Value::object();
  body["scene"] = std::string(scene);
  QUELT_ASSIGN_OR_RETURN(json::Value answer,
                         postAuthJSON(ctx, client, base, "/v1/wechat/login/status", body));
  loginStatus status{
      .Status = Field(answer, "status"),
      .Mode = Field(answer, "mode"),
      .Username = Field(answer, "username"),
      .Phone = Field(answer, "phone"),
      .Message = Field(answer, "message"),
  };
  // The first key with a value wins, so a plain token is preferred to a temporary one.
  for (std::string_view key : {"token", "tempToken", "temp_token"}) {
    status.Token = Field(answer, key);
    if (!status.Token.empty()) break;
  }
  return status;
}

// Fetches a code, shows it, then polls until the service reports an outcome or the context ends.
// The account is saved after a success that has both token and user name; the other ways out
// return an Error and leave the config untouched. Texts of the service are printed with controls
// replaced, but used and stored as received.
Error runWechatQRLogin(const Context& ctx, std::string_view auth_base,
                       std::chrono::nanoseconds poll_interval, bool no_qr, std::string_view model,
                       const CommandEnv& env) {
  std::shared_ptr<net::HTTPClient> client =
      net::NewHTTPClient({.timeout = std::chrono::nanoseconds(kAuthRequestTimeout)});
  std::string base = AuthBase(auth_base);
  QUELT_ASSIGN_OR_RETURN(auto created, createWechatQRLogin(ctx, *client, base));
  // These names refer into created, which therefore has to live until polling is over.
  const auto& [scene, qr_url] = created;

  std::FILE* out = env.out;
  Fprintf(out, "Quelt 微信扫码登录\n");
  Fprintf(out, "请用微信扫描下面的二维码。首次注册、手机号绑定或安全验证请先在网页端完成。\n");
  Fprintf(out, "网页端：%s\n", kHalvikAIWebsite);
  Fprintf(out, "二维码链接：%s\n\n", textutil::ReplaceControls(qr_url));
  if (!no_qr) {
    std::string payload = terminalQRCodePayload(qr_url);
    if (payload.empty()) {
      Fprintf(out,
              "当前二维码是图片地址，终端无法直接渲染。请打开上面的二维码链接后用微信扫码。\n");
    } else {
      // A payload that can't be drawn ends the login here, before the first poll.
      QUELT_ASSIGN_OR_RETURN(std::string drawn, RenderTerminalQR(payload));
      Fprintf(out, "%s", drawn);
    }
    Fprintf(out, "\n");
  }
  Fprintf(out, "等待微信确认...\n");
  // Flushed so that the code is on the screen before the wait begins, even when the output is
  // buffered.
  std::fflush(out);

  if (poll_interval <= std::chrono::nanoseconds(0)) poll_interval = kDefaultPollInterval;
  std::unique_ptr<Ticker> ticker = RealClock().NewTicker(poll_interval);
  const Error timed_out = NewError("登录超时，请重新运行 quelt login");
  std::string last_line;
  auto print_once = [&](const std::string& line) {
    // Compares with the last printed line only: A, A, B, A prints A, B, A.
    if (line.empty() || line == last_line) return;
    Fprintf(out, "%s\n", line);
    std::fflush(out);
    last_line = line;
  };
  loginStatus status;
  // The first poll goes out at once and later ones wait for a tick. The flag is set in the loop
  // header, so a continue after a failed query also waits.
  for (bool polled = false;; polled = true) {
    if (polled && !ticker->C.Recv(ctx)) return timed_out;
    Result<loginStatus> polled_status = fetchWechatQRLoginStatus(ctx, *client, base, scene);
    // A failed query, including a refusal by the service, isn't final: it is shown and tried
    // again. If the context ended during the request, that is the real cause, and the timeout is
    // reported instead.
    if (!polled_status.ok()) {
      if (ctx.Done()) return timed_out;
      print_once("状态查询失败，继续重试：" +
                 textutil::ReplaceControls(polled_status.err().Message()));
      continue;
    }
    status = *std::move(polled_status);
    std::string normalized = AsciiUpperTrimmed(status.Status);
    std::string mode = AsciiUpperTrimmed(status.Mode);
    // Has to come before the success check: a SUCCESS whose mode asks for verification must not be
    // saved as a login.
    if (requiresLoginPhoneBinding(normalized, mode) || requiresLoginIPVerify(normalized, mode)) {
      return firstLoginRequiredError(status);
    }
    if (normalized == "SUCCESS" || normalized == "AUTHORIZED" || normalized == "COMPLETED") break;
    if (normalized == "EXPIRED") return NewError("二维码已过期，请重新运行 quelt login");
    // Statuses not handled above, unknown ones included, keep the loop going.
    print_once(textutil::ReplaceControls(loginWaitingMessage(status, normalized)));
  }
  // Checked before saving, so an incomplete success can't replace a login that is already stored.
  if (TrimSpace(status.Token).empty() || TrimSpace(status.Username).empty()) {
    return NewError("扫码登录成功但响应缺少 token 或用户名，请刷新二维码后重试");
  }
  // Saves before announcing success, so a write failure is returned without a success line having
  // been printed.
  QUELT_RETURN_IF_ERROR(saveHalvikAILogin(model, status, env.env));
  Fprintf(out, "登录成功。\n");
  Fprintf(out, "用户：%s\n", textutil::ReplaceControls(status.Username));
  Fprintf(out, "配置：%s\n", config::UserConfigPath(config::HomeDir(env.env)));
  return Error();
}

}  // namespace quelt::cmdquelt
