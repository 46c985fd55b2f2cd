#include "speechsdk/client.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "form.h"
#include "http.h"
#include "json_decode.h"
#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"
#include "util/ascii.h"

namespace speechsdk {

namespace {

// How long after its grant a token of this lifetime is renewed: a tenth of the lifetime, at most a
// day, before it ends.
std::chrono::milliseconds RenewalAge(std::chrono::milliseconds lifetime) {
  // For 1000 s this gives 900 s; for 100 days a tenth would be 10 days, so the one-day limit
  // applies and gives 99 days.
  return lifetime - std::min<std::chrono::milliseconds>(lifetime / 10, std::chrono::days(1));
}

Client::TimePoint Now(const Client& client) {
  return client.Clock ? client.Clock() : std::chrono::steady_clock::now();
}

}  // namespace

Status Client::Auth() {
  const TimePoint now = Now(*this);
  const bool held = !AccessToken.empty();
  if (held && now - TokenGrantedAt < RenewalAge(TokenLifetime)) return {};
  const bool expired = held && now - TokenGrantedAt >= TokenLifetime;
  // Before the lifetime ends the old token still serves, so a failed renewal waits out its backoff.
  const bool early = held && !expired;
  if (early && now < RenewalRetryAt) return {};
  std::string old_token = AccessToken;
  const std::chrono::milliseconds old_lifetime = TokenLifetime;
  TokenLifetime = kDefaultTokenLifetime;
  if (early) ExchangeLimit = RenewalTimeout;
  const Status asked =
      Authorizer ? Authorizer->Authorize(*this) : std::unexpected(Error("no authorizer set"));
  ExchangeLimit.reset();
  if (asked) {
    TokenGrantedAt = now;  // the start of the request: the token is surely no older
    RenewalRetryAt = {};
    RenewalBackoff = {};
    return {};
  }
  if (!held) return asked;
  // A renewal that failed: the old token stays, and is used until its lifetime has passed.
  AccessToken = std::move(old_token);
  TokenLifetime = old_lifetime;
  if (expired) return asked;
  RenewalBackoff = RenewalBackoff.count() == 0 ? kRenewalBackoff
                                               : std::min(RenewalBackoff * 2, kMaxRenewalBackoff);
  // Counted from the failure, which a hung endpoint makes RenewalTimeout later than the start.
  RenewalRetryAt = Now(*this) + RenewalBackoff;
  if (OnRenewalError) OnRenewalError(asked.error());
  return {};
}

// Only later requests for a token use the new authorizer; a token already held stays in use. The
// parameter's type is fully qualified because the member Authorizer hides it here.
void Client::SetAuther(std::shared_ptr<::speechsdk::Authorizer> authorizer) {
  Authorizer = std::move(authorizer);
}

std::shared_ptr<Client> NewClient(std::string api_key, std::string secret_key) {
  auto client = std::make_shared<Client>();
  client->ClientID = std::move(api_key);
  client->ClientSecret = std::move(secret_key);
  client->Authorizer = std::make_shared<DefaultAuthorizer>();
  return client;
}

Result<AuthResponse> DecodeAuthResponse(std::string_view body) {
  static constexpr std::pair<std::string_view, std::string AuthResponse::*> kFields[] = {
      {"access_token", &AuthResponse::AccessToken},
      {"expire_in", &AuthResponse::ExpireIn},
      {"refresh_token", &AuthResponse::RefreshToken},
      {"scope", &AuthResponse::Scope},
      {"session_key", &AuthResponse::SessionKey},
      {"session_secret", &AuthResponse::SessionSecret},
      {"error", &AuthResponse::ERROR},
      {"error_description", &AuthResponse::ErrorDescription},
  };
  // The lifetime rides beside the text fields; what is not a usable number there is ignored.
  static constexpr std::string_view kExpiresIn = "expires_in";
  return internal::DecodeObject<AuthResponse>(
      body, "AuthResponse",
      [](std::string_view key) {
        return speakd::util::EqualsIgnoreCase(key, kExpiresIn) ||
               internal::NamesTextField<AuthResponse>(kFields, key);
      },
      [](AuthResponse& r, std::string_view key, const internal::Json& value) -> Status {
        if (speakd::util::EqualsIgnoreCase(key, kExpiresIn)) {
          if (value.is_number() && value.get<double>() > 0) {
            r.ExpiresIn = value.get<double>();
          } else {
            // Clears a value from an earlier spelling of the same key, so the last occurrence
            // decides even when it is unusable.
            r.ExpiresIn.reset();
          }
          return {};
        }
        return internal::DecodeTextField<AuthResponse>(r, kFields, "AuthResponse", key, value);
      });
}

std::chrono::milliseconds LifetimeOf(const AuthResponse& answer) {
  // Written as a negated comparison so that NaN, which is not greater than 0, also takes the
  // default.
  if (!answer.ExpiresIn || !(*answer.ExpiresIn > 0)) return kDefaultTokenLifetime;
  // Compared as seconds first, so that no huge value reaches the integer conversion.
  const double seconds = *answer.ExpiresIn;
  const double max_seconds = std::chrono::duration<double>(kMaxTokenLifetime).count();
  if (seconds >= max_seconds) return kMaxTokenLifetime;
  // Rounded up, so a tiny positive lifetime such as 1e-9 s becomes 1 ms and not zero.
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

Status DefaultAuthorizer::Authorize(Client& client) {
  const std::string url = internal::Endpoint(CurrentSettings().TokenBaseURL, protocol::kTokenPath);
  const auto parts = internal::SplitURL(url);
  if (!parts || parts->scheme != "https") {
    return std::unexpected(
        Error("token endpoint \"" + url + "\" is not an https address; credentials not sent"));
  }
  const std::string form = internal::EncodeForm({
      {"grant_type", std::string("client_credentials")},
      {"client_id", client.ClientID},
      {"client_secret", client.ClientSecret},
  });
  auto response = internal::Post(url, internal::kFormContentType, form, {}, client.ExchangeLimit);
  if (!response) return std::unexpected(response.error());
  if (!response->body) return std::unexpected(response->body.error());
  auto answer = DecodeAuthResponse(*response->body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->ERROR.empty() && !answer->AccessToken.empty()) {
    client.AccessToken = std::move(answer->AccessToken);
    client.TokenLifetime = LifetimeOf(*answer);
    return {};
  }
  return std::unexpected(Error("授权失败:" + answer->ErrorDescription));
}

}  // namespace speechsdk
