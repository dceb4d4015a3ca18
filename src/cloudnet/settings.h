// The settings of the official cloud network: the four official host names, the two
// encrypted-DNS resolvers and the CA file its transports trust. They are read once at process
// start from the environment (built-in defaults where a variable is unset or blank) and never
// change afterwards; tests load their own values before building anything that reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"

namespace quelt::cloudnet {

// One DNS-over-HTTPS resolver: the name its certificate carries and the fixed address it is
// reached at, so that reaching it needs no name lookup.
struct Resolver {
  std::string name;
  std::string ip;
  uint16_t port = 443;
};

struct NetworkSettings {
  // Lower case: the web server of the hosted service, the model gateway, the account service and
  // the account service's test instance.
  std::string web_host;
  std::string gateway_host;
  std::string account_host;
  std::string account_test_host;
  std::array<Resolver, 2> resolvers;
  // A PEM bundle trusted instead of the system's store; empty: the system's.
  std::string ca_file;

  std::array<std::string, 4> Hosts() const {
    return {web_host, gateway_host, account_host, account_test_host};
  }
};

// The settings as env gives them:
//   QUELT_OFFICIAL_WEB_HOST, QUELT_OFFICIAL_GATEWAY_HOST, QUELT_OFFICIAL_ACCOUNT_HOST,
//   QUELT_OFFICIAL_ACCOUNT_TEST_HOST: host names;
//   QUELT_OFFICIAL_DOH1 and QUELT_OFFICIAL_DOH2: "name,ip" or "name,ip:port";
//   QUELT_OFFICIAL_CA_FILE: a PEM file.
// A malformed resolver value keeps that resolver's default.
NetworkSettings ReadNetworkSettings(const EnvLookup& env);

// The process's settings: those of Init, else the environment's as first read.
const NetworkSettings& Settings();
// Fixes the process's settings (at start, or in a test before anything reads them).
void InitSettings(NetworkSettings settings);

// Whether host (compared exactly) is one of the four official host names.
bool OfficialHost(std::string_view host);

// The model gateway's host name. SetGatewayHost moves it (tests of the provider clients).
std::string GatewayHost();
void SetGatewayHost(std::string_view host);

}  // namespace quelt::cloudnet
