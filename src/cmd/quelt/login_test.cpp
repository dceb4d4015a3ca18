/*
 * Exercises two ways to log in from a terminal, pasting a login string and scanning a WeChat QR
 * code, together with their helpers and the credential flags. The command tests run inside a
 * CommandHarness, check exit status and captured output, then read the saved provider config back
 * or check that no config file was written. The WeChat tests start a FakeAccountService on
 * loopback that plays scripted answers in order, so requests, polling and answer decoding run over
 * real HTTP. The parser, the answer reader, the QR payload and the drawing are also called
 * directly with tables of cases.
 */
#include "cmd/quelt/login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "cmd/quelt/command_test_harness.h"
#include "cmd/quelt/config_command.h"
#include "cmd/quelt/terminal_qr.h"
#include "config/provider_store.h"
#include "net/http_client.h"
#include "testutil/http_test_server.h"

namespace quelt::cmdquelt {
namespace {

using Args = std::vector<std::string>;

// Uses the URL alphabet without padding, the form the parser accepts: the same text with "=="
// added is one of the refusals below.
std::string LoginString(std::string_view json) {
  return "HCLOGIN.v1." + base64::RawURLEncoding.EncodeToString(json);
}

// The input stands for what the user types. Left empty, it means end of input at the paste prompt,
// and the QR login needs none.
CommandOutcome Login(CommandHarness& h, const Args& args, const std::string& input = "") {
  return h.Run([&](const CommandEnv& env) { return runLogin(args, env); }, input);
}

// A load failure is recorded without ending the test, and an empty config comes back. Callers that
// go on to dereference HalvikAI therefore assert has_value() first.
config::ProviderConfig Saved(const CommandHarness& h) {
  Result<config::ProviderConfig> saved = config::LoadDesktopProviderConfig(h.Home());
  EXPECT_TRUE(saved.ok());
  return saved.ok() ? *saved : config::ProviderConfig{};
}

TEST(ParseBrowserLoginStringTest, FormsAndRefusals) {
  // The spaces inside both values are deliberate: the success cases expect "alice" and "tok-1", so
  // the parser has to trim the fields as well as the text around them.
  const std::string payload = R"({"version":1,"username":" alice ","token":" tok-1 "})";
  const std::string encoded = LoginString(payload);
  struct Case {
    std::string text;
    std::string error;  // "" for success (alice / tok-1); else the start of the error
  };
  // The prefix "HCLOGIN.v1." is 11 characters long, so substr(11) leaves the bare Base64 and lets
  // a case put spaces between the two. Keys match without regard to case and extra keys are
  // ignored. A text of nothing but quotes and spaces counts as empty. Version 2 as a number is an
  // unsupported version, while "1" as a string is already a JSON error.
  const Case cases[] = {
      {payload, ""},
      {encoded, ""},
      {"  \"" + encoded + "\"\n", ""},
      {"'" + payload + "'", ""},
      {"` " + encoded + " `", ""},
      {"HCLOGIN.v1.  " + encoded.substr(11) + "  ", ""},
      {R"({"VERSION":1,"UserName":"alice","Token":"tok-1","source":"web","issued_at":1})", ""},
      {"", "登录字符串为空"},
      {" \"'` ", "登录字符串为空"},
      {R"({"version":2,"username":"a","token":"t"})", "登录字符串版本不支持"},
      {R"({"version":1,"username":"  ","token":"t"})", "登录字符串缺少用户名或 token"},
      {R"({"version":"1","username":"a","token":"t"})", "登录字符串不是有效 JSON："},
      {R"({"version":1,)", "登录字符串不是有效 JSON："},
      {encoded + "==", "登录字符串无法解析："},
      {"HCLOGIN.v2.abc",
       "登录字符串格式不正确，请从 https://halvikai.com/halvikclaw#server-login 复制完整字符串"},
  };
  for (const Case& c : cases) {
    Result<loginStatus> got = parseBrowserLoginString(c.text);
    if (c.error.empty()) {
      // Asserted rather than expected, because the next lines read through got.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.err().Message();
      EXPECT_EQ(got->Status, "SUCCESS");
      EXPECT_EQ(got->Username, "alice");
      EXPECT_EQ(got->Token, "tok-1");
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    // Compared as a prefix because some messages go on with the decoder's own text after the
    // colon.
    EXPECT_EQ(got.err().Message().substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(BrowserPasteLoginTest, SavesTheAccountAndNeverPrintsTheToken) {
  CommandHarness h;
  const std::string token = "tok-secret-0123456789";
  // The pasted line is wrapped in single quotes and ends in a newline, as a copy from a shell
  // might be, and the model name has spaces that must be gone from the saved config.
  CommandOutcome o = Login(
      h, {"--model", " m-1 "},
      "'" + LoginString(R"({"version":1,"username":"alice","token":")" + token + "\"}") + "'\n");
  ASSERT_EQ(o.status, 0) << o.err;
  // The whole output is compared, so a token echoed anywhere in it would fail here. The success
  // text follows the prompt on the same line because the harness's input is not echoed and the
  // prompt ends without a newline.
  EXPECT_EQ(o.out,
            "Quelt browser login\n"
            "请在本机浏览器打开下面的链接，完成登录后复制页面里的服务器登录字符串。\n"
            "Login link: https://halvikai.com/halvikclaw#server-login\n\n"
            "粘贴登录字符串后按回车：登录成功。\nUser: alice\nConfig: " +
                h.ConfigPath() + "\n")
      << "(the harness runs in English)";
  EXPECT_EQ(o.err, "");
  config::ProviderConfig saved = Saved(h);
  EXPECT_EQ(saved.AuthType, "halvikai");
  ASSERT_TRUE(saved.HalvikAI.has_value());
  EXPECT_EQ(saved.HalvikAI->Token, token);
  EXPECT_EQ(saved.HalvikAI->Username, "alice");
  EXPECT_GT(saved.HalvikAI->LoginAt, 0);
  // The permission bits matter because the token is stored in this file as plain text.
  Result<FileInfo> info = Stat(h.ConfigPath());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Perm(), 0600u) << "the token is readable by its owner only";
  EXPECT_EQ(saved.APIBase, config::kHalvikAIAPIBase);
  EXPECT_EQ(saved.Model, "m-1");

  CommandOutcome show =
      h.Run([](const CommandEnv& env) { return runConfigCommand({"show"}, env); });
  // Finding the user name first shows that the account was loaded and printed; without it, the
  // search for the token below would also pass on empty output.
  EXPECT_NE(show.out.find("HalvikAI:   alice\n"), std::string::npos);
  // Covers both commands at once: neither the login nor a later "config show" may reveal the
  // token.
  EXPECT_EQ((o.out + show.out).find(token), std::string::npos);
}

TEST(BrowserPasteLoginTest, Failures) {
  struct Case {
    const char* name;
    Args args;
    std::string input;
    int status;
    std::string err_prefix;
  };
  // Status 1 is a login that ran and failed, status 2 a command line that was refused. In the
  // second case --login-url changes the page to open, yet the error still names the built-in page.
  const Case cases[] = {
      {"end of input", {}, "", 1, "login failed: 登录字符串为空\n"},
      {"other prefix names the built-in page",
       {"--login-url", "https://elsewhere.example/login"},
       "TOKEN.abc\n",
       1,
       "login failed: 登录字符串格式不正确，请从 https://halvikai.com/halvikclaw#server-login "
       "复制完整字符串\n"},
      {"positional argument",
       {"now"},
       "",
       2,
       "error: login does not accept positional arguments\nUsage of login:\n"},
      {"unknown flag", {"--nope"}, "", 2, "flag provided but not defined: -nope\n"},
  };
  for (const Case& c : cases) {
    // A new harness for each case gives it its own home, so the check for a missing config file
    // can't be upset by an earlier case.
    CommandHarness h;
    CommandOutcome o = Login(h, c.args, c.input);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.err.substr(0, c.err_prefix.size()), c.err_prefix) << c.name << "\n" << o.err;
    // A failed login must leave no config file behind, not even an empty one.
    EXPECT_FALSE(Stat(h.ConfigPath()).ok()) << c.name;
  }
}

TEST(BrowserPasteLoginTest, BeforeTheChat) {
  CommandHarness h;
  CommandOutcome o = h.Run(
      [](const CommandEnv& env) {
        // This entry point returns an Error instead of an exit status, so the lambda turns it into
        // one for the harness.
        Error err = runLoginBeforeChat(env);
        EXPECT_FALSE(err) << err.Message();
        return err ? 1 : 0;
      },
      R"({"version":1,"username":"dee","token":"t-1"})");
  // rfind with position 0 can match at the start only, which makes this a prefix test. The notice
  // has to come before the normal login text.
  EXPECT_EQ(o.out.rfind("Quelt needs a login before opening the TUI.\nQuelt browser login\n", 0),
            0u)
      << o.out;
  // value_or gives an empty user name if nothing was saved, so the comparison fails instead of
  // reading an absent value. The input had no trailing newline, so a line ended by end of input is
  // accepted too.
  EXPECT_EQ(Saved(h).HalvikAI.value_or(config::HalvikAIAuthConfig{}).Username, "dee");
}

TEST(BrowserPasteLoginTest, TheLoginPageComesFromTheEnvironment) {
  CommandHarness h(EnvVars{{"QUELT_LOGIN_URL", "  http://127.0.0.1:9/login#server-login "}});
  // With no input the login itself fails, which doesn't matter here: the link is printed before
  // the paste is read. The spaces around the environment value must be trimmed from it.
  CommandOutcome o = Login(h, {}, "");
  EXPECT_NE(o.out.find("Login link: http://127.0.0.1:9/login#server-login\n\n"), std::string::npos)
      << o.out;
}

// The account service on loopback: the QR code, then the given status answers in turn (the
// last one repeats).
class FakeAccountService {
 public:
  // Needs at least one status answer, since the handler below computes answers.size() - 1. The
  // start of the server is checked with EXPECT because ASSERT returns from the function, which a
  // constructor doesn't allow.
  FakeAccountService(std::string qrcode_answer, std::vector<std::string> status_answers) {
    auto server = testutil::NewHTTPTestServer();
    EXPECT_TRUE(server.ok());
    server_ = std::move(server).value();
    server_->Handle("POST", "/v1/wechat/login/qrcode",
                    testutil::ResponseScript(200).Body(std::move(qrcode_answer)));
    // The handler captures this for the poll counter, so the object must stay where it was built
    // for as long as the server runs.
    server_->HandleFunc(
        "POST", "/v1/wechat/login/status",
        [this, answers = std::move(status_answers)](const testutil::RecordedRequest&) {
          // With two answers, polls 0, 1, 2 and 3 pick indexes 0, 1, 1 and 1. An extra poll thus
          // gets the final answer again instead of reading past the end.
          size_t i = std::min(polls_++, answers.size() - 1);
          return testutil::ResponseScript(200).Body(answers[i]);
        });
  }
  std::string URL() const { return server_->URL(); }
  std::vector<testutil::RecordedRequest> Requests() const { return server_->Requests(); }

 private:
  // Declared before the server, so it is destroyed after it: the handler can still count while the
  // server is being torn down. Atomic so that overlapping requests don't lose a count.
  std::atomic<size_t> polls_{0};
  std::unique_ptr<testutil::HTTPTestServer> server_;
};

std::string QRCodeAnswer(std::string_view qr_url) {
  return R"({"code":200,"data":{"scene":"scene-1","qr_url":")" + std::string(qr_url) + "\"}}";
}

// The account service's address comes from the flag.
CommandOutcome WechatLogin(CommandHarness& h, const FakeAccountService& service, Args extra = {}) {
  // The slash after the service address checks that the client joins it to "/v1/..." without
  // doubling it. The 1ms interval keeps tests with several polls fast.
  Args args = {"--wechat-direct", "--auth-base", service.URL() + "/", "--poll-interval", "1ms"};
  // Extra flags go last so that a case can repeat one given above, as the deadline case does with
  // --poll-interval.
  args.insert(args.end(), extra.begin(), extra.end());
  return Login(h, args);
}

TEST(WechatQRLoginTest, ScannedThenAuthorizedSavesTheTemporaryToken) {
  const std::string ticket =
      base64::StdEncoding.EncodeToString("\x01\x02weixin://wxpay/login?x=1 trailing");
  // Two "scanned" answers in a row must give one line of output. The last answer has its code as
  // the string "200" and its token under temp_token, both of which have to be accepted.
  FakeAccountService service(
      QRCodeAnswer("https://login.example/qr?ticket=" + ticket),
      {R"({"code":200,"data":{"status":"scanned"}})", R"({"code":200,"data":{"status":"scanned"}})",
       R"({"code":"200","data":{"status":"authorized","temp_token":)"
       R"("tmp-tok","username":"bob"}})"});
  // Here the account service's address comes from the environment.
  CommandHarness h(EnvVars{{"QUELT_AUTH_API_BASE", " " + service.URL() + "/ "}});
  // Uses the single-dash spelling and the "=" form, where WechatLogin uses two dashes and separate
  // values.
  CommandOutcome o = Login(h, {"-wechat-direct", "-poll-interval=1ms"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string head =
      "Quelt 微信扫码登录\n"
      "请用微信扫描下面的二维码。首次注册、手机号绑定或安全验证请先在网页端完成。\n"
      "网页端：https://halvikai.com\n"
      "二维码链接：https://login.example/qr?ticket=" +
      ticket + "\n\n";
  EXPECT_EQ(o.out.substr(0, head.size()), head);
  // Drawing the expected payload here and comparing the text shows that the command drew the
  // address from the ticket and not the link it printed.
  Result<std::string> drawn = RenderTerminalQR("weixin://wxpay/login?x=1");
  ASSERT_TRUE(drawn.ok());
  // Follows the order of the run: drawing, waiting line, the scanned line once, then the result.
  // The path comes last, after the file has been written.
  const std::string tail =
      *drawn + "\n等待微信确认...\n已扫码，等待微信确认...\n登录成功。\n用户：bob\n配置：" +
      h.ConfigPath() + "\n";
  EXPECT_EQ(o.out.substr(head.size()), tail);
  config::ProviderConfig saved = Saved(h);
  ASSERT_TRUE(saved.HalvikAI.has_value());
  EXPECT_EQ(saved.HalvikAI->Token, "tmp-tok");
  EXPECT_EQ(saved.HalvikAI->Username, "bob");

  std::vector<testutil::RecordedRequest> requests = service.Requests();
  // One request for the QR code and three for the status, one per scripted answer. Polling has to
  // stop at the authorized answer.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, "{}");
  // The scene from the first answer is what ties the polls to the code that was shown.
  EXPECT_EQ(requests[1].body, R"({"scene":"scene-1"})");
  EXPECT_EQ(requests[1].header.Get("Content-Type"), "application/json");
}

// Sends control characters through the link, the waiting message and the user name, the three
// texts of the service that this path prints.
TEST(WechatQRLoginTest, TheServicesTextsReachTheTerminalWithoutControls) {
  FakeAccountService service(
      QRCodeAnswer(R"(https://login.example/qr\u001b]0;x\u0007)"),
      {R"({"code":200,"data":{"status":"waiting","message":"\u001b[2J\u001b[31mhurry\u009b"}})",
       R"({"code":200,"data":{"status":"authorized","temp_token":"tok",)"
       R"("username":"bob\u001b[8m"}})"});
  CommandHarness h;
  CommandOutcome o = WechatLogin(h, service, {"--no-qr"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  // U+009B is a single control character that terminals may read like ESC followed by "[". In
  // UTF-8 it is the two bytes C2 9B, so a search for ESC alone would miss it.
  EXPECT_EQ(o.out.find("\xc2\x9b"), std::string::npos) << o.out;
  // One control character becomes one U+FFFD; the rest of the sequence, here "]0;x", stays as
  // visible text.
  EXPECT_NE(o.out.find("二维码链接：https://login.example/qr\uFFFD]0;x\uFFFD\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\n\uFFFD[2J\uFFFD[31mhurry\uFFFD\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("用户：bob\uFFFD[8m\n"), std::string::npos) << o.out;
  // What is stored stays as the service sent it.
  config::ProviderConfig saved = Saved(h);
  ASSERT_TRUE(saved.HalvikAI.has_value());
  EXPECT_EQ(saved.HalvikAI->Username, "bob\x1b[8m");
}

TEST(WechatQRLoginTest, AFailureTextOfTheServiceIsPrintedWithoutControls) {
  FakeAccountService service(QRCodeAnswer("https://login.example/qr"),
                             {R"({"code":200,"data":{"status":"REQUIRED_BIND_PHONE",)"
                              R"("message":"bind\u001b[1m","phone":"138\u001b[5m"}})"});
  CommandHarness h;
  CommandOutcome o = WechatLogin(h, service, {"--no-qr"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
  // The phone number travels inside the Error exactly as received, so this checks that controls
  // are also replaced on the way to standard error.
  EXPECT_NE(o.err.find("138\uFFFD[5m"), std::string::npos) << o.err;
}

TEST(WechatQRLoginTest, Endings) {
  struct Case {
    const char* name;
    std::string qr_url;
    std::vector<std::string> statuses;
    Args extra;
    std::string error;     // after "login failed: "; "" for success
    std::string out_part;  // found in standard output
  };
  // The answers carry no "code", which counts as accepted. Verification wins even though the
  // status says SUCCESS and a token is present, and its mode is in lower case to check the
  // folding. The deadline case polls every 20ms within 200ms, so it ends while waiting. In the
  // last case two equal messages followed directly by the success line show that the repeat was
  // dropped.
  const Case cases[] = {
      {"expired",
       "https://q.example/a",
       {R"({"data":{"status":"EXPIRED"}})"},
       {},
       "二维码已过期，请重新运行 quelt login",
       "等待微信确认...\n"},
      {"verification beats success",
       "https://q.example/a",
       {R"({"data":{"status":"SUCCESS","mode":"ip_verify","token":"t","username":"u"}})"},
       {},
       "当前微信账号还未完成首次注册、手机号绑定或安全验证。请先打开 https://halvikai.com "
       "在网页端完成首次注册/绑定手机号/安全验证，然后回到终端重新运行 quelt login 扫码登录",
       ""},
      {"phone binding with the service's message",
       "https://q.example/a",
       {R"({"data":{"status":"REQUIRED_BIND_PHONE","message":"请绑定","phone":"138****0000"}})"},
       {},
       "请绑定，关联手机号：138****0000。请先打开 https://halvikai.com",
       ""},
      {"success without a user name",
       "https://q.example/a",
       {R"({"data":{"status":"COMPLETED","token":"t"}})"},
       {},
       "扫码登录成功但响应缺少 token 或用户名，请刷新二维码后重试",
       ""},
      {"deadline while waiting",
       "https://q.example/a",
       {R"({"data":{"status":"PENDING"}})"},
       {"--timeout", "200ms", "--poll-interval", "20ms"},
       "登录超时，请重新运行 quelt login",
       "等待扫码...\n"},
      {"image URL draws nothing",
       "https://q.example/code.PNG",
       {R"({"data":{"status":"SUCCESS","token":"t","username":"u"}})"},
       {},
       "",
       "二维码链接：https://q.example/code.PNG\n\n"
       "当前二维码是图片地址，终端无法直接渲染。请打开上面的二维码链接后用微信扫码。\n\n"
       "等待微信确认...\n"},
      {"no QR",
       "https://q.example/a",
       {R"({"data":{"status":"SUCCESS","token":"t","username":"u"}})"},
       {"--no-qr"},
       "",
       "二维码链接：https://q.example/a\n\n等待微信确认...\n登录成功。\n"},
      {"the service's waiting text, once",
       "https://q.example/a",
       {R"({"data":{"status":"WAITING","message":"请稍候"}})",
        R"({"data":{"status":"WAITING","message":"请稍候"}})",
        R"({"data":{"status":"SUCCESS","token":"t","username":"u"}})"},
       {"--no-qr"},
       "",
       "等待微信确认...\n请稍候\n登录成功。\n"},
  };
  for (const Case& c : cases) {
    FakeAccountService service(QRCodeAnswer(c.qr_url), c.statuses);
    CommandHarness h;
    CommandOutcome o = WechatLogin(h, service, c.extra);
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << c.name << "\n" << o.err;
      EXPECT_EQ(o.err, "") << c.name;
    } else {
      EXPECT_EQ(o.status, 1) << c.name;
      // Compared as a prefix, which lets a case give only the start of a long message.
      std::string want = "login failed: " + c.error;
      EXPECT_EQ(o.err.substr(0, want.size()), want) << c.name << "\n" << o.err;
      EXPECT_FALSE(Stat(h.ConfigPath()).ok()) << c.name;
    }
    // An empty out_part is found in whatever was printed, so those cases check nothing about the
    // output.
    EXPECT_NE(o.out.find(c.out_part), std::string::npos) << c.name << "\n" << o.out;
  }
}

TEST(PostAuthJSONTest, AnswersAndRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" when the answer is accepted
  };
  // The body's code can refuse an answer that came with HTTP 200: 0 and 500 are refused, while
  // 200.7 is cut to 200 and " 200abc" is read up to the letters. 1e30 is clamped to a large
  // integer that still isn't 200. Among the texts, "message" beats "detail" whatever their order
  // in the JSON. An empty body is accepted with HTTP 200, but with 401 the status line becomes the
  // error.
  const Case cases[] = {
      {200, R"({"x":1})", ""},
      {200, "", ""},
      {200, R"({"code":"200","x":1})", ""},
      {200, R"({"code":0,"msg":"bad request"})", "bad request"},
      {200, R"({"code":500})", "认证请求失败"},
      {200, R"({"code":200.7})", ""},
      {200, R"({"code":1e30,"error":"huge"})", "huge"},
      {200, R"({"code":" 200abc"})", ""},
      {200, R"({"code":500,"data":{"message":"from data"}})", "from data"},
      {200, R"({"code":"401 denied","detail":"later key","message":"first key"})", "first key"},
      {200, "<html>", "认证响应不是 JSON："},
      // Only the first 2 MiB are read: the object is cut and no longer decodes.
      {200, R"({"a":")" + std::string(3 << 20, 'x') + R"("})", "认证响应不是 JSON："},
      {401, R"({"msg":"denied"})", "denied"},
      {401, "", "认证请求失败：401 Unauthorized"},
      {502, "<html>", "认证请求失败：502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    auto server = testutil::NewHTTPTestServer();
    ASSERT_TRUE(server.ok());
    (*server)->Handle("POST", "/v1/p", testutil::ResponseScript(c.status).Body(c.body));
    auto client = net::NewHTTPClient();
    json::Value body = json::Value::object();
    Result<json::Value> got = postAuthJSON(Background(), *client, (*server)->URL(), "/v1/p", body);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.body << ": " << got.err().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.err().Message().substr(0, c.error.size()), c.error) << c.body;
  }
}

TEST(TerminalQRCodePayloadTest, Values) {
  // Builds a link whose ticket is the encoded bytes, so a case can choose the alphabet and whether
  // there is padding.
  auto ticket = [](std::string_view bytes, const base64::Encoding& enc) {
    return "https://q.example/show?ticket=" + enc.EncodeToString(bytes);
  };
  struct Case {
    std::string qr_url;
    std::string payload;
  };
  // The embedded address ends at the first space or control byte, and bytes before it are skipped
  // even if they aren't valid UTF-8. A ticket that decodes without an address leaves the whole
  // link as payload. "%25%25" unescapes to "%%", which isn't Base64, so that link falls through to
  // the image check and gives "".
  const Case cases[] = {
      {ticket("xx https://w.example/a?b=1 yy", base64::StdEncoding), "https://w.example/a?b=1"},
      {ticket("\xff\xfe http://w.example/p\x01", base64::RawURLEncoding), "http://w.example/p"},
      {ticket("no address inside", base64::StdEncoding),
       ticket("no address inside", base64::StdEncoding)},
      {"https://mp.weixin.qq.com/cgi-bin/showqrcode?ticket=%25%25", ""},
      {"data:image/png;base64,AAAA", ""},
      {"https://q.example/code.JPEG", ""},
      {"  https://q.example/login?id=7  ", "https://q.example/login?id=7"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(terminalQRCodePayload(c.qr_url), c.payload) << c.qr_url;
}

TEST(RenderTerminalQRTest, HalfBlocksWithAQuietZone) {
  Result<std::string> drawn = RenderTerminalQR("https://w.example/a");
  ASSERT_TRUE(drawn.ok());
  std::vector<std::string> lines;
  // Relies on the drawing ending in a newline, so that find gives a real position for the last
  // line too.
  for (size_t start = 0; start < drawn->size();) {
    size_t end = drawn->find('\n', start);
    lines.push_back(drawn->substr(start, end - start));
    start = end + 1;
  }
  // Version 2 (25 modules) with two quiet modules on each side: 29 rows in 15 lines.
  ASSERT_EQ(lines.size(), 15u);
  // "█" takes several bytes in UTF-8, so the row is built by appending the string 29 times rather
  // than by filling with one char.
  const std::string full_row = [] {
    std::string s;
    for (int i = 0; i < 29; ++i) s += "█";
    return s;
  }();
  // One text line covers two module rows, and blocks stand for light modules. The first line is
  // therefore the quiet zone, light from edge to edge.
  EXPECT_EQ(lines[0], full_row);
  // Rows 2 and 3: the finder pattern's dark top edge, then its dark ring around a light inside.
  const std::string finder_rows = "██ ▄▄▄▄▄ ";
  // Nine columns are compared: two of quiet zone, then the seven of the finder pattern. A space is
  // dark in both rows, and "▄" is dark above and light below.
  EXPECT_EQ(lines[1].substr(0, finder_rows.size()), finder_rows);
}

TEST(HalvikAIAuthFlagsTest, CredentialFromFlagsOrEnvironment) {
  const std::string login = LoginString(R"({"version":1,"username":"sam","token":"ls-tok"})");
  struct Case {
    const char* name;
    HalvikAIAuthFlagValues flags;
    EnvVars env;
    std::string api_key;  // already in the provider
    std::string auth_type;
    std::string want_user, want_token, want_auth_type;  // want_user "" means unchanged
  };
  // User name and key are looked up separately, so a key from the flag can go with a name from the
  // environment. A login string given as the key replaces the name as well. An API key already
  // present, or an auth type already set, decides the auth type, but the account is stored all the
  // same. With either half missing nothing changes.
  const Case cases[] = {
      {"flags", {" u1 ", " k1 "}, {}, "", "", "u1", "k1", "halvikai"},
      {"environment",
       {},
       {{"QUELT_HALVIKAI_USERNAME", "u2"}, {"QUELT_HALVIKAI_KEY", "k2"}},
       "",
       "",
       "u2",
       "k2",
       "halvikai"},
      {"flag over environment",
       {"", "k3"},
       {{"QUELT_HALVIKAI_USERNAME", "u3"}, {"QUELT_HALVIKAI_KEY", "other"}},
       "",
       "",
       "u3",
       "k3",
       "halvikai"},
      {"login string carries both", {"ignored", login}, {}, "", "", "sam", "ls-tok", "halvikai"},
      {"an API key keeps api_key auth", {"u4", "k4"}, {}, "sk-x", "", "u4", "k4", "api_key"},
      {"a set auth type stays", {"u5", "k5"}, {}, "", "api_key", "u5", "k5", "api_key"},
      {"no key", {"u6", ""}, {}, "", "", "", "", ""},
      {"no user", {"", "k7"}, {}, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.Provider.APIKey = c.api_key;
    cfg.Provider.AuthType = c.auth_type;
    applyHalvikAIAuthFlags(cfg, c.flags, testutil::MapEnv(c.env));
    // An incomplete credential has to leave the provider exactly as it was, including its auth
    // type.
    if (c.want_user.empty()) {
      EXPECT_FALSE(cfg.Provider.HalvikAI.has_value()) << c.name;
      EXPECT_EQ(cfg.Provider.AuthType, c.auth_type) << c.name;
      continue;
    }
    ASSERT_TRUE(cfg.Provider.HalvikAI.has_value()) << c.name;
    EXPECT_EQ(cfg.Provider.HalvikAI->Username, c.want_user) << c.name;
    EXPECT_EQ(cfg.Provider.HalvikAI->Token, c.want_token) << c.name;
    EXPECT_GT(cfg.Provider.HalvikAI->LoginAt, 0) << c.name;
    EXPECT_EQ(cfg.Provider.AuthType, c.want_auth_type) << c.name;
  }
}

TEST(HalvikAIAuthFlagsTest, FlagsParse) {
  FlagSet set("chat");
  HalvikAIAuthFlagValues values;
  addHalvikAIAuthFlags(set, &values, "en-US");
  // Parse returns an Error that is true on failure, hence ASSERT_FALSE for a successful parse.
  ASSERT_FALSE(set.Parse({"--halvikai-username", "u", "-halvikai-key=k"}));
  EXPECT_EQ(values.username, "u");
  EXPECT_EQ(values.key, "k");
}

}  // namespace
}  // namespace quelt::cmdquelt
