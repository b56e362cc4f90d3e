#pragma once
// The certificate chain and private key of the HTTPS listener, read from PEM text, and the
// TLS settings built from them. OpenSSL stays inside the HTTP layer.

#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/api_error.hpp"

namespace kestu::server::http {

// One PEM block: its label and the bytes its base64 text stands for.
struct PemBlock {
  std::string label;
  std::string der;
};

struct PemScan {
  std::vector<PemBlock> blocks;
  bool malformed = false;  // some block had no end line or text that is not base64
};

// Every block of `text` in order; text between blocks is ignored.
PemScan scan_pem(std::string_view text);

// The certificate blocks of a chain file, in order; refused (422) with "failed to parse
// certificate" when any of the file is not valid PEM. The content is its sender's to mend:
// the ACME client shows the text as it is, and load_tls_files refuses the files with it (400).
ApiResult<std::vector<std::string>> certificate_chain(std::string_view text);

// The one private key of a key file (PKCS #1, PKCS #8 or SEC1); refused (422) with one of the
// key texts below.
struct PrivateKeyDer {
  std::string label;
  std::string der;
};
ApiResult<PrivateKeyDer> private_key(std::string_view text);

inline constexpr std::string_view certificate_parse_failed_text = "failed to parse certificate";
inline constexpr std::string_view key_parse_failed_text = "failed to parse PEM";
inline constexpr std::string_view no_key_text = "The private key file contained no keys";
inline constexpr std::string_view two_keys_text = "The private key file containsed multiple keys (it must only contain one)";

// TLS 1.2 and 1.3 settings of a listener (an OpenSSL context), no client certificates.
struct TlsSettings;
using TlsSettingsPtr = std::shared_ptr<TlsSettings>;

// The settings for a chain and key; refused (400) with the TLS library's text for a key it
// can't use, a key not matching the first certificate or an empty chain.
ApiResult<TlsSettingsPtr> tls_settings(const std::vector<std::string>& chain, const PrivateKeyDer& key);

// Reads both files and builds the settings; the failure's text is
// "could not read the certificate ({cert}, {key}): {reason}". A file that can't be read is a
// storage failure, a content the TLS library or the PEM reader refuses is a refusal (400).
// The key file is not read when the certificate file can't be.
ApiResult<TlsSettingsPtr> load_tls_files(const std::filesystem::path& cert, const std::filesystem::path& key);

// A chain and key ready to be served at a handshake chosen per connection.
struct ServedCertificate;
using ServedCertificatePtr = std::shared_ptr<const ServedCertificate>;
// Fails with the TLS library's text for a certificate or key it can't read or a key not
// matching the first certificate: a storage failure (500), as a failing library is, whose cause
// names the step. An empty chain is a fault of the caller.
ApiResult<ServedCertificatePtr> served_certificate(const std::vector<std::string>& chain, const PrivateKeyDer& key);

// Picks the certificate at each handshake. `validation` answers a ClientHello whose protocol
// list is exactly "acme-tls/1" (a TLS-ALPN-01 check) for its server name; `current` answers every
// other one. Null fails the handshake. Both are called from any runtime thread.
struct CertificateChooser {
  std::function<ServedCertificatePtr()> current;
  std::function<ServedCertificatePtr(std::string_view server_name)> validation;
};

// TLS 1.2 and 1.3 settings whose certificate `chooser` picks; no protocol is agreed except
// "acme-tls/1" for a validation, whose connection is closed after the handshake.
TlsSettingsPtr tls_settings_chosen_per_handshake(CertificateChooser chooser);

}  // namespace kestu::server::http
