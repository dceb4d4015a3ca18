// Fixtures of the durable interaction tests: a tenant control store in memory and a temporary
// sessions root.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/path.h"
#include "frontend/appserver/interactions.h"
#include "session/control_files.h"
#include "session/sqlite_store.h"

namespace quelt::appserver::testing {

// Keeps transcripts and control records in two public maps, so a test can fill or inspect them
// directly. The context of each call is ignored, and WriteControl replaces an existing record.
class FakeTenantStore final : public session::ControlStore {
 public:
  Result<std::vector<provider::Message>> ControlTranscript(const Context&,
                                                           std::string_view id) override {
    auto it = transcripts.find(std::string(id));
    // An id without an entry gives ErrNotExist, while an entry without messages is an empty
    // transcript.
    if (it == transcripts.end()) return ErrNotExist;
    return it->second;
  }
  Result<std::vector<std::string>> ListControlSessions(const Context&) override {
    std::vector<std::string> ids;
    // Keys of one id share the prefix up to the slash, so the sorted map keeps them adjacent and
    // comparing with the last id is enough: "a/x", "a/y", "b/x" give a, b. This needs ids without
    // a slash.
    for (const auto& [key, value] : records) {
      std::string id = key.substr(0, key.find('/'));
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    return ids;
  }
  Result<std::string> ReadControl(const Context&, std::string_view id,
                                  std::string_view name) override {
    auto it = records.find(std::string(id) + "/" + std::string(name));
    if (it == records.end()) return ErrNotExist;
    return it->second;
  }
  Error WriteControl(const Context&, std::string_view id, std::string_view name,
                     std::string_view data) override {
    records[std::string(id) + "/" + std::string(name)] = std::string(data);
    return {};
  }

  std::map<std::string, std::vector<provider::Message>> transcripts;
  std::map<std::string, std::string> records;  // "id/name"
};

// A sessions root in a temporary folder, closed and removed at the end.
class SessionsRoot {
 public:
  SessionsRoot() {
    base_ = MkdirTemp("", "interactions-*").value();
    root_ = filepath::Join(base_, "sessions");
    EXPECT_FALSE(MkdirAll(root_, 0700));
  }
  // The database is closed before its folder is deleted, since some platforms refuse to remove
  // open files. Errors of both steps are ignored.
  ~SessionsRoot() {
    session::CloseDatabase(root_).IgnoreError();
    RemoveAll(base_).IgnoreError();
  }
  const std::string& root() const { return root_; }
  std::string folder(std::string_view id) const { return filepath::Join(root_, id); }

 private:
  std::string base_, root_;
};

// A tool reply in which only the call id varies.
inline provider::Message ToolResult(std::string id) {
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = std::move(id);
  m.Content = "ok";
  return m;
}

}  // namespace quelt::appserver::testing
