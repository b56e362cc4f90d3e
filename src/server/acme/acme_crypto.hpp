#pragma once
// The cryptography of the ACME client on OpenSSL: the account key (EC P-256), its JWK and
// thumbprint, ES256-signed JWS requests, the certificate request, the TLS-ALPN-01 validation
// certificate and the validity period of an issued certificate.
//
// An OpenSSL call that fails is a storage failure: the step in its text, OpenSSL's own text
// after it and in its cause.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/core/api_error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kestu::server::acme {

// A key, key description or certificate that can't serve: a refusal of that content.
ApiError unusable(std::string_view text);

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Base64url without padding (RFC 7515).
std::string base64url(std::string_view bytes);

// A fresh EC P-256 key.
ApiResult<Key> new_p256_key();
// Unencrypted PKCS #8 PEM, and back.
ApiResult<std::string> key_to_pem(EVP_PKEY* key);
ApiResult<Key> key_from_pem(std::string_view pem);

// The public JWK of a P-256 key: {"crv","kty","x","y"}.
ApiResult<json::Value> public_jwk(EVP_PKEY* key);
// RFC 7638: SHA-256 over the required members in lexicographic order, base64url.
ApiResult<std::string> jwk_thumbprint(const json::Value& jwk);

// A flattened JWS (RFC 7515) signed with ES256; `payload` empty means POST-as-GET.
struct JwsHeader {
  std::string nonce;
  std::string url;
  std::string kid;  // the account URL; empty: the JWK goes in the header instead
};
ApiResult<std::string> sign_jws(EVP_PKEY* key, const JwsHeader& header, std::string_view payload);

// A DER certificate request for `domain` (subject alternative name), signed by `key`.
ApiResult<std::string> certificate_request(EVP_PKEY* key, const std::string& domain);

// The TLS-ALPN-01 validation certificate of RFC 8737: self-signed, the domain as its only
// name, the critical acmeIdentifier extension holding SHA-256 of the key authorization.
struct ValidationCertificate {
  std::string certificate_der;
  std::string key_pkcs8_der;
};
ApiResult<ValidationCertificate> validation_certificate(const std::string& domain, std::string_view key_authorization);

// The validity period of a DER certificate, and whether it names `domain`.
struct Validity {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};
ApiResult<Validity> certificate_validity(std::string_view certificate_der, const std::string& domain);

}  // namespace kestu::server::acme
