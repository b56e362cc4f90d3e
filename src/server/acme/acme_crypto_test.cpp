#include "server/acme/acme_crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "shared/base64.hpp"

namespace kestu::server::acme {
namespace {

std::string from_base64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  auto bytes = shared::decode_base64_limited(text, text.size());
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(JwkThumbprint, MatchesTheWorkedExampleOfRfc7638) {
  json::Value jwk{{"kty", "RSA"},
                  {"n", "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCi"
                        "FV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZ"
                        "gnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBn"
                        "iIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"},
                  {"e", "AQAB"},
                  {"alg", "RS256"},
                  {"kid", "2011-04-29"}};
  EXPECT_EQ(jwk_thumbprint(jwk).value(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(JwkThumbprint, EcKeysUseTheirFourMembersAndRefuseAMissingOne) {
  json::Value jwk{{"kty", "EC"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AQ"}, {"use", "sig"}};
  auto with_extra = jwk_thumbprint(jwk);
  jwk.erase("use");
  EXPECT_EQ(with_extra.value(), jwk_thumbprint(jwk).value());
  jwk.erase("y");
  EXPECT_FALSE(jwk_thumbprint(jwk).has_value());
  EXPECT_FALSE(jwk_thumbprint(json::Value{{"kty", "oct"}, {"k", "AA"}}).has_value());
}

TEST(Jws, SignatureVerifiesWithThePublicKeyInItsHeader) {
  auto key = new_p256_key().value();
  for (auto [kid, payload] : {std::pair<std::string, std::string>{"", R"({"termsOfServiceAgreed":true})"},
                              std::pair<std::string, std::string>{"https://ca.test/acct/1", ""}}) {
    auto text = sign_jws(key.get(), JwsHeader{"nonce-1", "https://ca.test/new", kid}, payload).value();
    auto jws = json::parse(text).value();
    auto header = json::parse(from_base64url(jws["protected"].get<std::string>())).value();
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/new");
    EXPECT_EQ(header.contains("jwk"), kid.empty());
    EXPECT_EQ(header.contains("kid"), !kid.empty());
    EXPECT_EQ(from_base64url(jws["payload"].get<std::string>()), payload);
    std::string raw = from_base64url(jws["signature"].get<std::string>());
    ASSERT_EQ(raw.size(), 64u);
    // Back to DER for OpenSSL's verifier.
    ECDSA_SIG* signature = ECDSA_SIG_new();
    ECDSA_SIG_set0(signature, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int der_length = i2d_ECDSA_SIG(signature, &der);
    std::string input = jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, key.get());
    EXPECT_EQ(EVP_DigestVerify(verify, der, der_length, reinterpret_cast<const unsigned char*>(input.data()), input.size()), 1);
    EVP_MD_CTX_free(verify);
    OPENSSL_free(der);
    ECDSA_SIG_free(signature);
  }
}

TEST(AccountKey, SurvivesItsPemForm) {
  auto key = new_p256_key().value();
  auto pem = key_to_pem(key.get()).value();
  auto back = key_from_pem(pem).value();
  EXPECT_EQ(public_jwk(key.get()).value(), public_jwk(back.get()).value());
  EXPECT_FALSE(key_from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").has_value());
}

// An OpenSSL call that fails is a storage failure whose cause is OpenSSL's text, shown after the
// step; a key or certificate that can't serve is a refusal of that content.
TEST(CryptoFailures, SayWhetherOpenSslFailedOrTheContentCantServe) {
  Key ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed25519);
  const auto made = validation_certificate("table.example.org", "token.thumb").value();
  auto error_of = [](auto result) {
    EXPECT_FALSE(result.has_value());
    return result ? ApiError{} : result.error();
  };
  struct Case {
    std::string_view name;
    ApiError error;
    ErrorKind kind;
    std::string_view text;  // a refusal's whole text; the step in front of a storage failure's cause
  };
  const std::string_view not_a_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  for (const auto& [name, error, kind, text] : {
           Case{"a key that is not PEM", error_of(key_from_pem(not_a_key)), ErrorKind::storage, "could not read the key: "},
           Case{"a certificate that is not DER", error_of(certificate_validity("not DER", "table.example.org")),
                ErrorKind::storage, "could not read the certificate: "},
           Case{"an Ed25519 key", error_of(key_from_pem(key_to_pem(ed25519.get()).value())), ErrorKind::refusal,
                "the key is not an EC P-256 key"},
           Case{"another domain's certificate", error_of(certificate_validity(made.certificate_der, "other.example.org")),
                ErrorKind::refusal, "the certificate is not for other.example.org"},
       }) {
    EXPECT_EQ(error.kind, kind) << name;
    if (kind == ErrorKind::storage) {
      EXPECT_FALSE(error.cause.empty()) << name;
      EXPECT_EQ(error.message, std::string(text) + error.cause) << name;
    } else {
      EXPECT_EQ(error.message, text) << name;
    }
  }
}

TEST(ValidationCertificate, CarriesTheDomainAndTheCriticalDigestOfTheKeyAuthorization) {
  auto made = validation_certificate("table.example.org", "token.thumb").value();
  auto bytes = reinterpret_cast<const unsigned char*>(made.certificate_der.data());
  X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(made.certificate_der.size()));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(X509_check_host(certificate, "table.example.org", 0, 0, nullptr), 1);
  ASN1_OBJECT* identifier = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(certificate, identifier, -1);
  ASSERT_GE(at, 0);
  X509_EXTENSION* extension = X509_get_ext(certificate, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  std::string inner(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
  unsigned char digest[32];
  std::string authorization = "token.thumb";
  EVP_Digest(authorization.data(), authorization.size(), digest, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(inner, std::string("\x04\x20", 2) + std::string(reinterpret_cast<const char*>(digest), 32));
  auto validity = certificate_validity(made.certificate_der, "table.example.org").value();
  EXPECT_LT(validity.not_before, validity.not_after);
  EXPECT_FALSE(certificate_validity(made.certificate_der, "other.example.org").has_value());
  ASN1_OBJECT_free(identifier);
  X509_free(certificate);
}

TEST(CertificateRequest, NamesTheDomainAndIsSignedByTheKey) {
  auto key = new_p256_key().value();
  auto der = certificate_request(key.get(), "table.example.org").value();
  auto bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* request = d2i_X509_REQ(nullptr, &bytes, static_cast<long>(der.size()));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(X509_REQ_verify(request, key.get()), 1);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))), "table.example.org");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
}

}  // namespace
}  // namespace kestu::server::acme
