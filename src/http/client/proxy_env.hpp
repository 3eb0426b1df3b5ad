// The proxy settings of the environment: HTTPS_PROXY, HTTP_PROXY, NO_PROXY
// (each also in lower case) and REQUEST_METHOD, read once when the first
// request needs them and kept for the life of the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace http::client {

struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is not empty: we run as a CGI script

  bool operator==(const ProxyEnv&) const = default;
};

// The value of a variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the settings through `lookup`: of each pair, the first non-empty value.
ProxyEnv readProxyEnv(const EnvLookup& lookup);

// The process's settings, read from its environment on the first call.
const ProxyEnv& processProxyEnv();

}  // namespace http::client
