/*
 * Runs the catalogue service against a local fake gateway and a temporary home directory, checking
 * results, status and error texts. Intervals and limiter spacing follow a fake clock that moves
 * only when a test advances it, so those tests need no real waiting. Each test sets what the
 * gateway serves before it refreshes, then compares the returned pair with the status and, where
 * it matters, with the number of requests the gateway saw.
 */
#include "modelcatalog/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/task.h"
#include "modelcatalog/cache.h"
#include "modelcatalog/errors.h"
#include "testutil/fake_model_gateway.h"
#include "testutil/temp_home.h"

namespace quelt::modelcatalog {
namespace {

using std::chrono::seconds;

// The result serves as both the answer and the expected bytes, so tests can compare it with Raw
// and with the cache file.
std::string Doc(std::initializer_list<const char*> ids) {
  std::vector<std::string> models;
  for (const char* id : ids) models.push_back(testutil::CatalogModelJSON(id));
  return testutil::CatalogDocumentJSON(models);
}

// Yields null when the error holds no CatalogError, so callers need an error known to be one
// before they dereference it.
const CatalogError* AsCatalog(const Error& err) { return As<CatalogError>(err); }

class ServiceTest : public ::testing::Test {
 protected:
  // FetchFailures also calls this directly: assigning the members replaces the gateway and home,
  // which gives every case a fresh request count and an empty cache directory.
  void SetUp() override {
    auto gw = testutil::StartFakeModelGateway();
    ASSERT_TRUE(gw.ok());
    gateway_ = std::move(*gw);
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
  }

  // The fake gateway speaks plain HTTP, which New refuses without AllowHTTPForTesting. The flag
  // also keeps the shared limiter out, so tests don't delay one another unless they pass a limiter
  // themselves.
  Options Base() {
    Options o;
    o.Origin = gateway_->Origin();
    o.AllowHTTPForTesting = true;
    o.CacheDir = home_->Join("cache/modelcatalog");
    o.Clock = &clock_;
    return o;
  }

  // For options that must be accepted; a refusal is recorded as a test failure and gives null.
  // ConstructionChecks calls New directly because it expects refusals.
  std::shared_ptr<Service> Make(Options o) {
    Result<std::shared_ptr<Service>> s = New(std::move(o));
    EXPECT_TRUE(s.ok()) << s.err().Message();
    return s.ok() ? *s : nullptr;
  }

  // Services keep a plain pointer to this clock. As a fixture member it outlives the services that
  // tests hold in local variables.
  FakeClock clock_;
  std::unique_ptr<testutil::FakeModelGateway> gateway_;
  std::unique_ptr<testutil::TempHome> home_;
};

TEST_F(ServiceTest, RefreshPublishesPersistsAndACacheLoadRestoresIt) {
  std::string doc = Doc({"a", "b"});
  gateway_->ServeCatalog(doc);
  auto s = Make(Base());
  auto [result, err] = s->Refresh(Background());
  // An Error converts to true when it is set, so ASSERT_FALSE here and below means that the call
  // succeeded.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(result.Published);
  EXPECT_TRUE(result.Persisted);
  EXPECT_EQ(result.Revision, 1u);
  ASSERT_EQ(gateway_->CatalogRequests().size(), 1u);
  EXPECT_EQ(gateway_->CatalogRequests()[0].header.Get("Accept"), "application/json");
  // The refresh sends several notifications into a one-slot channel, so the test asks only for one
  // token, not for a count.
  EXPECT_TRUE(s->Changes().TryRecv().has_value());

  Status st = s->Status();
  EXPECT_TRUE(st.HasSnapshot && st.Persisted && !st.Fetching);
  EXPECT_EQ(st.Source, "network");
  EXPECT_FALSE(st.FetchError);
  std::optional<Model> b = s->Lookup("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ID, "b");
  EXPECT_FALSE(s->Lookup("zz").has_value());

  // The cache file embeds the document byte for byte.
  std::string path = cachePath(home_->Join("cache/modelcatalog"), gateway_->Origin());
  Result<std::string> file = ReadFile(path);
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find(doc), std::string::npos);

  // LoadCache after the network was used is closed.
  EXPECT_EQ(s->LoadCache(Background()).err().Message(),
            "modelcatalog lifecycle: cache initialization closed");

  // A second service on the same directory and origin plays the part of a restart: it derives the
  // same cache path and finds the file the first one wrote.
  auto fresh = Make(Base());
  Result<bool> loaded = fresh->LoadCache(Background());
  ASSERT_TRUE(loaded.ok()) << loaded.err().Message();
  EXPECT_TRUE(*loaded);
  auto [snap, status] = fresh->View();
  EXPECT_EQ(snap.Source, "cache");
  // Revisions count publications within one service, so the restored snapshot is number 1 because
  // this service is new, not because the file says so.
  EXPECT_EQ(snap.Revision, 1u);
  EXPECT_EQ(snap.Catalog.Data.size(), 2u);
  EXPECT_EQ(snap.Catalog.Raw, doc);
  EXPECT_TRUE(status.Persisted);
}

TEST_F(ServiceTest, LoadCacheWithoutFileOrWithABrokenOne) {
  auto s = Make(Base());
  Result<bool> loaded = s->LoadCache(Background());
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(s->Status().HasSnapshot);
  EXPECT_FALSE(s->Status().CacheError);

  std::string path = cachePath(home_->Join("cache/modelcatalog"), gateway_->Origin());
  // No refresh has run here to write a cache file, so the test creates the directory itself.
  ASSERT_FALSE(MkdirAll(home_->Join("cache/modelcatalog"), 0700));
  // The envelope comes from encodeCache, so the fault lies in the document inside it, which lacks
  // its models.
  ASSERT_FALSE(
      WriteFile(path, *encodeCache(gateway_->Origin(), clock_.Now(), R"({"object":"list"})")));
  // Calling LoadCache twice is allowed as long as no refresh has started, since only network use
  // closes it.
  loaded = s->LoadCache(Background());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.err().Message(), "modelcatalog cache_read: cache unavailable or invalid");
  EXPECT_TRUE(s->Status().CacheError);
}

// Each row serves one kind of answer and names the exact message expected from both Refresh and
// the status. The last two parts use separate services, because they look into the error's cause.
TEST_F(ServiceTest, FetchFailures) {
  struct Row {
    const char* name;
    std::function<void(testutil::FakeModelGateway&)> serve;
    int64_t max_bytes;
    std::string want;  // empty: success
  };
  const std::string doc = Doc({"a"});
  // The size rows sit on both sides of the limit: with max_bytes equal to size the document
  // passes, with size - 1 it is one byte too long. The gzip rows use the same two limits, which
  // shows that the inflated length is what counts. A max_bytes of 0 selects the default.
  const int64_t size = static_cast<int64_t>(doc.size());
  const Row rows[] = {
      {"redirect", [](auto& g) { g.ServeRedirect("https://elsewhere.example/"); }, 0,
       "modelcatalog http_status: unexpected status 302"},
      {"brotli", [&](auto& g) { g.ServeEncoding("br", doc); }, 0,
       "modelcatalog network: unsupported content encoding"},
      {"exactly max", [&](auto& g) { g.ServeCatalog(doc); }, size, ""},
      {"one over max", [&](auto& g) { g.ServeCatalog(doc); }, size - 1,
       "modelcatalog json: catalog body too large"},
      {"gzip", [&](auto& g) { g.ServeGzip(doc); }, size, ""},
      {"gzip measured decompressed", [&](auto& g) { g.ServeGzip(doc); }, size - 1,
       "modelcatalog json: catalog body too large"},
      {"not gzip", [&](auto& g) { g.ServeEncoding("gzip", doc); }, 0,
       "modelcatalog network: invalid compressed body"},
      {"server error", [](auto& g) { g.ServeStatus(503, "120"); }, 0,
       "modelcatalog http_status: unexpected status 503"},
      {"invalid catalogue", [](auto& g) { g.ServeCatalog(R"({"object":"list"})"); }, 0,
       "modelcatalog contract: response schema mismatch"},
  };
  for (const Row& row : rows) {
    SetUp();
    row.serve(*gateway_);
    Options o = Base();
    o.MaxBytes = row.max_bytes;
    // Memory-only, so a successful row must report Published without Persisted.
    o.MemoryOnly = true;
    auto s = Make(o);
    auto [result, err] = s->Refresh(Background());
    if (row.want.empty()) {
      EXPECT_FALSE(err) << row.name << ": " << err.Message();
      EXPECT_TRUE(result.Published) << row.name;
      EXPECT_FALSE(result.Persisted) << row.name;
    } else {
      EXPECT_EQ(err.Message(), row.want) << row.name;
      EXPECT_FALSE(result.Published) << row.name;
      EXPECT_EQ(s->Status().FetchError.Message(), row.want) << row.name;
    }
  }
  // A slow answer runs into the fetch's time limit.
  SetUp();
  gateway_->ServeSlow(doc, std::chrono::seconds(30));
  Options slow = Base();
  // Nothing advances clock_ here, so these 100 ms pass in real time and the 30 s answer never
  // arrives. The message names the GET, meaning the limit struck before a response was returned,
  // and Is finds the deadline further down the chain.
  slow.Timeout = std::chrono::milliseconds(100);
  auto [slow_result, slow_err] = Make(slow)->Refresh(Background());
  EXPECT_FALSE(slow_result.Published);
  EXPECT_EQ(slow_err.Message(), "modelcatalog network: catalog GET failed");
  EXPECT_TRUE(Is(slow_err, DeadlineExceeded)) << slow_err.Message();

  // The status failure carries the Retry-After wish for the limiter.
  SetUp();
  gateway_->ServeStatus(429, "120");
  auto [unused, err] = Make(Base())->Refresh(Background());
  // The statusError is the cause inside the CatalogError, so As has to search the chain to reach
  // it.
  const statusError* status = As<statusError>(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code(), 429);
  EXPECT_EQ(status->retry_after(), seconds(120));
}

// Publication comes before the write, so a failing write must leave the new snapshot readable and
// return Published together with an error.
TEST_F(ServiceTest, FailedWriteKeepsThePublication) {
  gateway_->ServeCatalog(Doc({"a"}));
  Options o = Base();
  // Takes the place of the default writer, so the failure doesn't depend on the state of the disk.
  o.AtomicWrite = [](const std::string&, std::string_view) { return NewError("disk full"); };
  auto s = Make(o);
  auto [result, err] = s->Refresh(Background());
  EXPECT_TRUE(result.Published);
  EXPECT_FALSE(result.Persisted);
  EXPECT_EQ(err.Message(), "modelcatalog cache_write: snapshot published but persistence failed");
  // The outer message is fixed text; the writer's own error is kept as the cause.
  EXPECT_EQ(AsCatalog(err)->cause().Message(), "disk full");
  EXPECT_FALSE(s->Status().Persisted);
  EXPECT_TRUE(s->Snapshot().has_value());
}

TEST_F(ServiceTest, LimiterSpacesRefreshes) {
  // One limiter is shared by the first two services. Its state belongs to the origin, so what
  // failing does also counts against s.
  Limiter limiter(LimiterOptions{seconds(30), seconds(10), seconds(300)});
  Options o = Base();
  o.Limiter = &limiter;
  o.MemoryOnly = true;

  // Without a snapshot a refused refresh reports the deferral, or the earlier failure.
  gateway_->ServeStatus(503);
  auto failing = Make(o);
  auto [r1, e1] = failing->Refresh(Background());
  EXPECT_EQ(e1.Message(), "modelcatalog http_status: unexpected status 503");
  // The clock hasn't moved, so this attempt is deferred. The status already holds the 503, and
  // that is returned in place of the deferral text; the request count of 1 proves that nothing was
  // sent.
  auto [r2, e2] = failing->Refresh(Background());
  EXPECT_EQ(e2.Message(), "modelcatalog http_status: unexpected status 503");
  EXPECT_EQ(gateway_->CatalogRequests().size(), 1u);
  EXPECT_EQ(failing->LoadCache(Background()).err().Message(),
            "modelcatalog lifecycle: cache initialization closed");

  // Moves past the wait left by the failed request; without it the first refresh of s would be
  // deferred too.
  clock_.Advance(seconds(30));
  gateway_->ServeCatalog(Doc({"a"}));
  auto s = Make(o);
  auto [r3, e3] = s->Refresh(Background());
  ASSERT_FALSE(e3) << e3.Message();
  // With a snapshot, a refused refresh is quiet.
  auto [r4, e4] = s->Refresh(Background());
  EXPECT_FALSE(e4);
  EXPECT_FALSE(r4.Published);
  EXPECT_EQ(gateway_->CatalogRequests().size(), 2u);

  // A new limiter has no history, so other is admitted although the clock stands still. The next
  // service has neither a snapshot nor an earlier failure, and is deferred because of other's
  // success, which is the one case that yields the "recent request" text.
  Limiter fresh(LimiterOptions{seconds(30), seconds(10), seconds(300)});
  o.Limiter = &fresh;
  auto other = Make(o);
  ASSERT_FALSE(other->Refresh(Background()).second);
  auto [r5, e5] = Make(o)->Refresh(Background());
  EXPECT_EQ(e5.Message(),
            "modelcatalog http_status: catalog request deferred after a recent request");
}

TEST_F(ServiceTest, ConstructionChecks) {
  struct Row {
    const char* name;
    std::function<void(Options&)> edit;
    std::string want;
  };
  // Each edit spoils one option of an otherwise valid set. The empty directory is refused even
  // when memory-only is on. The max bytes value is one above the accepted 9223372036854710270.
  // Clearing the HTTP flag makes the gateway's own http origin invalid.
  const Row rows[] = {
      {"empty cache dir", [](Options& o) { o.CacheDir.clear(), o.MemoryOnly = true; },
       "modelcatalog lifecycle: invalid options"},
      {"negative timeout", [](Options& o) { o.Timeout = seconds(-1); },
       "modelcatalog lifecycle: invalid options"},
      {"negative interval", [](Options& o) { o.RefreshInterval = seconds(-1); },
       "modelcatalog lifecycle: invalid options"},
      {"max bytes", [](Options& o) { o.MaxBytes = 9223372036854710271LL; },
       "modelcatalog lifecycle: invalid options"},
      {"http without test mode", [](Options& o) { o.AllowHTTPForTesting = false; },
       "modelcatalog lifecycle: invalid Origin"},
  };
  for (const Row& row : rows) {
    Options o = Base();
    row.edit(o);
    Result<std::shared_ptr<Service>> s = New(o);
    ASSERT_FALSE(s.ok()) << row.name;
    EXPECT_EQ(s.err().Message(), row.want) << row.name;
  }
}

TEST_F(ServiceTest, RunRefreshesOnTheIntervalAndOnlyOnce) {
  gateway_->ServeCatalog(Doc({"a"}));
  Options o = Base();
  o.MemoryOnly = true;
  o.RefreshInterval = seconds(60);
  auto s = Make(o);
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> second_refused{false};
  std::thread loop([&, ctx = ctx] { s->Run(ctx).IgnoreError(); });
  // Waiting for the timer proves two things: Run has already set running_, so the second call must
  // be refused, and the clock advance below has a timer to fire.
  ASSERT_FALSE(clock_.BlockUntilWaiters(1, Background()));
  // A second loop is refused while the first runs.
  Error again = s->Run(ctx);
  second_refused = again.Message() == "modelcatalog lifecycle: refresh loop already running";
  EXPECT_TRUE(second_refused);
  // Exactly one interval after the loop began, which makes the first periodic refresh due.
  clock_.Advance(seconds(60));
  // The request may arrive while the refresh is still working on the answer, so its completion is
  // awaited separately below.
  ASSERT_FALSE(gateway_->server().WaitForRequests(Background(), 1));
  // Wait for the loop to arm its next timer after the refresh, then end it.
  while (s->Status().LastCompleted.IsZero()) std::this_thread::yield();
  ASSERT_FALSE(clock_.BlockUntilWaiters(1, Background()));
  // A manual refresh just now makes the next periodic one due an interval later.
  ASSERT_FALSE(s->Refresh(Background()).second);
  // One periodic and one manual request; the clock hasn't moved since, so the loop can't have
  // added a third.
  EXPECT_EQ(gateway_->CatalogRequests().size(), 2u);
  // Must come before join: the loop is waiting on a fake timer that nobody will advance again, so
  // only cancelling ends it.
  cancel();
  loop.join();
  EXPECT_EQ(s->Status().Revision, 2u);
}

TEST_F(ServiceTest, ConcurrentRefreshesAndReaders) {
  gateway_->ServeGzip(Doc({"a", "b", "c"}));
  Options o = Base();
  o.MemoryOnly = true;
  auto s = Make(o);
  std::vector<std::thread> threads;
  std::atomic<int> published{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // A refusal would show up as an error or a missing publication, so eight clean results mean
      // that every call waited its turn at the gate.
      auto [result, err] = s->Refresh(Background());
      EXPECT_FALSE(err) << err.Message();
      if (result.Published) ++published;
      auto [snap, status] = s->View();
      EXPECT_EQ(snap.Catalog.Data.size(), 3u);
      // Another thread may publish between this thread's Refresh and View, so the snapshot is
      // compared with the status taken alongside it, not with result.Revision.
      EXPECT_EQ(snap.Revision, status.Revision);
    });
  }
  for (std::thread& t : threads) t.join();
  // Without a limiter every refresh fetches, one at a time through the gate.
  EXPECT_EQ(published.load(), 8);
  // Each publication adds one, so a lost or doubled update would show as a number other than 8.
  EXPECT_EQ(s->Status().Revision, 8u);
  EXPECT_EQ(gateway_->CatalogRequests().size(), 8u);
}

}  // namespace
}  // namespace quelt::modelcatalog
