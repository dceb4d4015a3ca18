// readRemoteImage: fetches the image an HTTP(S) URL names so the model can look at it.
//
// ask_user attaches the pictures of chosen image options with it, and read_file reads image URLs
// with it. The bytes decide what the image is: the response's content type is not looked at.
//
// Where images may come from is a setting of the process. In the local modes any address is
// fine (a user's own network included). In web mode the server fetches on behalf of many users
// from inside the hosting network, so only public addresses are dialled: every address of every
// connection (redirects included) passes the provider client's public-network guard, which
// refuses loopback, private, link-local, unspecified and special-purpose addresses and any host
// that resolves to one of them, and no proxy is used (a proxy would dial for us unchecked).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/http_client.h"
#include "provider/http_client.h"
#include "provider/message.h"

namespace quelt::tools {

// The largest image accepted; one byte more is read so that an oversize body is seen.
inline constexpr int64_t kMaxRemoteImageBytes = 16 * 1024 * 1024;
// Limit of the whole exchange, body included.
inline constexpr std::chrono::seconds kRemoteImageTimeout{30};

// A fetched image, as the model gets it.
struct RemoteImage {
  // The URL as passed.
  std::string Source;
  // The bytes as received.
  std::string Data;
  // "image/png", "image/jpeg" or "image/gif", judged from the bytes.
  std::string MediaType;
  // An "image_url" part whose URL is "data:<media type>;base64,<standard base64 of Data>", detail
  // "high".
  provider::ContentPart Part;
};

// Where remote images may be fetched from.
struct RemoteImageNetwork {
  // Web mode (`Config::WebMode`): public addresses only, no proxy.
  bool public_only = false;
  // The guard's resolver; the system's when empty.
  provider::HostResolver resolve;
  // Options every fetch starts from (tests pin host names to addresses).
  net::ClientOptions client;
};

// The network of every readRemoteImage call. The program entry sets it once at start, from the
// server mode; until then images may come from anywhere.
void SetRemoteImageNetwork(RemoteImageNetwork network);
// The network in force, as SetRemoteImageNetwork last set it.
RemoteImageNetwork CurrentRemoteImageNetwork();

// The client options of a fetch over network: the 30-second limit, and in web mode the guard on
// every dialled address and no proxy.
net::ClientOptions RemoteImageClientOptions(const RemoteImageNetwork& network);

// Fetches image_url with GET over the process's network and reads at most 16 MiB and one byte.
// Errors:
//   "image source must be an HTTP(S) URL without embedded credentials" (nothing is sent),
//   "invalid image request" (the URL cannot be sent),
//   "image request failed; check the reference URL and connectivity" (a refused address too),
//   the context's error when it ended during the download,
//   "image request returned HTTP %d", "cannot read image response",
//   "image exceeds the 16 MiB input limit", "cannot decode image: %w".
quelt::Result<RemoteImage> readRemoteImage(const Context& ctx, std::string_view image_url);
// The same over the given network.
quelt::Result<RemoteImage> readRemoteImageWith(const Context& ctx, std::string_view image_url,
                                               const RemoteImageNetwork& network);

}  // namespace quelt::tools
