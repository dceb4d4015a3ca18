// DNS over HTTPS for the interface routes of the official network.
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/chan.h"
#include "base/strings.h"
#include "base/task.h"
#include "cloudnet/network_error.h"
#include "cloudnet/route_dial.h"
#include "cloudnet/settings.h"

namespace quelt::cloudnet {
namespace {

// The largest DNS message is 65535 bytes, since its length must fit in 16 bits, so this cap does
// not cut off a legal reply.
constexpr size_t kMaxDNSBody = 65536;
// Upper bound on reuse of an answer: a record with a ttl of 300 is kept for 60 seconds, one with
// 20 for 20.
constexpr auto kMaxCacheLife = std::chrono::seconds(60);
constexpr auto kSecondResolverDelay = std::chrono::milliseconds(300);
constexpr auto kResolverConnectTimeout = std::chrono::seconds(2);
constexpr auto kResolverRequestTimeout = std::chrono::milliseconds(2500);

// An expired entry stays in the map until a later answer for the same key replaces it; lookups
// compare expires with the clock and ignore it.
struct CacheEntry {
  std::vector<IP> ips;
  std::chrono::steady_clock::time_point expires;
};
// mu guards entries and is held only for map access, not while a query is running.
struct Cache {
  std::mutex mu;
  std::map<std::string, CacheEntry, std::less<>> entries;
};
// Allocated once and not destroyed, so it stays usable while other statics are torn down at exit.
Cache& DNSCache() {
  static auto* c = new Cache;
  return *c;
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Reads DNS messages, names with compression pointers included.
class Reader {
 public:
  explicit Reader(std::string_view msg) : msg_(msg) {}
  bool U16(size_t& off, uint16_t& v) const {
    // Checked before reading, so a failed read leaves off where it was.
    if (off + 2 > msg_.size()) return false;
    // The casts to uint8_t matter where char is signed: a byte such as 0x80 would otherwise be
    // sign-extended and spoil the high bits.
    v = static_cast<uint16_t>((static_cast<uint8_t>(msg_[off]) << 8) |
                              static_cast<uint8_t>(msg_[off + 1]));
    off += 2;
    return true;
  }
  bool U32(size_t& off, uint32_t& v) const {
    uint16_t hi, lo;
    if (!U16(off, hi) || !U16(off, lo)) return false;
    v = (static_cast<uint32_t>(hi) << 16) | lo;
    return true;
  }
  // The name at off as "a.b.", lower case; off moves past it.
  bool Name(size_t& off, std::string& name) const {
    name.clear();
    size_t pos = off;
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (pos >= msg_.size()) return false;
      auto len = static_cast<uint8_t>(msg_[pos]);
      if ((len & 0xc0) == 0xc0) {
        // The limit of 16 jumps ends pointer loops. A pointer to itself adds nothing to the name,
        // so the length check below would not stop it.
        if (pos + 1 >= msg_.size() || ++hops > 16) return false;
        size_t target = ((len & 0x3f) << 8) | static_cast<uint8_t>(msg_[pos + 1]);
        // Only the first pointer sets off, because the record continues right after its two bytes.
        // With C0 0C at offset 30, reading goes on at 12 and off becomes 32.
        if (!jumped) off = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      // The top bits 01 and 10 are neither a length nor a pointer, so past this check len is at
      // most 63.
      if ((len & 0xc0) != 0) return false;
      ++pos;
      if (len == 0) break;
      if (pos + len > msg_.size()) return false;
      name += AsciiLower(msg_.substr(pos, len));
      name += '.';
      if (name.size() > 255) return false;
      pos += len;
    }
    if (name.empty()) name = ".";
    if (!jumped) off = pos;
    return true;
  }
  // The range must be checked beforehand: substr shortens an n that is too large but throws when
  // off is past the end.
  std::string_view Bytes(size_t off, size_t n) const { return msg_.substr(off, n); }
  size_t size() const { return msg_.size(); }

 private:
  std::string_view msg_;
};

// Gives a host the same shape as Reader::Name, so the two compare directly: "Example.COM" becomes
// "example.com.".
std::string FQDN(std::string_view host) {
  std::string name = AsciiLower(host);
  if (!name.ends_with('.')) name += '.';
  return name;
}

}  // namespace

Result<std::string> packDNSQuery(std::string_view host, uint16_t type) {
  std::string name = FQDN(host);
  if (name.size() > 255) return NewError("DNS name too long");
  std::string msg;
  Put16(msg, 0);       // ID
  Put16(msg, 0x0100);  // recursion desired
  Put16(msg, 1);       // one question
  Put16(msg, 0);
  Put16(msg, 0);
  Put16(msg, 0);
  // The root name has no labels; the loop would see an empty one and reject it.
  if (name != ".") {
    std::string_view rest(name);
    while (!rest.empty()) {
      size_t dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      // A zero length byte would end the name early, and one above 63 would run into the two bits
      // that mark a pointer.
      if (label.empty() || label.size() > 63) return NewError("invalid DNS name");
      msg.push_back(static_cast<char>(label.size()));
      msg += label;
      // FQDN put a dot at the end, so find succeeds on each pass and dot + 1 stays in range.
      rest.remove_prefix(dot + 1);
    }
  }
  msg.push_back('\0');
  Put16(msg, type);
  Put16(msg, 1);  // class IN
  return msg;
}

Result<DNSAnswer> parseDNSAnswer(std::string_view body, std::string_view host, uint16_t type) {
  const quelt::Error invalid = NewError("invalid DNS response");
  Reader r(body);
  size_t off = 0;
  uint16_t id, flags, qd, an, ns, ar;
  if (!r.U16(off, id) || !r.U16(off, flags) || !r.U16(off, qd) || !r.U16(off, an) ||
      !r.U16(off, ns) || !r.U16(off, ar)) {
    return invalid;
  }
  // Requires the response bit, response code 0 and a single question, so a "no such name" reply
  // also ends up as an error.
  if ((flags & 0x8000) == 0 || (flags & 0x000f) != 0 || qd != 1) return invalid;
  std::string qname;
  uint16_t qtype, qclass;
  if (!r.Name(off, qname) || !r.U16(off, qtype) || !r.U16(off, qclass)) return invalid;
  // The echoed question must match what was asked, or the addresses could belong to another name
  // or type.
  if (qname != FQDN(host) || qtype != type || qclass != 1) return invalid;
  DNSAnswer answer;
  bool have_ttl = false;
  for (uint16_t i = 0; i < an; ++i) {
    std::string name;
    uint16_t rtype, rclass, rdlen;
    uint32_t ttl;
    if (!r.Name(off, name) || !r.U16(off, rtype) || !r.U16(off, rclass) || !r.U32(off, ttl) ||
        !r.U16(off, rdlen) || off + rdlen > r.size()) {
      return invalid;
    }
    std::string_view rdata = r.Bytes(off, rdlen);
    // Moved before the type is looked at, so that a skipped record still leaves off at the start
    // of the next one.
    off += rdlen;
    IP ip;
    if (rtype == 1 && rdlen == 4) {
      ip = IP::FromBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rdata.data()), 4));
    } else if (rtype == 28 && rdlen == 16) {
      ip = IP::FromBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rdata.data()), 16));
    } else {
      // Other records, such as CNAME, are stepped over, and addresses after them are still
      // collected.
      continue;
    }
    // A rejected address does not influence the ttl. If none remain, the answer is a success with
    // an empty list, which resolvePhysical passes over.
    if (!publicAddress(ip)) continue;
    answer.ips.push_back(ip);
    auto t = std::chrono::seconds(ttl);
    // The shortest lifetime wins: 300 and 60 give 60. have_ttl lets the first address set the
    // value whatever the default was.
    if (!have_ttl || t < answer.ttl) answer.ttl = t;
    have_ttl = true;
  }
  return answer;
}

Result<DNSAnswer> dohQuery(const Context& ctx, net::HTTPClient& client,
                           std::string_view resolver_name, std::string_view host, uint16_t type) {
  Result<std::string> msg = packDNSQuery(host, type);
  if (!msg.ok()) return msg.err();
  net::HTTPRequest req;
  req.method = "GET";
  req.url = "https://" + std::string(resolver_name) +
            "/dns-query?dns=" + base64::RawURLEncoding.EncodeToString(*msg);
  req.header.Set("Accept", "application/dns-message");
  Result<std::unique_ptr<net::HTTPResponse>> resp = client.Do(ctx, std::move(req));
  if (!resp.ok()) return resp.err();
  if ((*resp)->status != 200) return NewError("encrypted DNS response unavailable");
  std::string body;
  for (;;) {
    // Asks for one byte beyond the cap. After exactly 65536 bytes it still requests one more,
    // which tells a body that ends there from one that is too long.
    Result<std::string> chunk = (*resp)->ReadSome(ctx, kMaxDNSBody + 1 - body.size());
    if (!chunk.ok()) {
      if (chunk.err() == ErrEOF) break;
      return NewError("invalid DNS response size");
    }
    body += *chunk;
    if (body.size() > kMaxDNSBody) return NewError("invalid DNS response size");
  }
  return parseDNSAnswer(body, host, type);
}

void clearDNSCache() {
  Cache& c = DNSCache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.entries.clear();
}

Result<std::vector<IP>> resolvePhysical(const Context& ctx, std::string_view host,
                                        const Interface& iface) {
  if (!OfficialHost(host)) return NewError("untrusted DNS target");
  // The interface is part of the key, so an answer obtained over one route is not reused for
  // another.
  std::string key = iface.name + ":" + std::string(host);
  {
    Cache& c = DNSCache();
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.entries.find(key);
    if (it != c.entries.end() && std::chrono::steady_clock::now() < it->second.expires) {
      return it->second.ips;
    }
  }
  // A child context lets the winner stop the other resolver without cancelling the caller's own
  // work.
  auto [rctx_, cancel] = WithCancel(ctx);
  const Context rctx = rctx_;
  Chan<DNSAnswer> answers(2);
  TaskGroup tasks;
  const std::array<Resolver, 2> resolvers = Settings().resolvers;
  const std::string ca_file = Settings().ca_file;
  std::string host_s(host);
  for (size_t i = 0; i < resolvers.size(); ++i) {
    Resolver res = resolvers[i];
    // Several locals are captured by reference, so this function must not return before
    // tasks.Wait().
    tasks.Go([i, res, &rctx, &answers, &iface, &ca_file, host_s] {
      // The second resolver starts only if nothing has won within 300 ms. A quick failure of the
      // first does not shorten the wait.
      if (i > 0 && SleepFor(rctx, kSecondResolverDelay)) return;
      net::ClientOptions opt;
      opt.proxy.mode = net::ProxyOptions::Mode::kNone;
      opt.connect_timeout = kResolverConnectTimeout;
      opt.timeout = kResolverRequestTimeout;
      opt.max_redirects = 0;
      opt.ca_file = ca_file;
      opt.interface = iface.name;
      // Supplies the resolver's known address, so reaching it needs no DNS lookup of its own.
      opt.connect_to.push_back(net::ConnectTo{res.name, 443, res.ip, res.port});
      auto client = net::NewHTTPClient(opt);
      // Both record types at once; the addresses in the order the queries finish.
      Chan<DNSAnswer> parts(2);
      TaskGroup queries;
      // Type 1 is A (IPv4) and 28 is AAAA (IPv6).
      for (uint16_t type : {uint16_t{1}, uint16_t{28}}) {
        queries.Go([type, &rctx, &client, &res, &host_s, &parts] {
          // A failed query still sends an empty answer, so the loop below can count on two results
          // and one failing type does not discard the other's addresses.
          Result<DNSAnswer> a = dohQuery(rctx, *client, res.name, host_s, type);
          (void)parts.Send(rctx, a.ok() ? std::move(*a) : DNSAnswer{});
        });
      }
      DNSAnswer merged;
      for (int n = 0; n < 2; ++n) {
        std::optional<DNSAnswer> a = parts.Recv(rctx);
        if (!a) break;
        if (a->ips.empty()) continue;
        merged.ips.insert(merged.ips.end(), a->ips.begin(), a->ips.end());
        if (a->ttl < merged.ttl) merged.ttl = a->ttl;
      }
      // The queries refer to client, parts and res, so they must finish before this lambda ends,
      // also when the loop broke off early.
      queries.Wait();
      client->CloseIdleConnections();
      (void)answers.Send(rctx, std::move(merged));
    });
  }
  // This error stands if both resolvers deliver empty answers.
  Result<std::vector<IP>> out = MakeError<DNSError>(host_s, "encrypted DNS unavailable");
  for (int n = 0; n < 2; ++n) {
    std::optional<DNSAnswer> a = answers.Recv(rctx);
    if (!a) {
      // No value means the wait was cut short; the caller's own reason is preferred when there is
      // one.
      out = ctx.Err() ? ctx.Err() : Canceled;
      break;
    }
    if (a->ips.empty()) continue;
    // An answer with a ttl of zero is returned but not stored.
    if (a->ttl.count() > 0) {
      Cache& c = DNSCache();
      std::lock_guard<std::mutex> lock(c.mu);
      c.entries.insert_or_assign(
          key,
          CacheEntry{a->ips, std::chrono::steady_clock::now() +
                                 std::min(a->ttl, std::chrono::duration_cast<std::chrono::seconds>(
                                                      kMaxCacheLife))});
    }
    out = a->ips;
    break;
  }
  // Must come before Wait, which would otherwise last until the slower resolver finished or timed
  // out.
  cancel();
  tasks.Wait();
  return out;
}

}  // namespace quelt::cloudnet
