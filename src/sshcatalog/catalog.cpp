/*
 * Applies changes to an in-memory host catalogue. State::Apply picks a handler by operation name;
 * create, update and import first normalise a copy of each host, which also settles the id that
 * later lookups use. The handlers check edit time, presence, revision and limit before they store
 * or erase. Hosts, Deleted and Modified share the id as key, and the catalogue revision is both a
 * change counter and the stamp a host carries for conflict checks.
 */
#include "sshcatalog/catalog.h"

#include <string_view>

#include "base/crypto.h"
#include "base/strings.h"

namespace quelt::sshcatalog {
namespace {

constexpr int64_t kDefaultPort = 22;
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxUserBytes = 128;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kIDDigits = 32;

// Characters that would let a host or user smuggle options or extra arguments into an ssh
// command line.
bool HasForbiddenCharacter(std::string_view s) {
  // The length 5 is needed because the set starts with NUL, which would otherwise end it at once.
  return s.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos;
}

bool IsHexID(std::string_view id) {
  if (id.size() != kIDDigits) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Returns 0 for an id without a recorded time, so any positive time counts as later.
int64_t ModifiedAt(const State& s, const std::string& id) {
  auto it = s.Modified.find(id);
  return it == s.Modified.end() ? 0 : it->second;
}

bool Tombstoned(const State& s, const std::string& id) {
  auto it = s.Deleted.find(id);
  return it != s.Deleted.end() && it->second;
}

// A change made offline whose edit is older than the id's last applied change.
bool Stale(const State& s, const Change& change, const std::string& id) {
  // Online changes have EditedAt 0 and are never stale. The comparison uses At, not EditedAt, and
  // equal times pass: with 300 recorded, At 299 is stale and At 300 is not.
  return change.EditedAt > 0 && change.At < ModifiedAt(s, id);
}

void RecordTime(State& s, const std::string& id, int64_t at) {
  if (at > 0) s.Modified[id] = at;
}

void Store(State& s, Host host, int64_t at) {
  // The host takes the catalogue's new revision, so an editor holding the earlier number fails the
  // next revision check.
  host.Revision = ++s.Revision;
  // Copied before the move below, which leaves host.ID unspecified.
  const std::string id = host.ID;
  // An id must not be both stored and tombstoned, so writing a host clears its tombstone.
  s.Deleted.erase(id);
  s.Hosts[id] = std::move(host);
  RecordTime(s, id, at);
}

Error Write(State& s, const Change& change) {
  Host host = change.Host;
  if (Error err = host.Normalize()) return err;
  // Must follow Normalize, which fills in an id the client left empty.
  if (Stale(s, change, host.ID)) return ErrConflict;
  auto stored = s.Hosts.find(host.ID);
  const bool create = change.Operation == "create";
  if (create && stored != s.Hosts.end()) return ErrConflict;
  if (!create) {
    if (stored == s.Hosts.end()) return ErrMissing;
    if (change.Host.Revision != stored->second.Revision) return ErrConflict;
  }
  // Checked after the conflict test, so creating an existing host in a full catalogue reports a
  // conflict rather than the limit. Updates add no entry and skip it.
  if (create && s.Hosts.size() >= kMaxHosts) return ErrLimit;
  Store(s, std::move(host), change.At);
  return Error();
}

Error Delete(State& s, const Change& change) {
  // The id is used as sent; unlike a write, a delete does not derive it from the address.
  const std::string& id = change.Host.ID;
  if (Stale(s, change, id)) return ErrConflict;
  if (auto stored = s.Hosts.find(id); stored != s.Hosts.end()) {
    if (change.Host.Revision != stored->second.Revision) return ErrConflict;
    ++s.Revision;
    s.Hosts.erase(stored);
    s.Deleted[id] = true;
    RecordTime(s, id, change.At);
    return Error();
  }
  // An offline device that deletes a host someone else already deleted agrees with the
  // catalogue; a later edit time still moves the id's record forward.
  if (change.EditedAt > 0 && change.Host.Revision == 0 && Tombstoned(s, id)) {
    if (change.At > ModifiedAt(s, id)) {
      ++s.Revision;
      RecordTime(s, id, change.At);
    }
    return Error();
  }
  return ErrMissing;
}

Error Import(State& s, const Change& change) {
  if (change.Imports.size() > kMaxImport) return ErrLimit;
  // Works on a copy, since the change is const and Normalize edits in place. All hosts are
  // normalised before the first is stored, so one invalid host leaves the state untouched.
  std::vector<Host> hosts = change.Imports;
  for (Host& host : hosts) {
    if (Error err = host.Normalize()) return err;
  }
  for (Host& host : hosts) {
    // Known and deleted ids are skipped without an error. A second entry with the same id in one
    // import is skipped too, because the first is stored by then.
    if (s.Hosts.count(host.ID) != 0 || Tombstoned(s, host.ID)) continue;
    if (s.Hosts.size() >= kMaxHosts) return ErrLimit;
    Store(s, std::move(host), change.At);
  }
  return Error();
}

}  // namespace

std::string Identity(const struct Host& host) {
  // NUL separators keep the fields apart: host "ab" with user "c" and host "a" with user "bc" give
  // different keys. Only the host is lower-cased; user names stay case-sensitive.
  std::string key = ToLower(TrimSpace(host.Host));
  key.push_back('\0');
  key += TrimSpace(host.User);
  key.push_back('\0');
  key += std::to_string(host.Port == 0 ? kDefaultPort : host.Port);
  return Sha256Hex(key).substr(0, kIDDigits);
}

Error Host::Normalize() {
  Name = std::string(TrimSpace(Name));
  Host = std::string(TrimSpace(Host));
  User = std::string(TrimSpace(User));
  if (Port == 0) Port = kDefaultPort;
  if (AuthType.empty()) AuthType = "password";

  // The emptiness tests come first so that && stops before front() is called on an empty string.
  const bool valid = !Host.empty() && Host.size() <= kMaxHostBytes && !User.empty() &&
                     User.size() <= kMaxUserBytes && Name.size() <= kMaxNameBytes && Port >= 1 &&
                     Port <= 65535 && (AuthType == "password" || AuthType == "key") &&
                     !HasForbiddenCharacter(Host) && !HasForbiddenCharacter(User) &&
                     Host.front() != '-' && User.front() != '-';
  // The fields trimmed and defaulted above keep their new values on failure, so callers normalise
  // a copy.
  if (!valid) return ErrInvalid;

  if (ID.empty()) ID = Identity(*this);
  if (!IsHexID(ID)) return ErrInvalid;
  if (Name.empty()) Name = User + "@" + Host;
  return Error();
}

Error State::Apply(const Change& change) {
  const std::string& op = change.Operation;
  if (op.empty()) return Error();
  if (op == "create" || op == "update") return Write(*this, change);
  if (op == "delete") return Delete(*this, change);
  if (op == "import") return Import(*this, change);
  return ErrInvalid;
}

// The JSON codecs of the records in "sshcatalog/catalog.h", compiled once here.
QUELT_JSON_INSTANTIATE(Host);
QUELT_JSON_INSTANTIATE(Change);
QUELT_JSON_INSTANTIATE(State);
QUELT_JSON_INSTANTIATE(Snapshot);

}  // namespace quelt::sshcatalog
