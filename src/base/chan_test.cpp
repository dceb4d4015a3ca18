#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/task.h"

namespace quelt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPatience = seconds(30);

// A context that ends the test's wait instead of hanging it when something is broken.
struct Patient {
  Patient() { std::tie(ctx, cancel) = WithTimeout(Background(), kPatience); }
  Context ctx;
  CancelFunc cancel;
};

TEST(Chan, QueuesInOrderWithinCapacity) {
  Chan<std::string> c(2);
  EXPECT_EQ(c.Cap(), 2u);
  EXPECT_TRUE(c.TrySend("a"));
  EXPECT_TRUE(c.Send(Background(), "b").ok());
  EXPECT_FALSE(c.TrySend("c"));
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.TryRecv(), "a");
  EXPECT_EQ(c.Recv(Background()), "b");
  EXPECT_FALSE(c.TryRecv());
  EXPECT_EQ(Chan<int>(0).Cap(), 1u);  // no rendezvous channels: at least one slot

  // Copies are handles to the same channel.
  Chan<std::string> copy = c;
  EXPECT_TRUE(copy == c);
  EXPECT_TRUE(copy.TrySend("x"));
  EXPECT_EQ(c.TryRecv(), "x");
  EXPECT_FALSE(Chan<std::string>(2) == c);
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> c(1);
  ASSERT_TRUE(c.Send(Background(), std::make_unique<int>(7)).ok());
  std::optional<std::unique_ptr<int>> v = c.Recv(Background());
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> c(3);
  ASSERT_TRUE(c.TrySend(1));
  ASSERT_TRUE(c.TrySend(2));
  c.Close();
  c.Close();  // twice is harmless
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(c.TrySend(3));
  EXPECT_TRUE(Is(c.Send(Background(), 3), ErrClosed));
  EXPECT_EQ(c.Recv(Background()), 1);
  EXPECT_EQ(c.Recv(Background()), 2);
  EXPECT_FALSE(c.Recv(Background()));
  EXPECT_FALSE(c.Recv(Background()));
}

TEST(Chan, BlockedRecvEndsWithCancellation) {
  Chan<int> c(1);
  auto [ctx, cancel] = WithCancel(Background());
  Chan<bool> result(1);
  TaskGroup tasks;
  tasks.Go([&, ctx = ctx] { result.TrySend(c.Recv(ctx).has_value()); });
  cancel();
  Patient p;
  EXPECT_EQ(result.Recv(p.ctx), false);
  tasks.Wait();
  // A value sent afterwards is still there for the next receiver: the cancelled one took none.
  ASSERT_TRUE(c.TrySend(5));
  EXPECT_EQ(c.Recv(ctx), 5);  // a ready value wins over an ended context
  auto [timed, cancel_timed] = WithTimeout(Background(), milliseconds(5));
  EXPECT_FALSE(c.Recv(timed));
  EXPECT_TRUE(timed.Done());
}

TEST(Chan, BlockedRecvEndsWithClose) {
  Chan<int> c(1);
  Chan<int> got(4);
  Patient p;
  TaskGroup tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.Go([&] {
      std::optional<int> v = c.Recv(p.ctx);
      got.TrySend(v ? *v : -1);
    });
  }
  ASSERT_TRUE(c.Send(p.ctx, 9).ok());
  c.Close();
  tasks.Wait();
  std::vector<int> seen;
  while (auto v = got.TryRecv()) seen.push_back(*v);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{-1, -1, 9}));
  EXPECT_FALSE(p.ctx.Done());  // they ended because of Close, not the time-out
}

TEST(Chan, SendOnFullWaitsForRoom) {
  Chan<int> c(1);
  ASSERT_TRUE(c.TrySend(1));
  Patient p;
  Chan<Error> sent(1);
  TaskGroup tasks;
  tasks.Go([&] { sent.TrySend(c.Send(p.ctx, 2)); });
  EXPECT_EQ(c.Recv(p.ctx), 1);
  std::optional<Error> err = sent.Recv(p.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->ok());
  EXPECT_EQ(c.Recv(p.ctx), 2);
  tasks.Wait();
}

TEST(Chan, SendOnFullEndsWithCancellationOrClose) {
  Chan<int> c(1);
  ASSERT_TRUE(c.TrySend(1));
  Patient p;
  auto [ctx, cancel] = WithCancel(p.ctx);
  Chan<Error> sent(2);
  TaskGroup tasks;
  tasks.Go([&, ctx = ctx] { sent.TrySend(c.Send(ctx, 2)); });
  cancel();
  std::optional<Error> err = sent.Recv(p.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, Canceled));
  tasks.Wait();
  EXPECT_EQ(c.Len(), 1u);  // the cancelled send queued nothing

  tasks.Go([&] { sent.TrySend(c.Send(p.ctx, 3)); });
  c.Close();
  err = sent.Recv(p.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrClosed));
  tasks.Wait();
  EXPECT_EQ(c.Recv(p.ctx), 1);
  EXPECT_FALSE(c.Recv(p.ctx));

  // An ended context fails a send that would wait, not one that has room.
  Chan<int> room(1);
  EXPECT_TRUE(room.Send(ctx, 1).ok());
  EXPECT_TRUE(Is(room.Send(ctx, 2), Canceled));
}

// A batch goes out in order as room appears, and a receiver takes what is queued at once.
TEST(Chan, BatchesMoveManyValuesPerHandOver) {
  Patient p;
  Chan<std::string> c(3);
  std::vector<std::string> values;
  for (int i = 0; i < 10; ++i) values.push_back(std::to_string(i));
  Chan<Error> sent(1);
  TaskGroup tasks;
  tasks.Go([&] { sent.TrySend(c.SendBatch(p.ctx, values)); });
  std::vector<std::string> got;
  while (got.size() < 10) {
    const size_t before = got.size();
    const size_t n = c.RecvBatch(p.ctx, got, 2);
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, 2u);  // never more than asked for
    EXPECT_EQ(got.size(), before + n);
  }
  EXPECT_EQ(sent.Recv(p.ctx), Error());
  tasks.Wait();
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got, want);

  // The receiver's batch ends with the channel: what was queued first, then 0.
  ASSERT_TRUE(c.SendBatch(p.ctx, std::span<std::string>(want).subspan(0, 2)).ok());
  c.Close();
  got.clear();
  EXPECT_EQ(c.RecvBatch(p.ctx, got, 64), 2u);
  EXPECT_EQ(c.RecvBatch(p.ctx, got, 64), 0u);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1"}));
}

TEST(Chan, BatchSendEndsWithCancellationOrClose) {
  Patient p;
  Chan<int> c(2);
  auto [ctx, cancel] = WithCancel(p.ctx);
  std::vector<int> values = {1, 2, 3, 4};
  Chan<Error> sent(1);
  TaskGroup tasks;
  tasks.Go([&, ctx = ctx] { sent.TrySend(c.SendBatch(ctx, values)); });
  // The first two fit; the sender then waits for room until its context ends.
  std::vector<int> got;
  ASSERT_EQ(c.RecvBatch(p.ctx, got, 1), 1u);
  cancel();
  std::optional<Error> err = sent.Recv(p.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, Canceled)) << err->Message();
  tasks.Wait();
  while (std::optional<int> v = c.TryRecv()) got.push_back(*v);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got, std::vector<int>(values.begin(), values.begin() + got.size()));
  EXPECT_LT(got.size(), 4u);

  c.Close();
  EXPECT_TRUE(Is(c.SendBatch(p.ctx, values), ErrClosed));
  // A receiver whose context ended takes nothing.
  Chan<int> open(1);
  ASSERT_TRUE(open.TrySend(1));
  EXPECT_EQ(open.RecvBatch(ctx, got, 8), 1u);  // a ready value wins over an ended context
  EXPECT_EQ(open.RecvBatch(ctx, got, 8), 0u);
}

// The queue wraps around and grows while values are in it, and gives memory back once drained
// after a large burst; none of that may lose, repeat or reorder a value.
TEST(Chan, OrderSurvivesWrapGrowthAndShrink) {
  Chan<std::string> c(1000);
  int next_in = 0;
  int next_out = 0;
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(c.TrySend(std::to_string(next_in++)));
  };
  auto recv = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(c.TryRecv(), std::to_string(next_out++));
  };
  for (int round = 0; round < 40; ++round) {  // net +2 per round: wraps and grows repeatedly
    send(5);
    recv(3);
  }
  EXPECT_EQ(c.Len(), 80u);
  send(600);  // beyond what an emptied queue keeps
  recv(680);
  EXPECT_FALSE(c.TryRecv());
  send(1000);
  EXPECT_FALSE(c.TrySend("over"));
  recv(999);
  send(3);
  recv(4);
  EXPECT_EQ(c.Len(), 0u);
}

// Wake-ups of several waiters are not lost when notifications fold together: one waiter's
// context ending leaves the others waiting for values, and Close ends every blocked sender.
TEST(Chan, SeveralWaitersUnderCancellationAndClose) {
  Patient p;
  Chan<int> c(1);
  auto [lone, cancel_lone] = WithCancel(p.ctx);
  Chan<int> got(8);
  TaskGroup tasks;
  tasks.Go([&, lone = lone] { got.TrySend(c.Recv(lone).value_or(-1)); });
  for (int i = 0; i < 3; ++i) {
    tasks.Go([&] { got.TrySend(c.Recv(p.ctx).value_or(-2)); });
  }
  cancel_lone();
  EXPECT_EQ(got.Recv(p.ctx), -1);
  for (int v = 1; v <= 3; ++v) ASSERT_TRUE(c.Send(p.ctx, v).ok());
  tasks.Wait();
  std::vector<int> seen;
  while (auto v = got.TryRecv()) seen.push_back(*v);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

  ASSERT_TRUE(c.TrySend(0));
  Chan<Error> sent(4);
  for (int i = 0; i < 4; ++i) tasks.Go([&] { sent.TrySend(c.Send(p.ctx, 1)); });
  c.Close();
  tasks.Wait();
  for (int i = 0; i < 4; ++i) {
    std::optional<Error> err = sent.TryRecv();
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, ErrClosed)) << err->Message();
  }
  EXPECT_EQ(c.Recv(p.ctx), 0);
  EXPECT_FALSE(c.Recv(p.ctx));
  EXPECT_FALSE(p.ctx.Done());
}

TEST(Select, PicksTheReadyCase) {
  Chan<int> a(1), b(1);
  Chan<std::string> out(1);
  Patient p;
  std::optional<int> from_b;
  bool sent = false;
  ASSERT_TRUE(b.TrySend(7));
  // b has a value and out has room: either may fire, exactly one does.
  int which = Select(p.ctx, OnRecv(a, [](std::optional<int>) { ADD_FAILURE() << "a was empty"; }),
                     OnRecv(b, [&](std::optional<int> v) { from_b = v; }),
                     OnSend(out, std::string("x"), [&] { sent = true; }));
  if (which == 1) {
    EXPECT_EQ(from_b, 7);
    EXPECT_FALSE(sent);
    EXPECT_EQ(out.Len(), 0u);
  } else {
    EXPECT_EQ(which, 2);
    EXPECT_TRUE(sent);
    EXPECT_FALSE(from_b);
    EXPECT_EQ(out.TryRecv(), "x");
    EXPECT_EQ(b.TryRecv(), 7);  // the case that did not fire took nothing
  }

  // A closed channel's case fires with nullopt.
  a.Close();
  bool got_close = false;
  EXPECT_EQ(Select(p.ctx, OnRecv(a, [&](std::optional<int> v) { got_close = !v; })), 0);
  EXPECT_TRUE(got_close);

  // Nothing ready: TrySelect says so at once.
  Chan<int> empty(1);
  EXPECT_EQ(TrySelect(OnRecv(empty, [](std::optional<int>) {})), -1);
}

TEST(Select, WaitsForAnyChannelOrTheContext) {
  Chan<int> a(1), b(1);
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Patient p;
  TaskGroup tasks;
  std::optional<int> got;
  tasks.Go([&] { ASSERT_TRUE(b.Send(p.ctx, 42).ok()); });
  int which = Select(p.ctx, OnRecv(a, [&](std::optional<int> v) { got = v; }),
                     OnRecv(b, [&](std::optional<int> v) { got = v; }),
                     OnSend(full, 1, [] { ADD_FAILURE(); }));
  tasks.Wait();
  EXPECT_EQ(which, 1);
  EXPECT_EQ(got, 42);

  // Room appearing on a full channel fires its send case.
  tasks.Go([&] { EXPECT_EQ(full.Recv(p.ctx), 0); });
  bool sent = false;
  EXPECT_EQ(
      Select(p.ctx, OnRecv(a, [](std::optional<int>) {}), OnSend(full, 5, [&] { sent = true; })),
      1);
  tasks.Wait();
  EXPECT_TRUE(sent);
  EXPECT_EQ(full.TryRecv(), 5);

  // The context ending wins when no channel becomes ready; nothing is taken or queued.
  auto [ctx, cancel] = WithCancel(p.ctx);
  ASSERT_TRUE(full.TrySend(9));
  tasks.Go([cancel = cancel] { cancel(); });
  EXPECT_EQ(Select(ctx, OnRecv(a, [](std::optional<int>) { ADD_FAILURE(); }),
                   OnSend(full, 1, [] { ADD_FAILURE(); })),
            -1);
  tasks.Wait();
  EXPECT_EQ(full.Len(), 1u);
  EXPECT_EQ(Select(ctx), -1);  // no cases: only the context
}

TEST(Select, ChoosesFairlyAmongReadyCases) {
  Chan<int> a(1), b(1);
  int picks[2] = {0, 0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(a.TrySend(1) || a.Len() == 1);
    ASSERT_TRUE(b.TrySend(2) || b.Len() == 1);
    int which = Select(Background(), OnRecv(a, [](std::optional<int>) {}),
                       OnRecv(b, [](std::optional<int>) {}));
    ASSERT_GE(which, 0);
    ++picks[which];
  }
  EXPECT_GT(picks[0], 20);
  EXPECT_GT(picks[1], 20);
}

// Producers and consumers on small channels, with Select-based consumers over two channels and
// cancellation racing the sends: every value that a send reported as queued is received exactly
// once, and no other.
TEST(ChanStress, ProducersConsumersAndCancellation) {
  for (int round = 0; round < 10; ++round) {
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 400;
    Chan<int> a(4), b(2);
    Patient p;
    auto [produce_ctx, stop_producing] = WithCancel(p.ctx);
    std::vector<std::vector<int>> sent(kProducers);
    std::vector<std::vector<int>> received(kConsumers + 1);
    TaskGroup producers, consumers;
    for (int i = 0; i < kProducers; ++i) {
      producers.Go([&, i, ctx = produce_ctx] {
        std::minstd_rand rng(round * 100 + i);
        for (int k = 0; k < kPerProducer; ++k) {
          int v = i * kPerProducer + k;
          const Chan<int>& c = (rng() % 2) ? a : b;
          Error err;
          if (rng() % 4 == 0) {
            bool queued = false;
            if (Select(ctx, OnSend(c, v, [&] { queued = true; })) < 0) err = ctx.Err();
            if (queued) sent[i].push_back(v);
          } else {
            err = c.Send(ctx, v);
            if (err.ok()) sent[i].push_back(v);
          }
          if (err) {
            EXPECT_TRUE(Is(err, Canceled)) << err.Message();
            return;
          }
        }
      });
    }
    for (int i = 0; i < kConsumers; ++i) {
      consumers.Go([&, i] {
        // Select over both channels until both are closed and drained.
        bool a_open = true, b_open = true;
        while (a_open || b_open) {
          auto take = [&](bool& open) {
            return [&](std::optional<int> v) {
              if (v) {
                received[i].push_back(*v);
              } else {
                open = false;
              }
            };
          };
          int which;
          if (a_open && b_open) {
            which = Select(p.ctx, OnRecv(a, take(a_open)), OnRecv(b, take(b_open)));
          } else if (a_open) {
            which = Select(p.ctx, OnRecv(a, take(a_open)));
          } else {
            which = Select(p.ctx, OnRecv(b, take(b_open)));
          }
          ASSERT_GE(which, 0) << "consumer timed out";
        }
      });
    }
    // A plain Recv consumer on one channel, stopping at close.
    consumers.Go([&] {
      while (std::optional<int> v = a.Recv(p.ctx)) received[kConsumers].push_back(*v);
    });
    // Cancel part-way through in some rounds.
    if (round % 2 == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      stop_producing();
    }
    producers.Wait();
    a.Close();
    b.Close();
    consumers.Wait();
    ASSERT_FALSE(p.ctx.Done()) << "timed out";

    std::vector<int> all_sent, all_received;
    for (auto& s : sent) all_sent.insert(all_sent.end(), s.begin(), s.end());
    for (auto& r : received) all_received.insert(all_received.end(), r.begin(), r.end());
    std::sort(all_sent.begin(), all_sent.end());
    std::sort(all_received.begin(), all_received.end());
    EXPECT_EQ(all_received, all_sent);
    if (round % 2 == 0) {
      EXPECT_EQ(all_sent.size(), size_t{kProducers * kPerProducer});
    }
  }
}

}  // namespace
}  // namespace quelt
