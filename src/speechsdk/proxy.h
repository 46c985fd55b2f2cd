// The proxy for one request, chosen from the usual environment variables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace speechsdk::internal {

// Reads an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> ProcessEnv(const char* name);

// The proxy to use for a request to scheme://host:port, or "" for a direct connection.
// http uses HTTP_PROXY, else http_proxy; https uses HTTPS_PROXY, else https_proxy (the first of
// each pair that is not empty). A proxy without a scheme is taken as http://. NO_PROXY, else
// no_proxy, lists exceptions: "*", host names (also matching their subdomains), ".domain"
// (subdomains only), IP addresses and CIDR ranges, each optionally with ":port". localhost and
// loopback addresses are always direct.
std::string ProxyFor(std::string_view scheme, std::string_view host, int port,
                     const EnvLookup& env = ProcessEnv);

}  // namespace speechsdk::internal
