#pragma once
// Inside the HTTP layer only: the TLS settings record over Asio's SSL context.

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "server/http/tls_credentials.hpp"

namespace kestu::server::http {

struct TlsSettings {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  std::unique_ptr<CertificateChooser> chooser;  // set when the certificate is picked per handshake
};

// The handshake answered a TLS-ALPN-01 validation: the connection ends there.
bool is_validation_handshake(SSL* ssl);

}  // namespace kestu::server::http
