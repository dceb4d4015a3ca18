/*
 * Checks how session IDs are accepted and how a Manager creates, finds, moves aside and deletes
 * session folders and their database rows. Most tests build a Manager over the fixture's data
 * folder, take a Session from Get, then compare three views: the Session, the entries on disk, and
 * the SQLite store opened on the same root. An Error tests true when it is set, so ASSERT_FALSE
 * around a call asserts that it succeeded. Get returns a Session even when it must refuse; the
 * reason then sits in the session's fence, read through Internals::fenced, and Append fails on
 * that session too.
 */
#include "session/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/path.h"
#include "base/regexp.h"
#include "localization/catalog.h"
#include "session/errors.h"
#include "session/ids.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::Contents;
using testing::DataDir;
using testing::Line;
using testing::Msg;
using testing::QueryInt;

TEST(SessionIDTest, ValidateSessionID) {
  struct Case {
    std::string raw;
    std::string want;  // "" when refused
    std::string error;
  };
  // White space at the ends is trimmed, but a tab inside the ID is refused. The entry with a NUL
  // passes its length of 3, because a string built from the bare literal would stop at the NUL and
  // become the valid ID "a". In "a\x01z" the z also ends the hex escape, since it is not a hex
  // digit.
  const std::vector<Case> cases = {
      {" abc \n", "abc", ""},
      {"wechat:123", "wechat:123", ""},
      {"feishu_x", "feishu_x", ""},
      {"session_1734300000000_9f3a0c1e", "session_1734300000000_9f3a0c1e", ""},
      {"", "", "session_id is required"},
      {" \t\n", "", "session_id is required"},
      {".", "", "invalid session_id"},
      {"..", "", "invalid session_id"},
      {"a..b", "", "invalid session_id"},
      {"a/b", "", "invalid session_id"},
      {"/a", "", "invalid session_id"},
      {"a\\b", "", "invalid session_id"},
      // The store's own entries and hidden names, and control characters.
      {"sessions.db", "", "invalid session_id"},
      {"sessions.db-wal", "", "invalid session_id"},
      {"sessions.db-shm", "", "invalid session_id"},
      {"sessions.db-journal", "", "invalid session_id"},
      {".deleted", "", "invalid session_id"},
      {".quelt-data", "", "invalid session_id"},
      {".sessions-db", "", "invalid session_id"},
      {".x", "", "invalid session_id"},
      {std::string("a\0b", 3), "", "invalid session_id"},
      {"a\x01z", "", "invalid session_id"},
      {"a\tb", "", "invalid session_id"},
      {"a\x7f", "", "invalid session_id"},
  };
  for (const Case& c : cases) {
    // Names the raw ID in a failure message, as the loop's checks share the same lines.
    SCOPED_TRACE(c.raw);
    Result<std::string> got = ValidateSessionID(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.err().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Message(), c.error);
    }
  }
}

TEST(SessionIDTest, SessionDirAndNewSessionID) {
  Result<std::string> dir = SessionDir("rel/data", "abc");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(filepath::IsAbs(*dir));
  // The expected path is built from the working directory at run time, so the check holds wherever
  // the test is started.
  EXPECT_EQ(*dir, filepath::Join(*filepath::Abs("rel/data"), "abc"));
  EXPECT_EQ(SessionDir("/d", "a/b").err().Message(), "invalid session_id");

  // Decimal digits, an underscore and exactly eight lower-case hex digits; the anchors rule out
  // anything before or after.
  Result<Regexp> form = Regexp::Compile("^session_[0-9]+_[0-9a-f]{8}$");
  ASSERT_TRUE(form.ok());
  const std::string id = NewSessionID();
  EXPECT_TRUE(form->MatchString(id)) << id;
  EXPECT_NE(NewSessionID(), id);
  // The digits are the clock's time in milliseconds: 1734300000 seconds become 1734300000000.
  const FakeClock clock(Time::Unix(1734300000, 0));
  EXPECT_TRUE(NewSessionID(clock).starts_with("session_1734300000000_"));
}

// googletest builds a new fixture for each test, so no test sees another's DataDir object. A
// Manager held in a test body is destroyed before data_ and ctx_, which it was using.
class SessionManagerTest : public ::testing::Test {
 protected:
  Context ctx_ = Background();
  DataDir data_;
};

TEST_F(SessionManagerTest, FirstGetCreatesAndRecognisesTheDataFolder) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  EXPECT_FALSE(manager->StorageErr());
  std::shared_ptr<Session> s = manager->Get(ctx_, "web", "s1");
  EXPECT_FALSE(Internals::fenced(*s)) << Internals::fenced(*s).Message();
  EXPECT_TRUE(Stat(data_.Path("s1"))->IsDir());
  Result<std::string> marker = ReadFile(data_.Path(".quelt-data"));
  ASSERT_TRUE(marker.ok());
  // Pins the marker's exact size, so a change to what is written there shows up here.
  EXPECT_EQ(marker->size(), 149u);
  EXPECT_EQ(Stat(data_.Path(".quelt-data"))->Perm(), 0644u);
  EXPECT_TRUE(Lstat(data_.Path("s1/.in-sessions-db")).ok());
  // Compares pointers: the ID is trimmed before the lookup, so " s1 " finds the Session already
  // handed out for "s1" and not a second one for the same folder.
  EXPECT_EQ(manager->Get(ctx_, "web", " s1 ").get(), s.get());
}

TEST_F(SessionManagerTest, ReplacedDataFolderIsNeverTakenForTheRealOne) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  ASSERT_FALSE(Internals::fenced(*manager->Get(ctx_, "web", "s1")));
  ASSERT_FALSE(CloseDatabase(data_.root()));
  ASSERT_FALSE(Rename(data_.root(), data_.root() + "-away"));
  // The root path now names an empty folder, while the real one, with its marker and database,
  // sits under the "-away" name. The Manager has already seen the real folder through the first
  // Get.
  ASSERT_FALSE(Mkdir(data_.root(), 0755));

  Error err = manager->StorageErr();
  EXPECT_TRUE(Is(err, errSessionFolderUnavailable));
  std::shared_ptr<Session> s = manager->Get(ctx_, "web", "s2");
  EXPECT_TRUE(Is(Internals::fenced(*s), errSessionFolderUnavailable));
  EXPECT_TRUE(Is(s->Append(ctx_, Msg("user", "x")), errSessionFolderUnavailable));
  // Neither the refused Get nor the failed Append may leave a trace in the wrong folder. A marker
  // written there would make it look like the real one from then on.
  EXPECT_FALSE(Lstat(data_.Path("s2")).ok());
  EXPECT_FALSE(Lstat(data_.Path(".quelt-data")).ok());
  // The renamed folder lies beside data_.root(), not inside it, so the test removes it itself. A
  // failure here does not matter to what was tested.
  RemoveAll(data_.root() + "-away").IgnoreError();
}

TEST_F(SessionManagerTest, DeletedDataFolderIsNotRecreated) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  ASSERT_FALSE(Internals::fenced(*manager->Get(ctx_, "web", "s1")));
  ASSERT_FALSE(CloseDatabase(data_.root()));
  ASSERT_FALSE(RemoveAll(data_.root()));
  std::shared_ptr<Session> s = manager->Get(ctx_, "web", "s2");
  EXPECT_TRUE(Internals::fenced(*s));
  // Get had made the session folder for s1, but once the root it knew is gone it must not make the
  // root again for s2.
  EXPECT_FALSE(Lstat(data_.root()).ok());
}

TEST_F(SessionManagerTest, ConcurrentGetsShareOneSession) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  ASSERT_FALSE(MkdirAll(data_.Path("s1"), 0755));
  // One old message on disk gives the racing calls something to import, so a double import would
  // show as a second message.
  ASSERT_FALSE(WriteFile(data_.Path("s1/messages.jsonl"), Line(Msg("user", "old"))));
  // Sized before the threads start: each thread assigns only its own element, and the vector never
  // reallocates under them.
  std::vector<std::shared_ptr<Session>> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = manager->Get(ctx_, "web", "s1"); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s.get(), got[0].get());
  EXPECT_EQ(got[0]->GetMessages(ctx_).size(), 1u);
  StoreRef store = *openSQLite(ctx_, data_.root());
  // Reads the stored row as well as the Session, since work done twice could leave the message
  // list right and still move the revision on.
  EXPECT_EQ(QueryInt(*store, "SELECT history_revision FROM sessions WHERE id=?", "s1"), 2);
}

TEST_F(SessionManagerTest, FlatLegacyTranscriptMovesIntoTheFolder) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  ASSERT_FALSE(MkdirAll(data_.root(), 0755));
  // The flat name is made of the first argument to Get, an underscore, the session ID and
  // ".jsonl", so this file belongs to Get with "web" and "s1".
  ASSERT_FALSE(WriteFile(data_.Path("web_s1.jsonl"), Line(Msg("user", "flat"))));
  std::shared_ptr<Session> s = manager->Get(ctx_, "web", "s1");
  EXPECT_FALSE(Lstat(data_.Path("web_s1.jsonl")).ok());
  EXPECT_TRUE(Lstat(data_.Path("s1/messages.compact.jsonl")).ok());
  ASSERT_EQ(s->GetMessages(ctx_).size(), 1u);

  // When the target exists, the flat file stays.
  ASSERT_FALSE(MkdirAll(data_.Path("s2"), 0755));
  // An empty target is enough to block the move: what counts is that the file exists, not what it
  // holds.
  ASSERT_FALSE(WriteFile(data_.Path("s2/messages.compact.jsonl"), ""));
  ASSERT_FALSE(WriteFile(data_.Path("web_s2.jsonl"), Line(Msg("user", "flat"))));
  manager->Get(ctx_, "web", "s2");
  EXPECT_TRUE(Lstat(data_.Path("web_s2.jsonl")).ok());

  // A session whose ID looks like a flat transcript keeps its folder.
  std::shared_ptr<Session> lookalike = manager->Get(ctx_, "web", "web_s3.jsonl");
  // The folder of this session has the very name that the flat transcript of s3 would have.
  // Opening s3 next must notice that the entry is a directory and leave it where it is.
  ASSERT_FALSE(lookalike->Append(ctx_, Msg("user", "mine")));
  manager->Get(ctx_, "web", "s3");
  EXPECT_TRUE(Stat(data_.Path("web_s3.jsonl"))->IsDir());
  EXPECT_EQ(lookalike->GetMessages(ctx_).size(), 1u);
  EXPECT_FALSE(Lstat(data_.Path("s3/messages.compact.jsonl")).ok());
}

TEST_F(SessionManagerTest, ProfileResolverOnlyForNewConversations) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  int calls = 0;
  manager->SetAgentProfileResolver([&calls] {
    ++calls;
    return std::string("writer");
  });
  std::shared_ptr<Session> fresh = manager->Get(ctx_, "web", "new");
  EXPECT_EQ(fresh->Metadata().AgentProfile, "writer");
  // A folder that is already there marks the conversation as old, even with nothing in it, so the
  // resolver is not asked and the profile stays empty.
  ASSERT_FALSE(MkdirAll(data_.Path("old"), 0755));
  EXPECT_EQ(manager->Get(ctx_, "web", "old")->Metadata().AgentProfile, "");
  EXPECT_EQ(calls, 1);
  // The profile is stored with the first commit, even an unchanged one.
  MetadataResult r = fresh->UpdateMetadata(ctx_, "", [](SessionMetadata*) { return Error(); });
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The callback changes nothing, yet the revision goes from 0 to 1.
  EXPECT_EQ(r.Metadata.Revision, 1u);
}

TEST_F(SessionManagerTest, GetExistingNeverCreates) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  Result<std::shared_ptr<Session>> missing = manager->GetExisting(ctx_, "web", "nope");
  EXPECT_TRUE(Is(missing.err(), ErrNotExist));
  EXPECT_FALSE(Lstat(data_.Path("nope")).ok());

  ASSERT_FALSE(MkdirAll(data_.Path("busy"), 0755));
  manager->BeginDeleting(data_.Path("busy"));
  Result<std::shared_ptr<Session>> gone = manager->GetExisting(ctx_, "web", "busy");
  // The error matches both values, so a caller that only knows ErrNotExist treats a session under
  // deletion as missing, while one that cares can tell the two apart.
  EXPECT_TRUE(Is(gone.err(), ErrSessionDeleted));
  EXPECT_TRUE(Is(gone.err(), ErrNotExist));
  EXPECT_TRUE(Is(Internals::fenced(*manager->Get(ctx_, "web", "busy")), ErrSessionDeleted));
  // The deleting mark is kept by folder path, so both calls must be given the same one. The folder
  // stayed on disk throughout, and once the mark is lifted it opens again.
  manager->EndDeleting(data_.Path("busy"));
  EXPECT_TRUE(manager->GetExisting(ctx_, "web", "busy").ok());
}

TEST_F(SessionManagerTest, RefusedIDsCreateNothing) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  // An accepted session comes first so that sessions.db exists; the check after the loop then
  // shows that the ID of the same name left it a regular file.
  ASSERT_FALSE(Internals::fenced(*manager->Get(ctx_, "web", "s1")));
  for (const std::string& id : std::vector<std::string>{"sessions.db", ".deleted", ".quelt-data",
                                                        "../x", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    std::shared_ptr<Session> s = manager->Get(ctx_, "web", id);
    EXPECT_EQ(Internals::fenced(*s).Message(), "invalid session_id");
    EXPECT_TRUE(s->Append(ctx_, Msg("user", "x")));
  }
  EXPECT_TRUE(Stat(data_.Path("sessions.db"))->IsRegular());
  EXPECT_FALSE(Lstat(data_.Path(".deleted")).ok());
}

TEST_F(SessionManagerTest, MovedAsideFoldersAreRemovedOnceTheirRowIsGone) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  ASSERT_FALSE(manager->Get(ctx_, "web", "s1")->Append(ctx_, Msg("user", "x")));
  ASSERT_FALSE(manager->Get(ctx_, "web", "s2")->Append(ctx_, Msg("user", "y")));
  // The returned path is the only way to find the folder again, as its new name carries a time
  // stamp after the ID: "s1." and then the stamp.
  Result<std::string> moved1 = Internals::moveToDeleted(*manager, "s1", data_.Path("s1"));
  Result<std::string> moved2 = Internals::moveToDeleted(*manager, "s2", data_.Path("s2"));
  ASSERT_TRUE(moved1.ok()) << moved1.err().Message();
  ASSERT_TRUE(moved2.ok());
  EXPECT_EQ(filepath::Dir(*moved1), data_.Path(".deleted"));
  EXPECT_TRUE(filepath::Base(*moved1).starts_with("s1."));
  EXPECT_EQ(Stat(data_.Path(".deleted"))->Perm(), 0700u);

  StoreRef store = *openSQLite(ctx_, data_.root());
  // Only the row of s1 goes. Both folders are in .deleted, so the sweep has one that it must
  // remove and one that it must keep.
  ASSERT_FALSE(store->deleteSession(ctx_, "s1"));
  Internals::removeDeleted(*manager, ctx_, *store);
  EXPECT_FALSE(Lstat(*moved1).ok());
  EXPECT_TRUE(Lstat(*moved2).ok());  // its row still exists

  // No folder s3 was ever made. The message gains a prefix, but the cause underneath still matches
  // ErrNotExist.
  Result<std::string> vanished = Internals::moveToDeleted(*manager, "s3", data_.Path("s3"));
  EXPECT_TRUE(Is(vanished.err(), ErrNotExist));
  EXPECT_TRUE(vanished.err().Message().starts_with("move the session folder aside: "));
}

TEST_F(SessionManagerTest, DeleteMovedSessionRemovesRowAndFolder) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  StoreRef store = *openSQLite(ctx_, data_.root());
  ASSERT_FALSE(manager->Get(ctx_, "web", "s1")->Append(ctx_, Msg("user", "x")));
  Result<std::string> moved = Internals::moveToDeleted(*manager, "s1", data_.Path("s1"));
  ASSERT_TRUE(moved.ok());
  // A folder that reappeared meanwhile goes aside as well.
  ASSERT_FALSE(Mkdir(data_.Path("s1"), 0755));
  // Two folders belong to s1 at this point, the moved copy and the one just made. Both must be
  // gone afterwards, which is why .deleted is expected to be empty.
  ASSERT_FALSE(
      Internals::deleteMovedSession(*manager, ctx_, *store, "s1", data_.Path("s1"), *moved));
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM sessions WHERE id=?", "s1"), 0);
  EXPECT_FALSE(Lstat(data_.Path("s1")).ok());
  EXPECT_TRUE(ReadDir(data_.Path(".deleted"))->empty());

  // Another process put the folder back and the moved copy is gone: nothing is deleted.
  ASSERT_FALSE(manager->Get(ctx_, "web", "s2")->Append(ctx_, Msg("user", "y")));
  moved = Internals::moveToDeleted(*manager, "s2", data_.Path("s2"));
  ASSERT_TRUE(moved.ok());
  ASSERT_FALSE(Rename(*moved, data_.Path("s2")));
  // The path in moved no longer exists, because the rename took it back. The call reports this
  // with its own error and keeps the row, so the restored folder still has its conversation.
  EXPECT_EQ(Internals::deleteMovedSession(*manager, ctx_, *store, "s2", data_.Path("s2"), *moved),
            errDeleteUndone);
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM sessions WHERE id=?", "s2"), 1);
  EXPECT_TRUE(Lstat(data_.Path("s2")).ok());
}

// A session kept after its Manager is gone still reads and writes its conversation; its growth
// no longer reaches the Manager.
TEST_F(SessionManagerTest, SessionOutlivesItsManager) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  manager->SetHistoryLimitForTesting(0);  // every growth asks the Manager for a count
  std::shared_ptr<Session> s = manager->Get(ctx_, "web", "s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "before")));
  manager.reset();
  ASSERT_FALSE(s->Append(ctx_, Msg("assistant", "after")));
  ASSERT_FALSE(s->ReplaceMessages(ctx_, {Msg("system", "summary")}));
  EXPECT_EQ(Contents(s->GetMessages(ctx_)), std::vector<std::string>{"summary"});
  // Replacing the messages does not lose the earlier ones: they leave the live list and appear in
  // the archive in their old order, including the one appended after the Manager had gone.
  EXPECT_EQ(Contents(s->ArchivedMessages(ctx_)), (std::vector<std::string>{"before", "after"}));
}

// The Manager goes while another task appends to one of its sessions (the sanitizers watch).
TEST_F(SessionManagerTest, ManagerGoesWhileItsSessionAppends) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  manager->SetHistoryLimitForTesting(0);
  std::shared_ptr<Session> s = manager->Get(ctx_, "web", "s1");
  ASSERT_FALSE(s->EnsureHistory(ctx_));
  constexpr int kAppends = 40;
  // Atomic because this thread reads it while the writer is still counting. The errs vector needs
  // no lock: only the writer touches it before join, and only this thread after.
  std::atomic<int> appended{0};
  std::vector<Error> errs;
  std::thread writer([&] {
    for (int i = 0; i < kAppends; ++i) {
      if (Error err = s->Append(ctx_, Msg("assistant", std::to_string(i)))) errs.push_back(err);
      // Counts failed appends too, otherwise the wait below would never end if they all failed.
      ++appended;
    }
  });
  while (appended.load() < 2) std::this_thread::yield();
  // Two finished appends show that the writer is running, so the Manager normally goes with most
  // of the 40 still to come.
  manager.reset();
  writer.join();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(errs.empty()) << errs.front().Message();
  EXPECT_EQ(s->GetMessages(ctx_).size(), static_cast<size_t>(kAppends));
}

TEST_F(SessionManagerTest, TimesComeFromTheManagersClock) {
  // The extra 5 nanoseconds tell the two units apart: message and metadata times are in
  // milliseconds and drop them, while the moved-aside name keeps them.
  const FakeClock clock(Time::Unix(1700000000, 5));
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  manager->SetClock(clock);
  std::shared_ptr<Session> s = manager->Get(ctx_, "web", "s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "a")));
  ASSERT_EQ(s->GetMessages(ctx_).size(), 1u);
  EXPECT_EQ(s->GetMessages(ctx_)[0].Timestamp, 1700000000000);
  const SessionMetadata md = s->Metadata();
  EXPECT_EQ(md.CreatedAt, 1700000000000);
  EXPECT_EQ(md.UpdatedAt, 1700000000000);
  EXPECT_EQ(md.ActivityAt, 1700000000000);
  Result<std::string> moved = Internals::moveToDeleted(*manager, "s1", data_.Path("s1"));
  ASSERT_TRUE(moved.ok()) << moved.err().Message();
  EXPECT_EQ(filepath::Base(*moved), "s1.cwyvpelgpsed");  // 1700000000000000005 in base 36
}

// An ID too long to name a folder is refused before anything is made; every ID that does name
// one can be deleted again, however close it comes to the limit.
TEST_F(SessionManagerTest, IDLengthIsCheckedAtCreationAndEveryFolderCanBeDeleted) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  ASSERT_FALSE(manager->Get(ctx_, "web", "first")->Append(ctx_, Msg("user", "x")));
  const size_t limit = FileNameLimit(data_.root());
  const std::string too_long(limit + 1, 'x');
  // Counted before the two refused attempts and compared after them, so any folder or temporary
  // entry they left would be noticed.
  const size_t entries = ReadDir(data_.root())->size();
  std::shared_ptr<Session> refused = manager->Get(ctx_, "web", too_long);
  EXPECT_EQ(Internals::fenced(*refused), ErrSessionIDTooLong);
  // A refused ID is the caller's error and must not mark the whole data folder as unavailable.
  EXPECT_FALSE(manager->StorageErr());
  Result<ForkWebSessionResult> fork =
      manager->ForkWebSessionBeforeMessage(ctx_, "first", too_long, {.CutIndex = 1});
  EXPECT_EQ(fork.err(), ErrSessionIDTooLong);
  EXPECT_EQ(ReadDir(data_.root())->size(), entries);
  // The text reaches users: the catalogue translates it.
  EXPECT_NE(localization::FindCatalogEntry(ErrSessionIDTooLong.Message()), nullptr);

  // Two long IDs that share the part a moved-aside name keeps, and one whose cut would fall
  // inside a character.
  const std::string shared(limit - 20, 'y');
  // Lengths are in bytes. The first three IDs fill the limit exactly; the third does so as limit -
  // 30, two bytes for é, and 28. The last leaves 13 bytes, just enough for a dot and a 12-digit
  // stamp such as the one in the clock test, so its moved-aside name can fit without a cut.
  const std::vector<std::string> ids = {
      shared + std::string(20, 'a'), shared + std::string(20, 'b'),
      std::string(limit - 30, 'z') + "é" + std::string(28, 'z'), std::string(limit - 13, 'w')};
  for (const std::string& id : ids) {
    ASSERT_LE(id.size(), limit);
    std::shared_ptr<Session> s = manager->Get(ctx_, "web", id);
    ASSERT_FALSE(Internals::fenced(*s)) << Internals::fenced(*s).Message();
    ASSERT_FALSE(s->Append(ctx_, Msg("user", "hello")));
  }
  // A moved-aside folder stays while its row does, whatever other rows share its cut ID.
  StoreRef store = *openSQLite(ctx_, data_.root());
  Result<std::string> parked = Internals::moveToDeleted(*manager, ids[0], data_.Path(ids[0]));
  ASSERT_TRUE(parked.ok()) << parked.err().Message();
  EXPECT_LE(filepath::Base(*parked).size(), limit);
  Internals::removeDeleted(*manager, ctx_, *store);
  EXPECT_TRUE(Lstat(*parked).ok());
  // Puts the folder back under its own name, so that the loop below deletes all four IDs from the
  // same starting state.
  ASSERT_FALSE(Rename(*parked, data_.Path(ids[0])));

  // The first two are deleted one after the other although they share a long prefix; each pass
  // must find its own folder and row gone and nothing left in .deleted.
  for (const std::string& id : ids) {
    SCOPED_TRACE(id.size());
    ASSERT_FALSE(manager->DeleteWebSession(ctx_, id));
    EXPECT_FALSE(Lstat(data_.Path(id)).ok());
    EXPECT_FALSE(*store->hasSession(ctx_, id));
    EXPECT_TRUE(ReadDir(data_.Path(".deleted"))->empty());
  }
}

// A moved-aside name whose time stamp is past the 64-bit range is not one of ours: never touched.
TEST_F(SessionManagerTest, MovedAsideNamesOutsideTheTimeRangeAreLeftAlone) {
  std::unique_ptr<Manager> manager = NewManager(data_.root());
  ASSERT_FALSE(manager->Get(ctx_, "web", "s1")->Append(ctx_, Msg("user", "x")));
  StoreRef store = *openSQLite(ctx_, data_.root());
  // Neither folder has a row named "gone", so only the stamp decides. Both stamps have 13 base-36
  // digits: the second is 9223372036854775807, the largest signed 64-bit value, and the first is
  // far above it.
  ASSERT_FALSE(MkdirAll(data_.Path(".deleted/gone.zzzzzzzzzzzzz"), 0700));
  ASSERT_FALSE(MkdirAll(data_.Path(".deleted/gone.1y2p0ij32e8e7"), 0700));  // the largest
  Internals::removeDeleted(*manager, ctx_, *store);
  EXPECT_TRUE(Lstat(data_.Path(".deleted/gone.zzzzzzzzzzzzz")).ok());
  EXPECT_FALSE(Lstat(data_.Path(".deleted/gone.1y2p0ij32e8e7")).ok());
}

}  // namespace
}  // namespace quelt::session
