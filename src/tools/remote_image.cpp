#include "tools/remote_image.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/response_writer.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kNotHTTPImage =
    "image source must be an HTTP(S) URL without embedded credentials";
constexpr std::string_view kRequestFailed =
    "image request failed; check the reference URL and connectivity";

// The process's network, replaced whole by SetRemoteImageNetwork. Never destroyed, so a fetch
// running while the process exits still finds it.
struct NetworkSetting {
  std::mutex mu;
  std::shared_ptr<const RemoteImageNetwork> network = std::make_shared<RemoteImageNetwork>();
};

NetworkSetting& Setting() {
  static auto* setting = new NetworkSetting;
  return *setting;
}

// The parsed URL when it is an http or https URL with a host and without user information.
std::optional<url::URL> HTTPImageURL(std::string_view image_url) {
  quelt::Result<url::URL> u = url::Parse(image_url);
  if (!u.ok()) return std::nullopt;
  const std::string scheme = AsciiLower(u->Scheme);
  if ((scheme != "http" && scheme != "https") || u->Hostname().empty() || u->User) {
    return std::nullopt;
  }
  return std::move(*u);
}

// The formats the model's image input takes; anything else is not an image to it.
quelt::Result<std::string> ImageMediaType(std::string_view data) {
  std::string type = net::DetectContentType(data);
  if (type == "image/png" || type == "image/jpeg" || type == "image/gif") return type;
  return Errorf("cannot decode image: %w", NewError("image: unknown format"));
}

// The body up to limit + 1 bytes.
quelt::Result<std::string> ReadBounded(const Context& ctx, net::HTTPResponse& resp, size_t limit) {
  std::string data;
  std::array<char, 64 * 1024> buf;
  while (data.size() <= limit) {
    const size_t want = std::min(buf.size(), limit + 1 - data.size());
    quelt::Result<size_t> n = resp.Read(ctx, std::span<char>(buf.data(), want));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    data.append(buf.data(), *n);
  }
  return data;
}

}  // namespace

void SetRemoteImageNetwork(RemoteImageNetwork network) {
  auto shared = std::make_shared<const RemoteImageNetwork>(std::move(network));
  NetworkSetting& setting = Setting();
  std::lock_guard<std::mutex> lock(setting.mu);
  setting.network = std::move(shared);
}

RemoteImageNetwork CurrentRemoteImageNetwork() {
  NetworkSetting& setting = Setting();
  std::lock_guard<std::mutex> lock(setting.mu);
  return *setting.network;
}

net::ClientOptions RemoteImageClientOptions(const RemoteImageNetwork& network) {
  net::ClientOptions options = network.client;
  options.timeout = kRemoteImageTimeout;
  if (!network.public_only) return options;
  options.proxy.mode = net::ProxyOptions::Mode::kNone;
  // A DNS-over-HTTPS lookup would be a request of its own that the guard never sees.
  options.doh_url.clear();
  provider::HostResolver resolve =
      network.resolve ? network.resolve : provider::HostResolver(provider::systemResolveHost);
  options.open_socket = [resolve = std::move(resolve)](const Context& ctx,
                                                       const net::DialAddress& addr) {
    return provider::guardedDial(ctx, addr, resolve);
  };
  return options;
}

quelt::Result<RemoteImage> readRemoteImage(const Context& ctx, std::string_view image_url) {
  std::shared_ptr<const RemoteImageNetwork> network;
  {
    NetworkSetting& setting = Setting();
    std::lock_guard<std::mutex> lock(setting.mu);
    network = setting.network;
  }
  return readRemoteImageWith(ctx, image_url, *network);
}

quelt::Result<RemoteImage> readRemoteImageWith(const Context& ctx, std::string_view image_url,
                                               const RemoteImageNetwork& network) {
  std::optional<url::URL> parsed = HTTPImageURL(image_url);
  if (!parsed) return NewError(std::string(kNotHTTPImage));

  // A client of its own: nothing is shared between fetches, and the guard of the network it
  // was made for stays with it.
  std::shared_ptr<net::HTTPClient> client = net::NewHTTPClient(RemoteImageClientOptions(network));
  net::HTTPRequest req;
  req.method = "GET";
  // The parsed form goes out, escaped as a request line needs it ("a b.png" as "a%20b.png").
  req.url = parsed->String();
  quelt::Result<std::unique_ptr<net::HTTPResponse>> sent = client->Do(ctx, std::move(req));
  if (!sent.ok()) {
    if (ctx.Done()) return ctx.Err();
    if (net::HTTPErrorKindOf(sent.err()) == net::HTTPErrorKind::kInvalidRequest) {
      return WrapWithText("invalid image request", {sent.err()});
    }
    // The cause (a refused address, a DNS failure) stays inspectable but is not shown: the
    // model is told what it can act on.
    return WrapWithText(std::string(kRequestFailed), {sent.err()});
  }
  std::unique_ptr<net::HTTPResponse> resp = std::move(*sent);
  if (resp->status < 200 || resp->status > 299) {
    return Errorf("image request returned HTTP %d", resp->status);
  }
  quelt::Result<std::string> body = ReadBounded(ctx, *resp, kMaxRemoteImageBytes);
  resp->Close();
  if (!body.ok()) {
    if (ctx.Done()) return ctx.Err();
    return WrapWithText("cannot read image response", {body.err()});
  }
  if (body->size() > size_t(kMaxRemoteImageBytes)) {
    return NewError("image exceeds the 16 MiB input limit");
  }
  quelt::Result<std::string> media_type = ImageMediaType(*body);
  if (!media_type.ok()) return media_type.err();

  RemoteImage image;
  image.Source = std::string(image_url);
  image.MediaType = std::move(*media_type);
  image.Part.Type = "image_url";
  image.Part.ImageURL = provider::ImageURL{
      "data:" + image.MediaType + ";base64," + base64::StdEncoding.EncodeToString(*body), "high"};
  image.Data = std::move(*body);
  return image;
}

}  // namespace quelt::tools
