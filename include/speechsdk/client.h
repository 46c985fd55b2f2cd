// The core of the speech client: the credentials, the access token and the pluggable step that
// turns the one into the other.
//
// A Client is created once (NewClient) and shared by pointer; a token fetched through one holder is
// seen by all. A Client has no lock: use it from one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "speechsdk/error.h"

namespace speechsdk {

struct Client;

// How long a token lives when its grant does not say: 30 days.
inline constexpr std::chrono::milliseconds kDefaultTokenLifetime = std::chrono::days(30);

// How long a renewal may take while the held token still works: the text that asked waits for it.
inline constexpr std::chrono::milliseconds kRenewalTimeout = std::chrono::seconds(10);
// After a renewal failed while the held token still works, the next is tried this long later; each
// further failure doubles the wait, up to kMaxRenewalBackoff.
inline constexpr std::chrono::milliseconds kRenewalBackoff = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kMaxRenewalBackoff = std::chrono::minutes(8);

// Fills client.AccessToken with a usable token and reports success, or reports an error. It may
// also set client.TokenLifetime; Auth sets it to kDefaultTokenLifetime before asking. While
// client.ExchangeLimit is set, its exchanges should end within it.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  [[nodiscard]] virtual Status Authorize(Client& client) = 0;
};

// Posts the credentials to the token endpoint (grant type client_credentials) and stores the token
// it grants, with the lifetime the answer gives (LifetimeOf). Errors: the transport's or the JSON
// decoder's, unchanged; "授权失败:" followed by the service's error_description when it grants no
// token; a clear error, with nothing sent, when the token endpoint is not an https address.
class DefaultAuthorizer final : public Authorizer {
 public:
  [[nodiscard]] Status Authorize(Client& client) override;
};

struct Client {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::string ClientID;      // the API key
  std::string ClientSecret;  // the secret key
  std::string AccessToken;   // empty until the first successful authorisation
  std::shared_ptr<::speechsdk::Authorizer> Authorizer;

  // The token's lifetime, as its grant gave it, and when it was granted: read on Clock when Auth
  // asked the Authorizer for it (a token set by hand counts from the clock's epoch). Clock is
  // monotonic (a board without a real-time clock jumps its wall time by years when it first
  // syncs); tests replace it.
  std::chrono::milliseconds TokenLifetime = kDefaultTokenLifetime;
  TimePoint TokenGrantedAt{};
  std::function<TimePoint()> Clock = &std::chrono::steady_clock::now;

  // A renewal asked for while the held token still works is limited to RenewalTimeout (the
  // Authorizer sees it as ExchangeLimit, which is unset otherwise). One that fails is told to
  // OnRenewalError, if set, and the next is not tried before RenewalRetryAt: RenewalBackoff later,
  // a wait that starts at kRenewalBackoff and doubles with each failure up to kMaxRenewalBackoff.
  // A granted token clears the wait.
  std::chrono::milliseconds RenewalTimeout = kRenewalTimeout;
  std::optional<std::chrono::milliseconds> ExchangeLimit;
  std::function<void(const Error&)> OnRenewalError;
  TimePoint RenewalRetryAt{};
  std::chrono::milliseconds RenewalBackoff{0};

  // Without a token, asks the Authorizer for one and returns its result; a failure leaves the
  // token empty, so the next call retries. With a token, succeeds at once until the token is due
  // for renewal: once TokenLifetime less a tenth of it (at most a day) has passed since the grant,
  // the Authorizer is asked again. While the token's lifetime has not fully passed, that renewal
  // is limited to RenewalTimeout, and one that fails keeps the old token in use (Auth succeeds)
  // and waits out its backoff before the next try. Once the lifetime has passed, the Authorizer
  // is asked on every call, within the exchange's usual limit, and its error is Auth's (the old
  // token stays).
  [[nodiscard]] Status Auth();

  // Replaces the Authorizer. A token already held stays in use until it is due for renewal.
  void SetAuther(std::shared_ptr<::speechsdk::Authorizer> authorizer);
};

// A client holding the two credentials, no token and a DefaultAuthorizer. No network traffic.
std::shared_ptr<Client> NewClient(std::string api_key, std::string secret_key);

// The token endpoint's answer. Every field but ExpiresIn is text.
struct AuthResponse {
  std::string AccessToken;       // access_token
  std::string ExpireIn;          // expire_in
  std::string RefreshToken;      // refresh_token
  std::string Scope;             // scope
  std::string SessionKey;        // session_key
  std::string SessionSecret;     // session_secret
  std::string ERROR;             // error
  std::string ErrorDescription;  // error_description
  // expires_in, the token's lifetime in seconds, when it is a number above 0; any other value
  // under that key is ignored.
  std::optional<double> ExpiresIn;
};

// Decodes a token answer. Keys match without regard to letter case, unknown keys are ignored, a
// JSON null leaves its field empty, and any other non-text value under a key of a text field fails.
[[nodiscard]] Result<AuthResponse> DecodeAuthResponse(std::string_view body);

// The lifetime a token answer grants: ExpiresIn rounded up to the millisecond and at most
// kMaxTokenLifetime, or kDefaultTokenLifetime without one.
inline constexpr std::chrono::milliseconds kMaxTokenLifetime = std::chrono::days(3650);
[[nodiscard]] std::chrono::milliseconds LifetimeOf(const AuthResponse& answer);

}  // namespace speechsdk
