/*
 * Does the cryptography and the encoding an ACME client needs, on top of OpenSSL. A key from
 * new_p256_key or key_from_pem signs requests in sign_jws and certificate requests in
 * certificate_request. For a challenge, jwk_thumbprint over public_jwk gives the account's part of
 * the key authorization, which validation_certificate then seals into a self-signed certificate.
 * Results travel as ApiResult, and OpenSSL objects sit in owning pointers, so an early return
 * frees them. The functions keep nothing between calls; what they share is OpenSSL's error queue,
 * which crypto_error empties.
 */
#include "server/acme/acme_crypto.hpp"

#include <array>
#include <cstdint>
#include <ctime>
#include <span>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "assets/store.hpp"
#include "platform/try.hpp"
#include "shared/base64.hpp"

namespace kestu::server::acme {

// Status 422 marks input that could be read but doesn't fit, whereas crypto_error reports a failed
// OpenSSL call as 500.
ApiError unusable(std::string_view text) { return api_error(422, text); }

// Keys are reference counted: this drops one reference, and a certificate or request made with the
// key keeps its own.
void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

// A failed OpenSSL call: `step`, then the error queue's first entry when there is one.
ApiError crypto_error(std::string_view step) {
  // The queue belongs to the thread and outlives the call, so the rest is cleared; a leftover
  // entry would otherwise be blamed on a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return storage_failure(500, step, {});
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return storage_failure(500, fmt::format("{}: {}", step, text), text);
}

// The free function is a template argument rather than a stored pointer, so the deleter is empty
// and takes no room in the unique_ptr.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Request = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;
using BigNumber = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using Extensions = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION)* s) {
                                     // Frees the elements along with the stack, so an extension
                                     // pushed onto it must have no other owner.
                                     sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                                   })>;

// The digest's bytes as text, as base64url and the DER encoder take them.
std::string sha256(std::string_view bytes) {
  const assets::ContentHash hash = assets::sha256_of(bytes);
  return std::string(hash.bytes.begin(), hash.bytes.end());
}

// The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The subject alternative name extension naming `domain`.
Extension dns_name_extension(const std::string& domain) {
  std::string value = "DNS:" + domain;
  return Extension(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str()));
}

// Encodes in two passes: a null output asks for the length, then the second call writes. That call
// moves its pointer past the bytes written, hence the separate `out`.
ApiResult<std::string> to_der(X509* certificate) {
  int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return std::unexpected(crypto_error("could not encode the certificate"));
  std::string der(static_cast<std::size_t>(length), '\0');
  auto out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(certificate, &out);
  return der;
}

// Certificate times are in UTC, so timegm is used; mktime would shift them by the machine's time
// zone.
std::chrono::system_clock::time_point time_of(const ASN1_TIME* time) {
  std::tm parts{};
  ASN1_TIME_to_tm(time, &parts);
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

// Turns standard base64 into the unpadded URL alphabet that JWS uses: the bytes fb ff encode as
// "+/8=" and come out as "-_8".
std::string base64url(std::string_view bytes) {
  std::string text = shared::encode_base64(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}


ApiResult<Key> new_p256_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(crypto_error("could not make a key"));
  return key;
}

// No cipher or password is given, so the PEM text holds the key unencrypted, and key_from_pem can
// read it back without asking for one.
ApiResult<std::string> key_to_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(crypto_error("could not write the key"));
  return bio_text(bio.get());
}

ApiResult<Key> key_from_pem(std::string_view pem) {
  // The BIO reads straight from `pem` without copying, and the explicit length means the view
  // needs no terminating zero.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(crypto_error("could not read the key"));
  if (!EVP_PKEY_is_a(key.get(), "EC")) return std::unexpected(unusable("the key is not an EC P-256 key"));
  return key;
}

ApiResult<json::Value> public_jwk(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  // OpenSSL allocates each number separately, so both get an owner before the check; if just one
  // was read, it is still freed.
  BigNumber x_owner(x), y_owner(y);
  if (!x || !y) return std::unexpected(crypto_error("could not read the public key"));
  // A coordinate is always written as 32 bytes. One with a leading zero byte would otherwise
  // shrink to 31, giving a malformed key and a different thumbprint.
  std::string x_bytes(32, '\0'), y_bytes(32, '\0');
  BN_bn2binpad(x, reinterpret_cast<unsigned char*>(x_bytes.data()), 32);
  BN_bn2binpad(y, reinterpret_cast<unsigned char*>(y_bytes.data()), 32);
  return json::Value{{"crv", "P-256"}, {"kty", "EC"}, {"x", base64url(x_bytes)}, {"y", base64url(y_bytes)}};
}

ApiResult<std::string> jwk_thumbprint(const json::Value& jwk) {
  if (!jwk.is_object() || !jwk.contains("kty") || !jwk["kty"].is_string())
    return std::unexpected(unusable("the key has no type"));
  std::string type = jwk["kty"].get<std::string>();
  std::vector<const char*> members;
  if (type == "EC")
    members = {"crv", "kty", "x", "y"};
  else if (type == "RSA")
    members = {"e", "kty", "n"};
  else
    return std::unexpected(unusable(fmt::format("unknown key type {}", type)));
  // Copies just the members the key type requires, so extras such as "alg" or "kid" don't change
  // the thumbprint.
  json::Value required = json::Value::object();
  for (const char* name : members) {
    if (!jwk.contains(name) || !jwk[name].is_string())
      return std::unexpected(unusable(fmt::format("the key has no {}", name)));
    required[name] = jwk[name];
  }
  // Our objects keep members in byte order, which is the order RFC 7638 asks for.
  return base64url(sha256(json::write(required)));
}

ApiResult<std::string> sign_jws(EVP_PKEY* key, const JwsHeader& header, std::string_view payload) {
  json::Value protected_header{{"alg", "ES256"}, {"nonce", header.nonce}, {"url", header.url}};
  // An empty kid means the authority has no account address for this key yet, so the public key
  // itself goes along; a header carries one or the other, never both.
  if (header.kid.empty()) {
    protected_header["jwk"] = TRY(public_jwk(key));
  } else {
    protected_header["kid"] = header.kid;
  }
  // The signature covers the encoded text, not the JSON. An empty payload leaves the text ending
  // in the dot, which is how ACME's POST-as-GET requests are signed.
  std::string signing_input = base64url(json::write(protected_header)) + "." + base64url(payload);
  DigestContext digest(EVP_MD_CTX_new());
  std::size_t der_length = 0;
  if (!digest || EVP_DigestSignInit(digest.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(digest.get(), nullptr, &der_length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1)
    return std::unexpected(crypto_error("could not sign"));
  // The first call gave an upper bound, as a DER signature varies in length. The second sets
  // der_length to the real size, so the parser below is given that and not der.size().
  std::string der(der_length, '\0');
  if (EVP_DigestSign(digest.get(), reinterpret_cast<unsigned char*>(der.data()), &der_length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    return std::unexpected(crypto_error("could not sign"));
  // JWS wants r and s as two 32-byte big-endian numbers, not OpenSSL's DER sequence.
  auto der_bytes = reinterpret_cast<const unsigned char*>(der.data());
  Signature signature(d2i_ECDSA_SIG(nullptr, &der_bytes, static_cast<long>(der_length)));
  if (!signature) return std::unexpected(crypto_error("could not read the signature"));
  // r fills bytes 0 to 31 and s bytes 32 to 63, each padded with leading zeros.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  // Base64url has no dot, so the first one is the separator. Cutting the signed text apart, rather
  // than encoding again, sends exactly the bytes that were signed.
  std::size_t dot = signing_input.find('.');
  json::Value jws{{"protected", signing_input.substr(0, dot)},
                  {"payload", signing_input.substr(dot + 1)},
                  {"signature", base64url(raw)}};
  return json::write(jws);
}

// Names the domain in the alternative name extension and leaves the subject empty. The result is
// raw DER, not yet base64url.
ApiResult<std::string> certificate_request(EVP_PKEY* key, const std::string& domain) {
  Request request(X509_REQ_new());
  if (!request) return std::unexpected(crypto_error("could not make the certificate request"));
  X509_REQ_set_version(request.get(), 0);
  X509_REQ_set_pubkey(request.get(), key);
  Extensions extensions(sk_X509_EXTENSION_new_null());
  Extension names = dns_name_extension(domain);
  if (!extensions || !names) return std::unexpected(crypto_error("could not name the domain"));
  // The stack takes over the extension, so `names` lets go of it; otherwise it would be freed
  // twice.
  sk_X509_EXTENSION_push(extensions.get(), names.release());
  // The extensions go in before signing because the signature covers them.
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1 || X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0)
    return std::unexpected(crypto_error("could not sign the certificate request"));
  int length = i2d_X509_REQ(request.get(), nullptr);
  if (length <= 0) return std::unexpected(crypto_error("could not encode the certificate request"));
  std::string der(static_cast<std::size_t>(length), '\0');
  auto out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(request.get(), &out);
  return der;
}

ApiResult<ValidationCertificate> validation_certificate(const std::string& domain, std::string_view key_authorization) {
  Key key = TRY(new_p256_key());
  Certificate certificate(X509_new());
  if (!certificate) return std::unexpected(crypto_error("could not make the validation certificate"));
  // The field counts from zero, so 2 means X.509 version 3, the first version that allows
  // extensions.
  X509_set_version(certificate.get(), 2);
  std::array<unsigned char, 16> serial{};
  RAND_bytes(serial.data(), serial.size());
  // Clearing the top bit keeps the DER serial within 16 bytes: a first byte of 9c becomes 1c, and
  // no zero byte is needed in front to keep the number positive.
  serial[0] &= 0x7f;
  BigNumber serial_number(BN_bin2bn(serial.data(), serial.size(), nullptr));
  BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(certificate.get()));
  // Starting a day back makes the certificate valid at once even for a peer whose clock runs
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  Extension names = dns_name_extension(domain);
  // acmeIdentifier (1.3.6.1.5.5.7.1.31): critical, an OCTET STRING holding the digest.
  std::string digest = sha256(key_authorization);
  // An extension's value is itself DER, so the digest gets its own header: tag 04 and length 20
  // hex, for 32 bytes, making 34 in all.
  std::string inner = std::string("\x04\x20", 2) + digest;
  using OctetString = std::unique_ptr<ASN1_OCTET_STRING, Freer<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
  using Object = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT, ASN1_OBJECT_free>>;
  OctetString value(ASN1_OCTET_STRING_new());
  Object identifier(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  if (!names || !value || !identifier ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size())) != 1)
    return std::unexpected(crypto_error("could not make the validation certificate"));
  Extension acme_identifier(X509_EXTENSION_create_by_OBJ(nullptr, identifier.get(), 1, value.get()));
  // X509_add_ext adds a copy, unlike the stack push in certificate_request, so both extensions
  // stay owned here. Signing comes last because it covers everything set before it.
  if (!acme_identifier || X509_add_ext(certificate.get(), names.get(), -1) != 1 ||
      X509_add_ext(certificate.get(), acme_identifier.get(), -1) != 1 ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(crypto_error("could not sign the validation certificate"));
  ValidationCertificate made;
  made.certificate_der = TRY(to_der(certificate.get()));
  using KeyInfo = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
  KeyInfo info(EVP_PKEY2PKCS8(key.get()));
  // A failed conversion counts as length 0 and so ends in the same error as a failed encoding.
  int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : 0;
  if (length <= 0) return std::unexpected(crypto_error("could not encode the validation key"));
  made.key_pkcs8_der.resize(static_cast<std::size_t>(length));
  auto out = reinterpret_cast<unsigned char*>(made.key_pkcs8_der.data());
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  return made;
}

// Checks that the certificate covers the domain, not whether it has expired or who issued it; the
// caller judges the dates. A wildcard counts, so one for *.example.org passes for
// table.example.org.
ApiResult<Validity> certificate_validity(std::string_view certificate_der, const std::string& domain) {
  auto bytes = reinterpret_cast<const unsigned char*>(certificate_der.data());
  Certificate certificate(d2i_X509(nullptr, &bytes, static_cast<long>(certificate_der.size())));
  if (!certificate) return std::unexpected(crypto_error("could not read the certificate"));
  // The result is 1 for a match, 0 for none and negative for an error, so anything but 1 is
  // refused.
  if (X509_check_host(certificate.get(), domain.data(), domain.size(), 0, nullptr) != 1)
    return std::unexpected(unusable(fmt::format("the certificate is not for {}", domain)));
  return Validity{time_of(X509_get0_notBefore(certificate.get())), time_of(X509_get0_notAfter(certificate.get()))};
}

}  // namespace kestu::server::acme
