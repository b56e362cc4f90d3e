#pragma once
// Inside the HTTP layer only: the TLS settings record over Asio's SSL context.

#include <boost/asio/ssl/context.hpp>

#include "server/http/tls_credentials.hpp"

namespace kestu::server::http {

struct TlsSettings {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

}  // namespace kestu::server::http
