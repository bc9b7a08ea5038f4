// What the controller does for a transfer: signs a grant into a data token
// ("P.S": the grant's JSON in unpadded base64url, then the HMAC-SHA256 of that
// text), so that targets can reach what lies behind a listener's token check, and
// tell a token the listener accepted from one it could not have accepted.
#pragma once

#include "base/clock.hpp"
#include "base/text/base64.hpp"

#include "base64.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace gpuz::fuzz {

inline std::string token_signature(std::string_view payload, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(mac), len));
}

inline std::string sign_data_token(std::string_view grant_json, std::string_view secret) {
  const std::string payload = base64url_nopad(grant_json);
  return payload + "." + token_signature(payload, secret);
}

// A grant an hour from expiry.
inline std::string grant_json(std::string_view source, std::string_view dest, std::string_view kind,
                              const char* hf_repo = nullptr, const char* revision = nullptr) {
  nlohmann::ordered_json g = {{"sourceNodeId", source}, {"destNodeId", dest}, {"kind", kind}};
  if (hf_repo) g["hfRepo"] = hf_repo;
  if (revision) g["revision"] = revision;
  g["expiresAt"] = epoch_millis_now() + 3'600'000;
  // A name that is not UTF-8 is signed as the controller could only send it.
  return g.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace gpuz::fuzz
