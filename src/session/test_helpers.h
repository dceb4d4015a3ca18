// Helpers shared by the session package's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "provider/message.h"
#include "session/internal.h"
#include "session/manager.h"
#include "session/sqlite_store.h"

namespace quelt::session::testing {

// A temporary data folder; its database is closed and the folder removed at the end.
class DataDir {
 public:
  DataDir() {
    Result<std::string> dir = MkdirTemp("", "session-test-*");
    EXPECT_TRUE(dir.ok()) << dir.err().Message();
    base_ = *dir;
    root_ = filepath::Join(base_, "sessions");
  }
  ~DataDir() {
    CloseDatabase(root_).IgnoreError();
    RemoveAll(base_).IgnoreError();
  }
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  std::string Path(std::string_view rel) const { return filepath::Join(root_, rel); }

 private:
  std::string base_;
  std::string root_;
};

inline provider::Message Msg(std::string role, std::string content, int64_t ts = 0) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Timestamp = ts;
  return m;
}

// The contents of the messages, in order.
inline std::vector<std::string> Contents(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const provider::Message& m : messages) out.push_back(m.Content);
  return out;
}

inline std::string Line(const provider::Message& m) {
  Result<std::string> line = json::MarshalLine(m);
  return line.ok() ? *line : std::string();
}

// One integer of a query on the store's reader pool.
inline int64_t QueryInt(sqliteStore& store, std::string_view sql, std::string_view id) {
  Result<sqlite::PooledDB> conn = store.rdb->Acquire(Background());
  if (!conn.ok()) return -1000;
  Result<sqlite::Row> row = (*conn)->QueryRow(Background(), sql, id);
  if (!row.ok()) return -1000;
  return (*row)[0].Int64();
}

inline std::string QueryText(sqliteStore& store, std::string_view sql, std::string_view id) {
  Result<sqlite::PooledDB> conn = store.rdb->Acquire(Background());
  if (!conn.ok()) return "<no connection>";
  Result<sqlite::Row> row = (*conn)->QueryRow(Background(), sql, id);
  if (!row.ok()) return "<" + row.err().Message() + ">";
  return (*row)[0].Text();
}

// A Manager over a temporary data folder, with the steps most of the store's tests take.
class ManagerTest : public ::testing::Test {
 protected:
  // The conversation's session, which must come back usable.
  std::shared_ptr<Session> Get(std::string_view id) {
    std::shared_ptr<Session> s = manager_->Get(ctx_, "web", id);
    Error fenced = Internals::fenced(*s);
    EXPECT_FALSE(fenced) << fenced.Message();
    return s;
  }
  // Changes the session's metadata in one commit.
  void SetMeta(const std::shared_ptr<Session>& s, const std::function<void(SessionMetadata*)>& f) {
    ASSERT_FALSE(s->UpdateMetadata(ctx_, "", [&](SessionMetadata* md) {
                    f(md);
                    return Error();
                  }).Err);
  }
  StoreRef Store() {
    Result<StoreRef> store = openSQLite(ctx_, data_.root());
    EXPECT_TRUE(store.ok()) << store.err().Message();
    return store.ok() ? *store : nullptr;
  }

  Context ctx_ = Background();
  DataDir data_;
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
};

}  // namespace quelt::session::testing
