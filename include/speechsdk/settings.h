// Process-wide settings of the speech client library: where the cloud speech service lives, which
// certificate authorities to trust and the time limits of its HTTP exchanges.
//
// Set them once at start-up, before the first request, with Configure(); until then the defaults
// below apply. Configure() is safe to call from any thread; requests read the settings when they
// start.
#pragma once

#include <chrono>
#include <string>

#include "speechsdk/error.h"

namespace speechsdk {

struct Settings {
  // Base addresses (scheme, host, port). The fixed paths are appended after any trailing "/" is
  // removed. The token base must be https: credentials are never sent over plain HTTP.
  std::string TokenBaseURL = "https://aip.baidubce.com";
  std::string TTSBaseURL = "https://tsn.baidu.com";
  std::string ASRBaseURL = "https://vop.baidu.com";

  // A PEM bundle trusted instead of the system's roots (private CAs, tests). Empty: system roots.
  std::string CAFile;

  // Time limits of one exchange, all redirects and the whole answer body included; of establishing
  // a TCP connection; and of a TLS handshake.
  std::chrono::milliseconds ExchangeTimeout{120'000};
  std::chrono::milliseconds ConnectTimeout{30'000};
  std::chrono::milliseconds TLSHandshakeTimeout{10'000};
};

// Checks one base address: an absolute http or https URL with a host, and no user information,
// query or fragment.
[[nodiscard]] Status CheckBaseURL(const std::string& url);

// Checks a CAFile setting before it is used: the file can be read and holds at least one PEM
// certificate. An empty path (the system's roots) passes. Errors: "read PATH: reason" with the
// system's reason ("no such file or directory", "permission denied", "is a directory"), or
// "PATH: no PEM certificate in it".
[[nodiscard]] Status CheckCAFile(const std::string& path);

// Replaces the settings. Fails, changing nothing, when a base address is not an absolute http or
// https URL with a host (user information, a query or a fragment are refused too); the error text
// names the offending field.
[[nodiscard]] Status Configure(const Settings& settings);

// A copy of the settings in force.
Settings CurrentSettings();

}  // namespace speechsdk
