/*
 * Tests the host record, the catalogue's changes and the JSON form through the public interface.
 * Small builders make hosts and create requests, and Stored fetches a host as an editor would have
 * seen it, with its id and revision. The state tests apply a sequence of changes to one catalogue,
 * so later expectations depend on the revisions and times left by earlier steps. Refused changes
 * are followed by checks that the revision or the hosts did not move.
 */
#include "sshcatalog/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::sshcatalog {
namespace {

// Port 0 stands for the default, so a host built this way has the same identity as one with port
// 22.
Host MakeHost(std::string host, std::string user = "root", int64_t port = 0) {
  Host h;
  h.Host = std::move(host);
  h.User = std::move(user);
  h.Port = port;
  return h;
}

// A host as a client sends it for a create: no id, no revision.
Change Create(Host h, int64_t at = 0) {
  Change c;
  c.Operation = "create";
  c.Host = std::move(h);
  c.At = at;
  return c;
}

// The stored host of an address, as an editor that saw it would send it.
Host Stored(const State& s, const Host& h) { return s.Hosts.at(Identity(h)); }

// A catalogue of n hosts named h0..h<n-1>.
State Catalogue(int n) {
  // The names differ, so each create adds one host and the revision ends at n. No time is passed,
  // so Modified stays empty. More than 100 hosts would run into the limit and fail the
  // expectation.
  State s;
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(s.Apply(Create(MakeHost("h" + std::to_string(i)))).ok());
  }
  return s;
}

TEST(HostTest, NormalizeFillsDefaults) {
  // Trimming changes the stored host, but its capitals stay; lower-casing happens only inside the
  // identity key.
  Host h = MakeHost("  Example.COM ", " root\t");
  ASSERT_TRUE(h.Normalize().ok());
  EXPECT_EQ(h.Host, "Example.COM");
  EXPECT_EQ(h.User, "root");
  EXPECT_EQ(h.Port, 22);
  EXPECT_EQ(h.AuthType, "password");
  EXPECT_EQ(h.Name, "root@Example.COM");
  // SHA-256 of "example.com\0root\022", first 16 bytes.
  EXPECT_EQ(h.ID, "6a38d566f37c37c27a85dc1bd3290dae");
}

TEST(HostTest, IdentityOfTheAddressOnly) {
  Host a = MakeHost("EXAMPLE.com", "root", 22);
  a.Name = "prod";
  a.AuthType = "key";
  a.ID = "ffffffffffffffffffffffffffffffff";
  // Name, authentication type and the preset id differ on purpose. The ids still match because
  // only host, user and port enter the key, with 0 read as 22.
  EXPECT_EQ(Identity(a), Identity(MakeHost("example.com")));
  // A capital in the user gives another id than "root" would, unlike a capital in the host.
  EXPECT_EQ(Identity(MakeHost("example.com", "Root")), "4d65dd5162477b8efde9aa42041eeccb");
  EXPECT_EQ(Identity(MakeHost("10.0.0.5", "deploy", 2222)), "e4514d6b5556bf8bc0d1a5e69cad4753");
}

TEST(HostTest, NormalizeRefusals) {
  struct Case {
    std::string name;
    Host host;
  };
  // Edits one field of an otherwise valid host, so a refusal can come only from that edit.
  auto with = [](auto edit) {
    Host h = MakeHost("example.com");
    edit(h);
    return h;
  };
  const std::vector<Case> cases = {
      {"host of 254 bytes", MakeHost(std::string(254, 'a'))},
      {"user of 129 bytes", MakeHost("example.com", std::string(129, 'u'))},
      {"name of 257 bytes", with([](Host& h) { h.Name = std::string(257, 'n'); })},
      {"port 65536", MakeHost("example.com", "root", 65536)},
      {"negative port", MakeHost("example.com", "root", -1)},
      {"user starting with -", MakeHost("example.com", "-oProxyCommand=x")},
      {"host starting with -", MakeHost("-example.com")},
      {"host with a space", MakeHost("exa mple.com")},
      {"user with a line feed", MakeHost("example.com", "ro\not")},
      {"host with NUL", MakeHost(std::string("a\0b", 3))},
      {"empty host", MakeHost("  ")},
      {"empty user", MakeHost("example.com", "")},
      {"unknown auth type", with([](Host& h) { h.AuthType = "agent"; })},
      {"id of 31 digits", with([](Host& h) { h.ID = std::string(31, 'a'); })},
      {"id that is not hex", with([](Host& h) { h.ID = std::string(32, 'g'); })},
  };
  // Copies each case, because Normalize changes the host it is called on.
  for (Case c : cases) EXPECT_EQ(c.host.Normalize(), ErrInvalid) << c.name;

  // The limits themselves are fine.
  Host edge = MakeHost(std::string(253, 'a'), std::string(128, 'u'), 65535);
  edge.Name = std::string(256, 'n');
  edge.AuthType = "key";
  EXPECT_TRUE(edge.Normalize().ok());
}

TEST(StateTest, CreateAndUpdate) {
  State s;
  ASSERT_TRUE(s.Apply(Create(MakeHost("example.com"), 100)).ok());
  EXPECT_EQ(s.Revision, 1u);
  Host stored = Stored(s, MakeHost("example.com"));
  EXPECT_EQ(stored.Revision, 1u);
  EXPECT_EQ(s.Modified.at(stored.ID), 100);

  // The spelling differs only in case, so the derived id is the one already stored and the create
  // conflicts.
  EXPECT_EQ(s.Apply(Create(MakeHost("EXAMPLE.com"))), ErrConflict);

  // Carries the id and revision 1 from the stored host; applying it moves the host to revision 2.
  Change update{.Operation = "update", .Host = stored};
  update.Host.Name = "prod";
  ASSERT_TRUE(s.Apply(update).ok());
  EXPECT_EQ(s.Hosts.at(stored.ID).Name, "prod");
  EXPECT_EQ(s.Hosts.at(stored.ID).Revision, 2u);
  // Replaying the same update carries a revision the catalogue has moved past.
  EXPECT_EQ(s.Apply(update), ErrConflict);

  // Sent without an id: Normalize derives one from the address, and the lookup then finds nothing.
  Change missing{.Operation = "update", .Host = MakeHost("other.example")};
  EXPECT_EQ(s.Apply(missing), ErrMissing);
  // Still 2 after three refusals, since only an applied change may raise the revision.
  EXPECT_EQ(s.Revision, 2u);
}

TEST(StateTest, HostLimit) {
  State s = Catalogue(100);
  EXPECT_EQ(s.Apply(Create(MakeHost("one-too-many"))), ErrLimit);
  EXPECT_EQ(s.Hosts.size(), 100u);

  // A full catalogue must still accept edits to hosts it already holds.
  Change update{.Operation = "update", .Host = Stored(s, MakeHost("h7"))};
  update.Host.AuthType = "key";
  EXPECT_TRUE(s.Apply(update).ok());
}

TEST(StateTest, DeleteLeavesATombstoneThatOnlyCreateClears) {
  State s;
  const Host h = MakeHost("example.com");
  ASSERT_TRUE(s.Apply(Create(h)).ok());
  Change del{.Operation = "delete", .Host = Stored(s, h), .At = 50};
  // The host is at revision 1, so 7 stands for an editor whose view does not match and must be
  // refused.
  del.Host.Revision = 7;
  EXPECT_EQ(s.Apply(del), ErrConflict);
  del.Host.Revision = 1;
  ASSERT_TRUE(s.Apply(del).ok());
  const std::string id = Identity(h);
  EXPECT_EQ(s.Hosts.count(id), 0u);
  EXPECT_TRUE(s.Deleted.at(id));
  // The create passed no time, so 50 comes from the delete. The record outlives the host, which
  // lets later offline edits be compared with it.
  EXPECT_EQ(s.Modified.at(id), 50);
  EXPECT_EQ(s.Revision, 2u);

  // The deleted host is skipped silently and the new one is added, so the import succeeds and one
  // host remains.
  Change import{.Operation = "import", .Imports = {h, MakeHost("new.example")}};
  ASSERT_TRUE(s.Apply(import).ok());
  EXPECT_EQ(s.Hosts.count(id), 0u);
  EXPECT_EQ(s.Hosts.size(), 1u);

  // The same address gives the same id, so this create reaches the tombstone and removes it.
  ASSERT_TRUE(s.Apply(Create(h)).ok());
  EXPECT_EQ(s.Deleted.count(id), 0u);
  EXPECT_EQ(s.Hosts.count(id), 1u);
}

TEST(StateTest, OfflineChanges) {
  State s;
  const Host h = MakeHost("example.com");
  const std::string id = Identity(h);
  ASSERT_TRUE(s.Apply(Create(h, 100)).ok());
  // Deletes with the revision just stored and moves the id's time from 100 to 200.
  ASSERT_TRUE(s.Apply(Change{.Operation = "delete", .Host = Stored(s, h), .At = 200}).ok());
  const uint64_t revision = s.Revision;

  // Built from the address, so its revision is 0, which the repeated-delete path requires. The id
  // is set by hand because a delete does not derive it.
  Host gone = h;
  gone.ID = id;
  // Online, the host is simply not there.
  EXPECT_EQ(s.Apply(Change{.Operation = "delete", .Host = gone, .At = 300}), ErrMissing);
  // Offline, deleting it again agrees with the catalogue; a later edit moves its time on.
  ASSERT_TRUE(
      s.Apply(Change{.Operation = "delete", .Host = gone, .EditedAt = 250, .At = 300}).ok());
  // The time moved from 200 to 300, and that alone raises the revision by one although no host
  // changed.
  EXPECT_EQ(s.Revision, revision + 1);
  EXPECT_EQ(s.Modified.at(id), 300);
  // An offline edit older than the id's last change is stale.
  EXPECT_EQ(s.Apply(Change{.Operation = "delete", .Host = gone, .EditedAt = 1, .At = 299}),
            ErrConflict);
  // Time 250 is later than the deletion at 200 but earlier than the 300 now recorded, so the
  // create is refused and cannot bring the host back.
  Change stale = Create(h, 250);
  stale.EditedAt = 250;
  EXPECT_EQ(s.Apply(stale), ErrConflict);
  EXPECT_EQ(s.Revision, revision + 1);
}

TEST(StateTest, ImportLimits) {
  Change big{.Operation = "import"};
  // One more than an import may hold. The count is checked before any host is looked at, so
  // nothing is stored.
  for (int i = 0; i < 101; ++i) big.Imports.push_back(MakeHost("i" + std::to_string(i)));
  State empty;
  EXPECT_EQ(empty.Apply(big), ErrLimit);
  EXPECT_TRUE(empty.Hosts.empty());
  EXPECT_EQ(empty.Revision, 0u);

  // One bad host refuses the whole import before anything changes.
  Change bad{.Operation = "import", .Imports = {MakeHost("ok.example"), MakeHost("bad host")}};
  // The valid host comes first in the list, so this would catch an import that stored hosts while
  // still validating.
  EXPECT_EQ(empty.Apply(bad), ErrInvalid);
  EXPECT_TRUE(empty.Hosts.empty());

  // Leaves room for five: new0 to new4 bring the catalogue to 100 hosts, and new5 meets the limit.
  State s = Catalogue(95);
  Change ten{.Operation = "import", .At = 9};
  for (int i = 0; i < 10; ++i) ten.Imports.push_back(MakeHost("new" + std::to_string(i)));
  EXPECT_EQ(s.Apply(ten), ErrLimit);
  EXPECT_EQ(s.Hosts.size(), 100u);
  // 95 creates plus five imported hosts; the refused remainder does not count.
  EXPECT_EQ(s.Revision, 100u);
  EXPECT_EQ(s.Hosts.count(Identity(MakeHost("new4"))), 1u);
  EXPECT_EQ(s.Hosts.count(Identity(MakeHost("new5"))), 0u);
  // A host added before the limit keeps its recorded time too, although the import as a whole
  // reports an error.
  EXPECT_EQ(s.Modified.at(Identity(MakeHost("new4"))), 9);
}

TEST(StateTest, EmptyAndUnknownOperations) {
  State s = Catalogue(1);
  // An empty operation succeeds without touching the revision, whereas the unknown name below is
  // refused.
  EXPECT_TRUE(s.Apply(Change{}).ok());
  EXPECT_EQ(s.Revision, 1u);
  EXPECT_EQ(s.Apply(Change{.Operation = "rename"}), ErrInvalid);
  EXPECT_EQ(s.Revision, 1u);
}

TEST(JSONTest, RecordsAreWrittenInTheirStoredForm) {
  Host h = MakeHost("example.com");
  ASSERT_TRUE(h.Normalize().ok());
  // Set by hand, because Normalize does not assign a revision; that happens when a catalogue
  // stores the host.
  h.Revision = 3;
  const std::string host_json =
      R"({"id":"6a38d566f37c37c27a85dc1bd3290dae","name":"root@example.com","host":"example.com",)"
      R"("user":"root","port":22,"auth_type":"password","revision":3})";
  EXPECT_EQ(json::Marshal(h).value(), host_json);

  State s;
  // An empty host map is written as null, while empty deleted and modified maps are left out.
  EXPECT_EQ(json::Marshal(s).value(), R"({"revision":0,"hosts":null})");
  s.Revision = 4;
  s.Hosts[h.ID] = h;
  s.Deleted["b"] = true;
  s.Modified["b"] = 12;
  EXPECT_EQ(json::Marshal(s).value(), R"({"revision":4,"hosts":{")" + h.ID + R"(":)" + host_json +
                                          R"(},"deleted":{"b":true},"modified":{"b":12}})");

  // Edit times never leave the process.
  Change c{.Operation = "delete", .Host = h, .EditedAt = 5, .At = 6};
  // The empty import list is omitted as well, so only the operation and the host remain.
  EXPECT_EQ(json::Marshal(c).value(), R"({"operation":"delete","host":)" + host_json + "}");

  Snapshot snap{.Account = "acct", .Revision = 4};
  // The false offline flag disappears like the empty lists, but hosts stays as null.
  EXPECT_EQ(json::Marshal(snap).value(), R"({"account":"acct","revision":4,"hosts":null})");
  snap.Hosts = {h};
  snap.Deleted = {"b"};
  snap.OfflineEditTime = true;
  snap.Modified = {{"b", 12}};
  EXPECT_EQ(json::Marshal(snap).value(), R"({"account":"acct","revision":4,"hosts":[)" + host_json +
                                             R"(],"deleted":["b"],"offline_edit_time":true,)"
                                             R"("modified":{"b":12}})");
}

TEST(JSONTest, StateRoundTrips) {
  State s = Catalogue(2);
  // Filled so that the members omitted when empty also take part in the round trip.
  s.Deleted["x"] = true;
  s.Modified["x"] = 1;
  std::string text = json::Marshal(s).value();
  State back;
  ASSERT_TRUE(json::Unmarshal(text, &back).ok());
  // Compares the text again rather than the structs, so a member that is written but not read back
  // shows up as a difference.
  EXPECT_EQ(json::Marshal(back).value(), text);
}

}  // namespace
}  // namespace quelt::sshcatalog
