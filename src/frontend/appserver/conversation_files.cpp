// Search in one conversation, and the download of its files as a zip archive with the
// conversation exported as a training data set.
//
// The archive streams into the response. Everything that can be refused is checked before the
// first byte; a failure after it aborts the response (no central directory, no final chunk,
// the connection closed), so that a client never holds an archive that looks complete but
// silently misses files.
#include "frontend/appserver/conversation_files.h"

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "archive/zip_writer.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "fileops/fileops.h"
#include "frontend/appserver/conversation_routes.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "session/ids.h"
#include "session/message_search.h"
#include "session/sqlite_store.h"
#include "session/training_export.h"

namespace quelt::appserver {
namespace {

// The files of a session folder that the download offers, in this order.
constexpr std::string_view kSessionLogFiles[] = {
    "chat.log", "messages.jsonl", "messages.compact.jsonl", "metadata.json", "usage.log"};

// Picks the names that are read whole through session::ReadRecord. The other two, chat.log and
// usage.log, are checked with Stat and copied from an open file, and so is a name added to
// kSessionLogFiles but not here.
bool isSessionRecord(std::string_view name) {
  return name == "messages.jsonl" || name == "messages.compact.jsonl" || name == "metadata.json";
}

// An open file read from its current offset, owned by the source.
class OwnedFileSource final : public archive::ByteSource {
 public:
  explicit OwnedFileSource(File file) : file_(std::move(file)) {}
  Result<size_t> Read(std::span<char> buf) override { return file_.Read(buf); }

 private:
  File file_;
};

// Text that does not parse becomes 0, the same as a literal "0". The search handler builds on
// that: 0 is the first offset, and as a limit it selects the default.
int64_t firstInt(const url::Values& q, std::string_view key) {
  Result<int64_t> n = ParseInt(q.Get(key));
  return n.ok() ? *n : 0;
}

}  // namespace

// Create begins the entry and Write fills it, so an error may come with the entry half written.
// Callers therefore give up the archive on any error from here.
Error writeSessionZipBytes(archive::ZipWriter& zw, std::string_view name, std::string_view bytes) {
  if (Error err = zw.Create({std::string(name)})) return err;
  return zw.Write(bytes);
}

TrainingExportResult appendSessionLLaMAFactoryExport(const Context& ctx, archive::ZipWriter& zw,
                                                     std::string_view sessions_dir,
                                                     std::string_view session_id) {
  std::string sample;
  // The sample is collected in memory before zw is touched, so a failed export leaves the archive
  // as it was.
  auto [report, err] = session::ExportLLaMAFactorySession(
      ctx, sessions_dir, session_id,
      [&sample](std::string_view line) {
        sample.append(line);
        return Error();
      },
      session::LLaMAFactoryExportOptions{.IncludeThinking = true});
  // A conversation without a sample is a normal case: the result carries no error and neither
  // entry is added.
  if (Is(err, session::ErrNoLLaMAFactorySample)) return {};
  if (err) return {err, false};
  // Built before the first entry as well, so that a failure here can still report begun as false.
  // From the first writeSessionZipBytes on, every error has to report true.
  Result<std::string> info = json::MarshalIndent(
      session::LLaMAFactoryDatasetInfo("quelt_agent", "quelt-agent.jsonl"), "", "  ");
  if (!info.ok()) return {info.err(), false};
  if (Error e = writeSessionZipBytes(zw, "llamafactory/quelt-agent.jsonl", sample)) {
    return {e, true};
  }
  if (Error e = writeSessionZipBytes(zw, "llamafactory/dataset_info.json", *info + "\n")) {
    return {e, true};
  }
  return {};
}

void streamSessionLogArchive(const Context& ctx, net::ResponseWriter& w, std::string_view dir,
                             std::string_view sessions_dir, std::string_view session_id,
                             const LogFileOpener& open) {
  archive::ZipWriter zw([&w](std::string_view piece) { return w.Write(piece); });
  // The 200 status is already out, so breaking the connection is the way left to tell the client.
  // Each use returns at once, which also skips zw.Close().
  auto abort = [&](std::string_view what, const Error& err) {
    log::Warn("session log download failed", "session", session_id, "step", what, "error", err);
    net::AbortResponse(w);
  };
  for (std::string_view name : kSessionLogFiles) {
    const std::string path = filepath::Join(dir, name);
    if (isSessionRecord(name)) {
      Result<std::string> bytes = session::ReadRecord(ctx, path);
      if (!bytes.ok()) continue;
      if (Error err = writeSessionZipBytes(zw, name, *bytes)) return abort(name, err);
      continue;
    }
    // The entry header needs the file's time and mode, so Stat comes before Create. A missing file
    // or a directory is passed over here, before an entry for it exists.
    Result<FileInfo> info = Stat(path);
    if (!info.ok() || info->IsDir()) continue;
    archive::ZipFileHeader header{std::string(name), Time::Unix(info->mtime_sec, info->mtime_nsec),
                                  info->mode};
    if (Error err = zw.Create(header)) return abort(name, err);
    // A file that cannot be opened leaves its entry empty.
    Result<std::unique_ptr<archive::ByteSource>> src = open(path);
    if (!src.ok()) continue;
    if (Error err = zw.Copy(**src)) return abort(name, err);
  }
  TrainingExportResult exported =
      appendSessionLLaMAFactoryExport(ctx, zw, sessions_dir, session_id);
  // With begun false the entries written so far are intact: the failure is logged and the archive
  // is closed normally, without the training entries.
  if (exported.err) {
    if (exported.begun) return abort("llamafactory", exported.err);
    log::Warn("session LLaMA-Factory export failed", "session", session_id, "error", exported.err);
  }
  // Close writes the central directory, which zip readers need to find the entries, so it has to
  // follow the last one.
  if (Error err = zw.Close()) return abort("close", err);
}

void Server::handleSearchSession(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> id = session::ValidateSessionID(r.PathValue("sessionId"));
  if (!id.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
  const url::Values& q = r.Query();
  const std::string query(TrimSpace(q.Get("q")));
  // Counts code points, not bytes: 500 Chinese characters pass, although they take about 1500
  // bytes in UTF-8.
  if (utf8::RuneCount(query) > 500) {
    return writeJSON(w, 400, json::Value{{"error", "搜索词不能超过 500 字"}});
  }
  int64_t offset = firstInt(q, "offset");
  int64_t limit = firstInt(q, "limit");
  auto op = std::make_unique<protocol::OpGetMessages>();
  op->ID = nextOpID("search_messages");
  op->SessionID = *id;
  Result<protocol::EventMessagesSnapshot> snap =
      requestMessagesSnapshot(r.Context(), std::move(op));
  if (!snap.ok()) return writeMirrorError(w, snap.err());
  // Brings the paging into range: offset -3 becomes 0, a missing or negative limit becomes 100,
  // and a limit of 500 becomes 200.
  if (offset < 0) offset = 0;
  if (limit <= 0) limit = 100;
  if (limit > 200) limit = 200;
  std::vector<json::Value> messages;
  messages.reserve(snap->Messages.size());
  for (const json::RawMessage& raw : snap->Messages) {
    // A message that does not decode stays in the list as null rather than being dropped, so the
    // positions of the later messages still match the snapshot.
    json::Value v;
    if (json::Unmarshal(raw.bytes, &v)) v = json::Value();
    messages.push_back(std::move(v));
  }
  auto [page, err] = session::SearchMessages(r.Context(), messages, query, offset, limit);
  if (err) return writeRequestError(w, 500, err);
  writeJSON(w, 200, page);
}

void Server::handleSessionLogsDownload(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string raw = r.Query().Get("session_id");
  if (raw.empty()) return writeJSON(w, 400, json::Value{{"error", "session_id is required"}});
  Result<std::string> id = session::ValidateSessionID(raw);
  // A bad id and a failing SessionDir end in the same 400 below.
  Result<std::string> dir = id.ok() ? session::SessionDir(sessionsDir_, *id) : id.err();
  if (!dir.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
  // Checked before WriteHeader, since a 404 can no longer be sent once the 200 is out.
  if (Result<FileInfo> info = Stat(*dir); !info.ok()) {
    return writeJSON(w, 404, json::Value{{"error", "session not found"}});
  }
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", net::AttachmentDisposition("chat-" + *id + ".zip"));
  w.WriteHeader(200);
  streamSessionLogArchive(
      r.Context(), w, *dir, sessionsDir_, *id,
      [](const std::string& path) -> Result<std::unique_ptr<archive::ByteSource>> {
        // The opened file moves into the source, which lives for one pass of the archive's loop,
        // so one log file is open at a time.
        Result<File> file = fileops::OpenShared(path);
        if (!file.ok()) return file.err();
        return std::unique_ptr<archive::ByteSource>(new OwnedFileSource(std::move(*file)));
      });
}

}  // namespace quelt::appserver
