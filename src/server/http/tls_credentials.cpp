#include "server/http/tls_credentials.hpp"

#include <cerrno>
#include <optional>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/files.hpp"
#include "platform/try.hpp"
#include "server/http/tls_settings.hpp"
#include "shared/base64.hpp"

namespace kestu::server::http {

namespace {

// A PEM body: base64 broken into lines.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  auto bytes = shared::decode_base64_limited(clean, clean.size());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string tls_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the TLS library refused the certificate or key";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A file the system can't read is a storage failure; its text names the file and the reason.
ApiResult<std::string> read_whole(const std::filesystem::path& file) {
  auto text = platform::read_file(file);
  if (!text) {
    ApiError failure = with_context(io_error(text.error()), "reading " + file.string());
    failure.message = fmt::format("failed to read from file `{}`: {}", file.string(), text.error().message());
    return std::unexpected(std::move(failure));
  }
  return std::move(*text);
}

// The TLS library refusing a certificate or key: the content is the user's to mend.
std::unexpected<ApiError> tls_refusal() { return std::unexpected(api_error(400, tls_error_text())); }

// The TLS library failing on a certificate or key made or fetched by this server, at `step`.
std::unexpected<ApiError> tls_library_failure(std::string_view step) {
  const std::string text = tls_error_text();
  return std::unexpected(storage_failure(500, text, fmt::format("the TLS library, {}: {}", step, text)));
}

// PEM text that does not scan, or holds no single key: its sender's to mend.
std::unexpected<ApiError> unusable_pem(std::string_view text) { return std::unexpected(api_error(422, text)); }

// TLS 1.2 ciphers: ECDHE key exchange (forward secrecy) with AEAD encryption only, for RSA
// and ECDSA certificates alike; TLS 1.3 keeps its own suites, all of that kind.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// What every HTTPS listener offers: TLS 1.2 and 1.3 with the ciphers above, no client
// certificate, and no renegotiation (a client could otherwise make the server redo the costly
// part of a handshake as often as it likes on one connection).
void set_protocol_policy(SSL_CTX* context) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_cipher_list(context, tls12_ciphers);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
}

// ALPN: the application protocols this listener speaks, in order of preference, as the
// handshake lists them (each name after its length). A client that offers none of them agrees
// on no protocol and speaks HTTP/1.1 anyway.
constexpr unsigned char application_protocols[] = {
    2, 'h', '2',                                  //
    8, 'h', 't', 't', 'p', '/', '1', '.', '1',  //
};

int choose_application_protocol(SSL*, const unsigned char** chosen, unsigned char* chosen_length,
                                const unsigned char* offered, unsigned int offered_length, void*) {
  unsigned char* picked = nullptr;
  if (SSL_select_next_proto(&picked, chosen_length, application_protocols, sizeof application_protocols, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *chosen = picked;
  return SSL_TLSEXT_ERR_OK;
}

// The key of a PKCS #1, PKCS #8 or SEC1 block; null when OpenSSL can't read it.
EVP_PKEY* parse_private_key(const PrivateKeyDer& key) {
  auto bytes = reinterpret_cast<const unsigned char*>(key.der.data());
  const long length = static_cast<long>(key.der.size());
  if (key.label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &bytes, length);
    if (!info) return nullptr;
    EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    return pkey;
  }
  return d2i_PrivateKey(key.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &bytes, length);
}

}  // namespace

PemScan scan_pem(std::string_view text) {
  constexpr std::string_view begin_mark = "-----BEGIN ";
  constexpr std::string_view end_mark = "-----END ";
  constexpr std::string_view dashes = "-----";
  PemScan scan;
  std::size_t at = 0;
  while ((at = text.find(begin_mark, at)) != std::string_view::npos) {
    std::size_t label_start = at + begin_mark.size();
    std::size_t label_end = text.find(dashes, label_start);
    std::size_t line_end = text.find('\n', label_start);
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
      scan.malformed = true;
      at = label_start;
      continue;
    }
    std::string label(text.substr(label_start, label_end - label_start));
    std::string end_line = fmt::format("{}{}{}", end_mark, label, dashes);
    std::size_t body_start = label_end + dashes.size();
    std::size_t end = text.find(end_line, body_start);
    if (end == std::string_view::npos) {
      scan.malformed = true;
      at = body_start;
      continue;
    }
    auto der = decode_base64(text.substr(body_start, end - body_start));
    if (!der) scan.malformed = true;
    else scan.blocks.push_back(PemBlock{std::move(label), std::move(*der)});
    at = end + end_line.size();
  }
  return scan;
}

ApiResult<std::vector<std::string>> certificate_chain(std::string_view text) {
  PemScan scan = scan_pem(text);
  if (scan.malformed) return unusable_pem(certificate_parse_failed_text);
  std::vector<std::string> chain;
  for (auto& block : scan.blocks)
    if (block.label == "CERTIFICATE") chain.push_back(std::move(block.der));
  return chain;
}

ApiResult<PrivateKeyDer> private_key(std::string_view text) {
  PemScan scan = scan_pem(text);
  std::optional<PrivateKeyDer> found;
  for (auto& block : scan.blocks) {
    if (block.label != "RSA PRIVATE KEY" && block.label != "PRIVATE KEY" && block.label != "EC PRIVATE KEY") continue;
    if (found) return unusable_pem(two_keys_text);
    found = PrivateKeyDer{std::move(block.label), std::move(block.der)};
  }
  if (found) return std::move(*found);
  return unusable_pem(scan.malformed ? key_parse_failed_text : no_key_text);
}

ApiResult<TlsSettingsPtr> tls_settings(const std::vector<std::string>& chain, const PrivateKeyDer& key) {
  ERR_clear_error();
  if (chain.empty()) return std::unexpected(api_error(400, "no certificates in the certificate file"));
  auto settings = std::make_shared<TlsSettings>();
  SSL_CTX* context = settings->context.native_handle();
  set_protocol_policy(context);
  SSL_CTX_set_alpn_select_cb(context, choose_application_protocol, nullptr);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto bytes = reinterpret_cast<const unsigned char*>(chain[i].data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(chain[i].size()));
    if (!certificate) return tls_refusal();
    int used = i == 0 ? SSL_CTX_use_certificate(context, certificate) : SSL_CTX_add_extra_chain_cert(context, certificate);
    if (i == 0) X509_free(certificate);  // add_extra_chain_cert keeps its own reference
    if (used != 1) {
      if (i != 0) X509_free(certificate);
      return tls_refusal();
    }
  }
  EVP_PKEY* pkey = parse_private_key(key);
  if (!pkey) return tls_refusal();
  // Checked before use: OpenSSL would drop the certificate on a mismatch and say only that
  // none is assigned.
  if (X509_check_private_key(SSL_CTX_get0_certificate(context), pkey) != 1) {
    EVP_PKEY_free(pkey);
    return tls_refusal();
  }
  int used = SSL_CTX_use_PrivateKey(context, pkey);
  EVP_PKEY_free(pkey);
  if (used != 1) return tls_refusal();
  if (SSL_CTX_check_private_key(context) != 1) return tls_refusal();
  return settings;
}

namespace {

ApiResult<TlsSettingsPtr> read_tls_files(const std::filesystem::path& cert, const std::filesystem::path& key) {
  const std::string cert_text = TRY(read_whole(cert));
  const std::string key_text = TRY(read_whole(key));
  // The files were named by the user: a content they hold that does not scan is refused 400.
  auto chain = certificate_chain(cert_text);
  if (!chain) return std::unexpected(answered_with_status(std::move(chain).error(), 400));
  auto found = private_key(key_text);
  if (!found) return std::unexpected(answered_with_status(std::move(found).error(), 400));
  return tls_settings(*chain, *found);
}

}  // namespace

ApiResult<TlsSettingsPtr> load_tls_files(const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto loaded = read_tls_files(cert, key);
  if (!loaded)
    return std::unexpected(with_text_prefix(std::move(loaded).error(),
                                            fmt::format("could not read the certificate ({}, {}): ", cert.string(), key.string())));
  return loaded;
}

}  // namespace kestu::server::http

namespace kestu::server::http {

struct ServedCertificate {
  X509* leaf = nullptr;
  STACK_OF(X509)* intermediates = nullptr;
  EVP_PKEY* key = nullptr;
  ~ServedCertificate() {
    X509_free(leaf);
    sk_X509_pop_free(intermediates, X509_free);
    EVP_PKEY_free(key);
  }
};

ApiResult<ServedCertificatePtr> served_certificate(const std::vector<std::string>& chain, const PrivateKeyDer& key) {
  ERR_clear_error();
  if (chain.empty()) return std::unexpected(api_error(500, "no certificates in the chain"));
  auto served = std::make_shared<ServedCertificate>();
  served->intermediates = sk_X509_new_null();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto bytes = reinterpret_cast<const unsigned char*>(chain[i].data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(chain[i].size()));
    if (!certificate) return tls_library_failure(fmt::format("reading certificate {} of the chain", i + 1));
    if (i == 0)
      served->leaf = certificate;
    else
      sk_X509_push(served->intermediates, certificate);
  }
  served->key = parse_private_key(key);
  if (!served->key) return tls_library_failure("reading the private key");
  if (X509_check_private_key(served->leaf, served->key) != 1)
    return tls_library_failure("checking the private key against the certificate");
  return std::shared_ptr<const ServedCertificate>(std::move(served));
}

namespace {

constexpr std::string_view acme_tls_protocol = "acme-tls/1";

// A protocol list (each name after its length) of exactly "acme-tls/1".
bool names_only_acme_tls(const unsigned char* names, std::size_t length) {
  return length == 1 + acme_tls_protocol.size() && names[0] == acme_tls_protocol.size() &&
         std::string_view(reinterpret_cast<const char*>(names + 1), acme_tls_protocol.size()) == acme_tls_protocol;
}

// The ClientHello's protocol list (after its two-byte length) is exactly "acme-tls/1": a
// TLS-ALPN-01 validation.
bool offers_only_acme_tls(const unsigned char* list, std::size_t length) {
  return length >= 2 && list[0] == 0 && list[1] == length - 2 && names_only_acme_tls(list + 2, length - 2);
}

// The host name of the server_name extension, empty when there is none or it is malformed.
std::string hello_server_name(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) != 1 || length < 5) return {};
  std::size_t list_length = (std::size_t(data[0]) << 8) | data[1];
  if (list_length + 2 > length || data[2] != TLSEXT_NAMETYPE_host_name) return {};
  std::size_t name_length = (std::size_t(data[3]) << 8) | data[4];
  if (name_length + 5 > length) return {};
  return std::string(reinterpret_cast<const char*>(data + 5), name_length);
}

int choose_certificate(SSL* ssl, int* alert, void* arg) {
  auto& chooser = *static_cast<CertificateChooser*>(arg);
  const unsigned char* protocols = nullptr;
  std::size_t protocols_length = 0;
  bool validation = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &protocols,
                                              &protocols_length) == 1 &&
                    offers_only_acme_tls(protocols, protocols_length);
  auto chosen = validation ? chooser.validation(hello_server_name(ssl)) : chooser.current();
  if (!chosen || SSL_use_cert_and_key(ssl, chosen->leaf, chosen->key, chosen->intermediates, 1) != 1) {
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Only a validation agrees on a protocol ("acme-tls/1"); everything else speaks HTTP/1.1
// without one.
int choose_acme_protocol(SSL*, const unsigned char** chosen, unsigned char* chosen_length, const unsigned char* offered,
                         unsigned int offered_length, void*) {
  if (!names_only_acme_tls(offered, offered_length)) return SSL_TLSEXT_ERR_NOACK;
  *chosen = offered + 1;
  *chosen_length = static_cast<unsigned char>(acme_tls_protocol.size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsSettingsPtr tls_settings_chosen_per_handshake(CertificateChooser chooser) {
  auto settings = std::make_shared<TlsSettings>();
  settings->chooser = std::make_unique<CertificateChooser>(std::move(chooser));
  SSL_CTX* context = settings->context.native_handle();
  set_protocol_policy(context);
  SSL_CTX_set_client_hello_cb(context, choose_certificate, settings->chooser.get());
  SSL_CTX_set_alpn_select_cb(context, choose_acme_protocol, nullptr);
  return settings;
}

bool is_validation_handshake(SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  return length == acme_tls_protocol.size() &&
         std::string_view(reinterpret_cast<const char*>(protocol), length) == acme_tls_protocol;
}

}  // namespace kestu::server::http
