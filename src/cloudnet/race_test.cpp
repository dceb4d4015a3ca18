#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "cloudnet/network_error.h"
#include "cloudnet/official_network.h"
#include "cloudnet/settings.h"
#include "testutil/http_test_server.h"

namespace quelt::cloudnet {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class NullConn final : public Conn {
 public:
  Result<size_t> Read(std::span<char>) override { return ErrEOF; }
  quelt::Error Write(std::string_view) override { return quelt::Error(); }
  void Shutdown() override {}
  std::string RemoteIP() const override { return "203.0.113.1"; }
};

// A connect function whose outcome per route the test decides; it records each call.
struct FakeDialer {
  struct Call {
    std::string route;
    Clock::time_point at;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::string> events;
  // Route name -> what the attempt does; absent routes fail at once.
  std::map<std::string, std::function<quelt::Error(const Context&)>> behaviour;

  Manager::ConnectFunc Func() {
    return [this](const Context& ctx, std::string_view, const Route& route,
                  const TLSSettings& tls) -> Result<std::unique_ptr<Conn>> {
      EXPECT_EQ(tls.server_name, "gw.example");
      std::function<quelt::Error(const Context&)> b;
      {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back({route.name, Clock::now()});
        events.push_back("start " + route.name);
        auto it = behaviour.find(route.name);
        if (it != behaviour.end()) b = it->second;
      }
      quelt::Error err = b ? b(ctx) : NewError("connection refused by " + route.name);
      {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back("end " + route.name);
      }
      if (err) return err;
      return std::unique_ptr<Conn>(std::make_unique<NullConn>());
    };
  }
  std::vector<std::string> Routes() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.route);
    return out;
  }
};

quelt::Error Succeed(const Context&) { return quelt::Error(); }
quelt::Error Hang(const Context& ctx) {
  ctx.Wait();
  return ctx.Err();
}

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetworkSettings s = ReadNetworkSettings([](std::string_view) { return std::nullopt; });
    s.gateway_host = "gw.example";
    InitSettings(s);
  }
  std::shared_ptr<Manager> NewManager(const std::string& routes) {
    Manager::Options o;
    o.interfaces = [] { return std::vector<Interface>{}; };
    o.environment_proxy = [](std::string_view) { return Result<std::string>(std::string()); };
    o.all_interfaces = [] { return std::vector<Interface>{}; };
    o.connect = dialer.Func();
    o.stagger = kStagger;
    o.attempt_timeout = std::chrono::seconds(3);
    auto m = std::make_shared<Manager>(o);
    EXPECT_FALSE(m->Configure("system", {{"gw.example", routes}}));
    return m;
  }
  static constexpr milliseconds kStagger{120};
  FakeDialer dialer;
};

TEST_F(RaceTest, StaggerHoldsAfterAFastFailureAndTheWinnerGoesFirstNextTime) {
  auto m = NewManager("PROXY 127.0.0.1:1; PROXY 127.0.0.1:2; DIRECT");
  dialer.behaviour["system-1"] = Succeed;
  dialer.behaviour["system-2"] = Succeed;
  Clock::time_point start = Clock::now();
  Result<Manager::Won> won = m->race(Background(), "gw.example:443");
  ASSERT_TRUE(won.ok()) << won.err().Message();
  EXPECT_EQ(won->route.name, "system-1");
  ASSERT_GE(dialer.calls.size(), 2u);
  EXPECT_EQ(dialer.calls[0].route, "system-0");
  EXPECT_EQ(dialer.calls[1].route, "system-1");
  // The refusal of route 0 came at once; route 1 still waited for its turn.
  EXPECT_GE(dialer.calls[1].at - start, kStagger);
  EXPECT_EQ(m->preferredRoute("gw.example"), "system-1");

  // The preferred route starts first and alone for one stagger.
  dialer.calls.clear();
  dialer.behaviour.erase("system-1");
  start = Clock::now();
  won = m->race(Background(), "gw.example:443");
  ASSERT_TRUE(won.ok());
  EXPECT_EQ(won->route.name, "system-2");
  std::vector<std::string> order = dialer.Routes();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "system-1");
  EXPECT_EQ(order[1], "system-0");
  EXPECT_GE(dialer.calls[1].at - start, kStagger);
}

TEST_F(RaceTest, AllRoutesFailingJoinTheirErrors) {
  auto m = NewManager("PROXY 127.0.0.1:1; DIRECT");
  Result<Manager::Won> won = m->race(Background(), "gw.example:443");
  ASSERT_FALSE(won.ok());
  EXPECT_TRUE(IsEstablishmentFailure(won.err()));
  EXPECT_EQ(won.err().Message(), "connection refused by system-0\nconnection refused by system-1");
  EXPECT_FALSE(m->preferredRoute("gw.example"));
}

TEST_F(RaceTest, RefusedTargetsAndEmptyRouteLists) {
  auto m = NewManager("SOCKS 127.0.0.1:1");
  for (const char* addr : {"gw.example:8443", "other.example:443", "gw.example"}) {
    Result<Manager::Won> won = m->race(Background(), addr);
    ASSERT_FALSE(won.ok());
    EXPECT_EQ(won.err().Message(), "untrusted cloud dial target") << addr;
  }
  Result<Manager::Won> won = m->race(Background(), "gw.example:443");
  ASSERT_FALSE(won.ok());
  EXPECT_TRUE(IsEstablishmentFailure(won.err()));
  EXPECT_EQ(won.err().Message(), "no supported system proxy route");
  EXPECT_TRUE(dialer.Routes().empty());
}

TEST_F(RaceTest, APolicyChangeDuringTheRaceRefusesItsConnection) {
  auto m = NewManager("DIRECT");
  testutil::Gate dialing, release;
  dialer.behaviour["system-0"] = [&](const Context& ctx) {
    dialing.Open();
    return release.Wait(ctx);
  };
  TaskGroup tasks;
  tasks.Go([&] {
    ASSERT_FALSE(dialing.Wait(Background()));
    ASSERT_FALSE(m->Configure("system", {{"gw.example", "DIRECT; DIRECT"}}));
    release.Open();
  });
  Result<Manager::Won> won = m->race(Background(), "gw.example:443");
  tasks.Wait();
  ASSERT_FALSE(won.ok());
  EXPECT_EQ(won.err().Message(), "cloud network policy changed during connection");
  EXPECT_FALSE(m->preferredRoute("gw.example"));
}

TEST_F(RaceTest, RacesForOneHostRunOneAfterTheOther) {
  auto m = NewManager("DIRECT");
  testutil::Gate first_dialing, release;
  std::atomic<int> n{0};
  dialer.behaviour["system-0"] = [&](const Context& ctx) {
    if (n.fetch_add(1) == 0) {
      first_dialing.Open();
      return release.Wait(ctx);
    }
    return quelt::Error();
  };
  TaskGroup tasks;
  tasks.Go([&] { EXPECT_TRUE(m->race(Background(), "gw.example:443").ok()); });
  ASSERT_FALSE(first_dialing.Wait(Background()));
  tasks.Go([&] { EXPECT_TRUE(m->race(Background(), "gw.example:443").ok()); });
  // The second race waits for the slot, so its attempt cannot start before the first ends.
  std::this_thread::sleep_for(milliseconds(100));
  release.Open();
  tasks.Wait();
  std::lock_guard<std::mutex> lock(dialer.mu);
  EXPECT_EQ(dialer.events, (std::vector<std::string>{"start system-0", "end system-0",
                                                     "start system-0", "end system-0"}));
}

TEST_F(RaceTest, TheCallersContextEndsTheWaitForTheSlot) {
  auto m = NewManager("DIRECT");
  testutil::Gate dialing, release;
  dialer.behaviour["system-0"] = [&](const Context& ctx) {
    dialing.Open();
    return release.Wait(ctx);
  };
  TaskGroup tasks;
  tasks.Go([&] { EXPECT_TRUE(m->race(Background(), "gw.example:443").ok()); });
  ASSERT_FALSE(dialing.Wait(Background()));
  auto [ctx, cancel] = WithCancel(Background());
  TaskGroup waiting;
  waiting.Go([&, c = ctx] {
    Result<Manager::Won> won = m->race(c, "gw.example:443");
    ASSERT_FALSE(won.ok());
    EXPECT_TRUE(Is(won.err(), Canceled));
  });
  cancel();
  waiting.Wait();  // the second race gave up although the first still holds the slot
  release.Open();
  tasks.Wait();
  EXPECT_EQ(dialer.Routes().size(), 1u);
}

TEST_F(RaceTest, TheCallersContextEndsTheRace) {
  auto m = NewManager("DIRECT; DIRECT");
  dialer.behaviour["system-0"] = Hang;
  dialer.behaviour["system-1"] = Hang;
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(50));
  Result<Manager::Won> won = m->race(ctx, "gw.example:443");
  ASSERT_FALSE(won.ok());
  EXPECT_TRUE(Is(won.err(), DeadlineExceeded));
  EXPECT_EQ(Classify(won.err()), "NETWORK_TIMEOUT");
}

TEST_F(RaceTest, AnInterfaceChangeStartsANewGeneration) {
  std::vector<Interface> ifaces = {Interface{2, "eth0", 0x1, {"192.0.2.1/24"}, true}};
  std::mutex mu;
  Manager::Options o;
  o.interfaces = [] { return std::vector<Interface>{}; };
  o.environment_proxy = [](std::string_view) { return Result<std::string>(std::string()); };
  o.all_interfaces = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return ifaces;
  };
  o.connect = dialer.Func();
  auto m = std::make_shared<Manager>(o);
  dialer.behaviour["system"] = Succeed;
  m->observeNetwork();
  EXPECT_EQ(m->generation(), 0u);  // the first look is no change
  ASSERT_TRUE(m->race(Background(), "gw.example:443").ok());
  EXPECT_EQ(m->preferredRoute("gw.example"), "system");
  {
    std::lock_guard<std::mutex> lock(mu);
    ifaces[0].addrs = {"192.0.2.2/24"};
  }
  m->observeNetwork();  // within 2 s of the last look: not checked
  EXPECT_EQ(m->generation(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  m->observeNetwork();
  EXPECT_EQ(m->generation(), 1u);
  EXPECT_FALSE(m->preferredRoute("gw.example"));
}

}  // namespace
}  // namespace quelt::cloudnet
