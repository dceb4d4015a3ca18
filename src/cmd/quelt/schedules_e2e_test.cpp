// Schedules end to end: the real `quelt desktop` as a child process with a user home and a
// program home of its own, its provider pointing at the OpenAI-compatible fake; schedules.json is
// seeded on disk before the start and read back afterwards, the routes are driven with curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "config/provider_store.h"
#include "desktop/schedule_retry.h"
#include "desktop/settings.h"
#include "desktop/store.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// The outcome of one curl call. Status is -1 when curl itself failed or ran out of time, so it
// can't be confused with an HTTP status.
struct Reply {
  int status = 0;
  std::string body;
  // Text that isn't JSON gives a discarded value and no exception; callers that index the result
  // should know that the reply was JSON.
  json::Value json() const { return json::Value::parse(body, nullptr, false); }
};

// The program home belongs to the fixture while the daemon can be started and stopped several
// times within a test. That is how the tests seed the document before a start and check what
// survives a restart or a kill.
class SchedulesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(root).value();
    home_ = root_->Join("home");
    ASSERT_FALSE(MkdirAll(root_->Join("user"), 0755));
    ASSERT_FALSE(MkdirAll(root_->Join("cwd"), 0755));
    // Created here because seedDue() writes the document before the daemon has ever run.
    ASSERT_FALSE(MkdirAll(home_ + "/desktop", 0755));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
  }
  // SIGKILL can't be caught, so a daemon still busy with a stalled answer can't hold up the end of
  // a test. If the test has already stopped it, this does nothing.
  void TearDown() override { stop(SIGKILL); }

  std::string docPath() const { return home_ + "/desktop/schedules.json"; }

  // Starts the daemon and waits for its ready file.
  void start(Strings env = {}) {
    const std::string ready = root_->Join("run/ready.json");
    // A restart uses the same path. If the old file stayed, the loop below would read it at once
    // and take the address and token of the daemon that is gone.
    RemoveAll(ready).IgnoreError();
    daemon_ = std::make_unique<Command>(
        Strings{QUELT_BINARY, "desktop", "--home", home_, "--ready-file", ready});
    // The gateway and manifest addresses point at loopback, so neither leads out of the machine.
    // The fake provider is not set here: a plain start() leaves the model unconfigured, which some
    // tests rely on.
    Strings vars = {"QUELT_HOME=" + home_,
                    "HOME=" + root_->Join("user"),
                    "PATH=/usr/local/bin:/usr/bin:/bin",
                    "LANG=en_US.UTF-8",
                    "QUELT_LANGUAGE=en-US",
                    "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                    "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
    for (std::string& v : env) vars.push_back(std::move(v));
    daemon_->SetEnv(vars);
    daemon_->SetDir(root_->Join("cwd"));
    daemon_->SetStdin(Stdio::Null());
    daemon_->SetStdout(Stdio::Capture());
    daemon_->SetStderr(Stdio::Capture());
    ASSERT_FALSE(daemon_->Start());
    base_.clear();
    for (int i = 0; i < 1200 && base_.empty(); ++i) {
      if (Result<std::string> text = ReadFile(ready); text.ok()) {
        json::Value r = json::Value::parse(*text, nullptr, false);
        base_ = "http://" + r.value("addr", "");
        token_ = r.value("token", "");
        break;
      }
      // A daemon that has already exited won't write the file, so waiting ends early and the
      // assertion below prints what it wrote to standard error.
      if (daemon_->Status()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(base_.empty()) << "no ready file: " << daemon_->CapturedStderr();
  }
  // Waiting after the signal makes sure that the old process is gone before a test rewrites the
  // document or starts another daemon on the same home. The wait has no deadline, so the signal
  // must be one that ends the daemon.
  void stop(int sig) {
    if (!daemon_) return;
    daemon_->Signal(sig).IgnoreError();
    daemon_->Wait(Background()).IgnoreError();
    daemon_.reset();
  }
  Strings providerEnv() const { return {"QUELT_API_KEY=K", "QUELT_API_BASE=" + fake_->BaseURL()}; }

  Reply curl(const std::string& method, const std::string& path, const std::string& body = "",
             Strings headers = {}) const {
    // Every call writes its body to this one file, so calls must not overlap. Standard output then
    // holds just the status code that -w prints.
    const std::string out = root_->Join("body.txt");
    Strings argv = {"curl",         "-s", "-o",   out,  "-w",
                    "%{http_code}", "-X", method, "-H", "Authorization: Bearer " + token_};
    for (std::string& h : headers) {
      argv.push_back("-H");
      argv.push_back(std::move(h));
    }
    // POST and PATCH send a body even when it is empty, so the server sees a JSON request with no
    // content; the refused archive case depends on this. A DELETE without a body sends neither the
    // header nor data.
    if (!body.empty() || method == "POST" || method == "PATCH") {
      argv.push_back("-H");
      argv.push_back("Content-Type: application/json");
      argv.push_back("--data-binary");
      argv.push_back(body);
    }
    argv.push_back(base_ + path);
    Command c(argv);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    Result<std::string> code = c.Output(ctx);
    cancel();
    return {code.ok() ? std::atoi(code->c_str()) : -1, ReadFile(out).value_or("")};
  }

  // Waits (polling the document the daemon writes) until pred holds for the schedule.
  json::Value awaitSchedule(const std::string& id,
                            const std::function<bool(const json::Value&)>& pred) {
    // About a minute in all. A file that doesn't exist yet counts as an empty list, and a text
    // that doesn't parse is not an array, so both simply lead to another round.
    for (int i = 0; i < 1200; ++i) {
      json::Value doc = json::Value::parse(ReadFile(docPath()).value_or("[]"), nullptr, false);
      if (doc.is_array()) {
        for (const json::Value& s : doc) {
          if (s.value("id", "") == id && pred(s)) return s;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // ASSERT can't be used in a function that returns a value, so the failure is recorded and a
    // null value goes back to the caller.
    ADD_FAILURE() << "schedule never reached the state: " << ReadFile(docPath()).value_or("");
    return {};
  }

  // Seeds one enabled daily schedule due a minute ago.
  void seedDue(const std::string& id, const std::string& time) {
    const int64_t now = Time::Now().UnixMilli();
    // next_run_at lies 60,000 ms in the past, and that is what makes the schedule due. The time of
    // day matters for the regular run that follows, not for this one.
    json::Value s = {{"id", id},        {"title", "Morning"}, {"cadence", "daily"},
                     {"time", time},    {"time_zone", "UTC"}, {"prompt", "Say hi"},
                     {"enabled", true}, {"status", "idle"},   {"next_run_at", now - 60'000},
                     {"created_at", 1}, {"updated_at", 1}};
    ASSERT_FALSE(WriteFile(docPath(), json::Value::array({s}).dump() + "\n", 0600));
  }

  // The texts of the user messages of one model request.
  Strings userTexts(size_t request) const {
    std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
    if (request >= reqs.size()) return {};
    json::Value body = json::Value::parse(reqs[request].body, nullptr, false);
    Strings texts;
    for (const json::Value& m : body["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string()) texts.push_back(m["content"]);
    }
    return texts;
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, base_, token_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<Command> daemon_;
};

TEST_F(SchedulesE2ETest, ADueScheduleRunsAtTheFirstTick) {
  seedDue("schedule_due", "09:00");
  // The language is saved before the start because the prompt and the title checked below are the
  // English ones.
  desktop::Settings lang;
  lang.Language = "en-US";
  ASSERT_TRUE(
      desktop::SaveSettingsPatch(desktop::NewStore(home_), lang, std::nullopt, std::nullopt).ok());
  // The gate keeps the model's answer back, so the run is certain to be active while the run list
  // is read. It must be opened afterwards, or the schedule never reaches "done".
  testutil::Gate hold;
  testutil::OpenAIStream answer;
  answer.WaitFor(hold).Content("hi").Finish("stop").Done();
  fake_->Enqueue(answer);
  start(providerEnv());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  // The request shows that the tick has come and the run has reached the model, without guessing
  // how long that takes.
  ASSERT_FALSE(fake_->WaitForRequests(ctx, 1));
  cancel();
  EXPECT_THAT(userTexts(0), ::testing::Contains("Run this scheduled task.\n\nTask: "
                                                "Morning\nFrequency: daily 09:00\n\nSay hi"));
  // While the model holds its answer the run is an active chat run of origin "schedule".
  Reply runs = curl("GET", "/api/chat/runs");
  ASSERT_EQ(runs.status, 200) << runs.body;
  EXPECT_THAT(runs.body, HasSubstr("\"origin\":\"schedule\""));
  EXPECT_THAT(runs.body, HasSubstr("Automation · Morning"));
  hold.Open();

  json::Value s = awaitSchedule(
      "schedule_due", [](const json::Value& v) { return v.value("status", "") == "done"; });
  // The session id is built from "schedule_" and the schedule's own id, which here begins with the
  // same word; hence the doubled prefix.
  EXPECT_THAT(s.value("last_run_session_id", ""), StartsWith("schedule_schedule_due_"));
  EXPECT_EQ(s["run_history"].size(), 1u);
  // The next run must lie in the future and fall on 09:00 in UTC, the zone of the seeded schedule,
  // whatever the time of the test.
  const int64_t next = s.value("next_run_at", int64_t{0});
  EXPECT_GT(next, Time::Now().UnixMilli());
  Time at = Time::UnixMilli(next).UTC();
  EXPECT_EQ(at.Hour(), 9);
  EXPECT_EQ(at.Minute(), 0);
  // The document stays compact with one trailing line feed and mode 0600.
  std::string doc = *ReadFile(docPath());
  // The first line feed is also the last character, so the document is a single line. The next
  // check finds no space after a key's colon, which rules out indented output.
  EXPECT_EQ(doc.find('\n'), doc.size() - 1);
  EXPECT_EQ(doc.find("\": "), std::string::npos);
  EXPECT_EQ(Stat(docPath())->Perm(), 0600u);
}

TEST_F(SchedulesE2ETest, ACutStreamRetriesAndAKilledRunIsRecovered) {
  // A time of day hours away, so that the retry comes before the next regular run.
  Time later = Time::Now().UTC().Add(std::chrono::hours(6));
  // Five characters for "HH:MM" and one for the terminating zero.
  char clock[6];
  std::snprintf(clock, sizeof clock, "%02d:%02d", later.Hour(), later.Minute());
  seedDue("schedule_cut", clock);
  testutil::OpenAIStream cut;
  // The stream breaks off in the middle of a data line after some text, with no finish reason, so
  // the model's answer is incomplete.
  cut.Content("par").CutMidLine("data: {\"choi");
  fake_->Enqueue(cut);
  start(providerEnv());
  json::Value s = awaitSchedule(
      "schedule_cut", [](const json::Value& v) { return v.value("status", "") == "retrying"; });
  EXPECT_EQ(s.value("retry_count", 0), 1);
  const json::Value& run = s["run_history"][0];
  // The retry is due 60,000 ms after the failed run ended, counted from its finish and not from
  // its start: a run finished at 1,000,000 is retried at 1,060,000. The reference into s is good
  // only until s is assigned again below.
  EXPECT_EQ(s.value("retry_at", int64_t{0}), run.value("finished_at", int64_t{0}) + 60'000);
  stop(SIGTERM);

  // A stalled run killed with the daemon: the restart's recovery finds it interrupted before any
  // tool call and schedules a retry.
  seedDue("schedule_kill", clock);
  testutil::OpenAIStream stall;
  stall.Hang();
  fake_->Enqueue(stall);
  start(providerEnv());
  awaitSchedule("schedule_kill",
                [](const json::Value& v) { return v.value("status", "") == "running"; });
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  // The fake keeps its requests across restarts, so the cut stream above is the first and the
  // stalled run the second. Waiting for it makes sure that the kill hits a run that has reached
  // the model.
  ASSERT_FALSE(fake_->WaitForRequests(ctx, 2));
  cancel();
  // SIGKILL leaves the daemon no chance to tidy up, so the document still says "running" at the
  // next start.
  stop(SIGKILL);
  start(providerEnv());
  // The wait ends at any state other than "running", so a wrong outcome fails at once with the
  // schedule printed and doesn't use up the whole minute.
  s = awaitSchedule("schedule_kill",
                    [](const json::Value& v) { return v.value("status", "") != "running"; });
  EXPECT_EQ(s.value("status", ""), "retrying") << s.dump();
  // The text says that the last run was interrupted or failed for the moment, that no tool had
  // been called, and that an automatic retry is pending.
  EXPECT_EQ(s.value("last_error", ""), "上次执行中断或暂时失败，尚未调用工具，等待自动重试");
}

TEST_F(SchedulesE2ETest, RoutesAnswerExactly) {
  start(providerEnv());
  // Creation, with the permission mode taken in any letter case and never widened.
  Reply full = curl("POST", "/api/schedules", R"({"title":"A","prompt":"p","time":"7:5"})");
  ASSERT_EQ(full.status, 200) << full.body;
  json::Value a = full.json()["schedule"];
  EXPECT_EQ(a["permission_mode"], "full");
  EXPECT_EQ(a["time"], "07:05");
  EXPECT_EQ(a["execution_target"], "local");
  const std::string id = a["id"];
  Reply confirm = curl("POST", "/api/schedules", R"({"prompt":"p","permission_mode":"Confirm"})");
  EXPECT_EQ(confirm.json()["schedule"]["permission_mode"], "confirm");
  Reply ro = curl("POST", "/api/schedules", R"({"prompt":"p","permission_mode":"READONLY"})");
  EXPECT_EQ(ro.json()["schedule"]["permission_mode"], "readonly");

  // Taken after the three creations, this copy is compared byte for byte once the refused requests
  // are through.
  const std::string before = *ReadFile(docPath());
  // The daemon is signed out here. A cloud target on creation and an id starting with
  // "cloud-schedule:" both get 401 with a request to sign in first, while moving an existing local
  // schedule to the cloud gets 409, because its place is fixed. "confirm " with a trailing space
  // is refused: letter case is forgiven, spaces are not.
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;  // the exact body, or a part of it when it starts with "~"
  } cases[] = {
      {"POST", "/api/schedules", "not json", 400, R"({"error":"invalid request body"})"},
      {"POST", "/api/schedules", R"({"prompt":"   "})", 400, R"({"error":"prompt is required"})"},
      {"POST", "/api/schedules", R"({"prompt":"p","time_zone":"Local"})", 400,
       R"({"error":"invalid schedule time zone: \"Local\""})"},
      {"POST", "/api/schedules", R"({"prompt":"p","permission_mode":"ask"})", 400,
       R"({"error":"invalid permission_mode \"ask\": use \"full\", \"confirm\" or \"readonly\""})"},
      {"POST", "/api/schedules", R"({"prompt":"p","permission_mode":"confirm "})", 400,
       "~invalid permission_mode"},
      {"PATCH", "/api/schedules/" + id, R"({"permission_mode":"ask"})", 400,
       "~invalid permission_mode"},
      {"PATCH", "/api/schedules/" + id, R"({"execution_target":"cloud"})", 409,
       R"({"code":"schedule_location_fixed","error":"任务归属已固定；请在对应电脑创建新任务"})"},
      {"PATCH", "/api/schedules/nope", R"({"title":"x"})", 404,
       R"({"error":"schedule not found: nope"})"},
      {"DELETE", "/api/schedules/nope", "", 500, R"({"error":"schedule not found: nope"})"},
      {"POST", "/api/schedules/" + id + "/archive", "", 400, R"({"error":"invalid request body"})"},
      {"POST", "/api/schedules", R"({"prompt":"p","execution_target":"cloud"})", 401,
       R"({"error":"请先登录再管理云端任务"})"},
      {"PATCH", "/api/schedules/cloud-schedule:u:1", R"({"title":"x"})", 401,
       R"({"error":"请先登录再管理云端任务"})"},
  };
  for (const Case& c : cases) {
    Reply got = curl(c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.body;
    // "~invalid permission_mode" asks for that text anywhere in the body; the mark itself is cut
    // off before the search.
    if (c.reply.starts_with("~")) {
      EXPECT_THAT(got.body, HasSubstr(c.reply.substr(1))) << c.body;
    } else {
      // The replies end in a line feed, which the table leaves out and this line adds.
      EXPECT_EQ(got.body, c.reply + "\n") << c.method << " " << c.path << " " << c.body;
    }
  }
  // No refusal touched the document (the deletion of an unknown id fails at its archive step).
  EXPECT_EQ(*ReadFile(docPath()), before);

  // The mode of a PATCH: given in any case, else the stored one kept.
  Reply patched = curl("PATCH", "/api/schedules/" + id, R"({"permission_mode":"READONLY"})");
  EXPECT_EQ(patched.json()["schedule"]["permission_mode"], "readonly");
  // A patch that names only the title must not set the mode back to the default "full".
  patched = curl("PATCH", "/api/schedules/" + id, R"({"title":"B"})");
  EXPECT_EQ(patched.json()["schedule"]["permission_mode"], "readonly");
  EXPECT_EQ(patched.json()["schedule"]["title"], "B");

  // Archive with "{}" archives now; {"archived_at": -1} restores it, still disabled.
  Reply archived = curl("POST", "/api/schedules/" + id + "/archive", "{}");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(archived.json()["schedule"]["archived"], true);
  EXPECT_GT(archived.json()["schedule"].value("archived_at", int64_t{0}), 0);
  Reply restored = curl("PATCH", "/api/schedules/" + id, R"({"archived_at":-1})");
  // Restoring removes the "archived" key instead of setting it to false, so its absence is what is
  // checked. The schedule does not start running again by itself.
  EXPECT_FALSE(restored.json()["schedule"].contains("archived"));
  EXPECT_EQ(restored.json()["schedule"]["enabled"], false);

  // A signed-out desktop lists only its local schedules, without "cloud_error".
  Reply list = curl("GET", "/api/schedules");
  ASSERT_EQ(list.status, 200);
  // The three are those created at the start: the refused requests added none, and the archived
  // one is back.
  EXPECT_EQ(list.json()["schedules"].size(), 3u);
  EXPECT_FALSE(list.json().contains("cloud_error"));
  EXPECT_EQ(curl("DELETE", "/api/schedules/" + id).body, "{\"ok\":true}\n");
}

TEST_F(SchedulesE2ETest, RunsStartedByTheRoute) {
  // Without a model provider a run is refused.
  start();
  Reply created = curl("POST", "/api/schedules", R"({"title":"T","prompt":"p"})");
  const std::string id = created.json()["schedule"]["id"];
  EXPECT_EQ(curl("POST", "/api/schedules/" + id + "/run").body,
            R"({"code":"setup_required","error":"model provider is not configured"})"
            "\n");
  // The schedule is kept in the document, so its id remains valid for the daemon started next with
  // a provider.
  stop(SIGTERM);

  // With one: the run is claimed and answered at once; a second run is refused while it stalls;
  // disabling the schedule stops the running occurrence.
  testutil::OpenAIStream stall;
  // The model never finishes this answer, which keeps the occurrence running through the checks
  // that follow.
  stall.Hang();
  fake_->Enqueue(stall);
  start(providerEnv());
  Reply run = curl("POST", "/api/schedules/" + id + "/run");
  // The reply comes while the model is stalled, so the route can't be waiting for the run to end.
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json()["ok"], true);
  EXPECT_EQ(run.json()["schedule"]["status"], "running");
  const int64_t started = run.json()["schedule"].value("active_started_at", int64_t{0});
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  // The second run and the switch-off are tried only after the first run has reached the model.
  ASSERT_FALSE(fake_->WaitForRequests(ctx, 1));
  cancel();
  Reply again = curl("POST", "/api/schedules/" + id + "/run");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"schedule is already running\"}\n");
  Reply off = curl("PATCH", "/api/schedules/" + id, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  // The stop is stamped no earlier than the start of the occurrence it ended, which ties it to
  // this run.
  EXPECT_GE(off.json()["schedule"].value("stopped_at", int64_t{0}), started);
  // Disabling answers before the run has necessarily wound down, so the document is polled. An
  // occurrence stopped this way is recorded as "error", not as "done".
  json::Value s =
      awaitSchedule(id, [](const json::Value& v) { return v.value("status", "") != "running"; });
  EXPECT_EQ(s.value("status", ""), "error") << s.dump();
}

TEST_F(SchedulesE2ETest, SignedInDesktopReachesNoCloudComputer) {
  // The model provider uses a plain key and points at the fake, while the signed-in account is
  // stored beside it as a profile. The file is saved before the start, so start() needs no
  // provider variables.
  config::ProviderConfig cfg;
  cfg.AuthType = "api_key";
  cfg.APIKey = "K";
  cfg.APIBase = fake_->BaseURL();
  cfg.APIType = "openai";
  config::ProviderConfig account;
  account.AuthType = "halvikai";
  account.HalvikAI = config::HalvikAIAuthConfig{.Token = "t", .Username = "Alice"};
  cfg.ProviderProfiles["halvikai"] = account;
  ASSERT_FALSE(config::SaveDesktopProviderConfig(home_, cfg));
  start();
  // The condition is a double negative: the assertion passes only when the creation answered 200.
  ASSERT_FALSE(curl("POST", "/api/schedules", R"({"prompt":"local"})").status != 200);
  // When the cloud side can't be loaded the list doesn't fail: the local schedule is still there,
  // and "cloud_error" says that cloud tasks are unavailable for now while local ones work.
  Reply list = curl("GET", "/api/schedules");
  EXPECT_EQ(list.json()["schedules"].size(), 1u);
  EXPECT_EQ(list.json()["cloud_error"], "云端任务暂时无法加载；本地任务仍可使用");
  // The header names a different user than the signed-in one, so the request is refused with a
  // message that the account has changed and the creation window should be reopened.
  Reply wrong = curl("POST", "/api/schedules", R"({"prompt":"p","execution_target":"cloud"})",
                     {"X-Quelt-Account-Username: Bob"});
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.body, "{\"error\":\"账号已变化，请重新打开创建窗口\"}\n");
  // With the matching name the account check passes and the request gets as far as the cloud call,
  // which fails here with 502.
  Reply cloud = curl("POST", "/api/schedules", R"({"prompt":"p","execution_target":"cloud"})",
                     {"X-Quelt-Account-Username: Alice"});
  EXPECT_EQ(cloud.status, 502);
  EXPECT_EQ(cloud.json()["code"], "cloud_schedule_unavailable");
  // The middle part of the id names an account other than the signed-in one. The answer is 404,
  // saying that the task doesn't exist or the account was switched, and not the 502 of a failed
  // cloud call.
  Reply other = curl("DELETE", "/api/schedules/cloud-schedule:someone-else:1");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "{\"error\":\"任务不存在或账号已切换\"}\n");
}

}  // namespace
}  // namespace quelt::cmdquelt
