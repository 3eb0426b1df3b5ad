#include "http/client/proxy_env.hpp"

#include <cstdlib>

namespace http::client {

namespace {

std::string firstNonEmpty(const EnvLookup& lookup, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    std::optional<std::string> value = lookup(name);
    if (value && !value->empty()) return std::move(*value);
  }
  return {};
}

}  // namespace

ProxyEnv readProxyEnv(const EnvLookup& lookup) {
  ProxyEnv env;
  env.httpProxy = firstNonEmpty(lookup, "HTTP_PROXY", "http_proxy");
  env.httpsProxy = firstNonEmpty(lookup, "HTTPS_PROXY", "https_proxy");
  env.noProxy = firstNonEmpty(lookup, "NO_PROXY", "no_proxy");
  std::optional<std::string> method = lookup("REQUEST_METHOD");
  env.cgi = method && !method->empty();
  return env;
}

const ProxyEnv& processProxyEnv() {
  // Initialised once, by the first request that asks, whichever thread it
  // runs on; nothing changes the environment after the start.
  static const ProxyEnv env = readProxyEnv([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
  return env;
}

}  // namespace http::client
