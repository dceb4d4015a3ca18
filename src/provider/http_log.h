// The HTTP log file of model calls: a plain text file, named by the call's context, to which every
// request and response of those calls is appended.
#pragma once

#include <string_view>

#include "base/file.h"

namespace quelt::provider {

// Appends one entry (time header, header text, body, line feed unless the body ends with one) to
// the file at path, created owner-only when missing. Failures are ignored: the log never fails
// a call.
void appendHTTPLog(std::string_view path, std::string_view header, std::string_view body);

// An open log file to which a response body is copied as it is read. Closed on destruction.
class httpLogTee {
 public:
  httpLogTee() = default;
  ~httpLogTee();
  httpLogTee(httpLogTee&& other) noexcept;
  httpLogTee& operator=(httpLogTee&& other) noexcept;
  httpLogTee(const httpLogTee&) = delete;
  httpLogTee& operator=(const httpLogTee&) = delete;

  // Opens path and writes the response entry header; an inactive tee when path is empty or the
  // file cannot be opened.
  static httpLogTee Open(std::string_view path);
  bool active() const { return fd_.valid(); }
  // Copies body bytes into the file (errors ignored).
  void Write(std::string_view data);
  void Close();

 private:
  UniqueFd fd_;
};

}  // namespace quelt::provider
