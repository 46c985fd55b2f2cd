#include "speechsdk/client.h"

#include <string>

#include "form.h"
#include "http.h"
#include "json_decode.h"
#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"

namespace speechsdk {

Status Client::Auth() {
  if (!AccessToken.empty()) return {};
  if (!Authorizer) return std::unexpected(Error("no authorizer set"));
  return Authorizer->Authorize(*this);
}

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
  return internal::DecodeObject<AuthResponse>(
      body, "AuthResponse",
      [](std::string_view key) { return internal::NamesTextField<AuthResponse>(kFields, key); },
      [](AuthResponse& r, std::string_view key, const internal::Json& value) {
        return internal::DecodeTextField<AuthResponse>(r, kFields, "AuthResponse", key, value);
      });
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
  auto response = internal::Post(url, internal::kFormContentType, form);
  if (!response) return std::unexpected(response.error());
  if (!response->body) return std::unexpected(response->body.error());
  auto answer = DecodeAuthResponse(*response->body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->ERROR.empty() && !answer->AccessToken.empty()) {
    client.AccessToken = std::move(answer->AccessToken);
    return {};
  }
  return std::unexpected(Error("授权失败:" + answer->ErrorDescription));
}

}  // namespace speechsdk
