/*
 * Drives the installer against a scripted host with replaced discover and ensure functions, so no
 * server is needed. FakeHost counts leases, releases and reconciles, newInstaller shortens the
 * waits, and the tests compare the counts and the recorded status with what they expect.
 * Background tasks run on FakeHost's group and call back into it, so the group has to be waited
 * for before the counts are read.
 */
#include "frontend/appserver/runtime_installer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace quelt::appserver {
namespace {

// Fills the fields that setAvailable copies into the status. The paths are built from root:
// "/rt/x" gives "/rt/x/bin/python3".
RuntimeBundlePtr makeBundle(std::string root) {
  auto b = std::make_shared<runtime::Bundle>();
  b->Root = root;
  b->Source = "discovered";
  b->Python = root + "/bin/python3";
  b->Node = root + "/bin/node";
  b->NativeBin = root + "/bin";
  b->Metadata.bundleVersion = "v7";
  return b;
}

// A server stand-in: a lease that refuses with the scripted codes first, a registry bundle, and
// background tasks on a group of its own.
struct FakeHost {
  std::mutex mu;
  // Taken from the front, one for each lease call; once it is empty, leases are granted.
  std::deque<std::string> refusals;
  // Counts refused calls too, so released should equal leases less the refusals used.
  int leases = 0;
  int released = 0;
  RuntimeBundlePtr registry;
  std::vector<RuntimeBundlePtr> handed;
  int reconciled = 0;
  TaskGroup tasks;

  // The callbacks capture this, so FakeHost must outlive the tasks queued through go. Calling Host
  // again gives new callbacks over the same state.
  runtimeInstallerHost Host() {
    runtimeInstallerHost h;
    h.lease = [this](const Context&) -> quelt::Result<LeaseRelease> {
      std::lock_guard lock(mu);
      ++leases;
      if (!refusals.empty()) {
        std::string code = refusals.front();
        refusals.pop_front();
        return NewError(code);
      }
      return LeaseRelease([this] {
        std::lock_guard lock(mu);
        ++released;
      });
    };
    h.registryBundle = [this] {
      std::lock_guard lock(mu);
      return registry;
    };
    h.setAgentBundle = [this](RuntimeBundlePtr b) {
      std::lock_guard lock(mu);
      // Lets registryBundle return it, so that the next admission finds the bundle already held.
      registry = b;
      handed.push_back(b);
    };
    h.reconcileBrowserConnector = [this] {
      std::lock_guard lock(mu);
      ++reconciled;
    };
    h.go = [this](const Context& ctx, std::function<void(const Context&)> fn) {
      tasks.Go([ctx, fn] { fn(ctx); });
    };
    return h;
  }
};

config::RuntimeConfig settings(bool enabled, bool auto_install) {
  config::RuntimeConfig cfg;
  cfg.Enabled = enabled;
  cfg.AutoInstall = auto_install;
  cfg.ManifestURL = "http://127.0.0.1:9/manifest.json";
  return cfg;
}

// A null found means discovery finds nothing, and an empty fail lets ensure succeed. ensures is
// kept as a bare pointer and must outlive the installer's tasks.
std::shared_ptr<desktopRuntimeInstaller> newInstaller(const config::RuntimeConfig& cfg,
                                                      std::atomic<int>* ensures,
                                                      RuntimeBundlePtr found = nullptr,
                                                      Error fail = {}) {
  auto in = std::make_shared<desktopRuntimeInstaller>(cfg);
  in->installDelay = std::chrono::milliseconds(5);
  in->retryDelay = std::chrono::milliseconds(5);
  in->discover = [found](const config::RuntimeConfig& c) -> RuntimeBundlePtr {
    EXPECT_FALSE(c.AutoInstall);  // discovery never installs
    return found;
  };
  in->ensure = [ensures, fail](
                   const Context&,
                   const config::RuntimeConfig& c) -> std::pair<RuntimeBundlePtr, Error> {
    EXPECT_TRUE(c.AutoInstall);
    // Counted before the failure is returned, so a failed installation also counts as 1.
    ensures->fetch_add(1);
    if (fail) return {nullptr, fail};
    return {makeBundle("/rt/installed"), Error()};
  };
  return in;
}

std::string statusJSON(const desktopRuntimeStatus& s) {
  desktopRuntimeStatus copy = s;
  // The time differs from run to run; zero lets the whole text be compared.
  copy.UpdatedAt = 0;
  return *json::Marshal(copy);
}

TEST(RuntimeInstallerTest, StartTransitions) {
  struct Case {
    const char* name;
    bool enabled, auto_install;
    bool held, found;
    std::vector<std::string> refusals;
    Error fail;
    std::string want;  // the final status
    int ensures;
    int leases;
  };
  // The last two numbers are the expected ensure and lease calls. "installed" takes 2 leases, one
  // in start and one in the task. With two maintenance refusals, start is refused, then the task
  // is refused once and admitted on its next try: 3 leases. A different code ends the task at its
  // first refusal: 2 leases and no ensure.
  const Case cases[] = {
      {"disabled", false, true, false, false, {}, {}, "disabled", 0, 0},
      {"held by the registry", true, true, true, false, {}, {}, "available", 0, 1},
      {"discovered", true, true, false, true, {}, {}, "available", 0, 1},
      {"missing", true, false, false, false, {}, {}, "missing", 0, 1},
      {"installed", true, true, false, false, {}, {}, "available", 1, 2},
      {"maintenance then installed",
       true,
       true,
       false,
       false,
       {"REMOTE_MAINTENANCE", "REMOTE_MAINTENANCE"},
       {},
       "available",
       1,
       3},
      {"refused for good",
       true,
       true,
       false,
       false,
       {"MAINTENANCE_UNAVAILABLE", "MAINTENANCE_UNAVAILABLE"},
       {},
       "failed",
       0,
       2},
      {"install fails", true, true, false, false, {}, NewError("boom"), "failed", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ensures{0};
    auto in = newInstaller(settings(c.enabled, c.auto_install), &ensures,
                           c.found ? makeBundle("/rt/found") : nullptr, c.fail);
    auto host = std::make_unique<FakeHost>();
    host->refusals.assign(c.refusals.begin(), c.refusals.end());
    if (c.held) host->registry = makeBundle("/rt/held");
    EXPECT_EQ(in->snapshot().Status, "pending");
    in->start(Background(), host->Host());
    in->start(Background(), host->Host());  // a second start does nothing
    // After this no task touches host, so its fields can be read without the lock.
    host->tasks.Wait();
    const desktopRuntimeStatus s = in->snapshot();
    EXPECT_EQ(s.Status, c.want);
    EXPECT_EQ(ensures.load(), c.ensures);
    EXPECT_EQ(host->leases, c.leases);
    // Each granted lease is given back once: 3 - 2 = 1 in the maintenance case.
    EXPECT_EQ(host->released, host->leases - static_cast<int>(c.refusals.size()));
    EXPECT_EQ(s.Available, c.want == "available");
    if (c.want == "available") {
      EXPECT_FALSE(s.Root.empty());
      EXPECT_EQ(s.BundleVersion, "v7");
      // Restored by start when a bundle was at hand, otherwise by the task, but not by both.
      EXPECT_EQ(host->reconciled, 1);
      EXPECT_TRUE(host->registry);
    }
    if (c.want == "failed") {
      // Two ways lead to "failed": ensure's own error, or the refusal code that setDeferred keeps.
      EXPECT_EQ(s.Error, c.fail ? "boom" : "MAINTENANCE_UNAVAILABLE");
    }
  }
}

// One installer goes through all the steps, so each begins with the status and settings left by
// the one before. With installing off and no refusals, start queues no task and nothing has to be
// waited for.
TEST(RuntimeInstallerTest, StatusRecordsAndReplacedSettings) {
  std::atomic<int> ensures{0};
  auto in = newInstaller(settings(true, false), &ensures);
  FakeHost host;
  // Missing: no error key, the settings' addresses.
  in->start(Background(), host.Host());
  // settings leaves UseInExec and the two package addresses alone, so those values are
  // RuntimeConfig's own defaults.
  EXPECT_EQ(statusJSON(in->snapshot()),
            R"({"status":"missing","enabled":true,"auto_install":false,"use_in_exec":true,)"
            R"("available":false,"manifest_url":"http://127.0.0.1:9/manifest.json",)"
            R"("pip_index_url":"https://pypi.tuna.tsinghua.edu.cn/simple",)"
            R"("npm_registry":"https://registry.npmmirror.com","updated_at":0})");
  EXPECT_GT(in->snapshot().UpdatedAt, 0);
  // A refused lease at start under maintenance is "pending" with its code.
  in->setDeferred(NewError("REMOTE_MAINTENANCE"), settings(true, true));
  EXPECT_EQ(in->snapshot().Status, "pending");
  EXPECT_EQ(in->snapshot().Error, "REMOTE_MAINTENANCE");

  // Replacing the settings: off is a fresh "disabled"; on again a fresh "pending".
  EXPECT_EQ(in->replaceConfig(settings(false, false)).Status, "disabled");
  desktopRuntimeStatus on = in->replaceConfig(settings(true, true));
  EXPECT_EQ(on.Status, "pending");
  EXPECT_TRUE(on.Error.empty());
  EXPECT_TRUE(on.AutoInstall);
  // While available the bundle stays, with the new flags.
  in->setAvailable(*makeBundle("/rt/x"), settings(true, true));
  config::RuntimeConfig no_exec = settings(true, true);
  no_exec.UseInExec = false;
  desktopRuntimeStatus kept = in->replaceConfig(no_exec);
  EXPECT_EQ(kept.Status, "available");
  EXPECT_EQ(kept.Root, "/rt/x");
  EXPECT_FALSE(kept.UseInExec);
  EXPECT_FALSE(in->configSnapshot().UseInExec);
  EXPECT_EQ(in->replaceConfig(settings(false, true)).Root, "");

  // An admission with installing off and nothing found is "missing" without an error; a
  // disabled one "disabled".
  auto [none, err] = in->admitted(Background(), host.Host());
  EXPECT_FALSE(none);
  EXPECT_FALSE(err);
  // The last replaceConfig left Enabled off, so admitted stops before discovery and before it
  // looks at AutoInstall.
  EXPECT_EQ(in->snapshot().Status, "disabled");
  in->replaceConfig(settings(true, true));
  auto [installed, ierr] = in->admitted(Background(), host.Host());
  ASSERT_TRUE(installed);
  EXPECT_EQ(in->snapshot().Status, "available");
  EXPECT_EQ(in->snapshot().Root, "/rt/installed");
  // A second admission finds the bundle the registry now holds and installs nothing.
  in->admitted(Background(), host.Host());
  // The disabled admission made no call, the next made one and the last none.
  EXPECT_EQ(ensures.load(), 1);
}

TEST(RuntimeInstallerTest, TheBackgroundTaskEndsWithItsContext) {
  std::atomic<int> ensures{0};
  auto in = newInstaller(settings(true, true), &ensures);
  // An hour, so that within the test's time only the cancel can end a retry wait.
  in->retryDelay = std::chrono::hours(1);
  FakeHost host;
  // start uses up the first refusal; the second is for the task, should its 5 ms wait end before
  // the cancel. Whichever wait is cut short, the status stays "pending" and ensure is not called.
  host.refusals = {"REMOTE_MAINTENANCE", "REMOTE_MAINTENANCE"};
  auto [ctx, cancel] = WithCancel(Background());
  in->start(ctx, host.Host());  // refused: pending, and a task that waits to retry
  EXPECT_EQ(in->snapshot().Status, "pending");
  cancel();
  host.tasks.Wait();
  EXPECT_EQ(ensures.load(), 0);
  EXPECT_EQ(in->snapshot().Status, "pending");
}

}  // namespace
}  // namespace quelt::appserver
