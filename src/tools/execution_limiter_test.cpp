#include "tools/execution_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"

#include "tools/context_values.h"

namespace quelt::tools {
namespace {

// How many more slots a limiter hands out right now (each taken slot is given back).
int FreeSlots(const ExecutionLimiter& limiter, int probe_limit = 100) {
  std::vector<ReleaseFunc> held;
  for (int i = 0; i < probe_limit; ++i) {
    auto [release, ok] = limiter.TryAcquire();
    if (!ok) break;
    held.push_back(std::move(release));
  }
  for (ReleaseFunc& release : held) release();
  return static_cast<int>(held.size());
}

TEST(ExecutionLimiterTest, NoLimitGivesTheAbsentLimiter) {
  for (int64_t limit : {0, -3}) {
    ExecutionLimiter limiter = NewExecutionLimiter(limit);
    EXPECT_FALSE(limiter) << limit;
    limiter.SetPerTenantLimit(1);
    for (int i = 0; i < 3; ++i) {
      auto [release, ok] = limiter.TryAcquireForUser("alice");
      ASSERT_TRUE(ok);
      ASSERT_TRUE(release);
      release();
      release();
    }
    auto [session_release, session_ok] = limiter.TryAcquireForSession("u_0123456789abcdef__a");
    EXPECT_TRUE(session_ok);
    session_release();
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    // Nothing to wait for, so even an ended context gets its slot at once.
    Result<ReleaseFunc> waited = limiter.AcquireForUser(ctx, "alice");
    ASSERT_TRUE(waited.ok());
    (*waited)();
    ReleaseFunc restored = limiter.RestoreForUser("alice");
    ASSERT_TRUE(restored);
    restored();
  }
  EXPECT_FALSE(ExecutionLimiter());
}

TEST(ExecutionLimiterTest, GlobalAndPerTenantLimits) {
  ExecutionLimiter limiter = NewExecutionLimiter(2);
  ASSERT_TRUE(limiter);
  limiter.SetPerTenantLimit(1);

  auto [alice, alice_ok] = limiter.TryAcquireForUser("alice");
  EXPECT_TRUE(alice_ok);
  auto [alice2, alice2_ok] = limiter.TryAcquireForUser("alice");
  EXPECT_FALSE(alice2_ok);
  EXPECT_FALSE(alice2);
  auto [bob, bob_ok] = limiter.TryAcquireForUser("bob");
  EXPECT_TRUE(bob_ok);
  auto [carol, carol_ok] = limiter.TryAcquireForUser("carol");
  EXPECT_FALSE(carol_ok) << "the global limit is reached";

  // Alice's slot frees her tenant and the global count.
  alice();
  auto [carol2, carol2_ok] = limiter.TryAcquireForUser("carol");
  EXPECT_TRUE(carol2_ok);
  bob();
  carol2();

  // Without a per-tenant cap one user may take every slot.
  limiter.SetPerTenantLimit(0);
  auto [a1, ok1] = limiter.TryAcquireForUser("alice");
  auto [a2, ok2] = limiter.TryAcquireForUser("alice");
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  a1();
  a2();
  EXPECT_EQ(FreeSlots(limiter), 2);
}

TEST(ExecutionLimiterTest, ReleasingTwiceFreesOneSlot) {
  ExecutionLimiter limiter = NewExecutionLimiter(2);
  limiter.SetPerTenantLimit(1);
  auto [first, ok1] = limiter.TryAcquireForUser("alice");
  auto [second, ok2] = limiter.TryAcquire();
  ASSERT_TRUE(ok1 && ok2);
  first();
  first();
  ReleaseFunc copy = first;
  copy();
  EXPECT_EQ(FreeSlots(limiter), 1);
  // The tenant's count went back to zero exactly once: one more slot for alice, not two.
  auto [again, again_ok] = limiter.TryAcquireForUser("alice");
  EXPECT_TRUE(again_ok);
  second();
  auto [third, third_ok] = limiter.TryAcquireForUser("alice");
  EXPECT_FALSE(third_ok);
  again();
  EXPECT_EQ(FreeSlots(limiter), 2);
}

TEST(ExecutionLimiterTest, RestoreTakesASlotBeyondTheLimits) {
  ExecutionLimiter limiter = NewExecutionLimiter(1);
  limiter.SetPerTenantLimit(1);
  auto [held, ok] = limiter.TryAcquireForUser("alice");
  ASSERT_TRUE(ok);
  ReleaseFunc restored = limiter.RestoreForUser("alice");
  ASSERT_TRUE(restored);
  // Two slots are in use on a limit of one: releasing one still leaves the limiter full.
  held();
  EXPECT_EQ(FreeSlots(limiter), 0);
  restored();
  EXPECT_EQ(FreeSlots(limiter), 1);

  // A restored slot counts against its tenant.
  ExecutionLimiter wide = NewExecutionLimiter(3);
  wide.SetPerTenantLimit(1);
  ReleaseFunc background = wide.RestoreForUser(" alice ");
  auto [refused, refused_ok] = wide.TryAcquireForUser("alice");
  EXPECT_FALSE(refused_ok);
  background();
  auto [admitted, admitted_ok] = wide.TryAcquireForUser("alice");
  EXPECT_TRUE(admitted_ok);
  admitted();
}

TEST(ExecutionLimiterTest, TenantKeys) {
  EXPECT_EQ(ExecutionTenantForUser("alice"), "u_2bd806c97f0e00af");
  EXPECT_EQ(ExecutionTenantForUser(" \talice\n"), ExecutionTenantForUser("alice"));
  EXPECT_EQ(ExecutionTenantForUser(""), "");
  EXPECT_EQ(ExecutionTenantForUser(" \t "), "");

  struct Case {
    std::string session_id;
    std::string tenant;
  };
  const std::vector<Case> cases = {
      {"u_0123456789abcdef__session_1", "u_0123456789abcdef"},
      {"u_0123456789ABCDEF__x", "u_0123456789ABCDEF"},
      {"u_0123456789abcdef__a__b", "u_0123456789abcdef"},
      {"u_0123456789abcdef", ""},              // no "__"
      {"u_0123456789abcde__x", ""},            // 15 digits
      {"u_0123456789abcdef0__x", ""},          // 17 digits
      {"u_0123456789abcdeg__x", ""},           // not hexadecimal
      {"U_0123456789abcdef__x", ""},           // prefix is case-sensitive
      {"x_0123456789abcdef__x", ""},           //
      {"u__123456789abcdef__x", ""},           // the first "__" comes too early
      {"session_1700000000000_abcdef12", ""},  // a local session
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExecutionTenantForSession(c.session_id), c.tenant) << c.session_id;
  }
}

TEST(ExecutionLimiterTest, SessionsChargeTheirTenant) {
  ExecutionLimiter limiter = NewExecutionLimiter(3);
  limiter.SetPerTenantLimit(1);
  auto [first, ok1] = limiter.TryAcquireForSession("u_0123456789abcdef__one");
  auto [second, ok2] = limiter.TryAcquireForSession("u_0123456789abcdef__two");
  EXPECT_TRUE(ok1);
  EXPECT_FALSE(ok2) << "two sessions of one tenant share its cap";
  // IDs without a tenant prefix count against the global limit only.
  auto [plain1, ok3] = limiter.TryAcquireForSession("u_bad__one");
  auto [plain2, ok4] = limiter.TryAcquireForSession("u_bad__two");
  EXPECT_TRUE(ok3);
  EXPECT_TRUE(ok4);
  auto [over, ok5] = limiter.TryAcquireForSession("u_fedcba9876543210__x");
  EXPECT_FALSE(ok5) << "the global limit is reached";
  first();
  plain1();
  plain2();
  EXPECT_EQ(FreeSlots(limiter), 3);
}

TEST(ExecutionLimiterTest, WaiterGetsAReleasedSlot) {
  ExecutionLimiter limiter = NewExecutionLimiter(1);
  auto [held, ok] = limiter.TryAcquire();
  ASSERT_TRUE(ok);
  Result<ReleaseFunc> got = NewError("not run");
  {
    TaskGroup tasks;
    tasks.Go([&] { got = limiter.AcquireForUser(Background(), "alice"); });
    held();
  }
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(FreeSlots(limiter), 0);
  (*got)();
  EXPECT_EQ(FreeSlots(limiter), 1);
}

TEST(ExecutionLimiterTest, WaitEndsWithTheContext) {
  ExecutionLimiter limiter = NewExecutionLimiter(1);
  auto [held, ok] = limiter.TryAcquire();
  ASSERT_TRUE(ok);

  // Cancelled while waiting on a full limiter: the context's error, no slot.
  auto [ctx, cancel] = WithCancel(Background());
  Result<ReleaseFunc> got = NewError("not run");
  {
    TaskGroup tasks;
    tasks.Go([&, ctx = ctx] { got = limiter.Acquire(ctx); });
    cancel();
  }
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.err(), Canceled));

  // A deadline ends the wait the same way.
  auto [short_ctx, short_cancel] = WithTimeout(Background(), std::chrono::milliseconds(1));
  Result<ReleaseFunc> timed = limiter.AcquireForUser(short_ctx, "alice");
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(Is(timed.err(), DeadlineExceeded));
  short_cancel();

  // An ended context gets no slot even when one is free.
  held();
  Result<ReleaseFunc> after = limiter.Acquire(ctx);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(Is(after.err(), Canceled));
  EXPECT_EQ(FreeSlots(limiter), 1);
}

TEST(ExecutionLimiterTest, CapacityErrorText) {
  EXPECT_EQ(ErrExecutionCapacity.Message(), "web concurrent execution limit reached");
  EXPECT_TRUE(Is(Wrap(ErrExecutionCapacity, "sandbox exec"), ErrExecutionCapacity));
}

TEST(ExecutionLimiterTest, ContextValues) {
  const Context bg = Background();
  EXPECT_EQ(ExecutionUser(bg), "");
  EXPECT_EQ(ExecutionUser(WithExecutionUser(bg, "  bob \n")), "bob");
  EXPECT_FALSE(HasExecutionSlot(bg));
  EXPECT_TRUE(HasExecutionSlot(WithExecutionSlot(bg, [] { return true; })));
  EXPECT_FALSE(HasExecutionSlot(WithExecutionSlot(bg, [] { return false; })));
  EXPECT_FALSE(HasExecutionSlot(WithExecutionSlot(bg, nullptr)));
  // The function is asked at every check: a slot released later reads as gone.
  auto has = std::make_shared<std::atomic<bool>>(true);
  Context marked = WithExecutionSlot(bg, [has] { return has->load(); });
  EXPECT_TRUE(HasExecutionSlot(marked));
  has->store(false);
  EXPECT_FALSE(HasExecutionSlot(marked));

  SandboxIdentity identity;
  identity.UserID = "carol";
  identity.SessionID = "s1";
  const Context sandboxed = WithSandboxIdentity(bg, identity);
  EXPECT_EQ(ExecutionUser(sandboxed), "carol");
  // A stored execution user wins, also an empty one.
  EXPECT_EQ(ExecutionUser(WithExecutionUser(sandboxed, "dave")), "dave");
  EXPECT_EQ(ExecutionUser(WithExecutionUser(sandboxed, "  ")), "");
}

// Many tasks acquire, wait, restore and release at once, with some releases called twice from two
// tasks. Holders never exceed the limits, every waiter is served (a lost wake-up would hang the
// test), and at the end every slot is free again. Meaningful under ThreadSanitizer.
TEST(ExecutionLimiterTest, StressKeepsTheLimits) {
  constexpr int kLimit = 4;
  constexpr int kPerTenant = 2;
  constexpr int kThreads = 24;
  constexpr int kRounds = 200;
  ExecutionLimiter limiter = NewExecutionLimiter(kLimit);
  limiter.SetPerTenantLimit(kPerTenant);

  const std::vector<std::string> users = {"alice", "bob", "carol"};
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::vector<std::atomic<int>> per_user(users.size());
  std::atomic<bool> tenant_over_cap{false};
  std::atomic<int> waited{0}, tried{0}, cancelled{0};

  auto hold = [&](size_t user, const ReleaseFunc& release, bool twice) {
    const int now = ++holders;
    int seen = max_holders.load();
    while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
    }
    if (++per_user[user] > kPerTenant) tenant_over_cap = true;
    --per_user[user];
    --holders;
    if (!twice) {
      release();
      return;
    }
    std::thread other(release);
    release();
    other.join();
  };

  {
    TaskGroup tasks;
    for (int t = 0; t < kThreads; ++t) {
      tasks.Go([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const size_t user = static_cast<size_t>(t + i) % users.size();
          switch ((t + i) % 4) {
            case 0: {
              // The deadline only turns a lost wake-up into a failure instead of a hang.
              auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
              Result<ReleaseFunc> got = limiter.AcquireForUser(ctx, users[user]);
              cancel();
              ASSERT_TRUE(got.ok()) << "a waiter was never woken: " << got.err().Message();
              ++waited;
              hold(user, *got, i % 7 == 0);
              break;
            }
            case 1: {
              auto [release, ok] = limiter.TryAcquireForUser(users[user]);
              if (!ok) break;
              ++tried;
              hold(user, release, i % 5 == 0);
              break;
            }
            case 2: {
              // A wait that may end by cancellation from another task.
              auto [ctx, cancel] = WithCancel(Background());
              std::thread canceller(cancel);
              Result<ReleaseFunc> got = limiter.AcquireForUser(ctx, users[user]);
              canceller.join();
              if (!got.ok()) {
                ++cancelled;
                break;
              }
              hold(user, *got, false);
              break;
            }
            default: {
              // Restored work is not bound by the limits; it only has to give its slot back.
              ReleaseFunc restored = limiter.RestoreForUser(users[user]);
              restored();
              restored();
              break;
            }
          }
        }
      });
    }
  }
  EXPECT_LE(max_holders.load(), kLimit);
  EXPECT_FALSE(tenant_over_cap.load());
  EXPECT_EQ(waited.load(), kThreads * kRounds / 4);
  EXPECT_EQ(FreeSlots(limiter), kLimit);
  for (const std::string& user : users) {
    auto [a, ok1] = limiter.TryAcquireForUser(user);
    auto [b, ok2] = limiter.TryAcquireForUser(user);
    EXPECT_TRUE(ok1 && ok2) << user << ": the tenant table still counts a released slot";
    a();
    b();
  }
}

}  // namespace
}  // namespace quelt::tools
