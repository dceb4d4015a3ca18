// A minimal MCP server for the MCP benchmarks, written in C++ so that the peer's own cost stays
// small beside ours. Modes:
//   mcp_echo_peer stdio        newline-delimited JSON on standard input and output;
//   mcp_echo_peer http PORT    streamable HTTP on 127.0.0.1:PORT (JSON replies, keep-alive).
// Tools: "echo" answers {"text"} at once; "slow" answers after {"ms"} milliseconds on a thread of
// its own, so other calls go on meanwhile; "flood" answers with one message of {"bytes"} bytes
// (a stdio line, or one event of an event stream), written from a small buffer so the peer
// itself stays small.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

const char* const kTools = R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}},)"
                           R"({"name":"slow","inputSchema":{"type":"object"}},)"
                           R"({"name":"flood","inputSchema":{"type":"object"}}]})";

std::string Reply(const json& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)" + result + "}";
}

std::string TextResult(const std::string& text) {
  return R"({"content":[{"type":"text","text":)" + json(text).dump() + "}]}";
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes the prefix, then bytes filler bytes, then the suffix; stops at the first failed write
// (the reader gave up).
bool WriteFlood(int fd, const std::string& prefix, uint64_t bytes, const std::string& suffix) {
  static const std::string block(1 << 20, 'x');
  if (!WriteAll(fd, prefix.data(), prefix.size())) return false;
  while (bytes > 0) {
    size_t n = bytes < block.size() ? bytes : block.size();
    if (!WriteAll(fd, block.data(), n)) return false;
    bytes -= n;
  }
  return WriteAll(fd, suffix.data(), suffix.size());
}

// The reply to one message; empty for a notification. Sets *slow_ms or *flood_bytes for the
// two tools that answer out of line.
std::string Handle(const json& msg, int* slow_ms, uint64_t* flood_bytes) {
  if (!msg.contains("id")) return "";
  const json& id = msg["id"];
  const std::string method = msg.value("method", "");
  if (method == "initialize") {
    return Reply(id, R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                     R"("serverInfo":{"name":"echo","version":"1"}})");
  }
  if (method == "tools/list") return Reply(id, kTools);
  if (method == "ping") return Reply(id, "{}");
  if (method == "tools/call") {
    const json params = msg.value("params", json::object());
    const std::string name = params.value("name", "");
    const json args = params.value("arguments", json::object());
    if (name == "slow") *slow_ms = args.value("ms", 0);
    if (name == "flood") *flood_bytes = args.value("bytes", uint64_t{0});
    return Reply(id, TextResult(args.value("text", "")));
  }
  return R"({"jsonrpc":"2.0","id":)" + id.dump() +
         R"(,"error":{"code":-32601,"message":"method not found"}})";
}

int RunStdio() {
  std::mutex out_mu;
  std::string line;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded()) continue;
    int slow_ms = 0;
    uint64_t flood = 0;
    std::string reply = Handle(msg, &slow_ms, &flood);
    if (reply.empty()) continue;
    if (flood > 0) {
      std::lock_guard<std::mutex> lock(out_mu);
      std::string prefix = R"({"jsonrpc":"2.0","id":)" + msg["id"].dump() +
                           R"(,"result":{"content":[{"type":"text","text":")";
      if (!WriteFlood(1, prefix, flood, "\"}]}}\n")) return 0;
      continue;
    }
    reply += '\n';
    if (slow_ms > 0) {
      std::thread([&out_mu, reply, slow_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
        std::lock_guard<std::mutex> lock(out_mu);
        WriteAll(1, reply.data(), reply.size());
      }).detach();
      continue;
    }
    std::lock_guard<std::mutex> lock(out_mu);
    if (!WriteAll(1, reply.data(), reply.size())) return 0;
  }
  return 0;
}

// Serves one keep-alive connection: requests with a Content-Length body.
void ServeConnection(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return (void)close(fd);
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (size_t at = head.find("content-length:"); at != std::string::npos) {
      length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    while (buf.size() < head_end + 4 + length) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return (void)close(fd);
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string body = buf.substr(head_end + 4, length);
    buf.erase(0, head_end + 4 + length);
    json msg = json::parse(body, nullptr, false);
    int slow_ms = 0;
    uint64_t flood = 0;
    std::string reply = msg.is_discarded() ? "" : Handle(msg, &slow_ms, &flood);
    if (flood > 0) {
      std::string data = "data: " + std::string(R"({"jsonrpc":"2.0","id":)") + msg["id"].dump() +
                         R"(,"result":{"content":[{"type":"text","text":")";
      std::string head_out =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nMcp-Session-Id: bench\r\n"
          "Connection: close\r\n\r\n" +
          data;
      WriteFlood(fd, head_out, flood, "\"}]}}\n\n");
      return (void)close(fd);
    }
    if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
    std::string out = reply.empty() ? "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      "Mcp-Session-Id: bench\r\nContent-Length: " +
                                          std::to_string(reply.size()) + "\r\n\r\n" + reply;
    if (!WriteAll(fd, out.data(), out.size())) return (void)close(fd);
  }
}

int RunHTTP(int port) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(ServeConnection, fd).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  if (argc >= 2 && std::strcmp(argv[1], "stdio") == 0) return RunStdio();
  if (argc >= 3 && std::strcmp(argv[1], "http") == 0) return RunHTTP(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: mcp_echo_peer stdio | http PORT\n");
  return 2;
}
