/*
 * Appends model traffic to a log file through plain POSIX calls. appendHTTPLog opens and closes
 * the file for each entry, while httpLogTee keeps one descriptor from Open until Close or
 * destruction. Both share the helpers for opening, time header and writing.
 */
#include "provider/http_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

namespace quelt::provider {

namespace {

// "[2026-01-02 15:04:05] " in the process's local time zone.
std::string LogTimeHeader() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  // The leading line feed sets each entry apart from the text before it.
  return std::string("\n[") + buf + "] ";
}

// The log holds request bodies, which may carry private conversation content: owner-only.
int OpenLogFile(std::string_view path) {
  std::string p(path);
  // The mode applies only when the file is created; O_APPEND puts each write at the current end.
  return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void WriteAllIgnoringErrors(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void appendHTTPLog(std::string_view path, std::string_view header, std::string_view body) {
  UniqueFd fd(OpenLogFile(path));
  if (!fd.valid()) return;
  std::string head = LogTimeHeader();
  head += header;
  head += '\n';
  WriteAllIgnoringErrors(fd.get(), head);
  WriteAllIgnoringErrors(fd.get(), body);
  if (body.empty() || body.back() != '\n') WriteAllIgnoringErrors(fd.get(), "\n");
}

httpLogTee::~httpLogTee() = default;
httpLogTee::httpLogTee(httpLogTee&& other) noexcept = default;
httpLogTee& httpLogTee::operator=(httpLogTee&& other) noexcept = default;

httpLogTee httpLogTee::Open(std::string_view path) {
  httpLogTee tee;
  if (path.empty()) return tee;
  tee.fd_.reset(OpenLogFile(path));
  if (tee.fd_.valid())
    WriteAllIgnoringErrors(tee.fd_.get(), LogTimeHeader() + "<<<<<<<< RESPONSE <<<<<<<<\n");
  return tee;
}

void httpLogTee::Write(std::string_view data) {
  if (fd_.valid()) WriteAllIgnoringErrors(fd_.get(), data);
}

// Later Write calls find no valid descriptor and do nothing.
void httpLogTee::Close() { fd_.reset(); }

}  // namespace quelt::provider
