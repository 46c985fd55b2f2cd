// The core of the speech client: the credentials, the access token and the pluggable step that
// turns the one into the other.
//
// A Client is created once (NewClient) and shared by pointer; a token fetched through one holder is
// seen by all. A Client has no lock: use it from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "speechsdk/error.h"

namespace speechsdk {

struct Client;

// Fills client.AccessToken with a usable token and reports success, or reports an error.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  [[nodiscard]] virtual Status Authorize(Client& client) = 0;
};

// Posts the credentials to the token endpoint (grant type client_credentials) and stores the token
// it grants. Errors: the transport's or the JSON decoder's, unchanged; "授权失败:" followed by the
// service's error_description when it grants no token; a clear error, with nothing sent, when the
// token endpoint is not an https address.
class DefaultAuthorizer final : public Authorizer {
 public:
  [[nodiscard]] Status Authorize(Client& client) override;
};

struct Client {
  std::string ClientID;      // the API key
  std::string ClientSecret;  // the secret key
  std::string AccessToken;   // empty until the first successful authorisation
  std::shared_ptr<::speechsdk::Authorizer> Authorizer;

  // Does nothing when a token is held; otherwise asks the Authorizer for one. The token is kept for
  // the life of the client and never refreshed; a failure leaves it empty, so the next call
  // retries.
  [[nodiscard]] Status Auth();

  // Replaces the Authorizer. A token already held stays in use.
  void SetAuther(std::shared_ptr<::speechsdk::Authorizer> authorizer);
};

// A client holding the two credentials, no token and a DefaultAuthorizer. No network traffic.
std::shared_ptr<Client> NewClient(std::string api_key, std::string secret_key);

// The token endpoint's answer. Every field is text.
struct AuthResponse {
  std::string AccessToken;       // access_token
  std::string ExpireIn;          // expire_in
  std::string RefreshToken;      // refresh_token
  std::string Scope;             // scope
  std::string SessionKey;        // session_key
  std::string SessionSecret;     // session_secret
  std::string ERROR;             // error
  std::string ErrorDescription;  // error_description
};

// Decodes a token answer. Keys match without regard to letter case, unknown keys are ignored, a
// JSON null leaves its field empty, and any other non-text value under a known key fails.
[[nodiscard]] Result<AuthResponse> DecodeAuthResponse(std::string_view body);

}  // namespace speechsdk
