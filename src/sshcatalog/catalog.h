// The SSH host catalogue of an account: the host record, its normal form and identity, and the
// one operation that changes a catalogue (`State::Apply`): create, update, delete or import with
// revision checks, edit times, deletion tombstones and a host limit.
//
// A catalogue is edited from several devices, also offline; the account store serialises the
// changes to one catalogue and applies each with `Apply`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quelt::sshcatalog {

// The failures of a change; their texts are the codes shown to clients.
inline const Error ErrInvalid = NewError("SSH_HOST_INVALID");
inline const Error ErrMissing = NewError("SSH_HOST_NOT_FOUND");
inline const Error ErrConflict = NewError("SSH_HOST_CONFLICT");
inline const Error ErrLimit = NewError("SSH_HOST_LIMIT");

// At most this many hosts in a catalogue, and in one import.
inline constexpr size_t kMaxHosts = 100;
inline constexpr size_t kMaxImport = 100;

struct Host {
  // 32 hexadecimal digits; derived from the address by Normalize when empty.
  std::string ID;
  // Display name, at most 256 bytes; defaults to user@host.
  std::string Name;
  // Host name or address, 1 to 253 bytes.
  std::string Host;
  // Login name, 1 to 128 bytes.
  std::string User;
  // 1 to 65535; 0 means 22.
  int64_t Port = 0;
  // "password" (the default) or "key".
  std::string AuthType;
  // The catalogue revision at which the host was last written.
  uint64_t Revision = 0;

  // Brings the host into normal form in place, or fails with ErrInvalid.
  Error Normalize();
};
QUELT_JSON_RECORD(Host, (ID, "id"), (Name, "name"), (Host, "host"), (User, "user"), (Port, "port"),
                  (AuthType, "auth_type"), (Revision, "revision"));
QUELT_JSON_EXTERN(Host);

// The identity of a host's address: 32 lower-case hexadecimal digits derived from the host name
// (case-insensitive), the user and the port, so the same login always gets the same id.
std::string Identity(const Host& host);

struct Change {
  // "create", "update", "delete" or "import"; empty changes nothing.
  std::string Operation;
  // The host concerned; for update and delete its Revision is the revision the editor saw.
  struct Host Host;
  std::vector<struct Host> Imports;
  // Set (> 0) when the change was made offline and carries its own edit time.
  int64_t EditedAt = 0;
  // The time of the change, recorded per id when > 0.
  int64_t At = 0;
};
QUELT_JSON_RECORD(Change, (Operation, "operation"), (Host, "host"),
                  (Imports, "imports", kOmitEmpty), (EditedAt, kInProcessOnly),
                  (At, kInProcessOnly));
QUELT_JSON_EXTERN(Change);

// A catalogue as stored.
struct State {
  // Increases by one for every host written or deleted and every late tombstone update.
  uint64_t Revision = 0;
  std::map<std::string, struct Host> Hosts;
  // Tombstones of deleted hosts.
  std::map<std::string, bool> Deleted;
  // The time of the last change applied to each id.
  std::map<std::string, int64_t> Modified;

  // Applies one change in place. A failed change leaves the state untouched, except an import
  // that reaches the host limit part way: the hosts added before stay.
  Error Apply(const Change& change);
};
QUELT_JSON_RECORD(State, (Revision, "revision"), (Hosts, "hosts"), (Deleted, "deleted", kOmitEmpty),
                  (Modified, "modified", kOmitEmpty));
QUELT_JSON_EXTERN(State);

// The catalogue as exchanged with devices.
struct Snapshot {
  std::string Account;
  uint64_t Revision = 0;
  std::vector<Host> Hosts;
  std::vector<std::string> Deleted;
  bool OfflineEditTime = false;
  std::map<std::string, int64_t> Modified;
};
QUELT_JSON_RECORD(Snapshot, (Account, "account"), (Revision, "revision"), (Hosts, "hosts"),
                  (Deleted, "deleted", kOmitEmpty),
                  (OfflineEditTime, "offline_edit_time", kOmitEmpty),
                  (Modified, "modified", kOmitEmpty));
QUELT_JSON_EXTERN(Snapshot);

}  // namespace quelt::sshcatalog
